// The qos collector: the objects of a --qos.report file against tc's view of
// them (one handle under two parents, the estimator's rates in bytes),
// objects and interfaces the library did not find, a class deleted between
// scrapes, the file read again when it changes, and files that cannot be
// read.
#include "exporter_support.h"
#include "tc_handle.h"
#include "qos_support.h"

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

// The log messages that the tests below search for spell this path out as literal text, so a
// change here has to be made in those strings as well.
constexpr const char report_path[] = "/run/qos-report.json";

// The unnamed ofstream is destroyed at the end of its statement, which flushes and closes the file
// before the rename. As both names are in one directory, the rename swaps the whole file at once
// and a scrape never reads half of it.
void write_report(const std::string &text)
{
    // A new file (not rewritten in place): what the configuration side does.
    std::ofstream(std::string(report_path) + ".new") << text;
    // ASSERT in a helper leaves only the helper: the calling test is marked failed but runs on.
    ASSERT_EQ(std::rename((std::string(report_path) + ".new").c_str(), report_path), 0);
}

// Gathers an object's series into the same struct that tc_view fills, so that one EXPECT_EQ
// compares all the counters. The labels in `which` have to single out one object. With `drops`
// false the field keeps its initial value, for objects that have no drops series.
nt::qos::Counters counters_in(const std::vector<xt::Sample> &samples, const std::map<std::string, std::string> &which,
                              bool drops = true)
{
    nt::qos::Counters c;
    c.bytes = static_cast<uint64_t>(xt::value_of(samples, "nlapi_qos_bytes_total", which));
    c.packets = static_cast<uint64_t>(xt::value_of(samples, "nlapi_qos_packets_total", which));
    if (drops)
        c.drops = static_cast<uint64_t>(xt::value_of(samples, "nlapi_qos_drops_total", which));
    c.overlimits = static_cast<uint64_t>(xt::value_of(samples, "nlapi_qos_overlimits_total", which));
    // The exporter serves bytes per second, tc's view holds bits: 1000 served becomes 8000. The
    // cast comes before the multiplication, so a fraction of a byte is cut off first.
    c.rate_bps = static_cast<uint64_t>(xt::value_of(samples, "nlapi_qos_rate_bytes_per_second", which)) * 8;
    c.rate_pps = static_cast<uint64_t>(xt::value_of(samples, "nlapi_qos_rate_packets_per_second", which));
    return c;
}

class ExporterQos : public testing::Test {
protected:
    // The traffic is sent before tc is read, because view_ is what the tests expect the exporter
    // to serve later. Traffic through qd0 after this point would make the two differ.
    void SetUp() override
    {
        nt::qos::build_htb("red");
        nt::qos::send_traffic("red", 2);
        view_ = nt::qos::tc_view("red", "qd0", {"1:", "1:1"});
        // Filters are keyed by parent and handle. A tc handle has its major number in the upper 16
        // bits, so 0x10001 is 1:1; the filters of the other parent asked for, 1:, go to
        // root_filters_.
        for (const auto &[key, counters] : view_.filters)
            (key.first == 0x10001 ? inner_filters_ : root_filters_).push_back(key.second);
        // report_text() indexes both vectors without a check. A fatal failure in SetUp keeps the
        // test body from running, so those elements exist whenever it is called.
        ASSERT_EQ(inner_filters_.size(), 2u);
        ASSERT_EQ(root_filters_.size(), 1u);
    }

    // The filter handles are taken from tc at run time, not written down here. Class 1:77 and
    // interface nosuch are there to be missed: the test checks how each absence is served.
    std::string report_text() const
    {
        return R"({"entries": [
            {"vrf": "red", "ifname": "qd0", "policy": ["1:"], "qos_class": ["1:1", "1:10", "1:20", "1:30", "1:77"],
             "acl": [{"rules": [{"parent": "1:1", "handle": ")" +
               tools::u32_handle_text(inner_filters_[0]) + R"("},
                                {"parent": "1:1", "handle": ")" +
               tools::u32_handle_text(inner_filters_[1]) + R"("}]}],
             "policer": [{"parent": "1:", "handle": ")" +
               tools::u32_handle_text(root_filters_[0]) + R"("}]},
            {"vrf": "red", "ifname": "nosuch", "policy": ["1:"]}]})";
    }

    nt::qos::TcView view_;
    std::vector<uint32_t> inner_filters_, root_filters_;
};

TEST_F(ExporterQos, SeriesOfTheReportsObjectsMatchTc)
{
    write_report(report_text());
    xt::Exporter exporter({"--qos.report", report_path});
    const std::string text = xt::scrape();
    const auto samples = xt::parse_exposition(text);
    // Reads tc again after the scrape: if this fails, later mismatches come from counters that
    // moved, not from what the exporter served.
    EXPECT_EQ(nt::qos::tc_view("red", "qd0", {"1:", "1:1"}), view_) << "the counters moved";
    const std::map<std::string, std::string> qd0{{"vrf", "red"}, {"device", "qd0"}};
    // Works on its own copy of the labels. insert() keeps keys that are already there, so a vrf or
    // device given by the caller would win over those of qd0.
    auto with = [&](std::map<std::string, std::string> labels) {
        labels.insert(qd0.begin(), qd0.end());
        return labels;
    };
    EXPECT_EQ(counters_in(samples, with({{"group", "policy"}, {"handle", "1:"}})), view_.qdiscs.at(0x10000));
    for (const char *handle : {"1:1", "1:10", "1:20", "1:30"})
        EXPECT_EQ(counters_in(samples, with({{"group", "qos_class"}, {"handle", handle}})),
                  view_.classes.at(nt::qos::tc_handle(handle)))
            << handle;
    // Minor numbers are hexadecimal, so 1:10 is 0x10010. The fixed count shows that traffic did
    // reach the class; comparisons of zeros with zeros would pass without any.
    EXPECT_EQ(view_.classes.at(0x10010).packets, 4u);
    for (uint32_t handle : inner_filters_) {
        const std::string text_handle = tools::u32_handle_text(handle);
        EXPECT_EQ(counters_in(samples, with({{"group", "acl"}, {"parent", "1:1"}, {"handle", text_handle}})),
                  view_.filters.at({0x10001, handle}))
            << text_handle;
    }
    // A policer's drops are not read: no series for them.
    const std::string policer = tools::u32_handle_text(root_filters_[0]);
    // A copy, so that clearing the drops leaves view_ as tc gave it.
    nt::qos::Counters expected = view_.filters.at({0x10000, root_filters_[0]});
    expected.drops = 0;
    EXPECT_EQ(counters_in(samples, with({{"group", "policer"}, {"parent", "1:"}, {"handle", policer}}), false), expected);
    EXPECT_TRUE(xt::select(samples, "nlapi_qos_drops_total", {{"group", "policer"}}).empty());
    // What the library did not find has no series; the interface it did not
    // find says so.
    EXPECT_TRUE(xt::select(samples, "nlapi_qos_bytes_total", with({{"handle", "1:77"}})).empty());
    EXPECT_EQ(xt::value_of(samples, "nlapi_qos_interface_read", qd0), 1);
    EXPECT_EQ(xt::value_of(samples, "nlapi_qos_interface_read", {{"vrf", "red"}, {"device", "nosuch"}}), 0);
    EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", "qos"}}), 1);

    // The temporary stream is closed at the end of this statement, so promtool reads the complete
    // text.
    std::ofstream("/run/exposition.txt") << text;
    const nt::Output checked = nt::run("promtool check metrics < /run/exposition.txt");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// One classifier handle under two parents (800::800 at the root 1: and at
// the ingress ffff:, whose traffic differs) is two objects: two series, each
// with the counters tc shows under its own parent.
TEST_F(ExporterQos, OneHandleUnderTwoParentsIsTwoSeries)
{
    nt::qos::add_ingress("red", "qd0", "qd0p", "10.3.0");
    nt::qos::send_udp("red", "10.3.0.2", 5, 200);
    const nt::qos::TcView view = nt::qos::tc_view("red", "qd0", {"1:", "ffff:"});
    const std::pair<uint32_t, uint32_t> at_root{0x10000, 0x80000800}, at_ingress{0xffff0000, 0x80000800};
    ASSERT_EQ(view.filters.count(at_root), 1u);
    ASSERT_EQ(view.filters.count(at_ingress), 1u);
    ASSERT_NE(view.filters.at(at_root), view.filters.at(at_ingress));
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "dscp": [
        {"parent": "1:", "handle": "800::800"}, {"parent": "ffff:", "handle": "800::800"}]}]})");
    xt::Exporter exporter({"--qos.report", report_path});
    const auto samples = xt::parse_exposition(xt::scrape());
    EXPECT_EQ(nt::qos::tc_view("red", "qd0", {"1:", "ffff:"}), view) << "the counters moved";
    EXPECT_EQ(xt::select(samples, "nlapi_qos_bytes_total", {{"group", "dscp"}}).size(), 2u);
    for (const auto &[parent, key] : {std::pair{"1:", at_root}, std::pair{"ffff:", at_ingress}})
        EXPECT_EQ(counters_in(samples, {{"vrf", "red"}, {"device", "qd0"}, {"group", "dscp"}, {"parent", parent},
                                        {"handle", "800::800"}}),
                  view.filters.at(key))
            << parent;
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// The rate series are in bytes (and packets) per second, as the kernel's
// estimator keeps them: a class with an estimator, read while its rate
// decays after paced traffic, lies between tc's rates (bits, divided by 8)
// just before and just after the scrape.
TEST_F(ExporterQos, RatesAreTheEstimatorsInBytesPerSecond)
{
    // A slow decay (8 s) measured every 250 ms.
    nt::qos::tc_batch("red", "class change dev qd0 parent 1:1 classid 1:10 estimator 250ms 8sec htb rate 50mbit "
                             "quantum 1514\n");
    for (int i = 0; i < 40; ++i) {
        nt::qos::send_udp("red", "10.1.0.2", 1, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Two of the estimator's intervals without traffic: from here on its rate only falls.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "qos_class": ["1:10"]}]})");
    xt::Exporter exporter({"--qos.report", report_path});
    xt::scrape(); // the exporter is up
    const nt::qos::Counters before = nt::qos::tc_classes("red", "qd0").at(0x10010);
    const auto samples = xt::parse_exposition(xt::scrape());
    const nt::qos::Counters after = nt::qos::tc_classes("red", "qd0").at(0x10010);
    ASSERT_GT(after.rate_bps, 0u) << "the estimator still shows a rate";
    ASSERT_GT(after.rate_pps, 0u);
    const std::map<std::string, std::string> class_10{
        {"vrf", "red"}, {"device", "qd0"}, {"group", "qos_class"}, {"handle", "1:10"}};
    const double bytes_per_second = xt::value_of(samples, "nlapi_qos_rate_bytes_per_second", class_10);
    EXPECT_GE(bytes_per_second, static_cast<double>(after.rate_bps / 8));
    EXPECT_LE(bytes_per_second, static_cast<double>(before.rate_bps / 8));
    const double packets_per_second = xt::value_of(samples, "nlapi_qos_rate_packets_per_second", class_10);
    EXPECT_GE(packets_per_second, static_cast<double>(after.rate_pps));
    EXPECT_LE(packets_per_second, static_cast<double>(before.rate_pps));
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// A class deleted between two scrapes has no series in the second; the
// classes that are still there keep theirs.
TEST_F(ExporterQos, AClassDeletedBetweenScrapesLosesItsSeries)
{
    nt::qos::tc_batch("red", "class add dev qd0 parent 1: classid 1:40 htb rate 1mbit quantum 1514\n");
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "qos_class": ["1:10", "1:40"]}]})");
    xt::Exporter exporter({"--qos.report", report_path});
    auto handles = [] {
        std::set<std::string> found;
        for (const xt::Sample &sample :
             xt::select(xt::parse_exposition(xt::scrape()), "nlapi_qos_bytes_total", {{"group", "qos_class"}}))
            found.insert(sample.labels.at("handle"));
        return found;
    };
    EXPECT_EQ(handles(), (std::set<std::string>{"1:10", "1:40"}));
    nt::must(nt::in_vrf("red", "tc class del dev qd0 classid 1:40"));
    EXPECT_EQ(handles(), std::set<std::string>{"1:10"});
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// A VRF that cannot be entered, made after red (so that the directory lists
// it first: the library's one walk over every VRF would stop there) costs
// only its own series; a VRF that does not exist is no failure, its
// interface is just not read.
TEST_F(ExporterQos, AVrfThatCannotBeEnteredCostsOnlyItsOwnSeries)
{
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "policy": ["1:"], "qos_class": ["1:10"]},
                                 {"vrf": "stale", "ifname": "qd0", "policy": ["1:"]},
                                 {"vrf": "gone", "ifname": "qd0", "policy": ["1:"]}]})");
    nt::add_vrf("stale");
    nt::must("umount /run/netns/stale");
    xt::Exporter exporter({"--qos.report", report_path});
    for (int scrape = 0; scrape < 3; ++scrape) {
        SCOPED_TRACE("scrape " + std::to_string(scrape));
        const auto samples = xt::parse_exposition(xt::scrape());
        const std::map<std::string, std::string> qd0{{"vrf", "red"}, {"device", "qd0"}};
        EXPECT_EQ(xt::value_of(samples, "nlapi_qos_interface_read", qd0), 1);
        EXPECT_EQ(counters_in(samples, {{"vrf", "red"}, {"device", "qd0"}, {"group", "policy"}, {"handle", "1:"}}),
                  view_.qdiscs.at(0x10000));
        EXPECT_EQ(counters_in(samples, {{"vrf", "red"}, {"device", "qd0"}, {"group", "qos_class"}, {"handle", "1:10"}}),
                  view_.classes.at(0x10010));
        EXPECT_TRUE(xt::select(samples, "nlapi_qos_interface_read", {{"vrf", "stale"}}).empty());
        EXPECT_TRUE(xt::select(samples, "nlapi_qos_bytes_total", {{"vrf", "stale"}}).empty());
        EXPECT_EQ(xt::value_of(samples, "nlapi_qos_interface_read", {{"vrf", "gone"}, {"device", "qd0"}}), 0);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "red"}}), 1);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_vrf_success", {{"vrf", "stale"}}), 0);
        // The VRF failed; the collector itself works.
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", "qos"}}), 1);
    }
    EXPECT_EQ(xt::thread_netns(exporter.pid()), std::set<ino_t>{nt::thread_netns()});
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// One exporter lives through every replacement of the file. The number of class series follows the
// content: none with only a policy, then two, none while the file is broken, and one at the end.
TEST_F(ExporterQos, TheFileIsReadAgainWhenItChanges)
{
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "policy": ["1:"]}]})");
    xt::Exporter exporter({"--qos.report", report_path});
    // Each call makes a new scrape, so the result reflects the file as it is then. A class has one
    // packets series, which makes the size the number of classes served.
    auto classes = [] {
        return xt::select(xt::parse_exposition(xt::scrape()), "nlapi_qos_packets_total", {{"group", "qos_class"}});
    };
    EXPECT_TRUE(classes().empty());
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "qos_class": ["1:10", "1:20"]}]})");
    EXPECT_EQ(classes().size(), 2u);

    // A file that cannot be read: no QoS series, the collector fails, the
    // rest is served; a good file again brings them back.
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "qos_class": ["1:zz"]}]})");
    // The file is valid JSON, but zz is no hexadecimal minor number.
    const auto broken = xt::parse_exposition(xt::scrape());
    EXPECT_TRUE(xt::select(broken, "nlapi_qos_packets_total").empty());
    EXPECT_EQ(xt::value_of(broken, "nlapi_scrape_collector_success", {{"collector", "qos"}}), 0);
    EXPECT_FALSE(xt::select(broken, "nlapi_network_info", {{"vrf", "red"}}).empty());
    EXPECT_NE(exporter.log().find("level=warn msg=\"collector qos failed: --qos.report /run/qos-report.json cannot be "
                                  "read again: "),
              std::string::npos)
        << exporter.log();
    write_report(R"({"entries": [{"vrf": "red", "ifname": "qd0", "qos_class": ["1:30"]}]})");
    // This scrape has to come before the log check below, as it is the first one after the good
    // file is back.
    EXPECT_EQ(classes().size(), 1u);
    EXPECT_NE(exporter.log().find("level=info msg=\"collector qos works again\""), std::string::npos) << exporter.log();
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

TEST_F(ExporterQos, AFileThatCannotBeReadStopsTheStart)
{
    // One text is well-formed JSON with unusable content, the other is not JSON at all. Both end
    // the program at the start, whereas a running exporter only warns and serves the rest.
    for (const std::string &text : {std::string("{\"entries\": [{\"ifname\": \"qd0\", \"policy\": [\"x\"]}]}"),
                                    std::string("not json")}) {
        write_report(text);
        // Run directly and not through xt::Exporter, since the process should end by itself and
        // its exit status and error output are what is checked.
        const nt::Output run = nt::run(std::string(NLAPI_EXPORTER_PATH) + " --qos.report " + report_path);
        EXPECT_EQ(run.status, 1) << text;
        EXPECT_NE(run.err.find("level=error msg=\"--qos.report /run/qos-report.json: "), std::string::npos) << run.err;
    }
    const nt::Output missing = nt::run(std::string(NLAPI_EXPORTER_PATH) + " --qos.report /run/nosuch.json");
    EXPECT_EQ(missing.status, 1);
    // Without the option the collector has nothing to read and does not run.
    xt::Exporter exporter;
    // A collector that does not run has no success series at all; a 0 would mean that it ran and
    // failed.
    EXPECT_TRUE(xt::select(xt::parse_exposition(xt::scrape()), "nlapi_scrape_collector_success",
                           {{"collector", "qos"}})
                    .empty());
    EXPECT_NE(exporter.log().find("collector qos has nothing to read: not run"), std::string::npos);
}

} // namespace
