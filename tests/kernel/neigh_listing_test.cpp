// Neighbour listing over VRFs and neighbour deletion, against the kernel's
// own tables as `ip -j -s neigh` shows them.
#include "nlapi.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/neighbour.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using nt::LogRecord;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr int kArps = NLAPI_ARPS_SIZE;
using Arps = std::unique_ptr<nlapi_arp[]>;

Arps cleared_arps()
{
    return std::make_unique<nlapi_arp[]>(kArps);
}

// Interfaces created afterwards in the VRF get no automatic IPv6 addresses, so
// no DAD, router or MLD traffic adds neighbour entries behind a test's back.
void no_automatic_neighbours(const std::string &vrf)
{
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.default.addr_gen_mode=1"));
}

// Several commands, joined by the shell, all inside the VRF.
std::string in_vrf_sh(const std::string &vrf, const std::string &commands)
{
    return nt::in_vrf(vrf, "sh -c '" + commands + "'");
}

void add_quiet_vrf(const std::string &vrf)
{
    nt::add_vrf(vrf);
    no_automatic_neighbours(vrf);
}

// The VRFs of /var/run/netns/ in the order the directory lists them.
std::vector<std::string> vrf_dir_order()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/var/run/netns/");
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir))
        if (entry->d_type == DT_REG)
            names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

// Every entry of the VRF's neighbour table (NOARP ones included).
nlohmann::json ip_neighbours(const std::string &vrf)
{
    return nt::json(nt::in_vrf(vrf, "ip -j -s neigh show nud all"));
}

uint32_t state_bits(const nlohmann::json &names)
{
    static const std::map<std::string, uint32_t> bits = {
        {"INCOMPLETE", NUD_INCOMPLETE}, {"REACHABLE", NUD_REACHABLE}, {"STALE", NUD_STALE},
        {"DELAY", NUD_DELAY},           {"PROBE", NUD_PROBE},         {"FAILED", NUD_FAILED},
        {"NOARP", NUD_NOARP},           {"PERMANENT", NUD_PERMANENT}, {"NONE", NUD_NONE},
    };
    uint32_t state = 0;
    for (const auto &name : names)
        state |= bits.at(name.get<std::string>());
    return state;
}

std::string ip_text(const network_ip_address &ip)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(ip.version == 1 ? AF_INET : AF_INET6, ip.addr, text, sizeof(text));
    return text;
}

network_ip_address ip_of(const std::string &text)
{
    network_ip_address ip{};
    if (inet_pton(AF_INET, text.c_str(), ip.addr) == 1)
        ip.version = 1;
    else if (inet_pton(AF_INET6, text.c_str(), ip.addr) == 1)
        ip.version = 2;
    return ip;
}

nlapi_arp record(const std::string &dst, const std::string &ifname)
{
    nlapi_arp arp{};
    arp.ip = ip_of(dst);
    std::memcpy(arp.ifname, ifname.data(), std::min(ifname.size(), sizeof(arp.ifname)));
    return arp;
}

// Adds count permanent IPv4 neighbours on the interface with one ip -batch.
void add_permanent_neighbours(const std::string &vrf, const std::string &dev, int count, int net)
{
    std::string batch;
    for (int i = 0; i < count; ++i) {
        char line[128];
        std::snprintf(line, sizeof(line), "neigh add 10.%d.%d.%d dev %s lladdr 02:00:%02x:%02x:%02x:01 nud permanent\n",
                      net, (i >> 8) & 255, i & 255, dev.c_str(), net, (i >> 8) & 255, i & 255);
        batch += line;
    }
    const std::string file = "/run/nlapi-neigh-batch";
    FILE *out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(batch.c_str(), out);
    std::fclose(out);
    nt::must(nt::in_vrf(vrf, "ip -batch " + file));
}

// What must hold still while the library lists: each entry's destination,
// interface and state (a learnt entry ages from REACHABLE to STALE on its own,
// most often under the VM tier's slow clock).
nlohmann::json entry_keys(const nlohmann::json &entries)
{
    nlohmann::json keys = nlohmann::json::array();
    for (const auto &entry : entries)
        keys.push_back({entry["dst"], entry["dev"], entry["state"]});
    return keys;
}

class NeighListing : public testing::Test {
protected:
    void SetUp() override
    {
        no_automatic_neighbours("1");
        nt::clear_log();
    }
};

// Every stored record of every VRF carries what ip shows for the same entry:
// interface, state, link-layer address, IP and version, used time in minutes,
// and the VRF's name.
TEST_F(NeighListing, EveryRecordMatchesIpInItsVrf)
{
    add_quiet_vrf("blue");
    add_quiet_vrf("green");
    nt::add_veth("bg0", "blue", "gb0", "green");
    nt::must(nt::in_vrf("blue", "ip addr add 10.1.0.1/24 dev bg0"));
    nt::must(nt::in_vrf("green", "ip addr add 10.1.0.2/24 dev gb0"));
    nt::must(nt::in_vrf("blue", "busybox ping -c 1 -W 2 10.1.0.2"));
    nt::must(in_vrf_sh("blue", "ip link add br0 type bridge && ip link set br0 up"));
    nt::must(in_vrf_sh("blue", "ip link add bp0 type veth peer name bp1 && ip link set bp0 master br0 && "
                                "ip link set bp0 up && ip link set bp1 up"));
    nt::must(in_vrf_sh("blue", "ip link add mv0 link bp1 type macvlan mode bridge && ip link set mv0 up"));
    nt::must(nt::in_vrf("blue", "ip neigh add 10.2.0.5 dev br0 lladdr 02:00:00:00:02:05 nud permanent"));
    nt::must(nt::in_vrf("blue", "ip neigh add 2001:db8:2::5 dev br0 lladdr 02:00:00:00:02:06 nud reachable"));
    nt::must(nt::in_vrf("blue", "ip neigh add 10.3.0.7 dev mv0 lladdr 02:00:00:00:03:07 nud stale"));
    nt::must(nt::in_vrf("green", "ip neigh add 2001:db8:1::9 dev gb0 lladdr 02:00:00:00:01:09 nud permanent"));
    nt::add_veth("d0", "1", "d1", "1");
    nt::must("ip neigh add 10.4.0.1 dev d0 lladdr 02:00:00:00:04:01 nud permanent");
    nt::must("ip neigh add fe80::4:2 dev d1 lladdr 02:00:00:00:04:02 nud delay");

    for (const std::string vrf : {"1", "blue", "green"}) {
        SCOPED_TRACE("VRF " + vrf);
        // Multicast and bridge traffic may still add entries: list until ip
        // shows the same entries before and after the listing.
        Arps arps;
        int count = -1;
        nlohmann::json expected;
        for (int attempt = 0; attempt < 10; ++attempt) {
            const nlohmann::json before = entry_keys(ip_neighbours(vrf));
            arps = cleared_arps();
            nt::CallProbe probe;
            count = nlapi_get_arps_composition(arps.get(), vrf.c_str());
            probe.expect_unchanged();
            expected = ip_neighbours(vrf);
            if (entry_keys(expected) == before)
                break;
            usleep(200 * 1000);
        }
        ASSERT_EQ(count, static_cast<int>(expected.size()));
        ASSERT_GE(count, 2);
        std::vector<std::string> seen;
        for (int i = 0; i < count; ++i) {
            const nlapi_arp &arp = arps[i];
            const std::string dst = ip_text(arp.ip);
            auto match = std::find_if(expected.begin(), expected.end(), [&](const nlohmann::json &entry) {
                return entry["dst"] == dst && entry["dev"] == arp.ifname;
            });
            ASSERT_NE(match, expected.end()) << dst << " on " << arp.ifname;
            EXPECT_EQ(arp.ip.version, dst.find(':') == std::string::npos ? 1u : 2u) << dst;
            EXPECT_EQ(arp.state, state_bits((*match)["state"])) << dst;
            // An entry not resolved (INCOMPLETE, FAILED: the kernel may add one
            // of its own on a slow machine) has no link-layer address, which
            // ip leaves out and libnl writes as "none".
            EXPECT_EQ(std::string(arp.lladdr), match->value("lladdr", std::string("none"))) << dst;
            EXPECT_EQ(std::string(arp.used), std::to_string((*match)["used"].get<int>() / 60)) << dst;
            EXPECT_STREQ(arp.vrf, vrf.c_str()) << dst;
            seen.push_back(dst + " " + arp.ifname);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "an entry listed twice";
        EXPECT_EQ(arps[count].ifname[0], '\0');
    }
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// A VRF a test creates, with its number of entries (-1: a file that is no namespace).
struct VrfPlan {
    std::string name;
    int entries;
};

TEST_F(NeighListing, WalkStartsEachVrfAtThePreviousTotalAndSkipsEmptyTables)
{
    const std::map<std::string, int> entries = {{"one", 4}, {"empty", 0}, {"two", 2}, {"three", 3}};
    for (const auto &[vrf, count] : entries) {
        add_quiet_vrf(vrf);
        if (count == 0)
            continue;
        nt::must(nt::in_vrf(vrf, "ip link add n" + vrf + " type veth peer name p" + vrf));
        nt::must(nt::in_vrf(vrf, "ip link set n" + vrf + " up"));
        add_permanent_neighbours(vrf, "n" + vrf, count, static_cast<int>(vrf.size()) * 10 + count);
    }
    Arps arps = cleared_arps();
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), nullptr), 9);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());

    int position = 0;
    for (const std::string &vrf : vrf_dir_order()) {
        SCOPED_TRACE("VRF " + vrf + " from " + std::to_string(position));
        const int count = entries.at(vrf);
        for (int i = position; i < position + count; ++i) {
            EXPECT_STREQ(arps[i].vrf, vrf.c_str());
            EXPECT_EQ(std::string(arps[i].ifname), "n" + vrf);
        }
        position += count;
    }
    EXPECT_EQ(position, 9);
    EXPECT_EQ(arps[9].vrf[0], '\0') << "the empty VRF wrote its name somewhere";
}

TEST_F(NeighListing, EmptyTableYieldsZeroAndWritesNothing)
{
    add_quiet_vrf("empty");
    auto arps = std::make_unique<nlapi_arp[]>(kArps);
    std::memset(arps.get(), 0xab, sizeof(nlapi_arp) * kArps);
    auto pattern = std::make_unique<nlapi_arp[]>(kArps);
    std::memcpy(pattern.get(), arps.get(), sizeof(nlapi_arp) * kArps);
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), "empty"), 0);
    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), nullptr), 0);
    probe.expect_unchanged();
    EXPECT_EQ(std::memcmp(arps.get(), pattern.get(), sizeof(nlapi_arp) * kArps), 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// 30000 and 5000 entries: the second VRF fills the array up to its end, logs
// the overflow once, the walk counts every entry and enters nothing more (a
// VRF after them that cannot be entered is never tried).
TEST_F(NeighListing, FullArrayOverVrfsStopsTheWalk)
{
    const std::vector<VrfPlan> created = {{"unused", -1}, {"mid", 5000}, {"big", 30000}};
    for (const VrfPlan &plan : created) {
        if (plan.entries < 0) {
            nt::must("mkdir -p /run/netns && touch /run/netns/" + plan.name);
            continue;
        }
        add_quiet_vrf(plan.name);
        nt::must(in_vrf_sh(plan.name, "ip link add n0 type veth peer name n1 && ip link set n0 up"));
        add_permanent_neighbours(plan.name, "n0", plan.entries, plan.name.size() == 3 ? 30 : 50);
    }
    const std::vector<std::string> order = vrf_dir_order();
    ASSERT_EQ(order, (std::vector<std::string>{"big", "mid", "unused"}))
        << "this directory lists the newest entry first; the case needs that order";

    Arps arps = cleared_arps();
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), nullptr), 35000);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_arps> nlapi arp buffer is overflow")));
    int wrong = 0;
    for (int i = 0; i < kArps; ++i) {
        const char *vrf = i < 30000 ? "big" : "mid";
        if (std::strcmp(arps[i].vrf, vrf) != 0 || std::strcmp(arps[i].ifname, "n0") != 0)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A VRF that cannot be entered ends the walk with -1 after the thread came
// back; what earlier VRFs stored stays.
TEST_F(NeighListing, VrfThatCannotBeEnteredEndsTheWalk)
{
    nt::must("mkdir -p /run/netns && touch /run/netns/broken");
    add_quiet_vrf("good");
    nt::must(in_vrf_sh("good", "ip link add n0 type veth peer name n1 && ip link set n0 up"));
    add_permanent_neighbours("good", "n0", 3, 60);
    ASSERT_EQ(vrf_dir_order(), (std::vector<std::string>{"good", "broken"}));

    Arps arps = cleared_arps();
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), nullptr), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_arps_from_vrf> cannot set 'broken' namespace"),
                                            nt::debug("<nlapi_get_arps_from_vrf> 'broken': Invalid argument: not a "
                                                      "namespace"),
                                            nt::debug("<nlapi_get_arps_composition> nlapi_get_arps_from_vrf failed")));
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(arps[i].vrf, "good");

    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), "missing"), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_arps_from_vrf> cannot set 'missing' namespace"),
                                            nt::debug("<nlapi_get_arps_from_vrf> 'missing': No such file or directory")));
}

TEST_F(NeighListing, NullArrayIsRefusedAndNoDirectoryListsNothing)
{
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_arps_composition(nullptr, nullptr), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_get_arps_composition", 218, "PTR_IS_NULL: arps")));
    Arps arps = cleared_arps();
    nt::run("umount /run/netns; rmdir /run/netns");
    ASSERT_NE(nt::run("test -e /var/run/netns").status, 0);
    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), nullptr), 0);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// ---------------------------------------------------------------- deletion

class NeighDeletion : public testing::Test {
protected:
    void SetUp() override
    {
        no_automatic_neighbours("1");
        nt::add_veth("dl0", "1", "dl1", "1");
        nt::clear_log();
    }

    static bool present(const std::string &dst, const std::string &dev)
    {
        for (const auto &entry : ip_neighbours("1"))
            if (entry["dst"] == dst && entry["dev"] == dev)
                return true;
        return false;
    }

    static void add(const std::string &dst, const std::string &dev, const std::string &nud = "permanent")
    {
        nt::must("ip neigh add " + dst + " dev " + dev + " lladdr 02:00:00:00:0d:01 nud " + nud);
    }
};

// Listed IPv4 and IPv6 entries, deleted in one call, are gone.
TEST_F(NeighDeletion, ListedIpv4AndIpv6EntriesAreGoneAfterwards)
{
    add("10.5.0.1", "dl0");
    add("2001:db8:5::1", "dl0", "reachable");
    add("10.5.0.2", "dl1", "stale");
    add("2001:db8:5::2", "dl1");
    Arps arps = cleared_arps();
    const int count = nlapi_get_arps_composition(arps.get(), "1");
    ASSERT_EQ(count, 4);

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_delete_neighbors(arps.get(), count), 0);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());
    EXPECT_THAT(ip_neighbours("1"), IsEmpty());
}

// The second of three records names a missing interface: the first entry is
// deleted, the third is not tried.
TEST_F(NeighDeletion, StopsAtTheFirstRecordThatFails)
{
    add("10.5.1.1", "dl0");
    add("10.5.1.3", "dl0");
    const nlapi_arp records[] = {record("10.5.1.1", "dl0"), record("10.5.1.2", "nosuch0"), record("10.5.1.3", "dl0")};
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_delete_neighbors(records, 3), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_get_ifindex_from_arp> cannot get interface index: No such device"),
                            nt::debug("<nlapi_delete_neighbors> nlapi_get_ifindex_from_arp failed")));
    EXPECT_FALSE(present("10.5.1.1", "dl0"));
    EXPECT_TRUE(present("10.5.1.3", "dl0"));
}

// 15 characters fit the kernel's name field; 16 do not, nor does a field of
// 20 characters without terminator (its log line shows those 20 and no more).
TEST_F(NeighDeletion, InterfaceNamesUpToFifteenCharactersAreAccepted)
{
    const std::string fifteen = "a-name-of-15-ch";
    nt::add_veth(fifteen, "1", "peer15", "1");
    add("10.5.2.1", fifteen);
    nt::CallProbe probe;
    nlapi_arp arp = record("10.5.2.1", fifteen);
    EXPECT_EQ(nlapi_delete_neighbors(&arp, 1), 0);
    EXPECT_FALSE(present("10.5.2.1", fifteen));

    arp = record("10.5.2.1", "a-name-of-16-chr");
    EXPECT_EQ(nlapi_delete_neighbors(&arp, 1), -1);
    std::memset(arp.ifname, 'x', sizeof(arp.ifname));
    EXPECT_EQ(nlapi_delete_neighbors(&arp, 1), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_get_ifindex_from_arp> interface name 'a-name-of-16-chr' is too long"),
                            nt::debug("<nlapi_delete_neighbors> nlapi_get_ifindex_from_arp failed"),
                            nt::debug("<nlapi_get_ifindex_from_arp> interface name '" + std::string(20, 'x') +
                                      "' is too long"),
                            nt::debug("<nlapi_delete_neighbors> nlapi_get_ifindex_from_arp failed")));
}

TEST_F(NeighDeletion, RefusedRecordsAndKernelRefusalsAreLogged)
{
    nt::CallProbe probe;
    nlapi_arp no_ip = record("10.5.3.1", "dl0");
    no_ip.ip.version = 0;
    EXPECT_EQ(nlapi_delete_neighbors(&no_ip, 1), -1);
    nlapi_arp unknown = record("10.5.3.9", "dl0");
    EXPECT_EQ(nlapi_delete_neighbors(&unknown, 1), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_get_dst_from_arp> invalid ip address"),
                            nt::debug("<nlapi_delete_neighbors> nlapi_get_dst_from_arp failed"),
                            nt::debug("<nlapi_delete_neighbors> rtnl_neigh_delete failed: err_code = -12 - "
                                      "'Object not found'")));
}

TEST_F(NeighDeletion, ArgumentChecksAndNothingToDelete)
{
    nlapi_arp arp = record("10.5.4.1", "dl0");
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_delete_neighbors(nullptr, 1), -1);
    EXPECT_EQ(nlapi_delete_neighbors(&arp, -1), -1);
    EXPECT_EQ(nlapi_delete_neighbors(&arp, 0), 0);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_delete_neighbors", 327, "PTR_IS_NULL: arp"),
                                            nt::report("nlapi_delete_neighbors", 328,
                                                       "IS_LT check failed: cnt (-1 < 0) !!!")));
}

} // namespace
