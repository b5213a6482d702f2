// The nlapi tool's main job: `nlapi link show` (`nlapi show`, `nlapi addr
// show`) and its JSON, compared with iproute2's view of each VRF (`ip -j
// addr`, `ip -s -j link`, with -4 and -6): peers, broadcasts, alternative
// names and carrier transitions as ip shows them.
#include "testsupport.h"
#include "tool_runner.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

using nlohmann::json;
using testing::HasSubstr;

namespace {

// No IPv6 traffic (router solicitations, MLD) changes a counter between two listings.
void quiet_vrf(const std::string &vrf)
{
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
}

// Waits (up to 10 s) until the kernel reports the link's operational state as
// UP: a bridge takes its carrier from a work queue a moment after its first
// port joins, and a listing taken meanwhile would read UNKNOWN while the
// oracle's later one reads UP.
void wait_until_up(const std::string &vrf, const std::string &dev)
{
    for (int tries = 0; tries < 200; ++tries) {
        const json link = nt::json(nt::in_vrf(vrf, "ip -j link show dev " + dev));
        if (link.is_array() && !link.empty() && link[0].value("operstate", "") == "UP")
            return;
        usleep(50 * 1000);
    }
    FAIL() << dev << " in VRF " << vrf << " did not come up";
}

class ShowTool : public testing::Test {
protected:
    void SetUp() override
    {
        quiet_vrf("1");
        for (const char *vrf : {"red", "blue"}) {
            nt::add_vrf(vrf);
            quiet_vrf(vrf);
        }
        nt::add_veth("r0", "red", "b0", "blue");
        nt::must(nt::in_vrf("red", "ip link set dev r0 alias 'to blue'"));
        nt::must(nt::in_vrf("red", "ip addr add 10.0.0.1/24 brd + dev r0"));
        nt::must(nt::in_vrf("red", "ip addr add 10.0.3.1/20 dev r0 label r0:3"));
        nt::must(nt::in_vrf("blue", "ip addr add 10.0.0.2/24 dev b0"));
        // Permanent neighbours on both sides: no ARP probe changes a counter during the test.
        const auto mac = [](const char *vrf, const char *dev) {
            return nt::json(nt::in_vrf(vrf, std::string("ip -j link show dev ") + dev))[0]["address"].get<std::string>();
        };
        nt::must(nt::in_vrf("red", "ip neigh replace 10.0.0.2 dev r0 nud permanent lladdr " + mac("blue", "b0")));
        nt::must(nt::in_vrf("blue", "ip neigh replace 10.0.0.1 dev b0 nud permanent lladdr " + mac("red", "r0")));
        nt::must(nt::in_vrf("red", "busybox ping -c 2 -W 1 10.0.0.2"));
        nt::must(nt::in_vrf("red", "ip tuntap add dev pptp0 mode tun"));
        nt::must(nt::in_vrf("red", "ip addr add 10.1.0.1 peer 10.1.0.2 dev pptp0"));
        // Without multicast snooping the bridge joins no snoopers' group, so no
        // IGMP report of it moves a counter between two listings.
        for (const char *command : {"ip link add br0 type bridge mcast_snooping 0", "ip link set b0 master br0", "ip link set br0 up"})
            nt::must(nt::in_vrf("blue", command));
        nt::must(nt::in_vrf("blue", "ip link set b0 group 5"));
        // A peer on a link that is not point-to-point, for both families, and
        // alternative names. The links stay down, so nothing moves their counters.
        nt::add_vrf("six");
        nt::must(nt::in_vrf("six", "ip -batch - <<'EOF'\n"
                                   "link add s0 type veth peer name s1\n"
                                   "addr add 10.200.0.1 peer 10.200.0.2/32 dev s0\n"
                                   "addr add 10.200.1.1/24 brd 10.200.1.127 dev s0\n"
                                   "addr add 2001:db8::1 peer 2001:db8::2/128 dev s0 nodad\n"
                                   "addr add 2001:db8:1::1/64 dev s1 nodad\n"
                                   // Secondary, deprecated and tentative (s1 is down: its detection waits).
                                   "addr add 10.200.1.2/24 dev s0 noprefixroute\n"
                                   "addr add 2001:db8:3::1/64 dev s0 nodad preferred_lft 0\n"
                                   "addr add 2001:db8:4::1/64 dev s1\n"
                                   "link property add dev s1 altname the-long-name-of-s1\n"
                                   "link property add dev s1 altname s1-too\n"
                                   "EOF"));
        wait_until_up("red", "r0");
        wait_until_up("blue", "b0");
        wait_until_up("blue", "br0");
    }
};

// An address's lifetimes count down between two listings: one that runs
// out is compared to the second.
constexpr uint32_t kForever = 4294967295u;
json with_lifetimes_rounded(json info)
{
    for (const char *key : {"valid_life_time", "preferred_life_time"})
        if (info.contains(key) && info[key] != kForever)
            info[key] = info[key].get<uint32_t>() / 10; // the two listings stay within seconds of each other
    return info;
}

// Each entry of the tool's JSON against `ip [-s [-s]] -j addr` of its VRF.
void expect_matches_ip(const json &shown, const std::string &vrf, const std::string &options)
{
    const std::string stats = options.find("-s") != std::string::npos ? options : "";
    std::map<std::string, json> ip;
    const json listed = nt::json(nt::in_vrf(vrf, "ip -d " + options + " -j addr show"));
    for (const json &link : listed)
        ip[link["ifname"]] = link;
    const json links = nt::json(nt::in_vrf(vrf, "ip -j link show")); // `ip addr` leaves the alias out
    for (const json &link : links)
        if (link.contains("ifalias") && ip.count(link["ifname"]))
            ip[link["ifname"]]["ifalias"] = link["ifalias"];
    size_t seen = 0;
    for (const json &entry : shown) {
        if (entry["vrf"] != vrf)
            continue;
        ++seen;
        const std::string name = entry["ifname"];
        SCOPED_TRACE(name + " in " + vrf + " with '" + options + "'");
        ASSERT_TRUE(ip.count(name));
        const json &link = ip[name];
        EXPECT_EQ(entry["ifindex"], link["ifindex"]);
        // Every field ip gives an address: scope, flags, label and lifetimes too.
        json addresses = json::array(), shown_addresses = json::array();
        for (const json &info : link["addr_info"])
            addresses.push_back(with_lifetimes_rounded(info));
        for (const json &info : entry["addr_info"])
            shown_addresses.push_back(with_lifetimes_rounded(info));
        EXPECT_EQ(shown_addresses, addresses);
        // ip -4 and -6 read the links through a dump of one family, which
        // leaves the MAC and (for IPv6) the group out: one family compares
        // which interfaces show and their addresses.
        if (stats != options)
            continue;
        json flags = json::array();
        for (const json &flag : link["flags"])
            if (flag != "M-DOWN") // the state of the peer, not of this link
                flags.push_back(flag);
        EXPECT_EQ(entry["flags"], flags);
        for (const char *key : {"mtu", "operstate", "group", "master", "address", "ifalias", "altnames", "link",
                                "link_index", "link_type"})
            EXPECT_EQ(entry.value(key, json()), link.value(key, json())) << key;
        EXPECT_EQ(entry.value("linkinfo", json::object()).value("info_kind", ""),
                  link.value("linkinfo", json::object()).value("info_kind", ""));
        if (stats.empty()) {
            EXPECT_FALSE(entry.contains("stats64"));
            continue;
        }
        for (const char *dir : {"rx", "tx"})
            EXPECT_EQ(entry["stats64"][dir], link["stats64"][dir]) << dir; // carrier_changes with -s -s too
    }
    EXPECT_EQ(seen, ip.size());
}

TEST_F(ShowTool, EveryVrfAsJsonAsIpShowsIt)
{
    for (const std::string stats : {"", "-s", "-s -s"}) {
        const json shown = nt::nlapi_json("-j " + stats + " show");
        ASSERT_TRUE(shown.is_array());
        for (const char *vrf : {"1", "red", "blue", "six"})
            expect_matches_ip(shown, vrf, stats);
    }
    // One family: `addr show` lists only the interfaces with an address of it, as `ip -4 addr` does.
    for (const std::string family : {"-4", "-6"}) {
        const json shown = nt::nlapi_json("-j " + family + " addr show");
        for (const char *vrf : {"1", "red", "blue", "six"})
            expect_matches_ip(shown, vrf, family);
    }
    const json six = nt::nlapi_json("-j show s0 --vrf six");
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(six[0]["addr_info"], json::parse(R"([
        {"family":"inet","local":"10.200.0.1","address":"10.200.0.2","prefixlen":32,"scope":"global","label":"s0",
         "valid_life_time":4294967295,"preferred_life_time":4294967295},
        {"family":"inet","local":"10.200.1.1","prefixlen":24,"broadcast":"10.200.1.127","scope":"global","label":"s0",
         "valid_life_time":4294967295,"preferred_life_time":4294967295},
        {"family":"inet","local":"10.200.1.2","prefixlen":24,"scope":"global","secondary":true,"noprefixroute":true,
         "label":"s0","valid_life_time":4294967295,"preferred_life_time":4294967295},
        {"family":"inet6","local":"2001:db8:3::1","prefixlen":64,"scope":"global","nodad":true,"deprecated":true,
         "valid_life_time":4294967295,"preferred_life_time":0},
        {"family":"inet6","local":"2001:db8::1","address":"2001:db8::2","prefixlen":128,"scope":"global","nodad":true,
         "valid_life_time":4294967295,"preferred_life_time":4294967295}])"));
    EXPECT_EQ(six[0]["link"], "s1");
    EXPECT_EQ(six[0]["linkinfo"], json::parse(R"({"info_kind":"veth"})"));
    const json tunnel = nt::nlapi_json("-j link show pptp0");
    ASSERT_EQ(tunnel.size(), 1u);
    EXPECT_EQ(tunnel[0]["local"], "10.1.0.1");
    EXPECT_EQ(tunnel[0]["peer"], "10.1.0.2");
    EXPECT_EQ(tunnel[0]["addr_info"], json::parse(R"([{"family":"inet","local":"10.1.0.1","address":"10.1.0.2",
                                                      "prefixlen":32,"scope":"global","label":"pptp0",
                                                      "valid_life_time":4294967295,"preferred_life_time":4294967295}])"));
    EXPECT_EQ(tunnel[0]["link_type"], "none");
    // `addr show` is the same listing.
    EXPECT_EQ(nt::nlapi_json("-j addr show --vrf red"), nt::nlapi_json("-j link show --vrf red"));
}

TEST_F(ShowTool, TextBriefAndNameFilter)
{
    const std::string text = nt::nlapi_must("show --vrf=red");
    EXPECT_THAT(text, HasSubstr(": r0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP group default vrf red\n"));
    const std::string r0_mac = nt::json(nt::in_vrf("red", "ip -j link show dev r0"))[0]["address"];
    EXPECT_THAT(text, HasSubstr("    link/ether " + r0_mac + " brd ff:ff:ff:ff:ff:ff\n"
                                "    alias to blue\n"
                                "    inet 10.0.0.1/24 brd 10.0.0.255 scope global\n"
                                "    inet 10.0.3.1/20 scope global label r0:3\n"));
    EXPECT_THAT(text, HasSubstr("    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n    inet 127.0.0.1/8 scope host\n"));
    EXPECT_THAT(text, HasSubstr("    link/none\n    inet 10.1.0.1 peer 10.1.0.2/32 scope global\n"
                                "    tunnel local 10.1.0.1 peer 10.1.0.2\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("vrf blue")));
    EXPECT_THAT(text, testing::Not(HasSubstr("RX:")));
    const std::string blue = nt::nlapi_must("show b0");
    EXPECT_THAT(blue, HasSubstr(": b0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 master br0 state UP group 5 vrf blue\n"));
    EXPECT_THAT(blue, testing::Not(HasSubstr(": lo: "))); // the name filter
    const std::string stats = nt::nlapi_must("-s -s show --vrf blue b0");
    EXPECT_THAT(stats, HasSubstr("    RX:        bytes  packets   errors  dropped   missed    mcast\n"));
    EXPECT_THAT(stats, HasSubstr("    RX errors:       length      crc    frame     fifo  overrun\n"));
    // The carrier transitions as ip names them ("transns").
    const int transitions = nt::json(nt::in_vrf("blue", "ip -s -s -j link show dev b0"))[0]["stats64"]["tx"]["carrier_changes"];
    EXPECT_THAT(stats, HasSubstr("    TX errors:      aborted     fifo   window  heartbt  transns\n"
                                 "                          0        0        0        0 " +
                                 std::string(8 - std::to_string(transitions).size(), ' ') + std::to_string(transitions) +
                                 "\n"));
    const std::string six = nt::nlapi_must("show --vrf six");
    EXPECT_THAT(six, HasSubstr("    inet 10.200.0.1 peer 10.200.0.2/32 scope global\n"
                               "    inet 10.200.1.1/24 brd 10.200.1.127 scope global\n"
                               "    inet 10.200.1.2/24 scope global secondary noprefixroute\n"
                               "    inet6 2001:db8:3::1/64 scope global nodad deprecated valid_lft forever preferred_lft 0sec\n"
                               "    inet6 2001:db8::1 peer 2001:db8::2/128 scope global nodad\n"));
    EXPECT_THAT(six, HasSubstr("    inet6 2001:db8:4::1/64 scope global tentative\n"));
    EXPECT_THAT(six, HasSubstr("    altname the-long-name-of-s1\n    altname s1-too\n"));
    EXPECT_THAT(six, testing::Not(HasSubstr("brd 10.200.0.2")));
    EXPECT_EQ(nt::nlapi_must("-6 -b addr show --vrf six"),
              "lo               six      UNKNOWN        ::1/128\n"
              "s1@s0            six      DOWN           2001:db8:4::1/64 2001:db8:1::1/64\n"
              "s0@s1            six      DOWN           2001:db8:3::1/64 2001:db8::1 peer 2001:db8::2/128\n");
    const std::string brief = nt::nlapi_must("-b show --vrf blue");
    const json b0 = nt::json(nt::in_vrf("blue", "ip -j link show dev b0"))[0];
    EXPECT_THAT(brief, HasSubstr("b0@if" + std::to_string(b0["link_index"].get<int>()) + "           blue     UP             " +
                                 b0["address"].get<std::string>() + " <BROADCAST,MULTICAST,UP,LOWER_UP>\n"));
    EXPECT_EQ(std::count(brief.begin(), brief.end(), '\n'), 3); // lo, b0, br0
}

// -br as ip lays it out, for names of 1 to 15 characters and a VRF name of
// 31: each line is ip's -br line of the interface (`ip -br link`: name,
// state, MAC and flags; `ip -br addr`: name, state and addresses) with the
// VRF after the name, the columns starting at the same place on every line.
TEST(ShowToolBrief, ColumnsAsIpsForAnyNameLength)
{
    const std::string long_vrf(31, 'v');
    nt::add_vrf(long_vrf);
    const std::string letters = "abcdefghijklmno";
    for (size_t n = 1; n <= letters.size(); ++n) {
        const std::string name = letters.substr(0, n), vrf = n % 2 ? "1" : long_vrf;
        nt::must(nt::in_vrf(vrf, "ip link add name " + name + " type bridge"));
        nt::must(nt::in_vrf(vrf, "ip addr add 10.9." + std::to_string(n) + ".1/24 dev " + name));
    }
    const auto trimmed = [](std::string line) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        return line;
    };
    for (const std::string object : {"link", "addr"}) {
        SCOPED_TRACE(object);
        // ip's lines by interface, with the VRF column put in: "%-16s " then the VRF then ip's rest.
        std::map<std::string, std::string> expected;
        for (const std::string &vrf : {std::string("1"), long_vrf}) {
            std::istringstream lines(nt::must(nt::in_vrf(vrf, "ip -br " + object + " show")));
            for (std::string line; std::getline(lines, line);)
                expected[line.substr(0, line.find(' ')) + " in " + vrf] =
                    trimmed(line.substr(0, 17) + vrf + std::string(32 - vrf.size(), ' ') + line.substr(17));
        }
        std::istringstream lines(nt::nlapi_must("-br " + object + " show"));
        size_t seen = 0;
        for (std::string line; std::getline(lines, line); ++seen) {
            std::istringstream words(line);
            std::string name, vrf;
            words >> name >> vrf;
            EXPECT_EQ(line, expected[name + " in " + vrf]) << name << " in " << vrf;
        }
        EXPECT_EQ(seen, expected.size());
    }
}

} // namespace
