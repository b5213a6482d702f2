// nlapi link show [IFNAME] (and its short form nlapi show): the interfaces of
// every VRF, or of --vrf, as `ip addr` and `ip -s link` show them for one
// namespace: state, MTU, MAC, alias, group, master, the IPv4 and IPv6
// addresses, and the counters with -s (-s -s: the error counters too).
//
// The library's interface records carry name, alias, MAC, flags, MTU, index,
// the tunnel ends and the counters; the addresses come from the library's
// address list of the same VRF, and the operational state, group and master
// from a dump of the links of that VRF.
#include "cli.h"
#include "ip_words.h"
#include "link_dump.h"
#include "shared_verbs.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------- counters

// Each counter with the direction and key `ip -s -j link` gives it; `detail`
// ones come with -s -s; `only_set` ones only when they are not zero, as ip does.
struct CounterName {
    uint64_t nlapi_if_netstat::*member;
    const char *key;
    bool detail;
    bool only_set;
};
constexpr CounterName rx_counters[] = {
    {&nlapi_if_netstat::rx_bytes, "bytes", false, false},
    {&nlapi_if_netstat::rx_packets, "packets", false, false},
    {&nlapi_if_netstat::rx_errors, "errors", false, false},
    {&nlapi_if_netstat::rx_dropped, "dropped", false, false},
    {&nlapi_if_netstat::rx_over_errors, "over_errors", false, false},
    {&nlapi_if_netstat::multicast, "multicast", false, false},
    {&nlapi_if_netstat::rx_compressed, "compressed", false, true},
    {&nlapi_if_netstat::rx_length_errors, "length_errors", true, false},
    {&nlapi_if_netstat::rx_crc_errors, "crc_errors", true, false},
    {&nlapi_if_netstat::rx_frame_errors, "frame_errors", true, false},
    {&nlapi_if_netstat::rx_fifo_errors, "fifo_errors", true, false},
    {&nlapi_if_netstat::rx_missed_errors, "missed_errors", true, false},
};
constexpr CounterName tx_counters[] = {
    {&nlapi_if_netstat::tx_bytes, "bytes", false, false},
    {&nlapi_if_netstat::tx_packets, "packets", false, false},
    {&nlapi_if_netstat::tx_errors, "errors", false, false},
    {&nlapi_if_netstat::tx_dropped, "dropped", false, false},
    {&nlapi_if_netstat::tx_carrier_errors, "carrier_errors", false, false},
    {&nlapi_if_netstat::collisions, "collisions", false, false},
    {&nlapi_if_netstat::tx_compressed, "compressed", false, true},
    {&nlapi_if_netstat::tx_aborted_errors, "aborted_errors", true, false},
    {&nlapi_if_netstat::tx_fifo_errors, "fifo_errors", true, false},
    {&nlapi_if_netstat::tx_window_errors, "window_errors", true, false},
    {&nlapi_if_netstat::tx_heartbeat_errors, "heartbeat_errors", true, false},
};

template <size_t N>
nlohmann::ordered_json json_counters(const nlapi_if_netstat &stats, const CounterName (&names)[N], bool detail)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const CounterName &name : names)
        if ((detail || !name.detail) && (!name.only_set || stats.*name.member != 0))
            out[name.key] = stats.*name.member;
    return out;
}

void print_counter_row(const char *title, const char *const (&heads)[6], const uint64_t (&values)[6], int count)
{
    std::string head = std::string("    ") + title;
    std::string row = std::string(4 + std::strlen(title), ' ');
    for (int i = 0; i < count; ++i) {
        char cell[32];
        std::snprintf(cell, sizeof(cell), " %*s", i == 0 ? 12 : 8, heads[i]);
        head += cell;
        std::snprintf(cell, sizeof(cell), " %*" PRIu64, i == 0 ? 12 : 8, values[i]);
        row += cell;
    }
    std::printf("%s\n%s\n", head.c_str(), row.c_str());
}

void print_counters(const nlapi_if_netstat &s, bool detail)
{
    print_counter_row("RX:", {"bytes", "packets", "errors", "dropped", "missed", "mcast"},
                      {s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_missed_errors, s.multicast}, 6);
    if (detail)
        print_counter_row("RX errors:", {"length", "crc", "frame", "fifo", "overrun", ""},
                          {s.rx_length_errors, s.rx_crc_errors, s.rx_frame_errors, s.rx_fifo_errors, s.rx_over_errors, 0},
                          5);
    print_counter_row("TX:", {"bytes", "packets", "errors", "dropped", "carrier", "collsns"},
                      {s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_carrier_errors, s.collisions}, 6);
    if (detail)
        print_counter_row("TX errors:", {"aborted", "fifo", "window", "heartbt", "", ""},
                          {s.tx_aborted_errors, s.tx_fifo_errors, s.tx_window_errors, s.tx_heartbeat_errors, 0, 0}, 4);
}

// ----------------------------------------------------------------- addresses

struct Address {
    std::string family; // "inet" or "inet6"
    std::string local;
    unsigned prefixlen = 0;
    std::string broadcast; // IPv4, when the kernel gave one
    std::string peer;      // point-to-point, when it differs from the local address
    std::string label;     // IPv4: the address's label
};

std::string ip_text(const sockaddr *sa)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof(text));
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof(text));
    return text;
}

unsigned prefix_length(const sockaddr *mask)
{
    const auto *bytes = mask->sa_family == AF_INET
                            ? reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr)
                            : reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr);
    const size_t size = mask->sa_family == AF_INET ? 4 : 16;
    unsigned bits = 0;
    for (size_t i = 0; i < size; ++i)
        bits += static_cast<unsigned>(__builtin_popcount(bytes[i]));
    return bits;
}

Address address_of(const ifaddrs *ifa)
{
    Address out;
    const sockaddr *addr = ifa->ifa_addr;
    out.family = addr->sa_family == AF_INET ? "inet" : "inet6";
    out.local = ip_text(addr);
    if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == addr->sa_family)
        out.prefixlen = prefix_length(ifa->ifa_netmask);
    if (ifa->ifa_broadaddr != nullptr && ifa->ifa_broadaddr->sa_family == addr->sa_family) {
        // The list puts the peer, or else the address itself, where the kernel gave no broadcast.
        const std::string other = ip_text(ifa->ifa_broadaddr);
        if (other != out.local)
            ((ifa->ifa_flags & IFF_POINTOPOINT) != 0 ? out.peer : out.broadcast) = other;
    }
    if (addr->sa_family == AF_INET)
        out.label = ifa->ifa_name;
    return out;
}

// The addresses of each interface of the VRF, by interface name. IPv4 entries
// carry their label ("eth0:1"), which starts with the interface's name.
using AddressMap = std::map<std::string, std::vector<Address>>;

AddressMap addresses_by_interface(const ifaddrs *head)
{
    AddressMap out;
    std::vector<std::string> links;
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_PACKET && ifa->ifa_name != nullptr)
            links.emplace_back(ifa->ifa_name);
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr ||
            (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6))
            continue;
        const std::string name = ifa->ifa_name;
        std::string owner = name;
        if (std::find(links.begin(), links.end(), name) == links.end()) {
            size_t best = 0;
            for (const std::string &link : links)
                if (link.size() > best && name.compare(0, link.size(), link) == 0 && name.size() > link.size() &&
                    name[link.size()] == ':')
                    owner = link, best = link.size();
        }
        out[owner].push_back(address_of(ifa));
    }
    return out;
}

// ------------------------------------------------------------ link states

struct LinkState {
    std::string operstate;
    uint32_t group = 0;
    std::string master;
};
using LinkStates = std::map<int, LinkState>;

const char *operstate_name(uint8_t state)
{
    static const char *const names[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN", "TESTING", "DORMANT", "UP"};
    return state < sizeof(names) / sizeof(names[0]) ? names[state] : "UNKNOWN";
}

// The group names of /etc/iproute2/group, as iproute2 shows them ("default" for 0).
std::map<uint32_t, std::string> group_names()
{
    std::map<uint32_t, std::string> names{{0, "default"}};
    FILE *file = std::fopen("/etc/iproute2/group", "re");
    if (file == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        const char *p = line + std::strspn(line, " \t");
        unsigned number = 0;
        char name[64];
        if (*p == '#' || (std::sscanf(p, "0x%x %63s", &number, name) != 2 && std::sscanf(p, "%u %63s", &number, name) != 2))
            continue;
        names[number] = name;
    }
    std::fclose(file);
    return names;
}

std::string group_text(uint32_t group)
{
    static const std::map<uint32_t, std::string> names = group_names();
    const auto found = names.find(group);
    return found != names.end() ? found->second : std::to_string(group);
}

// Read in the VRF the thread is in; false when its links cannot be listed.
bool read_link_states(LinkStates &out)
{
    const tools::LinkDump links;
    links.for_each([&](struct rtnl_link *link) {
        LinkState state;
        state.operstate = operstate_name(rtnl_link_get_operstate(link));
        state.group = rtnl_link_get_group(link);
        if (const int master = rtnl_link_get_master(link); master > 0)
            state.master = links.name_of(master);
        out[rtnl_link_get_ifindex(link)] = state;
    });
    return links.ok();
}

// ------------------------------------------------------------------- output

std::string ipv4(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

nlohmann::ordered_json json_addresses(const std::vector<Address> &addresses)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Address &a : addresses) {
        nlohmann::ordered_json entry = {{"family", a.family}, {"local", a.local}};
        if (!a.peer.empty())
            entry["address"] = a.peer;
        entry["prefixlen"] = a.prefixlen;
        if (!a.broadcast.empty())
            entry["broadcast"] = a.broadcast;
        if (!a.label.empty())
            entry["label"] = a.label;
        out.push_back(entry);
    }
    return out;
}

struct Interface {
    const nlapi_iface &record;
    const LinkState *state; // null when libnl did not list it
    const std::vector<Address> &addresses;
};

nlohmann::ordered_json json_interface(const Interface &i)
{
    const nlapi_iface &r = i.record;
    const bool brief = cli::options().brief;
    nlohmann::ordered_json out;
    if (!brief)
        out["ifindex"] = r.ifindex;
    out["ifname"] = cli::field(r.name);
    out["vrf"] = cli::field(r.vrf);
    out["flags"] = cli::link_flag_words(r.flags);
    if (!brief)
        out["mtu"] = r.mtu;
    if (i.state != nullptr && !brief && !i.state->master.empty())
        out["master"] = i.state->master;
    if (i.state != nullptr)
        out["operstate"] = i.state->operstate;
    if (i.state != nullptr && !brief)
        out["group"] = group_text(i.state->group);
    if (r.mac[0])
        out["address"] = cli::field(r.mac);
    if (r.alias[0] && !brief)
        out["ifalias"] = cli::field(r.alias);
    if (r.local_addr && !brief)
        out["local"] = ipv4(r.local_addr);
    if (r.peer_addr && !brief)
        out["peer"] = ipv4(r.peer_addr);
    out["addr_info"] = json_addresses(i.addresses);
    if (cli::options().stats > 0 && !brief) {
        const bool detail = cli::options().stats > 1;
        out["stats64"] = {{"rx", json_counters(r.stats, rx_counters, detail)},
                          {"tx", json_counters(r.stats, tx_counters, detail)}};
    }
    return out;
}

std::string address_text(const Address &a)
{
    std::string text = a.local;
    if (!a.peer.empty())
        text += " peer " + a.peer;
    return text + "/" + std::to_string(a.prefixlen);
}

void print_brief(const Interface &i)
{
    const nlapi_iface &r = i.record;
    std::string line;
    char head[128];
    std::snprintf(head, sizeof(head), "%-16s %-8s %-14s %-17s", cli::field(r.name).c_str(), cli::field(r.vrf).c_str(),
                  i.state ? i.state->operstate.c_str() : "?", r.mac[0] ? cli::field(r.mac).c_str() : "-");
    line = head;
    for (const Address &a : i.addresses)
        line += " " + address_text(a);
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::printf("%s\n", line.c_str());
}

void print_interface(const Interface &i)
{
    const nlapi_iface &r = i.record;
    std::string flags;
    for (const std::string &flag : cli::link_flag_words(r.flags))
        flags += (flags.empty() ? "" : ",") + flag;
    std::string line = std::to_string(r.ifindex) + ": " + cli::field(r.name) + ": <" + flags + "> mtu " +
                       std::to_string(r.mtu);
    if (i.state != nullptr) {
        if (!i.state->master.empty())
            line += " master " + i.state->master;
        line += " state " + i.state->operstate + " group " + group_text(i.state->group);
    }
    std::printf("%s vrf %s\n", line.c_str(), cli::field(r.vrf).c_str());
    if (r.mac[0])
        std::printf("    link %s\n", cli::field(r.mac).c_str());
    if (r.alias[0])
        std::printf("    alias %s\n", cli::field(r.alias).c_str());
    for (const Address &a : i.addresses) {
        std::string text = "    " + a.family + " " + address_text(a);
        if (!a.broadcast.empty())
            text += " brd " + a.broadcast;
        if (!a.label.empty() && a.label != cli::field(r.name))
            text += " label " + a.label;
        std::printf("%s\n", text.c_str());
    }
    if (r.local_addr || r.peer_addr)
        std::printf("    tunnel local %s peer %s\n", ipv4(r.local_addr).c_str(), ipv4(r.peer_addr).c_str());
    if (cli::options().stats > 0)
        print_counters(r.stats, cli::options().stats > 1);
}

// ---------------------------------------------------------------- the verb

std::string ifname_filter;

void declare_show(cli::Declare &d)
{
    d.optional("IFNAME", ifname_filter);
}

// What a VRF gives besides the library's records, read inside it.
struct VrfExtras {
    AddressMap addresses;
    LinkStates states;
    std::string why; // empty when both were read
};

VrfExtras read_extras(const std::string &vrf)
{
    VrfExtras out;
    cli::VrfScope scope(vrf);
    if (!scope.entered()) {
        out.why = scope.why();
        return out;
    }
    ifaddrs *head = nullptr;
    if (nlapi_getifaddrs(&head) != 0) {
        out.why = std::string("cannot list its addresses: ") + std::strerror(errno);
        return out;
    }
    out.addresses = addresses_by_interface(head);
    nlapi_freeifaddrs(head);
    if (!read_link_states(out.states))
        out.why = "cannot read the operational states of its links";
    return out;
}

int run_show()
{
    if (!ifname_filter.empty() && !cli::check_ifname("IFNAME", ifname_filter))
        return cli::kUsage;
    // About 17 MB: the list lives on the heap, zeroed (an empty alias is no alias).
    auto ifaces = std::make_unique<nlapi_ifaces>();
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    bool found = false;
    const std::vector<Address> no_addresses;
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        // The records of the previous VRF go: an alias the library does not write must read empty.
        std::memset(ifaces->iface, 0, sizeof(nlapi_iface) * static_cast<size_t>(std::min(ifaces->count, NLAPI_IFACES_SIZE)));
        ifaces->count = 0;
        const VrfExtras extras = read_extras(vrf);
        if (nlapi_get_interfaces_composition(ifaces.get(), vrf.c_str()) < 0) {
            cli::fail("cannot list the interfaces of VRF %s", vrf.c_str());
            return false;
        }
        for (int k = 0; k < ifaces->count && k < NLAPI_IFACES_SIZE; ++k) {
            const nlapi_iface &record = ifaces->iface[k];
            const std::string name = cli::field(record.name);
            if (!ifname_filter.empty() && ifname_filter != name)
                continue;
            found = true;
            const auto state = extras.states.find(record.ifindex);
            const auto addresses = extras.addresses.find(name);
            const Interface shown{record, state == extras.states.end() ? nullptr : &state->second,
                                  addresses == extras.addresses.end() ? no_addresses : addresses->second};
            if (cli::options().json)
                listed.push_back(json_interface(shown));
            else if (cli::options().brief)
                print_brief(shown);
            else
                print_interface(shown);
        }
        if (!extras.why.empty()) {
            cli::fail("VRF %s: %s", vrf.c_str(), extras.why.c_str());
            return false;
        }
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    if (!ifname_filter.empty() && !found) {
        if (cli::options().vrf)
            return cli::fail("%s does not exist in VRF %s", ifname_filter.c_str(), cli::options().vrf->c_str());
        return cli::fail("%s does not exist in any VRF that could be read", ifname_filter.c_str());
    }
    return status;
}

} // namespace

namespace link_object {
const cli::Verb show_verb = {"show", "[IFNAME]",
                             "interfaces of every VRF (or of --vrf) with their state, addresses and counters (-s)",
                             declare_show, run_show};
} // namespace link_object
