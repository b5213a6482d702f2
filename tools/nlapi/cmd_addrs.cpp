// nlapi addrs [VRF]: the interface address list of a VRF, as nlapi_getifaddrs
// gives it: one line (or JSON object) per link and per address.
#include "cli.h"

#include <helpers/kovr_helpers.h>
#include <ipaddrs/getifaddrs.h>
#include <nlapi.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>

namespace {

// Prints the interface address list of one VRF. run_addrs picks the VRF, and list_in_vrf switches
// the thread into its namespace, fetches the list and switches back. run_addrs then owns the list:
// it walks it once, through json_object or print_text, and frees it at the end. The formatting
// helpers only read the entries.
const char *family_name(int family)
{
    switch (family) {
    case AF_INET:
        return "inet";
    case AF_INET6:
        return "inet6";
    case AF_PACKET:
        return "packet";
    default:
        return "other";
    }
}

// An address as text: dotted or colon notation, a link-layer address as hex bytes with colons.
std::string address_text(const sockaddr *sa)
{
    // Big enough for both families; it stays an empty string if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "";
    switch (sa->sa_family) {
    case AF_INET:
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof(text));
        return text;
    case AF_INET6:
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof(text));
        return text;
    case AF_PACKET: {
        // The list's slots hold up to 24 link-layer bytes.
        const auto *ll = reinterpret_cast<const sockaddr_ll_max *>(sa);
        std::string out;
        // Stops at the reported length or at the end of the array, whichever comes first.
        for (size_t i = 0; i < ll->sll_halen && i < sizeof(ll->sll_addr); ++i) {
            // Holds ":ff" and its terminator, the longest piece written per byte.
            char two[4];
            std::snprintf(two, sizeof(two), i == 0 ? "%02x" : ":%02x", ll->sll_addr[i]);
            out += two;
        }
        return out;
    }
    default:
        return "family " + std::to_string(sa->sa_family);
    }
}

// Returns 0 for other families, which print_text treats like an IPv6 address without a scope.
uint32_t scope_id(const sockaddr *sa)
{
    return sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_scope_id : 0;
}

struct FlagName {
    unsigned flag;
    const char *name;
};

// Names are printed in this order, whatever the bit values. Bits missing from the table do not
// show up in the output.
constexpr FlagName kFlags[] = {
    {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"}, {IFF_ALLMULTI, "ALLMULTI"},  {IFF_MASTER, "MASTER"},
    {IFF_SLAVE, "SLAVE"},     {IFF_MULTICAST, "MULTICAST"}, {IFF_DYNAMIC, "DYNAMIC"},
    {0x10000, "LOWER_UP"},    {0x20000, "DORMANT"},        {0x40000, "ECHO"},
};

// An empty result is valid: it prints as "<>" in text and as [] in JSON.
std::vector<std::string> flag_names(unsigned flags)
{
    std::vector<std::string> names;
    for (const FlagName &f : kFlags)
        if ((flags & f.flag) != 0)
            names.emplace_back(f.name);
    return names;
}

// The second address's role: the point-to-point peer on such links, else the broadcast address.
const char *other_role(const ifaddrs *ifa)
{
    return (ifa->ifa_flags & IFF_POINTOPOINT) != 0 ? "peer" : "broadcast";
}

void print_text(const ifaddrs *ifa)
{
    std::string line = std::string(ifa->ifa_name ? ifa->ifa_name : "?") + " ";
    if (ifa->ifa_addr == nullptr) {
        line += "-";
    } else {
        line += family_name(ifa->ifa_addr->sa_family) + std::string(" ") + address_text(ifa->ifa_addr);
        // The scope follows the address after a percent sign, as in "fe80::1%2", and is left out
        // when zero.
        if (scope_id(ifa->ifa_addr) != 0)
            line += "%" + std::to_string(scope_id(ifa->ifa_addr));
    }
    if (ifa->ifa_netmask != nullptr)
        line += " netmask " + address_text(ifa->ifa_netmask);
    // Shown whenever the pointer is set, even if it repeats the entry's own address.
    if (ifa->ifa_broadaddr != nullptr)
        line += std::string(" ") + other_role(ifa) + " " + address_text(ifa->ifa_broadaddr);
    line += " <";
    const auto names = flag_names(ifa->ifa_flags);
    for (size_t i = 0; i < names.size(); ++i)
        line += (i ? "," : "") + names[i];
    std::printf("%s>\n", line.c_str());
}

// Assembles the object by hand, so values go through cli::json_string, which has to supply the
// quotes. The keys are fixed words and are written with theirs.
std::string json_object(const ifaddrs *ifa)
{
    std::string out = "{\"ifname\":" + cli::json_string(ifa->ifa_name ? ifa->ifa_name : "");
    if (ifa->ifa_addr != nullptr) {
        out += ",\"family\":" + cli::json_string(family_name(ifa->ifa_addr->sa_family));
        out += ",\"address\":" + cli::json_string(address_text(ifa->ifa_addr));
        if (ifa->ifa_addr->sa_family == AF_INET6)
            out += ",\"scope_id\":" + std::to_string(scope_id(ifa->ifa_addr));
    }
    if (ifa->ifa_netmask != nullptr)
        out += ",\"netmask\":" + cli::json_string(address_text(ifa->ifa_netmask));
    // The key itself varies: "peer" on point-to-point links, "broadcast" on others.
    if (ifa->ifa_broadaddr != nullptr)
        out += std::string(",\"") + other_role(ifa) + "\":" + cli::json_string(address_text(ifa->ifa_broadaddr));
    out += ",\"flags\":[";
    const auto names = flag_names(ifa->ifa_flags);
    for (size_t i = 0; i < names.size(); ++i)
        out += (i ? "," : "") + cli::json_string(names[i]);
    return out + "]}";
}

// The list of the VRF's namespace: the thread enters it for the call and goes back to the default.
int list_in_vrf(const std::string &vrf, ifaddrs **head)
{
    // The default VRF needs no switch, so there is nothing to undo on this path.
    if (cli::is_default_vrf(vrf))
        return nlapi_getifaddrs(head);
    // Returns to the default even after a failed switch. errno is kept across that call, since the
    // caller prints the reason from it.
    if (lh_netns_set(vrf.c_str()) != 0) {
        const int error = errno;
        lh_netns_set_default();
        errno = error;
        // A value of its own, by which run_addrs tells "cannot enter" from a failed listing.
        return -2;
    }
    const int result = nlapi_getifaddrs(head);
    // Taken before the switch back, which can overwrite it.
    const int error = errno;
    // Only reported: the list has been fetched by now, so its result still goes to the caller.
    if (lh_netns_set_default() != 0)
        std::fprintf(stderr, "nlapi: cannot return to the default VRF: %s\n", std::strerror(errno));
    errno = error;
    return result;
}

int run_addrs(cli::Args &args)
{
    constexpr const char *usage = "addrs [VRF]";
    if (args.words.size() > 1)
        return cli::usage_error(args, usage);
    // Without an argument the VRF is "1".
    const std::string vrf = args.words.empty() ? "1" : args.words[0];
    ifaddrs *head = nullptr;
    const int result = list_in_vrf(vrf, &head);
    if (result == -2)
        return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), std::strerror(errno));
    if (result != 0)
        return cli::fail("cannot list the addresses of VRF %s: %s", vrf.c_str(), std::strerror(errno));
    if (args.json) {
        std::string out = "[";
        // The first entry is recognised by its pointer and gets no comma. An empty list prints
        // "[]".
        for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
            out += (ifa == head ? "" : ",") + json_object(ifa);
        std::printf("%s]\n", out.c_str());
    } else {
        for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
            print_text(ifa);
    }
    // Comes after the last use of the entries; their strings and addresses belong to the list.
    nlapi_freeifaddrs(head);
    return 0;
}

cli::Registrar addrs_command{{"addrs", "addrs [VRF]", run_addrs}};

} // namespace
