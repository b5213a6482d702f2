// The checks of the tool's arguments before the library sees them: each says
// in one sentence what is wrong with which argument.
#include "cli.h"

#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstring>

namespace cli {
namespace {

constexpr size_t kIfnameMax = 15; // IFNAMSIZ less the terminator
constexpr size_t kVrfMax = 31;    // the library's 32-byte VRF fields less the terminator

template <typename T>
bool parse_decimal(const std::string &text, T &value)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

} // namespace

bool check_ifname(const char *what, const std::string &name)
{
    if (name.empty()) {
        bad_argument("%s: an interface name cannot be empty", what);
        return false;
    }
    if (name.size() > kIfnameMax) {
        bad_argument("%s: '%s' is longer than %zu bytes, the longest interface name", what, name.c_str(), kIfnameMax);
        return false;
    }
    if (name == "." || name == "..") {
        bad_argument("%s: '%s' is not an interface name", what, name.c_str());
        return false;
    }
    for (const char c : name) {
        if (c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c))) {
            bad_argument("%s: an interface name cannot hold '%s'", what,
                         c == '/' ? "/" : c == ':' ? ":" : c == '\0' ? "NUL" : "blanks");
            return false;
        }
    }
    return true;
}

bool check_vrf(const char *what, const std::string &name)
{
    if (name.empty()) {
        bad_argument("%s: a VRF name cannot be empty (the default VRF is \"1\")", what);
        return false;
    }
    if (name.size() > kVrfMax) {
        bad_argument("%s: '%s' is longer than %zu bytes, the longest VRF name", what, name.c_str(), kVrfMax);
        return false;
    }
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        bad_argument("%s: '%s' is not a VRF name (a file name under /var/run/netns/)", what, name.c_str());
        return false;
    }
    return true;
}

bool parse_u32(const char *what, const std::string &text, uint32_t &value, uint32_t min, uint32_t max)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        bad_argument("%s: '%s' is not a whole decimal number", what, text.c_str());
        return false;
    }
    uint64_t wide = 0;
    if (!parse_decimal(text, wide) || wide < min || wide > max) {
        bad_argument("%s: %s is out of range (%u to %u)", what, text.c_str(), min, max);
        return false;
    }
    value = static_cast<uint32_t>(wide);
    return true;
}

bool parse_mac(const char *what, const std::string &text, uint8_t (&mac)[6])
{
    bool shape = text.size() == 17;
    for (size_t i = 0; shape && i < text.size(); ++i)
        shape = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!shape) {
        bad_argument("%s: '%s' is not a MAC address (six hexadecimal bytes: XX:XX:XX:XX:XX:XX)", what, text.c_str());
        return false;
    }
    bool zero = true;
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<uint8_t>(std::stoul(text.substr(static_cast<size_t>(i) * 3, 2), nullptr, 16));
        zero = zero && mac[i] == 0;
    }
    if ((mac[0] & 0x01) != 0) {
        bad_argument("%s: %s is a multicast address; an interface needs a unicast one", what, text.c_str());
        return false;
    }
    if (zero) {
        bad_argument("%s: %s is not a usable address", what, text.c_str());
        return false;
    }
    return true;
}

bool parse_ip(const char *what, const std::string &text, network_ip_address &ip)
{
    ip = {};
    if (inet_pton(AF_INET, text.c_str(), ip.addr) == 1) {
        ip.version = NETWORK_IP_VERSION_4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), ip.addr) == 1) {
        ip.version = NETWORK_IP_VERSION_6;
        return true;
    }
    bad_argument("%s: '%s' is not an IPv4 or IPv6 address", what, text.c_str());
    return false;
}

bool parse_prefix(const char *what, const std::string &text, network_ip_prefix &prefix)
{
    prefix = {};
    const size_t slash = text.find('/');
    network_ip_address ip;
    if (!parse_ip(what, text.substr(0, slash), ip))
        return false;
    prefix.version = ip.version;
    std::memcpy(prefix.addr, ip.addr, sizeof(prefix.addr));
    const uint32_t full = prefix.version == NETWORK_IP_VERSION_4 ? 32 : 128;
    if (slash == std::string::npos) {
        prefix.prefix_len = full;
        return true;
    }
    uint64_t length = 0;
    const std::string tail = text.substr(slash + 1);
    if (!parse_decimal(tail, length) || length > full) {
        bad_argument("%s: prefix length '%s' is not a number from 0 to %u", what, tail.c_str(), full);
        return false;
    }
    prefix.prefix_len = static_cast<uint32_t>(length);
    return true;
}

bool parse_family(const char *what, const std::string &text, const char *meaning, int &version)
{
    if (text != "4" && text != "6") {
        bad_argument("%s: %s, not '%s'", what, meaning, text.c_str());
        return false;
    }
    version = text == "4" ? 1 : 2;
    return true;
}

} // namespace cli
