// What the exporter serves at /metrics, against iproute2's view of every VRF:
// the interfaces' counters and state, the neighbour counts, the zones of the
// group file, the scrape's own metrics; the text passes promtool, labels that
// need escaping arrive intact, and scrapes leave the exporter's threads in
// the default namespace and its descriptors as they were.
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

std::set<std::string> devices_of(const std::vector<xt::Sample> &samples, const std::string &metric,
                                 const std::string &vrf)
{
    std::set<std::string> devices;
    for (const xt::Sample &sample : xt::select(samples, metric, {{"vrf", vrf}}))
        devices.insert(sample.labels.at("device"));
    return devices;
}

// Every interface of the VRF, each of its series against ip; with counters
// only where the VRF is quiet.
void expect_interfaces_match_ip(const std::vector<xt::Sample> &samples, const std::string &vrf, bool counters)
{
    const auto links = xt::ip_links(vrf);
    std::set<std::string> names;
    for (const auto &[name, link] : links)
        names.insert(name);
    EXPECT_EQ(devices_of(samples, "nlapi_network_info", vrf), names) << vrf;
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
        nt::must(nt::in_vrf("red", "ip link add r1 mtu 9000 type veth peer name r2"));
        nt::must(nt::in_vrf("red", "ip link set r1 up")); // r2 stays down: r1 has no carrier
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

TEST_F(ExporterMetrics, ZonesOfTheGroupFilePerVrf)
{
    // "dmz" twice: its members must not repeat.
    {
        std::ofstream group("/run/nlapi-group");
        group << "0\tdefault\n5 dmz\n0x10 inside # the inner zone\n5 dmz\n";
    }
    nt::must("mount --bind /run/nlapi-group /etc/iproute2/group");
    nt::must(nt::in_vrf("red", "ip link set r0 group 5"));
    nt::must(nt::in_vrf("red", "ip link set r2 group 99")); // no zone
    nt::must(nt::in_vrf("blue", "ip link set b0 group 16"));
    xt::Exporter exporter;
    const auto samples = xt::parse_exposition(xt::scrape());
    auto members = [&](const std::string &vrf) {
        std::vector<std::string> found;
        for (const xt::Sample &sample : xt::select(samples, "nlapi_zone_member", {{"vrf", vrf}})) {
            EXPECT_EQ(sample.value, 1);
            found.push_back(sample.labels.at("zone") + "/" + sample.labels.at("device"));
        }
        return found;
    };
    EXPECT_THAT(members("red"), UnorderedElementsAreArray({"default/lo", "default/r1", "dmz/r0"}));
    EXPECT_THAT(members("blue"), UnorderedElementsAreArray({"default/lo", "inside/b0"}));
    EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", "zones"}}), 1);

    // A broken group file fails the collector, not the VRFs, and the other
    // collectors' series stay.
    {
        std::ofstream group("/run/nlapi-group");
        group << "0 default\nnot a zone line\n";
    }
    const auto broken = xt::parse_exposition(xt::scrape());
    EXPECT_TRUE(xt::select(broken, "nlapi_zone_member").empty());
    EXPECT_EQ(xt::value_of(broken, "nlapi_scrape_collector_success", {{"collector", "zones"}}), 0);
    EXPECT_EQ(xt::value_of(broken, "nlapi_scrape_vrf_success", {{"vrf", "red"}}), 1);
    EXPECT_EQ(xt::select(broken, "nlapi_network_info", {{"vrf", "red"}}).size(), 4u);
    EXPECT_NE(exporter.log().find("level=warn msg=\"collector zones failed: cannot read the security zones of "
                                  "/etc/iproute2/group"),
              std::string::npos)
        << exporter.log();
    nt::must("umount /etc/iproute2/group");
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
                                                         "nlapi_exporter_build_info", "nlapi_scrape_duration_seconds"}));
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

} // namespace
