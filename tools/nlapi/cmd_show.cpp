// nlapi link show [IFNAME] (and its short form nlapi show, and addr show):
// the interfaces of every VRF, or of --vrf, as `ip addr` and `ip -s link`
// show them for one namespace: state, MTU, MAC, alternative names, alias,
// group, master, the IPv4 and IPv6 addresses (-4, -6: of one family), and
// the counters with -s (-s -s: the error counters and carrier transitions).
//
// The library's interface records carry name, alias, MAC, flags, MTU, index,
// the tunnel ends and the counters; the rest comes from the kernel's link and
// address dumps of the same VRF: the address lines from IFA_LOCAL, IFA_ADDRESS
// and IFA_BROADCAST, which tell a point-to-point peer from a broadcast address.
#include "cli.h"
#include "group_table.h"
#include "ip_words.h"
#include "rtnl_dump.h"
#include "shared_verbs.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <linux/if.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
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

// `transitions`: the carrier transitions, -1 when the kernel gave none.
void print_counters(const nlapi_if_netstat &s, bool detail, int64_t transitions)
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
        print_counter_row("TX errors:", {"aborted", "fifo", "window", "heartbt", "transns", ""},
                          {s.tx_aborted_errors, s.tx_fifo_errors, s.tx_window_errors, s.tx_heartbeat_errors,
                           static_cast<uint64_t>(std::max<int64_t>(transitions, 0)), 0},
                          transitions >= 0 ? 5 : 4);
}

// ------------------------------------------------------- addresses and links

// An address as the kernel's address dump gives it, with ip's keys: IFA_LOCAL
// is the interface's own address and IFA_ADDRESS, where it differs, the peer
// of a point-to-point address (IPv6 sends only IFA_ADDRESS for an address
// without peer).
struct Address {
    int family = 0;        // AF_INET or AF_INET6
    std::string local;
    std::string peer;      // "address" in ip's JSON; only where it differs from local
    unsigned prefixlen = 0;
    std::string broadcast; // IFA_BROADCAST, where the kernel has one
    std::string label;     // IPv4: the address's label ("eth0:1")
};

std::string address_text(int family, const rtattr *attr)
{
    const std::vector<uint8_t> bytes = tools::attr_bytes(attr);
    char text[INET6_ADDRSTRLEN] = "";
    if (bytes.size() == (family == AF_INET ? 4u : 16u))
        inet_ntop(family, bytes.data(), text, sizeof(text));
    return text;
}

// What the link dump of a VRF tells beside the library's records.
struct LinkFacts {
    std::string operstate;
    uint32_t group = 0;
    std::string master;
    std::vector<std::string> altnames;
    std::optional<uint32_t> carrier_changes;
    std::vector<Address> addresses;
};
using LinkTable = std::map<int, LinkFacts>;

const char *operstate_name(uint8_t state)
{
    static const char *const names[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN", "TESTING", "DORMANT", "UP"};
    return state < sizeof(names) / sizeof(names[0]) ? names[state] : "UNKNOWN";
}

// The links and addresses of the VRF the thread is in; false when a dump failed.
bool read_link_table(LinkTable &out)
{
    std::map<int, std::string> names;
    std::map<int, int> masters;
    ifinfomsg links{};
    const bool links_read = tools::rtnl_dump(RTM_GETLINK, links, [&](const nlmsghdr &message) {
        if (message.nlmsg_type != RTM_NEWLINK)
            return;
        const int index = tools::payload<ifinfomsg>(message)->ifi_index;
        const tools::Attributes at(message, sizeof(ifinfomsg), IFLA_MAX);
        LinkFacts &facts = out[index];
        names[index] = tools::attr_string(at[IFLA_IFNAME]);
        facts.operstate = operstate_name(tools::attr_u8(at[IFLA_OPERSTATE]));
        facts.group = tools::attr_u32(at[IFLA_GROUP]);
        if (at[IFLA_MASTER] != nullptr)
            masters[index] = static_cast<int>(tools::attr_u32(at[IFLA_MASTER]));
        if (at[IFLA_CARRIER_CHANGES] != nullptr)
            facts.carrier_changes = tools::attr_u32(at[IFLA_CARRIER_CHANGES]);
        const tools::Attributes properties(at[IFLA_PROP_LIST], IFLA_ALT_IFNAME);
        for (const rtattr *name : properties.all())
            if ((name->rta_type & NLA_TYPE_MASK) == IFLA_ALT_IFNAME)
                facts.altnames.push_back(tools::attr_string(name));
    });
    for (const auto &[index, master] : masters)
        out[index].master = names[master];
    ifaddrmsg addresses{};
    const bool addresses_read = tools::rtnl_dump(RTM_GETADDR, addresses, [&](const nlmsghdr &message) {
        const auto *ifa = tools::payload<ifaddrmsg>(message);
        if (message.nlmsg_type != RTM_NEWADDR || (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6))
            return;
        const tools::Attributes at(message, sizeof(ifaddrmsg), IFA_MAX);
        const rtattr *local = at[IFA_LOCAL] != nullptr ? at[IFA_LOCAL] : at[IFA_ADDRESS];
        const rtattr *peer = at[IFA_ADDRESS] != nullptr ? at[IFA_ADDRESS] : at[IFA_LOCAL];
        Address a;
        a.family = ifa->ifa_family;
        a.local = address_text(a.family, local);
        if (const std::string other = address_text(a.family, peer); other != a.local)
            a.peer = other;
        a.prefixlen = ifa->ifa_prefixlen;
        a.broadcast = address_text(a.family, at[IFA_BROADCAST]);
        a.label = tools::attr_string(at[IFA_LABEL]);
        out[static_cast<int>(ifa->ifa_index)].addresses.push_back(a);
    });
    return links_read && addresses_read;
}

// ------------------------------------------------------------------- output

std::string ipv4(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

const char *family_key(int family)
{
    return family == AF_INET ? "inet" : "inet6";
}

nlohmann::ordered_json json_addresses(const std::vector<const Address *> &addresses)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Address *a : addresses) {
        nlohmann::ordered_json entry = {{"family", family_key(a->family)}, {"local", a->local}};
        if (!a->peer.empty())
            entry["address"] = a->peer;
        entry["prefixlen"] = a->prefixlen;
        if (!a->broadcast.empty())
            entry["broadcast"] = a->broadcast;
        if (!a->label.empty())
            entry["label"] = a->label;
        out.push_back(entry);
    }
    return out;
}

struct Interface {
    const nlapi_iface &record;
    const LinkFacts *facts;                  // null when the link dump did not list it
    std::vector<const Address *> addresses; // those of the family -4/-6 asks for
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
    if (i.facts != nullptr && !brief && !i.facts->master.empty())
        out["master"] = i.facts->master;
    if (i.facts != nullptr)
        out["operstate"] = i.facts->operstate;
    if (i.facts != nullptr && !brief)
        out["group"] = cli::group_name(i.facts->group);
    if (r.mac[0])
        out["address"] = cli::field(r.mac);
    if (i.facts != nullptr && !brief && !i.facts->altnames.empty())
        out["altnames"] = i.facts->altnames;
    if (r.alias[0] && !brief)
        out["ifalias"] = cli::field(r.alias);
    if (r.local_addr && !brief)
        out["local"] = ipv4(r.local_addr);
    if (r.peer_addr && !brief)
        out["peer"] = ipv4(r.peer_addr);
    out["addr_info"] = json_addresses(i.addresses);
    if (cli::options().stats > 0 && !brief) {
        const bool detail = cli::options().stats > 1;
        nlohmann::ordered_json tx = json_counters(r.stats, tx_counters, detail);
        if (detail && i.facts != nullptr && i.facts->carrier_changes)
            tx["carrier_changes"] = *i.facts->carrier_changes;
        out["stats64"] = {{"rx", json_counters(r.stats, rx_counters, detail)}, {"tx", tx}};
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
                  i.facts ? i.facts->operstate.c_str() : "?", r.mac[0] ? cli::field(r.mac).c_str() : "-");
    line = head;
    for (const Address *a : i.addresses)
        line += " " + address_text(*a);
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
    if (i.facts != nullptr) {
        if (!i.facts->master.empty())
            line += " master " + i.facts->master;
        line += " state " + i.facts->operstate + " group " + cli::group_name(i.facts->group);
    }
    std::printf("%s vrf %s\n", line.c_str(), cli::field(r.vrf).c_str());
    if (r.mac[0])
        std::printf("    link %s\n", cli::field(r.mac).c_str());
    if (i.facts != nullptr)
        for (const std::string &altname : i.facts->altnames)
            std::printf("    altname %s\n", altname.c_str());
    if (r.alias[0])
        std::printf("    alias %s\n", cli::field(r.alias).c_str());
    for (const Address *a : i.addresses) {
        std::string text = std::string("    ") + family_key(a->family) + " " + address_text(*a);
        if (!a->broadcast.empty())
            text += " brd " + a->broadcast;
        if (!a->label.empty() && a->label != cli::field(r.name))
            text += " label " + a->label;
        std::printf("%s\n", text.c_str());
    }
    if (r.local_addr || r.peer_addr)
        std::printf("    tunnel local %s peer %s\n", ipv4(r.local_addr).c_str(), ipv4(r.peer_addr).c_str());
    if (cli::options().stats > 0) {
        const int64_t transitions =
            i.facts != nullptr && i.facts->carrier_changes ? int64_t{*i.facts->carrier_changes} : -1;
        print_counters(r.stats, cli::options().stats > 1, transitions);
    }
}

// ---------------------------------------------------------------- the verb

std::string ifname_filter;

void declare_show(cli::Declare &d)
{
    d.optional("IFNAME", ifname_filter);
}

// The addresses of the family -4 or -6 asks for (every one without).
std::vector<const Address *> shown_addresses(const LinkFacts *facts)
{
    std::vector<const Address *> out;
    if (facts != nullptr)
        for (const Address &a : facts->addresses)
            if (cli::options().family == 0 || cli::options().family == a.family)
                out.push_back(&a);
    return out;
}

// `link show` lists every interface; `addr show` with -4 or -6 only those
// with an address of that family, as `ip -4 addr` does.
int show(bool addresses_only)
{
    if (!ifname_filter.empty() && !cli::check_ifname("IFNAME", ifname_filter))
        return cli::kUsage;
    // About 17 MB: the list lives on the heap, zeroed (an empty alias is no alias).
    auto ifaces = std::make_unique<nlapi_ifaces>();
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    bool found = false;
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        // The records of the previous VRF go: an alias the library does not write must read empty.
        std::memset(ifaces->iface, 0, sizeof(nlapi_iface) * static_cast<size_t>(std::min(ifaces->count, NLAPI_IFACES_SIZE)));
        ifaces->count = 0;
        LinkTable table;
        const std::string why =
            cli::read_in_vrf(vrf, "cannot read its links and addresses", [&] { return read_link_table(table); });
        if (nlapi_get_interfaces_composition(ifaces.get(), vrf.c_str()) < 0) {
            cli::fail_call("cannot list the interfaces of VRF %s", vrf.c_str());
            return false;
        }
        for (int k = 0; k < ifaces->count && k < NLAPI_IFACES_SIZE; ++k) {
            const nlapi_iface &record = ifaces->iface[k];
            if (!ifname_filter.empty() && ifname_filter != cli::field(record.name))
                continue;
            found = true;
            const auto facts = table.find(record.ifindex);
            const Interface shown{record, facts == table.end() ? nullptr : &facts->second,
                                  shown_addresses(facts == table.end() ? nullptr : &facts->second)};
            if (addresses_only && cli::options().family != 0 && shown.addresses.empty())
                continue;
            if (cli::options().json)
                listed.push_back(json_interface(shown));
            else if (cli::options().brief)
                print_brief(shown);
            else
                print_interface(shown);
        }
        if (!why.empty()) {
            cli::fail("VRF %s: %s", vrf.c_str(), why.c_str());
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

int run_link_show()
{
    return show(false);
}

int run_addr_show()
{
    return show(true);
}

} // namespace

namespace link_object {
const cli::Verb show_verb = {"show", "[IFNAME]",
                             "interfaces of every VRF (or of --vrf) with their state, addresses and counters (-s)",
                             declare_show, run_link_show};
const cli::Verb addr_show_verb = {"show", "[IFNAME]",
                                  "the same as `link show`; with -4 or -6 only the interfaces that have an address "
                                  "of that family",
                                  declare_show, run_addr_show};
} // namespace link_object
