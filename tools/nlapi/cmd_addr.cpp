// nlapi addr add|del|clear: the addresses of an interface; nlapi addrs: the
// interface address list of each VRF as nlapi_getifaddrs gives it, one line
// (or JSON object) per link and per address.
#include "cli.h"
#include "ip_words.h"
#include "shared_verbs.h"

#include <ipaddrs/getifaddrs.h>
#include <nlapi.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>

namespace {

// Lists interface addresses and changes them from the command line. For a listing, run_addrs
// builds one AddressList per VRF, walks its linked entries and either prints each at once or
// collects it as a JSON object that is printed after the last VRF. For a change, a declare
// function binds the file-level ifname and operand to the positionals, and the run function checks
// both before cli::configure gets a callback that makes the library call. The static registrars at
// the end tie the verbs to these functions.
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
        return cli::hardware_address_text(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr)));
    }
    default:
        return "family " + std::to_string(sa->sa_family);
    }
}

// Only IPv6 socket addresses carry a scope. Zero therefore means either another family or an IPv6
// address without one.
uint32_t scope_id(const sockaddr *sa)
{
    return sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_scope_id : 0;
}

struct FlagName {
    unsigned flag;
    const char *name;
};

// Table order is output order, and a bit without an entry here is silently left out. The last
// three are given by value because glibc's <net/if.h> does not define names for them.
constexpr FlagName kFlags[] = {
    {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"}, {IFF_ALLMULTI, "ALLMULTI"},  {IFF_MASTER, "MASTER"},
    {IFF_SLAVE, "SLAVE"},     {IFF_MULTICAST, "MULTICAST"}, {IFF_DYNAMIC, "DYNAMIC"},
    {0x10000, "LOWER_UP"},    {0x20000, "DORMANT"},        {0x40000, "ECHO"},
};

// Tests each table entry against the mask: with Linux's values, 0x1003 gives UP, BROADCAST,
// MULTICAST.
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
    // ifa_broadaddr and ifa_dstaddr are two names for one union member, so the flag alone tells
    // which meaning the pointer has. That is why callers can read ifa_broadaddr for a peer too.
    return (ifa->ifa_flags & IFF_POINTOPOINT) != 0 ? "peer" : "broadcast";
}

// Whether the entry has a second address of its own: for an IP address without
// a broadcast or peer from the kernel the list repeats the address there.
bool has_other_address(const ifaddrs *ifa)
{
    if (ifa->ifa_broadaddr == nullptr)
        return false;
    // The repeat is looked for only on IPv4 and IPv6 entries; a link entry's second address counts
    // whenever it is there.
    if (ifa->ifa_addr == nullptr || (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6))
        return true;
    // Comparing the text leaves the port and the scope id out of the comparison.
    return address_text(ifa->ifa_broadaddr) != address_text(ifa->ifa_addr);
}

void print_text(const ifaddrs *ifa, const std::string &vrf)
{
    std::string line = std::string(ifa->ifa_name ? ifa->ifa_name : "?") + " ";
    if (ifa->ifa_addr == nullptr) {
        line += "-";
    } else {
        line += family_name(ifa->ifa_addr->sa_family) + std::string(" ") + address_text(ifa->ifa_addr);
        if (scope_id(ifa->ifa_addr) != 0)
            line += "%" + std::to_string(scope_id(ifa->ifa_addr));
    }
    if (ifa->ifa_netmask != nullptr)
        line += " netmask " + address_text(ifa->ifa_netmask);
    if (has_other_address(ifa))
        line += std::string(" ") + other_role(ifa) + " " + address_text(ifa->ifa_broadaddr);
    line += " <";
    const auto names = flag_names(ifa->ifa_flags);
    for (size_t i = 0; i < names.size(); ++i)
        line += (i ? "," : "") + names[i];
    std::printf("%s> vrf %s\n", line.c_str(), vrf.c_str());
}

// ordered_json keeps keys in insertion order, so the order of the assignments is the order in the
// output. Absent parts leave their key out; a missing name becomes an empty string.
nlohmann::ordered_json json_object(const ifaddrs *ifa, const std::string &vrf)
{
    nlohmann::ordered_json out;
    out["ifname"] = ifa->ifa_name ? ifa->ifa_name : "";
    out["vrf"] = vrf;
    if (ifa->ifa_addr != nullptr) {
        out["family"] = family_name(ifa->ifa_addr->sa_family);
        out["address"] = address_text(ifa->ifa_addr);
        // Written for every IPv6 address, zero included, whereas the text form shows only a
        // nonzero scope.
        if (ifa->ifa_addr->sa_family == AF_INET6)
            out["scope_id"] = scope_id(ifa->ifa_addr);
    }
    if (ifa->ifa_netmask != nullptr)
        out["netmask"] = address_text(ifa->ifa_netmask);
    if (has_other_address(ifa))
        out[other_role(ifa)] = address_text(ifa->ifa_broadaddr);
    out["flags"] = flag_names(ifa->ifa_flags);
    return out;
}

// The address list of a VRF, freed with the object.
class AddressList {
public:
    explicit AddressList(const std::string &vrf)
    {
        // The scope lasts until the constructor returns, so the list is read inside it, while
        // walking and freeing the list happen after it has ended.
        cli::VrfScope scope(vrf);
        if (!scope.entered()) {
            why_ = scope.why();
            return;
        }
        if (nlapi_getifaddrs(&head_) != 0) {
            // Saved first, because library_reason may itself change errno before strerror needs
            // it.
            const int error = errno;
            failure_ = cli::library_reason();
            why_ = failure_.reason.empty() ? std::strerror(error) : failure_.reason;
            // Whatever the failed call left here must not reach the destructor, which frees any
            // non-null head.
            head_ = nullptr;
        }
    }
    ~AddressList()
    {
        if (head_ != nullptr)
            nlapi_freeifaddrs(head_);
    }
    // A copy would hold the same head and free the list twice.
    AddressList(const AddressList &) = delete;
    AddressList &operator=(const AddressList &) = delete;
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    // The library's lines when the list could not be read.
    const cli::LibraryReason &failure() const { return failure_; }
    const ifaddrs *head() const { return head_; }

private:
    ifaddrs *head_ = nullptr;
    // Also the success marker: ok() tests it for emptiness, so every failure path has to put some
    // text here.
    std::string why_;
    cli::LibraryReason failure_;
};

// With -4 or -6 only the addresses of that family, as `ip -4 addr` shows them.
bool of_the_family(const ifaddrs *ifa)
{
    const int family = cli::options().family;
    return family == 0 || (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == family);
}

int run_addrs()
{
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        const AddressList list(vrf);
        if (!list.ok()) {
            cli::fail_with(list.failure(), list.why(), "cannot list the addresses of VRF %s", vrf.c_str());
            return false;
        }
        for (const ifaddrs *ifa = list.head(); ifa != nullptr; ifa = ifa->ifa_next) {
            if (!of_the_family(ifa))
                continue;
            if (cli::options().json)
                listed.push_back(json_object(ifa, vrf));
            else
                print_text(ifa, vrf);
        }
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    return status;
}

// Shared by the verbs: operand holds a prefix for add and del, but 4 or 6 for clear.
std::string ifname, operand;

void declare_change(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.positional("PREFIX", operand);
}

// Both arguments are checked before anything is opened, so bad input ends as a usage error without
// a library call.
int change_address(bool add)
{
    network_ip_prefix prefix;
    if (!cli::check_ifname("IFNAME", ifname) || !cli::parse_prefix("PREFIX", operand, prefix))
        return cli::kUsage;
    if (add)
        return cli::configure(ifname, cli::vrf_or_default(), ("add " + operand + " to").c_str(),
                              [&prefix](nlapi_nliface *h) { return nlapi_interface_address_add(h, &prefix); });
    return cli::configure(ifname, cli::vrf_or_default(), ("delete " + operand + " from").c_str(),
                          [&prefix](nlapi_nliface *h) { return nlapi_interface_address_del(h, &prefix); });
}

int run_add()
{
    return change_address(true);
}

int run_del()
{
    return change_address(false);
}

void declare_clear(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.positional("4|6", operand);
}

int run_clear()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    int version = 0;
    // parse_family turns the word into the library's version number; 1 selects IPv4 in the wording
    // below and anything else IPv6.
    if (!cli::parse_family("4|6", operand, "the address family is 4 or 6", version))
        return cli::kUsage;
    return cli::configure(ifname, cli::vrf_or_default(),
                          version == 1 ? "clear the IPv4 addresses of" : "clear the IPv6 addresses of",
                          [version](nlapi_nliface *h) { return nlapi_interface_addresses_clear(h, version); });
}

// `addr show` is `link show`: the interfaces with their addresses (-4, -6: those with one of the family).
cli::Registrar addr_object{
    {"addr",
     "the IPv4 and IPv6 addresses of the interfaces",
     {link_object::addr_show_verb,
      {"add", "IFNAME PREFIX", "add an address (192.0.2.1/24, 2001:db8::1/64) in the VRF of --vrf, else the default VRF",
       declare_change, run_add},
      {"del", "IFNAME PREFIX", "delete an address", declare_change, run_del},
      {"clear", "IFNAME 4|6", "delete every address of the family", declare_clear, run_clear}},
     "show"}};

cli::Registrar addrs_object{{"addrs",
                             "the struct ifaddrs list of every VRF (or of --vrf): links, then addresses",
                             {{"", "", "the list as nlapi_getifaddrs gives it; -4, -6: the addresses of one family",
                               nullptr, run_addrs}}}};

} // namespace
