// Many scrapes while VRFs and links come and go, every one of them checked
// against iproute2 and tc in each VRF read before and after it: no series
// twice (the scrape helper checks that), the stable VRFs read in full by
// every collector (interfaces, neighbours, zones, QoS), their counters
// between what ip and tc show before and after the scrape, each VRF's zones
// made of that VRF's own links, and a VRF made, half made or deleted
// meanwhile costing nothing but its own series.
#include "exporter_support.h"
#include "qos_support.h"

#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>

using nlohmann::json;

namespace {

constexpr const char report_path[] = "/run/qos-report.json";
const std::vector<std::string> stable_vrfs = {"red", "blue"};

// What the oracles show of a stable VRF at one moment.
struct VrfView {
    std::map<std::string, json> links;
    std::map<uint32_t, nt::qos::Counters> classes; // of qd0
};

VrfView view_of(const std::string &vrf)
{
    return {xt::ip_links(vrf), nt::qos::tc_classes(vrf, "qd0")};
}

class ExporterChurn : public testing::Test {
protected:
    void SetUp() override
    {
        {
            std::ofstream group("/run/nlapi-group");
            group << "0 default\n5 dmz\n";
        }
        nt::must("mount --bind /run/nlapi-group /etc/iproute2/group");
        std::string entries;
        for (const std::string &vrf : stable_vrfs) {
            nt::qos::build_htb(vrf);
            nt::must(nt::in_vrf(vrf, "ip link set qd0p group 5"));
            entries += R"({"vrf": ")" + vrf + R"(", "ifname": "qd0", "policy": ["1:"], "qos_class": ["1:10", "1:30"]},)";
        }
        // The churning VRF's interface too: its entry is read when the VRF is there.
        std::ofstream(report_path) << R"({"entries": [)" << entries
                                   << R"({"vrf": "churn", "ifname": "c0", "policy": ["1:"]}]})";
    }
    void TearDown() override { nt::run("umount /etc/iproute2/group"); }
};

// The scrape's series of a stable VRF against ip and tc read just before and
// just after it: link sets alike but for the links that come and go,
// counters in between, neighbours and zones exact.
void expect_vrf_matches(const std::vector<xt::Sample> &samples, const std::string &vrf, const VrfView &before,
                        const VrfView &after)
{
    SCOPED_TRACE("VRF " + vrf);
    EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", vrf}}), 1);
    const std::set<std::string> devices = xt::devices_of(samples, "nlapi_network_info", vrf);
    for (const auto &[name, link] : before.links) {
        if (name.rfind("x", 0) == 0)
            continue; // a link that comes and goes
        SCOPED_TRACE(name);
        ASSERT_EQ(devices.count(name), 1u);
        const std::map<std::string, std::string> which{{"vrf", vrf}, {"device", name}};
        for (const xt::CounterKey &counter : xt::counter_keys()) {
            const double value = xt::value_of(samples, counter.metric, which);
            EXPECT_GE(value, link["stats64"][counter.direction].value(counter.key, 0.0)) << counter.metric;
            EXPECT_LE(value, after.links.at(name)["stats64"][counter.direction].value(counter.key, 0.0)) << counter.metric;
        }
    }
    // Every link of the VRF is in a zone (groups 0 and 5), as the same scrape listed it.
    EXPECT_EQ(xt::devices_of(samples, "nlapi_zone_member", vrf), devices);
    EXPECT_EQ(xt::value_of(samples, "nlapi_zone_member", {{"vrf", vrf}, {"zone", "dmz"}, {"device", "qd0p"}}), 1);
    EXPECT_EQ(xt::value_of(samples, "nlapi_neighbours", {{"vrf", vrf}, {"device", "qd0"}, {"state", "permanent"}}), 6);
    EXPECT_EQ(xt::value_of(samples, "nlapi_qos_interface_read", {{"vrf", vrf}, {"device", "qd0"}}), 1);
    for (const auto &[handle, text] : {std::pair<uint32_t, std::string>{0x10010, "1:10"}, {0x10030, "1:30"}}) {
        const double bytes =
            xt::value_of(samples, "nlapi_qos_bytes_total",
                         {{"vrf", vrf}, {"device", "qd0"}, {"group", "qos_class"}, {"handle", text}});
        EXPECT_GE(bytes, static_cast<double>(before.classes.at(handle).bytes)) << text;
        EXPECT_LE(bytes, static_cast<double>(after.classes.at(handle).bytes)) << text;
    }
}

TEST_F(ExporterChurn, EveryScrapeUnderChurnMatchesIpAndTc)
{
    // A VRF with a link in a zone and a qdisc made and deleted, a link pair
    // added to and removed from red, a stale entry that sits in the directory.
    nt::must("touch /run/netns/stale");
    const pid_t churn = xt::spawn_shell(
        "for i in $(seq 40); do"
        " ip netns add churn && ip -n churn link add c0 group 5 type veth peer name c1 &&"
        " ip netns exec churn tc qdisc add dev c0 root handle 1: htb &&"
        " ip -n red link add x0 type veth peer name x1 &&"
        " ip netns del churn && ip -n red link del x0 || exit 1; done");
    ASSERT_GT(churn, 0);
    xt::Exporter exporter({"--qos.report", report_path});
    std::map<std::string, int> churn_vrf;
    int scrapes = 0;
    int status = 0;
    while (waitpid(churn, &status, WNOHANG) == 0 && !HasFailure()) {
        std::map<std::string, VrfView> before;
        for (const std::string &vrf : stable_vrfs)
            before[vrf] = view_of(vrf);
        const auto samples = xt::parse_exposition(xt::scrape());
        ++scrapes;
        for (const std::string &vrf : stable_vrfs)
            expect_vrf_matches(samples, vrf, before[vrf], view_of(vrf));
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "1"}}), 1);
        EXPECT_EQ(xt::devices_of(samples, "nlapi_zone_member", "1"), xt::devices_of(samples, "nlapi_network_info", "1"));
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "stale"}}), 0);
        EXPECT_TRUE(xt::select(samples, "nlapi_network_info", {{"vrf", "stale"}}).empty());
        // The churning VRF: absent, read (its own links only), or failed.
        const auto success = xt::select(samples, "nlapi_scrape_vrf_success", {{"vrf", "churn"}});
        if (success.empty()) {
            ++churn_vrf["absent"];
        } else if (success[0].value == 1) {
            ++churn_vrf["read"];
            const std::set<std::string> devices = xt::devices_of(samples, "nlapi_network_info", "churn");
            for (const std::string &device : devices)
                EXPECT_TRUE(device == "lo" || device == "c0" || device == "c1") << device;
            EXPECT_EQ(xt::devices_of(samples, "nlapi_zone_member", "churn"), devices);
        } else {
            ++churn_vrf["failed"];
        }
    }
    waitpid(churn, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the churn failed";
    EXPECT_GE(scrapes, 5);
    RecordProperty("scrapes", scrapes);
    RecordProperty("churn_vrf", testing::PrintToString(churn_vrf));
    EXPECT_EQ(xt::thread_netns(exporter.pid()), std::set<ino_t>{nt::thread_netns()});
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

} // namespace
