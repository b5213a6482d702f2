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
#include "link_facts.h"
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

using cli::Address;
using cli::LinkFacts;
using cli::LinkTable;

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
        entry["scope"] = cli::scope_word(a->scope);
        for (const char *flag : cli::address_flag_words(a->family, a->flags))
            entry[flag] = true;
        if (!a->label.empty())
            entry["label"] = a->label;
        if (a->valid_lifetime)
            entry["valid_life_time"] = *a->valid_lifetime;
        if (a->preferred_lifetime)
            entry["preferred_life_time"] = *a->preferred_lifetime;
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
    // ip's keys for the link the interface rides on: its index where it
    // lives in another namespace, else its name (null: none).
    if (i.facts != nullptr && i.facts->link && !brief) {
        const cli::PeerLink &link = *i.facts->link;
        if (link.other_namespace)
            out["link_index"] = link.ifindex;
        else if (link.ifindex == 0)
            out["link"] = nullptr;
        else
            out["link"] = cli::link_name_text(link);
    }
    out["ifname"] = cli::field(r.name);
    out["vrf"] = cli::field(r.vrf);
    out["flags"] = cli::link_flag_words(r.flags).strings();
    if (!brief)
        out["mtu"] = r.mtu;
    if (i.facts != nullptr && !brief && !i.facts->master.empty())
        out["master"] = i.facts->master;
    if (i.facts != nullptr)
        out["operstate"] = i.facts->operstate;
    if (i.facts != nullptr && !brief)
        out["group"] = cli::group_name(i.facts->group);
    if (i.facts != nullptr && !brief)
        out["link_type"] = cli::link_type_word(i.facts->type);
    if (r.mac[0])
        out["address"] = cli::field(r.mac);
    if (i.facts != nullptr && !brief && !i.facts->altnames.empty())
        out["altnames"] = i.facts->altnames;
    if (i.facts != nullptr && !brief && !i.facts->kind.empty())
        out["linkinfo"] = {{"info_kind", i.facts->kind}};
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

std::string lifetime_text(uint32_t seconds)
{
    return seconds == cli::kForever ? "forever" : std::to_string(seconds) + "sec";
}

// "inet 192.0.2.2/24 brd 192.0.2.255 scope global secondary label eth0:1",
// with the lifetimes where they run out.
std::string address_line(const Address &a, const std::string &ifname)
{
    std::string text = std::string(family_key(a.family)) + " " + address_text(a);
    if (!a.broadcast.empty())
        text += " brd " + a.broadcast;
    text += " scope " + cli::scope_word(a.scope);
    for (const char *flag : cli::address_flag_words(a.family, a.flags))
        text += std::string(" ") + flag;
    if (!a.label.empty() && a.label != ifname)
        text += " label " + a.label;
    const bool lasting = a.valid_lifetime.value_or(cli::kForever) == cli::kForever &&
                         a.preferred_lifetime.value_or(cli::kForever) == cli::kForever;
    if (!lasting)
        text += " valid_lft " + lifetime_text(*a.valid_lifetime) + " preferred_lft " + lifetime_text(*a.preferred_lifetime);
    return text;
}

// One line of -br as ip writes it, the VRF after the name: the interface
// (with the link it rides on: "eth0.64@eth0"), its VRF and state, then its
// MAC and flags (link) or its addresses (addr).
struct BriefRow {
    std::string name, vrf, state, rest;
};

BriefRow brief_row(const Interface &i, bool addresses)
{
    const nlapi_iface &r = i.record;
    BriefRow row{cli::field(r.name), cli::field(r.vrf), i.facts ? i.facts->operstate : "UNKNOWN", ""};
    if (i.facts != nullptr && i.facts->link)
        row.name += "@" + cli::link_name_text(*i.facts->link);
    if (addresses) {
        for (const Address *a : i.addresses)
            row.rest += (row.rest.empty() ? "" : " ") + address_text(*a);
        return row;
    }
    if (r.mac[0])
        row.rest = cli::field(r.mac) + " ";
    row.rest += "<";
    for (const char *flag : cli::link_flag_words(r.flags))
        row.rest += (row.rest.back() == '<' ? "" : ",") + std::string(flag);
    row.rest += ">";
    return row;
}

// The rows with their columns as wide as the widest entry, at least as wide
// as ip makes them (16 for the name, 14 for the state).
void print_brief(const std::vector<BriefRow> &rows)
{
    size_t name_width = 16, vrf_width = 8;
    for (const BriefRow &row : rows) {
        name_width = std::max(name_width, row.name.size());
        vrf_width = std::max(vrf_width, row.vrf.size());
    }
    for (const BriefRow &row : rows) {
        std::string line = row.name + std::string(name_width - row.name.size() + 1, ' ') + row.vrf +
                           std::string(vrf_width - row.vrf.size() + 1, ' ') + row.state;
        if (!row.rest.empty())
            line += std::string(row.state.size() < 14 ? 14 - row.state.size() + 1 : 1, ' ') + row.rest;
        std::printf("%s\n", line.c_str());
    }
}

void print_interface(const Interface &i)
{
    const nlapi_iface &r = i.record;
    std::string flags;
    for (const char *flag : cli::link_flag_words(r.flags))
        flags += (flags.empty() ? "" : ",") + std::string(flag);
    std::string line = std::to_string(r.ifindex) + ": " + cli::field(r.name) + ": <" + flags + "> mtu " +
                       std::to_string(r.mtu);
    if (i.facts != nullptr) {
        if (!i.facts->master.empty())
            line += " master " + i.facts->master;
        line += " state " + i.facts->operstate + " group " + cli::group_name(i.facts->group);
    }
    std::printf("%s vrf %s\n", line.c_str(), cli::field(r.vrf).c_str());
    // ip's line of the link layer: "link/ether 02:... brd ff:ff:ff:ff:ff:ff", "link/none".
    if (i.facts != nullptr) {
        std::string link = "    link/" + cli::link_type_word(i.facts->type);
        if (r.mac[0])
            link += " " + cli::field(r.mac);
        if (!i.facts->broadcast.empty())
            link += " brd " + i.facts->broadcast;
        std::printf("%s\n", link.c_str());
    } else if (r.mac[0]) {
        std::printf("    link %s\n", cli::field(r.mac).c_str());
    }
    if (i.facts != nullptr)
        for (const std::string &altname : i.facts->altnames)
            std::printf("    altname %s\n", altname.c_str());
    if (r.alias[0])
        std::printf("    alias %s\n", cli::field(r.alias).c_str());
    for (const Address *a : i.addresses)
        std::printf("    %s\n", address_line(*a, cli::field(r.name)).c_str());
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
    std::vector<BriefRow> brief; // printed at the end, in columns as wide as the widest entry
    bool found = false;
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        // The records of the previous VRF go: an alias the library does not write must read empty.
        std::memset(ifaces->iface, 0, sizeof(nlapi_iface) * static_cast<size_t>(std::min(ifaces->count, NLAPI_IFACES_SIZE)));
        ifaces->count = 0;
        LinkTable table;
        const std::string why =
            cli::read_in_vrf(vrf, "cannot read its links and addresses", [&] { return cli::read_link_table(table); });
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
                brief.push_back(brief_row(shown, addresses_only));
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
    else if (cli::options().brief)
        print_brief(brief);
    if (!ifname_filter.empty() && !found)
        return cli::missing_everywhere(ifname_filter);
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
