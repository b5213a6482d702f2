// What the kernel's link and address dumps of a VRF tell beside the
// library's interface records, as `ip -d addr` shows it: each link's
// operational state, group, master, alternative names, kind, type, peer link
// and carrier transitions, and each address with its peer, broadcast, scope,
// flags, label and lifetimes.
#ifndef NLAPI_TOOL_LINK_FACTS_H
#define NLAPI_TOOL_LINK_FACTS_H

#include <linux/netlink.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// An address with ip's keys: IFA_LOCAL is the interface's own address and
// IFA_ADDRESS, where it differs, the peer of a point-to-point address (IPv6
// sends only IFA_ADDRESS for an address without peer).
struct Address {
    int family = 0; // AF_INET or AF_INET6
    std::string local;
    std::string peer; // "address" in ip's JSON; only where it differs from local
    unsigned prefixlen = 0;
    std::string broadcast; // IFA_BROADCAST, where the kernel has one
    uint8_t scope = 0;     // RT_SCOPE_*
    uint32_t flags = 0;    // IFA_F_*
    std::string label;     // IPv4: the address's label ("eth0:1")
    // Seconds left (IFA_CACHEINFO); 0xffffffff: forever.
    std::optional<uint32_t> valid_lifetime, preferred_lifetime;
};

inline constexpr uint32_t kForever = 0xffffffffu;

// The link an interface rides on (IFLA_LINK): a veth's peer, a VLAN's parent.
struct PeerLink {
    int ifindex = 0;            // 0: none (ip writes "NONE", JSON null)
    bool other_namespace = false; // the kernel gave a namespace id: only its index means something here
    std::string name;           // in this namespace
};

struct LinkFacts {
    std::string operstate;
    uint32_t group = 0;
    std::string master;
    std::vector<std::string> altnames;
    std::optional<uint32_t> carrier_changes;
    std::string kind;      // IFLA_INFO_KIND: "veth", "bridge"; "" when none
    unsigned type = 0;     // ARPHRD_*
    std::string broadcast; // the link-layer broadcast address, where the kernel gives one
    std::optional<PeerLink> link;
    std::vector<Address> addresses;
};
using LinkTable = std::map<int, LinkFacts>;

// The links and addresses of the VRF the thread is in; false when a dump failed.
bool read_link_table(LinkTable &out);

// The table built from a link dump's messages, then an address dump's (what
// read_link_table does with the kernel's answers).
class LinkTableReader {
public:
    void link(const struct nlmsghdr &message);    // RTM_NEWLINK; any other is left out
    void address(const struct nlmsghdr &message); // RTM_NEWADDR of IPv4 or IPv6; any other is left out
    // The table, with the names of the masters and of the links ridden on.
    LinkTable finish();

private:
    LinkTable table_;
    std::map<int, std::string> names_;
    std::map<int, int> masters_;
};

// "if17" for a link this namespace does not know by name, as ip writes it.
std::string link_name_text(const PeerLink &link);

} // namespace cli

#endif
