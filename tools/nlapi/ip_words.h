// iproute2's words for the bits and numbers the kernel reports, shared by the
// commands that show them (link show, neigh, monitor), in ip's order.
#ifndef NLAPI_TOOL_IP_WORDS_H
#define NLAPI_TOOL_IP_WORDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// A short list of ip's words, kept without the heap (a monitor prints one per event).
class Words {
public:
    void add(const char *word)
    {
        if (count_ < words_.size())
            words_[count_++] = word;
    }
    const char *const *begin() const { return words_.data(); }
    const char *const *end() const { return words_.data() + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::vector<std::string> strings() const { return {begin(), end()}; }

private:
    std::array<const char *, 24> words_{};
    size_t count_ = 0;
};

// The IFF_* flags as `ip link` names them ("NO-CARRIER" for a link that is
// up without IFF_RUNNING).
Words link_flag_words(unsigned flags);
// The NUD_* bits of a neighbour's state as `ip neigh` names them ("NONE": none).
Words neigh_state_words(uint32_t state);
// The IFA_F_* flags of an address as `ip addr` names them: "secondary" (an
// IPv6 one "temporary"), "nodad", ..., "dynamic" for an address that is not
// permanent; its JSON gives each as a key that is true.
Words address_flag_words(int family, uint32_t flags);
// An address's scope as ip names it ("global", "link", "host"), else its number.
std::string scope_word(uint8_t scope);
// An IF_OPER_* state as ip names it; null for a number it has no name for.
const char *operstate_word(uint8_t state);
// Link-layer address bytes as ip writes them: "02:00:00:00:00:01".
std::string hardware_address_text(const uint8_t *bytes, size_t length);
// A link's ARPHRD_* type as ip names it after "link/" ("ether", "loopback",
// "none"), else its number in brackets ("[65534]").
std::string link_type_word(unsigned type);

} // namespace cli

#endif
