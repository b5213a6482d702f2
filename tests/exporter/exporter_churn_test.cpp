// Many scrapes while VRFs and links come and go, every one of them checked
// against iproute2 and tc in each VRF read before and after it: no series
// twice (the scrape helper checks that), the stable VRFs read in full by
// every collector (interfaces, neighbours, zones, QoS), their counters
// between what ip and tc show before and after the scrape, each VRF's zones
// made of that VRF's own links, and a VRF made, half made or deleted
// meanwhile costing nothing but its own series. Neighbours, links and zones
// changing in several VRFs, a burst among them that overruns the exporter's
// buffer: every scrape whole, and each one made once the changes have stopped
// equal to ip in every VRF.
#include "exporter_support.h"
#include "qos_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>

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

// The neighbours (by device and state), the links (by name, with their
// operational state) and the zone members of a VRF, as ip shows them and as
// a scrape served them.
struct Served {
    std::map<std::pair<std::string, std::string>, double> neighbours;
    std::map<std::string, std::string> operstates;
    std::set<std::pair<std::string, std::string>> zone_members;
    bool operator==(const Served &) const = default;
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

Served ip_view(const std::string &vrf)
{
    Served view;
    for (const json &entry : nt::json(nt::in_vrf(vrf, "ip -j neigh show nud all")))
        view.neighbours[{entry["dev"], lower(entry["state"][0])}] += 1;
    for (const auto &[name, link] : xt::ip_links(vrf)) {
        view.operstates[name] = lower(link["operstate"]);
        const std::string group = link.value("group", "");
        if (group == "default" || group == "0")
            view.zone_members.insert({"default", name});
        else if (group == "dmz" || group == "5")
            view.zone_members.insert({"dmz", name});
    }
    return view;
}

Served scraped_view(const std::vector<xt::Sample> &samples, const std::string &vrf)
{
    Served view;
    for (const xt::Sample &sample : xt::select(samples, "nlapi_neighbours", {{"vrf", vrf}}))
        view.neighbours[{sample.labels.at("device"), sample.labels.at("state")}] = sample.value;
    for (const xt::Sample &sample : xt::select(samples, "nlapi_network_info", {{"vrf", vrf}}))
        view.operstates[sample.labels.at("device")] = sample.labels.at("operstate");
    for (const xt::Sample &sample : xt::select(samples, "nlapi_zone_member", {{"vrf", vrf}}))
        view.zone_members.insert({sample.labels.at("zone"), sample.labels.at("device")});
    return view;
}

// A scrape of a quiet system against ip in each VRF. The kernel's garbage
// collector may still take a stale entry when the machine's table is full:
// a scrape during which ip's view changed is made again.
void expect_scrape_as_ip_shows(const std::vector<std::string> &vrfs)
{
    std::map<std::string, Served> before, after;
    std::vector<xt::Sample> samples;
    for (int tries = 0; tries < 3 && (tries == 0 || before != after); ++tries) {
        for (const std::string &vrf : vrfs)
            before[vrf] = ip_view(vrf);
        samples = xt::parse_exposition(xt::scrape());
        for (const std::string &vrf : vrfs)
            after[vrf] = ip_view(vrf);
    }
    ASSERT_EQ(before, after) << "ip's view kept changing";
    for (const std::string &vrf : vrfs) {
        SCOPED_TRACE("VRF " + vrf);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", vrf}}), 1);
        const Served served = scraped_view(samples, vrf);
        EXPECT_EQ(served.neighbours, after[vrf].neighbours);
        EXPECT_EQ(served.operstates, after[vrf].operstates);
        EXPECT_EQ(served.zone_members, after[vrf].zone_members);
    }
}

// Whether the link's operational state, set by the kernel a moment after the
// link went up or down, is settled within 10 s.
bool operstate_settles(const std::string &vrf, const std::string &link)
{
    for (int tries = 0; tries < 200; ++tries) {
        if (ip_view(vrf).operstates.at(link) != "unknown")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One round of changes in a VRF, as an ip batch: a link pair made in group
// 5 with static neighbours of three states, the pair of the round before
// deleted, on a lasting link a neighbour added, the one before changed, the
// one before that deleted, and that link moved between the zones and
// brought up or down (which takes its neighbours away).
std::string round_of_changes(int round)
{
    const auto n = [](int i) { return std::to_string(i); };
    std::string batch = "link add x" + n(round) + " group 5 type veth peer name y" + n(round) + "\\n";
    int host = 1;
    for (const char *state : {"permanent", "noarp", "stale"})
        batch += "neigh add 10.9." + n(round) + "." + n(host++) + " lladdr 02:00:00:00:00:01 dev x" + n(round) +
                 " nud " + state + "\\n";
    if (round > 0)
        batch += "link del x" + n(round - 1) + "\\n";
    batch += "neigh add 10.8.0." + n(round) + " lladdr 02:00:00:00:01:01 dev keep nud permanent\\n";
    if (round >= 1)
        batch += "neigh replace 10.8.0." + n(round - 1) + " lladdr 02:00:00:00:01:02 dev keep nud stale\\n";
    if (round >= 2)
        batch += "neigh flush to 10.8.0." + n(round - 2) + " dev keep nud all\\n"; // gone already if keep went down
    batch += "link set keep group " + std::string(round % 2 ? "0" : "5") + (round % 4 < 2 ? " up" : " down") + "\\n";
    return batch;
}

TEST_F(ExporterChurn, ScrapesWhileNeighboursLinksAndZonesChangeMatchIpOnceQuiet)
{
    const std::vector<std::string> vrfs = {"n1", "n2", "n3"};
    for (const std::string &vrf : vrfs) {
        // No IPv6: no entry comes or goes by itself under the test.
        nt::must("ip netns add " + vrf);
        nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
        nt::must(nt::in_vrf(vrf, "ip link set lo up"));
        nt::must(nt::in_vrf(vrf, "ip link add keep type veth peer name keep1"));
    }
    // A buffer small enough for a burst of changes to overrun it.
    xt::Exporter exporter({"--collector.neighbours.receive-buffer=4096"});
    expect_scrape_as_ip_shows(vrfs);
    std::map<std::string, int> unread;
    int scrapes = 0;
    constexpr int steps = 4, rounds = 6; // rounds per step
    for (int step = 0; step < steps && !HasFailure(); ++step) {
        // Rounds of changes in every VRF while the exporter is scraped.
        std::string churn = "set -e; for r in $(seq " + std::to_string(step * rounds) + " " +
                            std::to_string(step * rounds + rounds - 1) +
                            "); do for v in n1 n2 n3; do case $r in";
        for (int round = step * rounds; round < (step + 1) * rounds; ++round)
            churn += " " + std::to_string(round) + ") printf '" + round_of_changes(round) + "' | ip -n $v -batch - ;;";
        churn += " esac; done; done";
        const pid_t changes = xt::spawn_shell(churn);
        ASSERT_GT(changes, 0);
        // Meanwhile a VRF whose events overran may still be read again: it
        // is then reported unread, never served empty.
        int status = 0;
        while (waitpid(changes, &status, WNOHANG) == 0 && !HasFailure()) {
            const auto samples = xt::parse_exposition(xt::scrape());
            for (const std::string &vrf : vrfs)
                if (xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", vrf}}) != 1) {
                    EXPECT_TRUE(xt::select(samples, "nlapi_neighbours", {{"vrf", vrf}}).empty()) << vrf;
                    ++unread[vrf];
                }
            ++scrapes;
        }
        waitpid(changes, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the changes failed";
        // Quiet (the kernel sets an operational state a moment after the
        // link's change): the next scrape shows each change.
        for (const std::string &vrf : vrfs)
            ASSERT_TRUE(operstate_settles(vrf, "keep")) << vrf;
        expect_scrape_as_ip_shows(vrfs);
    }

    // A burst in n2 far beyond its buffer while the exporter reads nothing
    // (stopped): its events are lost, the exporter reads the VRF again, and
    // the scrape right after shows it whole.
    // Its first change a deletion, lost with the rest: kept, it would stay.
    std::string burst = "link del x" + std::to_string(steps * rounds - 1) + "\\n";
    for (int i = 0; i < 100; ++i)
        burst += "link add s" + std::to_string(i) + " type veth peer name t" + std::to_string(i) + "\\n" +
                 "neigh add 10.7.0." + std::to_string(i) + " lladdr 02:00:00:00:02:02 dev s" + std::to_string(i) +
                 " nud permanent\\n";
    const size_t logged = exporter.log().size();
    exporter.signal(SIGSTOP);
    nt::must("printf '" + burst + "' | ip -n n2 -batch -");
    exporter.signal(SIGCONT);
    expect_scrape_as_ip_shows(vrfs);
    EXPECT_NE(exporter.log().find("level=info msg=\"VRF n2: events were lost, its neighbours are read again\"\n", logged),
              std::string::npos)
        << exporter.log();
    RecordProperty("scrapes", scrapes);
    RecordProperty("unread", testing::PrintToString(unread));
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

TEST(ExporterNeighbours, AReceiveBufferThatIsNoSizeIsRefused)
{
    for (const std::string value : {"lots", "0", "4GiB"}) {
        const nt::Output refused =
            nt::run(std::string(NLAPI_EXPORTER_PATH) + " --collector.neighbours.receive-buffer=" + value);
        EXPECT_EQ(refused.status, 1) << value;
        EXPECT_NE(refused.err.find("level=error msg=\"--collector.neighbours.receive-buffer=" + value +
                                   ": not a size in bytes"),
                  std::string::npos)
            << refused.err;
    }
}

} // namespace
