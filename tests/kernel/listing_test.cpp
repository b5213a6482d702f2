// Interface records and listings against the real kernel, in private VRFs,
// compared field by field with what iproute2 shows of the same VRF.
#include "nlapi.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <memory>
#include <linux/if.h>
#include <string>
#include <syslog.h>
#include <vector>

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// iproute2 prints RUNNING as the absence of NO-CARRIER and the rest by name.
const std::map<std::string, uint32_t> ip_flag_bits = {
    {"UP", IFF_UP},           {"BROADCAST", IFF_BROADCAST}, {"DEBUG", IFF_DEBUG},
    {"LOOPBACK", IFF_LOOPBACK}, {"POINTOPOINT", IFF_POINTOPOINT}, {"NOTRAILERS", IFF_NOTRAILERS},
    {"NOARP", IFF_NOARP},     {"PROMISC", IFF_PROMISC},     {"ALLMULTI", IFF_ALLMULTI},
    {"MASTER", IFF_MASTER},   {"SLAVE", IFF_SLAVE},         {"MULTICAST", IFF_MULTICAST},
    {"PORTSEL", IFF_PORTSEL}, {"AUTOMEDIA", IFF_AUTOMEDIA}, {"DYNAMIC", IFF_DYNAMIC},
    {"LOWER_UP", IFF_LOWER_UP}, {"DORMANT", IFF_DORMANT},   {"ECHO", IFF_ECHO},
};

// Rebuilds the kernel's flag word from the names ip prints, so that it can be compared with a
// record's flags in one step. UP and LOWER_UP give IFF_UP | IFF_LOWER_UP | IFF_RUNNING; UP with
// NO-CARRIER gives IFF_UP alone. A name missing from ip_flag_bits adds no bit, so a record that
// carries that flag then fails the comparison.
uint32_t flags_of(const json &link)
{
    uint32_t bits = 0;
    bool no_carrier = false;
    for (const auto &name : link["flags"]) {
        if (name == "NO-CARRIER")
            no_carrier = true;
        else if (ip_flag_bits.count(name.get<std::string>()))
            bits |= ip_flag_bits.at(name.get<std::string>());
    }
    // ip prints NO-CARRIER just for a link that is up, so on a link that is down its absence says
    // nothing about RUNNING.
    if ((bits & IFF_UP) && !no_carrier)
        bits |= IFF_RUNNING;
    return bits;
}

// The 23 counters and where `ip -s -s -j link` shows each (compressed only when not 0).
struct Counter {
    // A pointer to member ties the library's field to ip's key in one row; expect_record_matches
    // reads it as record.stats.*counter.member.
    uint64_t nlapi_if_netstat::*member;
    const char *dir;
    const char *key;
};
const Counter counters[] = {
    {&nlapi_if_netstat::rx_packets, "rx", "packets"},
    {&nlapi_if_netstat::tx_packets, "tx", "packets"},
    {&nlapi_if_netstat::rx_bytes, "rx", "bytes"},
    {&nlapi_if_netstat::tx_bytes, "tx", "bytes"},
    {&nlapi_if_netstat::rx_errors, "rx", "errors"},
    {&nlapi_if_netstat::tx_errors, "tx", "errors"},
    {&nlapi_if_netstat::rx_dropped, "rx", "dropped"},
    {&nlapi_if_netstat::tx_dropped, "tx", "dropped"},
    {&nlapi_if_netstat::multicast, "rx", "multicast"},
    {&nlapi_if_netstat::collisions, "tx", "collisions"},
    {&nlapi_if_netstat::rx_length_errors, "rx", "length_errors"},
    {&nlapi_if_netstat::rx_over_errors, "rx", "over_errors"},
    {&nlapi_if_netstat::rx_crc_errors, "rx", "crc_errors"},
    {&nlapi_if_netstat::rx_frame_errors, "rx", "frame_errors"},
    {&nlapi_if_netstat::rx_fifo_errors, "rx", "fifo_errors"},
    {&nlapi_if_netstat::rx_missed_errors, "rx", "missed_errors"},
    {&nlapi_if_netstat::tx_aborted_errors, "tx", "aborted_errors"},
    {&nlapi_if_netstat::tx_carrier_errors, "tx", "carrier_errors"},
    {&nlapi_if_netstat::tx_fifo_errors, "tx", "fifo_errors"},
    {&nlapi_if_netstat::tx_heartbeat_errors, "tx", "heartbeat_errors"},
    {&nlapi_if_netstat::tx_window_errors, "tx", "window_errors"},
    {&nlapi_if_netstat::rx_compressed, "rx", "compressed"},
    {&nlapi_if_netstat::tx_compressed, "tx", "compressed"},
};
// Ties the table to the struct: 23 rows of 8 bytes make 184 bytes, so a counter added to
// nlapi_if_netstat without a row here stops the build. The check compares sizes alone; which field
// belongs to which key rests on the rows.
static_assert(std::size(counters) * sizeof(uint64_t) == sizeof(nlapi_if_netstat));

// A key that ip leaves out counts as 0, which lets the compressed counters be compared like the
// rest.
uint64_t ip_counter(const json &link, const Counter &counter)
{
    // On a const json, operator[] requires the key to exist, so link has to come from a call of ip
    // with statistics (-s), as in ip_links and OneInterfaceByName.
    const json &dir = link["stats64"][counter.dir];
    return dir.contains(counter.key) ? dir[counter.key].get<uint64_t>() : 0;
}

std::string ipv4(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

// Compares one record with ip's JSON for the same link. It expects both tunnel addresses to be 0,
// so it suits ordinary links, not IP tunnels or interfaces whose names make the library look up
// addresses.
void expect_record_matches(const nlapi_iface &record, const json &link, const std::string &vrf)
{
    const std::string name = link["ifname"];
    SCOPED_TRACE("interface " + name + " in VRF " + vrf);
    EXPECT_EQ(std::string(record.name), name);
    EXPECT_EQ(std::string(record.vrf), vrf);
    EXPECT_EQ(record.ifindex, link["ifindex"].get<int>());
    EXPECT_EQ(record.flags, flags_of(link));
    EXPECT_EQ(record.mtu, link["mtu"].get<uint32_t>());
    // A link for which ip shows no address must have an empty mac string, hence the default.
    EXPECT_EQ(std::string(record.mac), link.value("address", ""));
    // ip omits ifalias for a link without one, and the record's alias is then left unchecked here;
    // TheCurrentNamespaceAloneTagsNothing covers that case.
    if (link.contains("ifalias")) {
        EXPECT_EQ(std::string(record.alias), link["ifalias"].get<std::string>());
    }
    EXPECT_EQ(record.local_addr, 0u);
    EXPECT_EQ(record.peer_addr, 0u);
    for (const Counter &counter : counters)
        EXPECT_EQ(record.stats.*counter.member, ip_counter(link, counter)) << counter.dir << "." << counter.key;
}

// Gives every test its own zeroed list and an empty log. Tests fill ifaces_ through the library
// and then read it by index or, through records_of, by VRF and interface name.
class Listing : public testing::Test {
protected:
    void SetUp() override
    {
        nt::clear_log();
        // The count is input as well as output: a listing appends from it, so it has to be set
        // before the first call.
        ifaces_->count = 0;
    }

    // Records of one VRF by interface name.
    std::map<std::string, const nlapi_iface *> records_of(const std::string &vrf) const
    {
        // The map points into ifaces_, so its entries describe the listing last made and change
        // with the next one. Two records of the same name in one VRF would collapse into one
        // entry, which shows up as a wrong size in the caller.
        std::map<std::string, const nlapi_iface *> found;
        for (int i = 0; i < ifaces_->count; ++i)
            if (vrf == ifaces_->iface[i].vrf)
                found[ifaces_->iface[i].name] = &ifaces_->iface[i];
        return found;
    }

    // The list has room for 32768 records, too much for a stack, so it lives on the heap;
    // make_unique also zeroes it.
    std::unique_ptr<nlapi_ifaces> ifaces_ = std::make_unique<nlapi_ifaces>();
};

// Has to run before the links are added: "default" is what interfaces created later inherit, while
// "all" covers those already there.
void quiet_vrf(const std::string &vrf)
{
    // No IPv6 autoconfiguration traffic: the counters move only with the test's pings.
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
}

// Three VRFs with veth pairs between them, a bridge with a port, a macvlan,
// aliases, a group and addresses; pings across a veth pair move the counters.
void build_three_vrfs()
{
    // "1" names the namespace the tests themselves run in; the three VRFs are created beside it.
    quiet_vrf("1");
    for (const char *vrf : {"red", "green", "blue"}) {
        nt::add_vrf(vrf);
        quiet_vrf(vrf);
    }
    nt::add_veth("r0", "red", "g0", "green");
    nt::add_veth("rb0", "red", "bb0", "blue");
    nt::add_veth("g1", "green", "b1", "blue");
    nt::must(nt::in_vrf("red", "ip link add name br0 type bridge"));
    nt::must(nt::in_vrf("red", "ip link set dev rb0 master br0"));
    nt::must(nt::in_vrf("red", "ip link set dev br0 up"));
    nt::must(nt::in_vrf("red", "ip link add link r0 name mv0 type macvlan mode bridge"));
    nt::must(nt::in_vrf("red", "ip link set dev mv0 up mtu 1400"));
    nt::must(nt::in_vrf("red", "ip link set dev r0 alias 'uplink to green' group 5"));
    // 255 characters is the longest alias the kernel accepts, so this shows that the record holds
    // it whole, with its terminator.
    nt::must(nt::in_vrf("blue", "ip link set dev b1 alias " + std::string(255, 'x')));
    nt::must(nt::in_vrf("red", "ip addr add 10.0.0.1/24 dev r0"));
    nt::must(nt::in_vrf("green", "ip addr add 10.0.0.2/24 dev g0"));
    // With g1 down its peer b1 stays up but loses its carrier, so the comparison also meets a link
    // that ip marks NO-CARRIER and that must not have IFF_RUNNING.
    nt::must(nt::in_vrf("green", "ip link set dev g1 down"));
    // Comes last because it needs both addresses and the links up. Three echo requests make r0
    // send, and g0 receive, at least the 3 packets the test asks for later.
    nt::must(nt::in_vrf("red", "busybox ping -c 3 -W 1 10.0.0.2"));
}

// What the records hold of iproute2's view (its timers move on by themselves).
json ip_links(const std::string &vrf)
{
    json links = json::array();
    for (const json &link : nt::json(nt::in_vrf(vrf, "ip -j -s -s -d link show"))) {
        json kept;
        // Keys that ip left out stay out of the copy, so that contains() and value() in the
        // comparisons still see them as missing.
        for (const char *key : {"ifname", "ifindex", "flags", "mtu", "address", "ifalias", "stats64"})
            if (link.contains(key))
                kept[key] = link[key];
        links.push_back(kept);
    }
    return links;
}

// Snapshots ip's view, lists with the library, snapshots again, and compares records once the two
// snapshots agree. Counters only grow here, so equal values before and after fix the value a
// listing in between must have read.
TEST_F(Listing, EveryRecordMatchesIproute2InItsVrf)
{
    build_three_vrfs();
    const std::vector<std::string> vrfs{"red", "green", "blue"};
    // The counters may still move (a late ARP answer): list between two equal snapshots.
    std::map<std::string, json> before, after;
    int result = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const auto &vrf : vrfs)
            before[vrf] = ip_links(vrf);
        // A retry would otherwise append behind the records of the attempt before it, and
        // records_of and the final count would see both.
        ifaces_->count = 0;
        nt::CallProbe probe;
        result = nlapi_get_interfaces_composition(ifaces_.get(), nullptr);
        probe.expect_unchanged();
        for (const auto &vrf : vrfs)
            after[vrf] = ip_links(vrf);
        if (before == after)
            break;
    }
    // Stops the test after five unsettled attempts, since a comparison with moving counters would
    // report differences that mean nothing.
    ASSERT_EQ(before, after) << "the counters never settled";
    size_t links = 0;
    for (const auto &vrf : vrfs) {
        const auto records = records_of(vrf);
        // The loop below walks ip's links and so would not notice a surplus record; the size
        // comparison does.
        EXPECT_EQ(records.size(), before[vrf].size()) << vrf;
        links += before[vrf].size();
        for (const json &link : before[vrf]) {
            auto found = records.find(link["ifname"]);
            ASSERT_NE(found, records.end()) << link["ifname"] << " in " << vrf;
            expect_record_matches(*found->second, link, vrf);
        }
    }
    // A null VRF name lists the named VRFs and leaves out the test's own namespace, whose lo is
    // not in this sum. The links built above, with a lo in each VRF, come to 5 in red, 3 in green
    // and 3 in blue, 11 in all.
    EXPECT_EQ(result, static_cast<int>(links));
    EXPECT_EQ(ifaces_->count, result);
    // The pings did move the counters being compared.
    EXPECT_GE(records_of("red")["r0"]->stats.tx_packets, 3u);
    EXPECT_GE(records_of("green")["g0"]->stats.rx_packets, 3u);
    // Literal values, because expect_record_matches compares an alias only where ip reports one;
    // these two prove that the comparison had something to compare.
    EXPECT_EQ(std::string(records_of("red")["r0"]->alias), "uplink to green");
    EXPECT_EQ(std::string(records_of("blue")["b1"]->alias), std::string(255, 'x'));
    EXPECT_EQ(records_of("red")["mv0"]->mtu, 1400u);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Without a VRF name the current namespace's records carry no VRF: their
// field stays as the caller left it. An Ethernet link without an alias
// leaves the alias untouched.
// A reused list: the VRF field stays as it was, the alias is the link's own
// or cleared (no alias of a link listed there before).
TEST_F(Listing, TheCurrentNamespaceAloneTagsNothing)
{
    // With lo this makes the three links that the counts below expect.
    nt::add_veth("e0", "1", "e1", "1");
    nt::must("ip link set e1 alias e1-alias");
    // Marks the fields beforehand, so that a field the listing leaves alone can be told from one
    // it writes.
    for (int i = 0; i < 3; ++i) {
        std::strcpy(ifaces_->iface[i].vrf, "untouched");
        std::strcpy(ifaces_->iface[i].alias, "left from an earlier listing");
    }
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_interfaces(ifaces_.get()), 3);
    probe.expect_unchanged();
    ASSERT_EQ(ifaces_->count, 3);
    const json links = ip_links("1");
    // Records and ip's output are paired by index, which relies on both following the order of the
    // kernel's link dump.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(ifaces_->iface[i].vrf), "untouched");
        // Of the three links only e1 has an alias; for the other two value() yields "", so the
        // text put there above must have been cleared.
        EXPECT_EQ(std::string(ifaces_->iface[i].alias), links[i].value("ifalias", ""));
        EXPECT_EQ(std::string(ifaces_->iface[i].name), links[i]["ifname"].get<std::string>());
        EXPECT_EQ(std::string(ifaces_->iface[i].mac), links[i]["address"].get<std::string>());
    }
}

// A list at 32767 takes one record and then logs the count line for each
// further link; one at 32768 takes none. The result counts links.
TEST_F(Listing, AFullListStoresNothingMoreAndSaysSoPerLink)
{
    nt::add_veth("e0", "1", "e1", "1");
    const auto full_line = nt::debug("<link_check_iface> nlapi ifaces count = '32768' (max '32768')");
    // One free slot for three links: lo takes index 32767, then the two veth ends find the list
    // full and log a line each. The call still returns 3.
    ifaces_->count = NLAPI_IFACES_SIZE - 1;
    EXPECT_EQ(nlapi_get_interfaces(ifaces_.get()), 3);
    EXPECT_EQ(ifaces_->count, NLAPI_IFACES_SIZE);
    EXPECT_EQ(std::string(ifaces_->iface[NLAPI_IFACES_SIZE - 1].name), "lo");
    EXPECT_THAT(nt::take_log(), ElementsAre(full_line, full_line));

    // The count is deliberately not reset: starting from 32768, all three links are refused, hence
    // three lines.
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), "1"), 3);
    EXPECT_EQ(ifaces_->count, NLAPI_IFACES_SIZE);
    EXPECT_THAT(nt::take_log(), ElementsAre(full_line, full_line, full_line));
}

// A caller's count outside the list is refused per link, never used as an index.
TEST_F(Listing, ACountOutsideTheListWritesNothing)
{
    // One step below the range, far below it, and one step above the largest valid count (32769).
    for (int count : {-1, -40000, NLAPI_IFACES_SIZE + 1}) {
        // The pattern makes a write to the first record visible. It also overwrites the count, so
        // the count has to be set afterwards.
        std::memset(ifaces_.get(), 0x5a, sizeof(nlapi_ifaces));
        ifaces_->count = count;
        // Nothing was added to this namespace, so lo is its one link: result 1 and one log line,
        // although no record is stored.
        EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), "1"), 1) << count;
        EXPECT_EQ(ifaces_->count, count);
        EXPECT_EQ(ifaces_->iface[0].name[0], 0x5a);
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<link_check_iface> nlapi ifaces count = '" +
                                                          std::to_string(count) + "' (max '32768')")));
    }
}

TEST_F(Listing, CallbackChecksItsArguments)
{
    int dummy = 0;
    link_check_iface(nullptr, ifaces_.get());
    // dummy is not a netlink object, merely an address that is not null; the call has to return on
    // the null arg before it looks into the object.
    link_check_iface(reinterpret_cast<struct nl_object *>(&dummy), nullptr);
    EXPECT_EQ(ifaces_->count, 0);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("link_check_iface", 194, "PTR_IS_NULL: link_obj"),
                                            nt::report("link_check_iface", 195, "PTR_IS_NULL: arg")));
}

// ------------------------------------------------------------ one by name

TEST_F(Listing, OneInterfaceByName)
{
    quiet_vrf("1");
    nt::add_veth("e0", "1", "e1", "1");
    nt::must("ip link set dev e0 alias 'by name' mtu 1280");
    // Left uninitialised on purpose of the comparison below: a field the library failed to fill
    // would hold whatever was in memory.
    nlapi_iface record;
    std::strcpy(record.vrf, "untouched");
    nt::CallProbe probe;
    ASSERT_EQ(nlapi_get_interface_by_name("e0", &record), 0);
    probe.expect_unchanged();
    const json link = nt::json("ip -j -s -s link show dev e0")[0];
    EXPECT_EQ(std::string(record.vrf), "untouched");
    // The lookup leaves vrf alone, so the test fills it in to satisfy the helper's VRF comparison.
    std::strcpy(record.vrf, "1");
    expect_record_matches(record, link, "1");

    // An unknown name is a plain -1 without a log line; the two lines expected below belong to the
    // null arguments.
    EXPECT_EQ(nlapi_get_interface_by_name("nosuch0", &record), -1);
    probe.expect_unchanged();
    EXPECT_EQ(nlapi_get_interface_by_name(nullptr, &record), -1);
    EXPECT_EQ(nlapi_get_interface_by_name("e0", nullptr), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_get_interface_by_name", 336, "PTR_IS_NULL: name"),
                                            nt::report("nlapi_get_interface_by_name", 337, "PTR_IS_NULL: iface")));
}

// ----------------------------------------------------------- tunnel rules

struct TunCase {
    const char *name;
    const char *address; // `ip addr add` arguments, or "" for none
    const char *local;
    const char *peer;
    // Exactly the lines expected, so an empty list also demands that the lookup logs nothing.
    std::vector<const char *> lines; // "<fill_link_data> ..." texts
};

// Point-to-point tun devices named like the router's PPP, L2TP and WireGuard
// interfaces take their addresses from the two ioctls.
TEST_F(Listing, NameRulesTakeAddressesFromTheIoctls)
{
    const TunCase cases[] = {
        {"pptp0", "10.1.0.1 peer 10.1.0.2", "10.1.0.1", "10.1.0.2", {}},
        {"my-pppoe7", "10.2.0.1 peer 10.2.0.2", "10.2.0.1", "10.2.0.2", {}},
        {"l2tp_s1", "10.3.0.1 peer 10.3.0.2", "10.3.0.1", "10.3.0.2", {}},
        {"wg0", "10.4.0.1 peer 10.4.0.2", "10.4.0.1", "0.0.0.0", {}},
        {"pptp_wg", "10.5.0.1 peer 10.5.0.2", "10.5.0.1", "10.5.0.2", {}},
        {"l2tp_bare", "", "0.0.0.0", "0.0.0.0", {"can not get peer IP address of interface 'l2tp_bare'"}},
        {"wg_bare", "", "0.0.0.0", "0.0.0.0", {"can not get inet IP address of interface 'wg_bare'"}},
        {"l2tp", "10.6.0.1 peer 10.6.0.2", "0.0.0.0", "0.0.0.0", {}}, // "l2tp" without the underscore
        {"PPTP0", "10.7.0.1 peer 10.7.0.2", "0.0.0.0", "0.0.0.0", {}}, // the words are case-sensitive
    };
    for (const TunCase &c : cases) {
        nt::must(std::string("ip tuntap add dev ") + c.name + " mode tun");
        if (*c.address)
            nt::must(std::string("ip addr add ") + c.address + " dev " + c.name);
    }
    // The devices are all in place by now, so what each lookup logs can be compared on its own.
    nt::clear_log();
    for (const TunCase &c : cases) {
        SCOPED_TRACE(c.name);
        nlapi_iface record{};
        nt::CallProbe probe;
        ASSERT_EQ(nlapi_get_interface_by_name(c.name, &record), 0);
        probe.expect_unchanged();
        EXPECT_EQ(ipv4(record.local_addr), c.local);
        EXPECT_EQ(ipv4(record.peer_addr), c.peer);
        // A tun device works at the IP layer and has no hardware address.
        EXPECT_STREQ(record.mac, "");
        std::vector<nt::LogRecord> lines;
        for (const char *line : c.lines)
            lines.push_back(nt::debug(std::string("<fill_link_data> ") + line));
        EXPECT_EQ(nt::take_log(), lines);
    }
}

TEST_F(Listing, AddressLookups)
{
    nt::must("ip tuntap add dev tp0 mode tun && ip addr add 10.9.0.1 peer 10.9.0.2 dev tp0");
    // A marker value: after it is set again below, the failed lookups must leave it at 7.
    uint32_t addr = 7;
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_peer_address_by_interface_name("tp0", &addr), 0);
    EXPECT_EQ(ipv4(addr), "10.9.0.2");
    EXPECT_EQ(nlapi_get_inet_address_by_interface_name("tp0", &addr), 0);
    EXPECT_EQ(ipv4(addr), "10.9.0.1");
    EXPECT_EQ(nlapi_get_inet_address_by_interface_name("lo", &addr), 0);
    EXPECT_EQ(ipv4(addr), "127.0.0.1");
    nt::must("ip tuntap add dev tp1 mode tun");
    addr = 7;
    EXPECT_EQ(nlapi_get_inet_address_by_interface_name("tp1", &addr), -1); // no address
    EXPECT_EQ(nlapi_get_peer_address_by_interface_name("tp1", &addr), -1);
    EXPECT_EQ(nlapi_get_peer_address_by_interface_name("nosuch0", &addr), -1);
    EXPECT_EQ(addr, 7u);
    // Longer than the kernel's 15 characters: refused without an ioctl on a cut name.
    nt::must("ip tuntap add dev abcdefghijklmno mode tun && ip addr add 10.9.1.1 dev abcdefghijklmno");
    EXPECT_EQ(nlapi_get_inet_address_by_interface_name("abcdefghijklmno", &addr), 0);
    EXPECT_EQ(nlapi_get_inet_address_by_interface_name("abcdefghijklmnop", &addr), -1);
    EXPECT_EQ(ipv4(addr), "10.9.1.1");
    probe.expect_unchanged();
    // Lookups that fail for want of an address or a device are silent; the null arguments that
    // follow log one line each.
    EXPECT_THAT(nt::take_log(), IsEmpty());
    EXPECT_EQ(nlapi_get_peer_address_by_interface_name(nullptr, &addr), -1);
    EXPECT_EQ(nlapi_get_peer_address_by_interface_name("tp0", nullptr), -1);
    EXPECT_EQ(nlapi_get_inet_address_by_interface_name(nullptr, &addr), -1);
    EXPECT_EQ(nlapi_get_inet_address_by_interface_name("tp0", nullptr), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_get_peer_address_by_interface_name", 410, "PTR_IS_NULL: name"),
                            nt::report("nlapi_get_peer_address_by_interface_name", 411, "PTR_IS_NULL: ip_addr"),
                            nt::report("nlapi_get_inet_address_by_interface_name", 517, "PTR_IS_NULL: name"),
                            nt::report("nlapi_get_inet_address_by_interface_name", 518, "PTR_IS_NULL: ip_addr")));
}

// IP tunnels take both ends from libnl's parse of the link; a tunnel named
// like a PPPoE session goes by its name instead.
struct TunnelCase {
    const char *kind;
    const char *name;
};

// Printed by name, so that CTest's test names stay the same from build to build.
void PrintTo(const TunnelCase &c, std::ostream *out)
{
    *out << c.kind << " " << c.name;
}

// Creates the tunnel with fixed ends and checks the record twice: against ip's info_data, and
// against the literal addresses, so that agreement with ip on a wrong value would not pass. No
// address is assigned to the interface, so the ends can come only from the tunnel's own
// parameters.
void expect_tunnel_ends(const TunnelCase &c)
{
    SCOPED_TRACE(c.name);
    nt::must(std::string("ip link add name ") + c.name + " type " + c.kind + " local 192.0.2.1 remote 198.51.100.7");
    const json info = nt::json(std::string("ip -d -j link show dev ") + c.name)[0]["linkinfo"]["info_data"];
    nlapi_iface record{};
    ASSERT_EQ(nlapi_get_interface_by_name(c.name, &record), 0);
    EXPECT_EQ(ipv4(record.local_addr), info["local"].get<std::string>());
    EXPECT_EQ(ipv4(record.peer_addr), info["remote"].get<std::string>());
    EXPECT_EQ(ipv4(record.local_addr), "192.0.2.1");
    EXPECT_EQ(ipv4(record.peer_addr), "198.51.100.7");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Combines the fixture's fresh list and cleared log with a TunnelCase parameter for each run.
class ListingTunnels : public Listing, public testing::WithParamInterface<TunnelCase> {};

TEST_P(ListingTunnels, EndsComeFromTheLinkKind)
{
    // Stands before the link is created, because ip link add fails on a kernel without the kind.
    NLAPI_REQUIRE_KERNEL(nt::kernel_has_link_kind(GetParam().kind), std::string("link kind ") + GetParam().kind);
    expect_tunnel_ends(GetParam());
}

// The last argument names each instance after its kind, for example
// Kinds/ListingTunnels.EndsComeFromTheLinkKind/gre. GoogleTest requires these names to be unique
// and free of characters such as spaces, so a second case of the same kind would need another
// scheme.
INSTANTIATE_TEST_SUITE_P(Kinds, ListingTunnels,
                         testing::Values(TunnelCase{"gre", "gre1"}, TunnelCase{"gretap", "gretap1"},
                                         TunnelCase{"ipip", "ipip1"}, TunnelCase{"sit", "sit1"},
                                         TunnelCase{"vti", "vti1"}),
                         [](const testing::TestParamInfo<TunnelCase> &param) { return std::string(param.param.kind); });

TEST_F(Listing, ATunnelNamedLikeAPppSessionGoesByItsName)
{
    NLAPI_REQUIRE_LINK_KIND("gre");
    nt::must("ip link add name pppoe_gre type gre local 192.0.2.1 remote 198.51.100.7");
    nlapi_iface record{};
    ASSERT_EQ(nlapi_get_interface_by_name("pppoe_gre", &record), 0);
    EXPECT_EQ(record.local_addr, 0u);
    EXPECT_EQ(record.peer_addr, 0u);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<fill_link_data> can not get peer IP address of interface 'pppoe_gre'")));
}

} // namespace
