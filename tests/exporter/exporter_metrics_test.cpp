// What the exporter serves at /metrics, against iproute2's view of every VRF:
// the interfaces' counters and state, the neighbour counts, the zones of the
// group file, the scrape's own metrics; the text passes promtool, labels that
// need escaping arrive intact, and scrapes leave the exporter's threads in
// the default namespace and its descriptors as they were, with more VRFs
// than it may hold descriptors too.
#include "exporter_support.h"

#include <cstdio>
#include <fstream>
#include <linux/if.h>
#include <map>
#include <set>
#include <string>

using nlohmann::json;
using testing::ElementsAre;
using testing::UnorderedElementsAreArray;

namespace {

void quiet_vrf(const std::string &vrf)
{
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The kernel's flags from the names ip shows (RUNNING shows as the absence
// of NO-CARRIER on an interface that is up).
uint64_t flags_of(const json &link)
{
    static const std::map<std::string, unsigned> bits = {
        {"UP", IFF_UP},           {"BROADCAST", IFF_BROADCAST}, {"LOOPBACK", IFF_LOOPBACK},
        {"POINTOPOINT", IFF_POINTOPOINT}, {"NOARP", IFF_NOARP}, {"PROMISC", IFF_PROMISC},
        {"ALLMULTI", IFF_ALLMULTI}, {"MASTER", IFF_MASTER},     {"SLAVE", IFF_SLAVE},
        {"MULTICAST", IFF_MULTICAST}, {"LOWER_UP", IFF_LOWER_UP}, {"DORMANT", IFF_DORMANT},
        {"ECHO", IFF_ECHO},
    };
    uint64_t flags = 0;
    bool no_carrier = false;
    for (const json &name : link["flags"]) {
        const std::string text = name;
        no_carrier = no_carrier || text == "NO-CARRIER";
        const auto bit = bits.find(text);
        if (bit != bits.end())
            flags |= bit->second;
    }
    if ((flags & IFF_UP) && !no_carrier)
        flags |= IFF_RUNNING;
    return flags;
}

// The kernel's numbers (IF_OPER_*) of the operational states ip names.
double oper_state_code(const std::string &operstate)
{
    static const std::map<std::string, double> codes = {{"unknown", 0}, {"notpresent", 1},    {"down", 2},
                                                        {"lowerlayerdown", 3}, {"testing", 4}, {"dormant", 5},
                                                        {"up", 6}};
    const auto code = codes.find(operstate);
    EXPECT_NE(code, codes.end()) << operstate;
    return code == codes.end() ? -1 : code->second;
}

// A counter of the link's sysfs directory in its VRF; -1 where the kernel
// has none.
double sysfs_counter(const std::string &vrf, const std::string &device, const std::string &file)
{
    const nt::Output out = nt::run(nt::in_vrf(vrf, "cat /sys/class/net/" + device + "/" + file));
    return out.status == 0 ? std::stod(out.out) : -1;
}

// Every interface of the VRF, each of its series against ip; with counters
// only where the VRF is quiet.
void expect_interfaces_match_ip(const std::vector<xt::Sample> &samples, const std::string &vrf, bool counters)
{
    const auto links = xt::ip_links(vrf);
    std::set<std::string> names;
    for (const auto &[name, link] : links)
        names.insert(name);
    EXPECT_EQ(xt::devices_of(samples, "nlapi_network_info", vrf), names) << vrf;
    for (const auto &[name, link] : links) {
        SCOPED_TRACE(name + " in VRF " + vrf);
        const std::map<std::string, std::string> which{{"vrf", vrf}, {"device", name}};
        if (counters) {
            for (const xt::CounterKey &counter : xt::counter_keys())
                EXPECT_EQ(xt::value_of(samples, counter.metric, which),
                          link["stats64"][counter.direction].value(counter.key, 0.0))
                    << counter.metric;
        }
        const std::string operstate = lower(link["operstate"]);
        EXPECT_EQ(xt::value_of(samples, "nlapi_network_up", which), operstate == "up" ? 1 : 0);
        EXPECT_EQ(xt::value_of(samples, "nlapi_network_mtu_bytes", which), link["mtu"].get<double>());
        EXPECT_EQ(xt::value_of(samples, "nlapi_network_flags", which), static_cast<double>(flags_of(link)));
        const auto info = xt::select(samples, "nlapi_network_info", which);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].value, 1);
        EXPECT_EQ(info[0].labels.at("address"), link.value("address", ""));
        EXPECT_EQ(info[0].labels.at("ifalias"), link.value("ifalias", ""));
        EXPECT_EQ(info[0].labels.at("operstate"), operstate);
        EXPECT_EQ(xt::value_of(samples, "nlapi_network_oper_state", which), oper_state_code(operstate));
        EXPECT_EQ(info[0].labels.at("kind"), link.contains("linkinfo") ? link["linkinfo"].value("info_kind", "") : "");
        EXPECT_EQ(info[0].labels.at("master"), link.value("master", ""));
        const std::string group = link.value("group", "");
        EXPECT_EQ(info[0].labels.at("group"), group == "default" ? "0" : group);
        for (const auto &[metric, file] :
             {std::pair<std::string, std::string>{"nlapi_network_carrier_changes_total", "carrier_changes"},
              {"nlapi_network_carrier_up_changes_total", "carrier_up_count"},
              {"nlapi_network_carrier_down_changes_total", "carrier_down_count"}}) {
            const double expected = sysfs_counter(vrf == "1" ? "1" : vrf, name, file);
            if (expected >= 0) {
                EXPECT_EQ(xt::value_of(samples, metric, which), expected) << metric;
            } else {
                EXPECT_TRUE(xt::select(samples, metric, which).empty()) << metric;
            }
        }
    }
}

class ExporterMetrics : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *vrf : {"red", "blue"}) {
            nt::add_vrf(vrf);
            quiet_vrf(vrf);
        }
        nt::add_veth("r0", "red", "b0", "blue");
        nt::must(nt::in_vrf("red", "ip link set dev r0 alias 'to \"blue\" \\ and back'"));
        nt::must(nt::in_vrf("red", "ip addr add 10.0.0.1/24 dev r0"));
        nt::must(nt::in_vrf("blue", "ip addr add 10.0.0.2/24 dev b0"));
        xt::pin_neighbours({"red", "r0", "10.0.0.1"}, {"blue", "b0", "10.0.0.2"});
        nt::must(nt::in_vrf("red", "ip link add r1 mtu 9000 group 7 type veth peer name r2"));
        // r1's carrier comes and goes once; then r2 stays down: r1 has no
        // carrier. r2 is a port of the bridge rb.
        for (const char *command : {"ip link set r1 up", "ip link set r2 up", "ip link set r2 down",
                                    "ip link add rb type bridge", "ip link set r2 master rb"})
            nt::must(nt::in_vrf("red", command));
    }
};

TEST_F(ExporterMetrics, InterfacesOfEveryVrfMatchIp)
{
    xt::Exporter exporter;
    // Traffic, then quiet: the counters hold still while both sides read them.
    nt::must(nt::in_vrf("red", "busybox ping -c 3 -W 1 10.0.0.2"));
    nt::must(nt::in_vrf("blue", "busybox ping -c 2 -s 1000 -W 1 10.0.0.1"));
    const std::string text = xt::scrape();
    const auto samples = xt::parse_exposition(text);
    expect_interfaces_match_ip(samples, "red", true);
    expect_interfaces_match_ip(samples, "blue", true);
    // The default VRF carries the scrapes themselves on lo: its state, not its counters.
    expect_interfaces_match_ip(samples, "1", false);
    EXPECT_GT(xt::value_of(samples, "nlapi_network_receive_packets_total", {{"vrf", "blue"}, {"device", "b0"}}), 4);

    for (const std::string vrf : {"1", "blue", "red"})
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", vrf}}), 1) << vrf;
    EXPECT_EQ(xt::select(samples, "nlapi_scrape_vrf_success").size(), 3u);
    for (const std::string collector : {"interfaces", "neighbours", "zones"}) {
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", collector}}), 1);
        EXPECT_GE(xt::value_of(samples, "nlapi_scrape_collector_duration_seconds", {{"collector", collector}}), 0);
    }
    EXPECT_EQ(xt::value_of(samples, "nlapi_exporter_build_info", {{"version", NLAPI_EXPORTER_VERSION}}), 1);
    EXPECT_GT(xt::value_of(samples, "nlapi_scrape_duration_seconds", {}), 0);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Prometheus's own checker, lint included, finds nothing to say; the text
// also holds names and aliases that need escaping.
TEST_F(ExporterMetrics, ExpositionPassesPromtool)
{
    nt::must("ip netns add 'odd \"vrf\" \\ name'"); // its lo stays down
    nt::must("ip link add 'q\"x\\y' type veth peer name qpeer");
    xt::Exporter exporter;
    const std::string text = xt::scrape();
    FILE *out = std::fopen("/run/exposition.txt", "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text.c_str(), out);
    std::fclose(out);
    const nt::Output checked = nt::run("promtool check metrics < /run/exposition.txt");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "");
    EXPECT_NE(text.find("nlapi_network_up{vrf=\"odd \\\"vrf\\\" \\\\ name\",device=\"lo\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("nlapi_network_up{vrf=\"1\",device=\"q\\\"x\\\\y\"} 0\n"), std::string::npos);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// An alias is any bytes: line feeds and bytes that are not UTF-8 too.
TEST_F(ExporterMetrics, AliasOfArbitraryBytesIsEscapedAndValidUtf8)
{
    nt::must("ip link add w0 type veth peer name w1");
    {
        std::ofstream alias("/sys/class/net/w0/ifalias");
        alias << "say \"hi\" \\ then\nnext line \xFF end";
    }
    xt::Exporter exporter;
    const std::string text = xt::scrape();
    EXPECT_NE(text.find("device=\"w0\",address=\""), std::string::npos);
    EXPECT_NE(text.find(",ifalias=\"say \\\"hi\\\" \\\\ then\\nnext line \xEF\xBF\xBD end\",operstate=\"down\","),
              std::string::npos)
        << text;
    const auto info = xt::select(xt::parse_exposition(text), "nlapi_network_info", {{"device", "w0"}});
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].labels.at("ifalias"), "say \"hi\" \\ then\nnext line \xEF\xBF\xBD end");
}

// Static entries of several states (dynamic ones would change state under
// the test), counted per interface and state as `ip neigh` lists them.
TEST_F(ExporterMetrics, NeighboursPerDeviceAndStateMatchIp)
{
    nt::must(nt::in_vrf("red", "ip neigh add 10.0.0.7 lladdr 02:00:00:00:00:07 dev r0 nud permanent"));
    nt::must(nt::in_vrf("red", "ip neigh add 10.0.0.8 lladdr 02:00:00:00:00:08 dev r0 nud permanent"));
    nt::must(nt::in_vrf("red", "ip neigh add 10.0.0.9 lladdr 02:00:00:00:00:09 dev r0 nud noarp"));
    nt::must(nt::in_vrf("red", "ip neigh add 10.0.0.10 lladdr 02:00:00:00:00:0a dev r0 nud stale"));
    nt::must(nt::in_vrf("blue", "ip neigh add 10.0.0.4 lladdr 02:00:00:00:00:04 dev b0 nud stale"));
    nt::must(nt::in_vrf("blue", "ip neigh add 10.0.0.3 lladdr 02:00:00:00:00:03 dev b0 nud permanent"));
    xt::Exporter exporter;
    const auto samples = xt::parse_exposition(xt::scrape());
    for (const std::string vrf : {"red", "blue"}) {
        std::map<std::pair<std::string, std::string>, double> expected;
        for (const json &entry : nt::json(nt::in_vrf(vrf, "ip -j neigh show nud all")))
            expected[{entry["dev"], lower(entry["state"][0])}] += 1;
        std::map<std::pair<std::string, std::string>, double> served;
        for (const xt::Sample &sample : xt::select(samples, "nlapi_neighbours", {{"vrf", vrf}}))
            served[{sample.labels.at("device"), sample.labels.at("state")}] = sample.value;
        EXPECT_EQ(served, expected) << vrf;
    }
    EXPECT_EQ(xt::value_of(samples, "nlapi_neighbours", {{"vrf", "red"}, {"device", "r0"}, {"state", "permanent"}}), 3);
}

// Each VRF's zones, in every scrape alike: with the interfaces collector
// (whose dump gives the other VRFs' groups) and without it (the library
// lists each VRF itself).
TEST_F(ExporterMetrics, ZonesOfTheGroupFilePerVrf)
{
    // "dmz" twice: its members must not repeat.
    {
        std::ofstream group("/run/nlapi-group");
        group << "0\tdefault\n5 dmz\n0x10 inside # the inner zone\n5 dmz\n";
    }
    nt::must("mount --bind /run/nlapi-group /etc/iproute2/group");
    nt::must(nt::in_vrf("red", "ip link set r0 group 5"));
    nt::must(nt::in_vrf("red", "ip link set r2 group 99")); // no zone, as r1's 7
    nt::must(nt::in_vrf("blue", "ip link set b0 group 16"));
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--no-collector.interfaces"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        xt::Exporter exporter(args);
        for (int scrape = 0; scrape < 3; ++scrape) {
            SCOPED_TRACE("scrape " + std::to_string(scrape));
            const auto samples = xt::parse_exposition(xt::scrape());
            auto members = [&](const std::string &vrf) {
                std::vector<std::string> found;
                for (const xt::Sample &sample : xt::select(samples, "nlapi_zone_member", {{"vrf", vrf}})) {
                    EXPECT_EQ(sample.value, 1);
                    found.push_back(sample.labels.at("zone") + "/" + sample.labels.at("device"));
                }
                return found;
            };
            EXPECT_THAT(members("1"), UnorderedElementsAreArray({"default/lo"}));
            EXPECT_THAT(members("red"), UnorderedElementsAreArray({"default/lo", "default/rb", "dmz/r0"}));
            EXPECT_THAT(members("blue"), UnorderedElementsAreArray({"default/lo", "inside/b0"}));
            EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", "zones"}}), 1);
        }
        EXPECT_EQ(exporter.stop(), 0) << exporter.log();
    }

    // A broken group file fails the collector, not the VRFs, and the other
    // collectors' series stay.
    xt::Exporter exporter;
    {
        std::ofstream group("/run/nlapi-group");
        group << "0 default\nnot a zone line\n";
    }
    const auto broken = xt::parse_exposition(xt::scrape());
    EXPECT_TRUE(xt::select(broken, "nlapi_zone_member").empty());
    EXPECT_EQ(xt::value_of(broken, "nlapi_scrape_collector_success", {{"collector", "zones"}}), 0);
    EXPECT_EQ(xt::value_of(broken, "nlapi_scrape_vrf_success", {{"vrf", "red"}}), 1);
    EXPECT_EQ(xt::select(broken, "nlapi_network_info", {{"vrf", "red"}}).size(), 5u);
    EXPECT_NE(exporter.log().find("level=warn msg=\"collector zones failed: cannot read the security zones of "
                                  "/etc/iproute2/group"),
              std::string::npos)
        << exporter.log();
    nt::must("umount /etc/iproute2/group");
}

// Node exporter's device filters: a regular expression found in the name;
// the other collectors still see every interface; both at once, or one that
// is no regular expression, stop the start.
TEST_F(ExporterMetrics, DeviceFiltersChooseTheInterfaces)
{
    struct Case {
        std::string flag;
        std::set<std::string> red; // devices of red with series
    };
    const Case cases[] = {
        {"--collector.interfaces.device-include=^r[01]", {"r0", "r1"}},
        {"--collector.interfaces.device-include=b", {"rb"}},
        {"--collector.interfaces.device-exclude=^(lo|rb)$", {"r0", "r1", "r2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        xt::Exporter exporter({c.flag});
        const auto samples = xt::parse_exposition(xt::scrape());
        for (const char *metric : {"nlapi_network_info", "nlapi_network_receive_bytes_total", "nlapi_network_up"})
            EXPECT_EQ(xt::devices_of(samples, metric, "red"), c.red) << metric;
        EXPECT_EQ(xt::devices_of(samples, "nlapi_zone_member", "red"), (std::set<std::string>{"lo", "r0", "r2", "rb"}));
        EXPECT_EQ(exporter.stop(), 0) << exporter.log();
    }
    for (const char *flags :
         {"--collector.interfaces.device-include=r --collector.interfaces.device-exclude=b",
          "--collector.interfaces.device-include='(r'"}) {
        SCOPED_TRACE(flags);
        const nt::Output refused = nt::run(std::string(NLAPI_EXPORTER_PATH) + " " + flags);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("level=error msg=\"--collector.interfaces.device-"), std::string::npos) << refused.err;
    }
}

TEST_F(ExporterMetrics, CollectorFlagsChooseTheSeries)
{
    {
        xt::Exporter exporter({"--no-collector.zones"});
        const auto samples = xt::parse_exposition(xt::scrape());
        EXPECT_TRUE(xt::select(samples, "nlapi_zone_member").empty());
        EXPECT_FALSE(xt::select(samples, "nlapi_neighbours").empty());
        EXPECT_TRUE(xt::select(samples, "nlapi_scrape_collector_success", {{"collector", "zones"}}).empty());
    }
    {
        xt::Exporter exporter({"--collector.disable-defaults", "--collector.neighbours"});
        std::set<std::string> families;
        for (const xt::Sample &sample : xt::parse_exposition(xt::scrape()))
            families.insert(sample.name);
        EXPECT_THAT(families, UnorderedElementsAreArray({"nlapi_neighbours", "nlapi_scrape_collector_duration_seconds",
                                                         "nlapi_scrape_collector_success", "nlapi_scrape_vrf_success",
                                                         "nlapi_scrape_vrf_list_success", "nlapi_exporter_build_info",
                                                         "nlapi_scrape_duration_seconds"}));
    }
}

// Scrapes move the serving thread through the VRFs: afterwards every thread
// of the exporter is back in the default namespace, and repeated scrapes
// open nothing that stays open.
TEST_F(ExporterMetrics, ScrapesLeaveThreadsAndDescriptorsAsTheyWere)
{
    xt::Exporter exporter;
    xt::scrape();
    const int fds = xt::idle_fd_count(exporter.pid());
    for (int i = 0; i < 20; ++i)
        xt::scrape();
    EXPECT_EQ(xt::thread_netns(exporter.pid()), std::set<ino_t>{nt::thread_netns()});
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), fds);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// More VRFs than the exporter may hold descriptors: a scrape keeps none per
// VRF (each listing opens what it needs for the call alone), so every VRF is
// read, nothing is said at warn level, and the scrapes leave the descriptors
// as they were.
TEST_F(ExporterMetrics, MoreVrfsThanItsDescriptorLimitAreEveryOneRead)
{
    constexpr int vrfs = 400;
    nt::add_vrfs("many", vrfs);
    // Room for the HTTP server's own (388 with 4 connections) and a few more.
    constexpr int limit = 395;
    static_assert(limit < vrfs);
    xt::Exporter exporter({"--web.max-connections=4"}, xt::default_port,
                          {"prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)});
    const auto samples = xt::parse_exposition(xt::scrape());
    int many = 0;
    for (const xt::Sample &sample : xt::select(samples, "nlapi_scrape_vrf_success")) {
        many += sample.labels.at("vrf").rfind("many", 0) == 0;
        EXPECT_EQ(sample.value, 1) << sample.labels.at("vrf");
    }
    EXPECT_EQ(many, vrfs);
    for (int i = 0; i < vrfs; ++i) {
        const std::string vrf = "many" + std::to_string(i);
        EXPECT_EQ(xt::devices_of(samples, "nlapi_network_info", vrf), std::set<std::string>{"lo"}) << vrf;
    }
    for (const xt::Sample &sample : xt::select(samples, "nlapi_scrape_collector_success"))
        EXPECT_EQ(sample.value, 1) << sample.labels.at("collector");
    const int fds = xt::idle_fd_count(exporter.pid());
    for (int i = 0; i < 3; ++i)
        xt::scrape();
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), fds);
    EXPECT_EQ(exporter.log().find("level=warn"), std::string::npos) << exporter.log();
    // Too few descriptors for a monitor of every VRF: the neighbours are listed, and the operator told.
    EXPECT_NE(exporter.log().find(" VRFs need more descriptors than the limit of 395 leaves: their neighbours are "
                                  "listed on every scrape\"\n"),
              std::string::npos)
        << exporter.log();
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

} // namespace
