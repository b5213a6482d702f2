// VRFs that cannot be read: entries of /var/run/netns/ that are no
// namespace, a name the platform refuses, VRFs created and deleted while
// scrapes run, and an exporter without the right to enter namespaces. The
// other VRFs keep their series, nlapi_scrape_vrf_success tells which VRF
// failed, nothing leaks and the threads end in the default namespace.
#include "exporter_support.h"

#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int occurrences(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class ExporterVrfs : public testing::Test {
protected:
    void SetUp() override
    {
        nt::add_vrf("red");
        nt::add_vrf("blue");
        nt::add_veth("r0", "red", "b0", "blue");
    }

    // red and blue, whatever else the scrape holds: read in full.
    static void expect_good_vrfs_read(const std::vector<xt::Sample> &samples)
    {
        for (const auto &[vrf, device] : {std::pair<std::string, std::string>{"red", "r0"}, {"blue", "b0"}}) {
            EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", vrf}}), 1) << vrf;
            EXPECT_EQ(xt::select(samples, "nlapi_network_info", {{"vrf", vrf}}).size(), 2u) << vrf;
            EXPECT_EQ(xt::select(samples, "nlapi_network_receive_bytes_total", {{"vrf", vrf}, {"device", device}}).size(),
                      1u);
            EXPECT_EQ(xt::select(samples, "nlapi_zone_member", {{"vrf", vrf}, {"device", device}}).size(), 1u);
        }
    }
};

TEST_F(ExporterVrfs, VrfsThatCannotBeEnteredAreReportedAndTheOthersStillRead)
{
    const std::string long_name(40, 'v'); // longer than a VRF name can be
    // A namespace whose mount is gone leaves an empty file behind, as after
    // a crash between `ip netns add`'s steps.
    nt::add_vrf("stale");
    nt::must("umount /run/netns/stale");
    nt::must("touch /run/netns/broken /run/netns/" + long_name);
    nt::must("mkdir /run/netns/adir"); // no VRF: not a regular file
    nt::clear_log();
    xt::Exporter exporter({"--log.level=debug"});
    for (int i = 0; i < 3; ++i) {
        const auto samples = xt::parse_exposition(xt::scrape());
        expect_good_vrfs_read(samples);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "1"}}), 1);
        for (const std::string &vrf : std::vector<std::string>{"stale", "broken", long_name}) {
            EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", vrf}}), 0) << vrf;
            EXPECT_TRUE(xt::select(samples, "nlapi_network_info", {{"vrf", vrf}}).empty()) << vrf;
            EXPECT_TRUE(xt::select(samples, "nlapi_neighbours", {{"vrf", vrf}}).empty()) << vrf;
        }
        EXPECT_TRUE(xt::select(samples, "nlapi_scrape_vrf_success", {{"vrf", "adir"}}).empty());
        // The VRFs failed, not the collectors: each still works.
        for (const std::string collector : {"interfaces", "neighbours", "zones"})
            EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", collector}}), 1);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_list_success", {}), 1);
    }
    EXPECT_EQ(xt::thread_netns(exporter.pid()), std::set<ino_t>{nt::thread_netns()});
    const int fds = xt::idle_fd_count(exporter.pid());
    xt::scrape();
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), fds);

    // What the operator sees: one line for each VRF it could not enter, with
    // the reason the tool gives, however many scrapes met it.
    const std::string log = exporter.log();
    const std::string collectors = " (interfaces, l2tp, neighbours, wireguard, zones): ";
    for (const std::string &line :
         {"cannot read VRF broken" + collectors + "/var/run/netns/broken is not a network namespace",
          "cannot read VRF stale" + collectors + "/var/run/netns/stale is not a network namespace",
          "cannot read VRF " + long_name + collectors + "the name is longer than 31 bytes, the longest VRF name"})
        EXPECT_EQ(occurrences(log, "level=warn msg=\"" + line + "\"\n"), 1) << line << "\n" << log;
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Lines on a change of state only: a VRF that fails is logged once, again
// when it can be read (info), and once more when it fails anew; a collector
// the same way.
TEST_F(ExporterVrfs, FailuresAreLoggedOncePerChangeOfState)
{
    nt::add_vrf("flaky");
    nt::must("umount /run/netns/flaky"); // an empty file left behind
    xt::Exporter exporter;
    const std::string failed = "level=warn msg=\"cannot read VRF flaky (interfaces, l2tp, neighbours, wireguard, zones): "
                               "/var/run/netns/flaky is not a network namespace\"\n";
    const std::string recovered = "level=info msg=\"VRF flaky can be read again\"\n";
    auto scrapes = [](int count) {
        for (int i = 0; i < count; ++i)
            xt::scrape();
    };
    scrapes(3);
    EXPECT_EQ(occurrences(exporter.log(), failed), 1) << exporter.log();
    EXPECT_EQ(occurrences(exporter.log(), recovered), 0);
    nt::must("rm /run/netns/flaky");
    nt::add_vrf("flaky");
    scrapes(3);
    EXPECT_EQ(occurrences(exporter.log(), failed), 1) << exporter.log();
    EXPECT_EQ(occurrences(exporter.log(), recovered), 1) << exporter.log();
    nt::must("umount /run/netns/flaky");
    scrapes(2);
    EXPECT_EQ(occurrences(exporter.log(), failed), 2) << exporter.log();

    {
        std::ofstream group("/run/nlapi-group");
        group << "0 default\nnot a zone line\n";
    }
    nt::must("mount --bind /run/nlapi-group /etc/iproute2/group");
    scrapes(3);
    // With the library's reason, its lines one after the other.
    const std::string broken =
        "level=warn msg=\"collector zones failed: cannot read the security zones of /etc/iproute2/group: "
        "<nlapi_get_zones> File /etc/iproute2/group is corrupted at not a zone line; "
        "<nlapi_zones_initialize> Failed to get security zones mapping; "
        "<nlapi_get_zones_composition_all> Failed to init security zones info\"\n";
    EXPECT_EQ(occurrences(exporter.log(), broken), 1) << exporter.log();
    nt::must("umount /etc/iproute2/group");
    scrapes(2);
    EXPECT_EQ(occurrences(exporter.log(), "level=info msg=\"collector zones works again\"\n"), 1) << exporter.log();
    EXPECT_EQ(occurrences(exporter.log(), "level=warn"), 3) << exporter.log();
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// /var/run/netns replaced by a file: the exporter cannot list the VRFs, says
// so once (and once when it can again), shows it in its own gauge, and still
// reads VRF 1, with every collector working.
TEST_F(ExporterVrfs, AVrfDirectoryThatIsNoDirectoryIsAFailure)
{
    xt::Exporter exporter;
    EXPECT_EQ(xt::value_of(xt::parse_exposition(xt::scrape()), "nlapi_scrape_vrf_list_success", {}), 1);
    nt::must("umount -l /run/netns; umount -l /run/netns 2>/dev/null; rm -rf /run/netns && touch /run/netns");
    for (int i = 0; i < 3; ++i) {
        const auto samples = xt::parse_exposition(xt::scrape());
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_list_success", {}), 0);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "1"}}), 1);
        EXPECT_FALSE(xt::select(samples, "nlapi_network_info", {{"vrf", "1"}, {"device", "lo"}}).empty());
        EXPECT_TRUE(xt::select(samples, "nlapi_scrape_vrf_success", {{"vrf", "red"}}).empty());
        for (const xt::Sample &collector : xt::select(samples, "nlapi_scrape_collector_success"))
            EXPECT_EQ(collector.value, 1) << collector.labels.at("collector");
    }
    const std::string failed =
        "level=warn msg=\"cannot list the VRFs: /var/run/netns is not a directory; only VRF 1 is read\"\n";
    EXPECT_EQ(occurrences(exporter.log(), failed), 1) << exporter.log();
    nt::must("rm /run/netns && mkdir /run/netns");
    nt::add_vrf("green");
    const auto samples = xt::parse_exposition(xt::scrape());
    EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_list_success", {}), 1);
    EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "green"}}), 1);
    EXPECT_EQ(occurrences(exporter.log(), "level=info msg=\"the VRFs can be listed again\"\n"), 1) << exporter.log();
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// At the default level the library's debug lines are not sent at all.
TEST_F(ExporterVrfs, LogLevelFiltersTheLibrarysLines)
{
    nt::must("touch /run/netns/broken");
    nt::clear_log();
    xt::Exporter exporter;
    const auto samples = xt::parse_exposition(xt::scrape());
    EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "broken"}}), 0);
    EXPECT_EQ(exporter.stop(), 0);
    for (const nt::LogRecord &record : nt::take_log())
        EXPECT_LT(record.priority, nt::kDebug) << record;
    EXPECT_NE(exporter.log().find("level=warn msg=\"cannot read VRF broken"), std::string::npos) << exporter.log();
}

// A VRF created and deleted over and over while scrapes run: at any moment
// it may be listed but gone before it is entered, or half made. Whatever a
// scrape met, the text is whole, red and blue are read, and the flapping VRF
// is absent, read, or reported as failed.
TEST_F(ExporterVrfs, VrfsAppearingAndVanishingDuringScrapes)
{
    xt::Exporter exporter;
    xt::scrape();
    const int fds = xt::idle_fd_count(exporter.pid());
    const pid_t churn = xt::spawn_shell("for i in $(seq 50); do ip netns add flap && ip -n flap link set lo up &&"
                                        " ip netns del flap || exit 1; done");
    ASSERT_GT(churn, 0);
    std::map<std::string, int> outcomes;
    int status = 0;
    while (waitpid(churn, &status, WNOHANG) == 0) {
        const auto samples = xt::parse_exposition(xt::scrape());
        expect_good_vrfs_read(samples);
        const auto flap = xt::select(samples, "nlapi_scrape_vrf_success", {{"vrf", "flap"}});
        const size_t flap_links = xt::select(samples, "nlapi_network_info", {{"vrf", "flap"}}).size();
        if (flap.empty()) {
            ++outcomes["absent"];
            EXPECT_EQ(flap_links, 0u);
        } else if (flap[0].value == 1) {
            ++outcomes["read"];
            EXPECT_EQ(flap_links, 1u); // lo
        } else {
            ++outcomes["failed"];
            EXPECT_EQ(flap[0].value, 0);
        }
        if (HasFailure())
            break;
    }
    waitpid(churn, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the churn failed";
    RecordProperty("outcomes", testing::PrintToString(outcomes));
    EXPECT_EQ(xt::thread_netns(exporter.pid()), std::set<ino_t>{nt::thread_netns()});
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), fds);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// As the systemd unit runs it: no root, CAP_SYS_ADMIN and CAP_NET_ADMIN
// alone. That is enough for every VRF; without CAP_SYS_ADMIN only the
// default VRF can be read, and the exporter still serves it. The unprivileged
// user runs an installed copy, as on a router: it may not be able to reach
// the build tree at all.
TEST_F(ExporterVrfs, TheUnitsCapabilitiesAreEnoughAndNeeded)
{
    const xt::InstalledExporter installed;
    const auto as_nobody_with = [](const std::string &caps) {
        return std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        "--inh-caps=-all," + caps, "--ambient-caps=-all," + caps,
                                        "--bounding-set=-all," + caps};
    };
    {
        xt::Exporter exporter({}, xt::default_port, as_nobody_with("+sys_admin,+net_admin"), installed.command());
        const auto samples = xt::parse_exposition(xt::scrape());
        expect_good_vrfs_read(samples);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "1"}}), 1);
        EXPECT_EQ(exporter.stop(), 0) << exporter.log();
    }
    {
        xt::Exporter exporter({}, xt::default_port, as_nobody_with("+net_admin"), installed.command());
        for (int i = 0; i < 2; ++i) {
            const auto samples = xt::parse_exposition(xt::scrape());
            EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "1"}}), 1);
            EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "red"}}), 0);
            EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "blue"}}), 0);
            EXPECT_FALSE(xt::select(samples, "nlapi_network_info", {{"vrf", "1"}, {"device", "lo"}}).empty());
        }
        EXPECT_EQ(exporter.stop(), 0) << exporter.log();
    }
}

} // namespace
