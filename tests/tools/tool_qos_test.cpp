// nlapi qos show|get|report against tc's view of the same objects, and the
// QoS report file format (tools/common/qos_report_read.h): what it accepts,
// what it refuses and where, and tc's handle notation both ways.
#include "qos_report_read.h"
#include "qos_report_write.h"
#include "tc_handle.h"
#include "qos_support.h"
#include "testsupport.h"
#include "tool_runner.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

using nt::qos::Counters;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the text is complete on disk before a tool run opens it. An existing file is
// overwritten.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Turns one JSON object of the tool into the type tc_view's counters have, so that the tests can
// compare both with one ==. at() throws where bytes, packets or overlimits is missing, which fails
// the test; the keys read with value() count as 0 when absent, so a test that cares about their
// absence must ask contains() itself.
Counters counters_of(const nlohmann::json &object)
{
    Counters c;
    c.bytes = object.at("bytes");
    c.packets = object.at("packets");
    // A policer's entry in a report has no "drops" key.
    c.drops = object.value("drops", uint64_t{0});
    c.overlimits = object.at("overlimits");
    c.rate_bps = object.value("rate_bps", uint64_t{0}); // only where an estimator runs
    c.rate_pps = object.value("rate_pps", uint64_t{0});
    return c;
}

// What tc shows of a qdisc's or class's queue: backlog bytes and packets, requeues.
struct Queue {
    uint64_t backlog = 0, qlen = 0, requeues = 0;
    bool operator==(const Queue &) const = default;
};
// Lets a failed EXPECT_EQ print the three numbers instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const Queue &q)
{
    return out << "{backlog " << q.backlog << ", qlen " << q.qlen << ", requeues " << q.requeues << "}";
}

// Serves the tool's objects and tc's JSON qdiscs alike, as both use these three key names; a
// missing one throws.
Queue queue_of(const nlohmann::json &object)
{
    return {object.at("backlog"), object.at("qlen"), object.at("requeues")};
}

// tc's queues by handle: the qdiscs' from its JSON, the classes' from its
// text (" backlog 0b 0p requeues 0"), which is all iproute2 6.1 gives for HTB.
std::map<uint32_t, Queue> tc_queues(const std::string &vrf, const std::string &dev)
{
    // Qdiscs and classes share this map without clashing: a qdisc's handle has minor 0 (1: is
    // 0x10000), while its classes have a minor of their own (1:10 is 0x10010).
    std::map<uint32_t, Queue> queues;
    const nlohmann::json qdiscs = nt::json(nt::in_vrf(vrf, "tc -s -j qdisc show dev " + dev));
    for (const nlohmann::json &qdisc : qdiscs)
        queues[nt::qos::tc_handle(qdisc["handle"])] = queue_of(qdisc);
    std::istringstream lines(nt::must(nt::in_vrf(vrf, "tc -s class show dev " + dev)));
    // The class whose block is being read. tc prints the "class" line first and its statistics on
    // the lines below, so a backlog line belongs to the last class line seen.
    uint32_t current = 0;
    for (std::string line; std::getline(lines, line);) {
        // The width 31 in the scan format leaves room for the terminating null in these buffers;
        // change the two together.
        char kind[32], handle[32];
        // Made anew for each line, so numbers from a line that matched only in part do not leak
        // into the next one.
        Queue q;
        // "class htb 1:10 parent 1:1 ..." gives kind "htb" and handle "1:10", and current becomes
        // 0x10010. Both words must be read, otherwise the line is tried as a backlog line.
        if (std::sscanf(line.c_str(), "class %31s %31s", kind, handle) == 2)
            current = nt::qos::tc_handle(handle);
        else if (std::sscanf(line.c_str(), " backlog %" SCNu64 "b %" SCNu64 "p requeues %" SCNu64, &q.backlog,
                             &q.qlen, &q.requeues) == 3)
            queues[current] = q;
    }
    return queues;
}

// The class each filter of a parent sends to, as tc's "flowid" ("*flowid" where the match is not terminal).
std::map<uint32_t, std::string> tc_flowids(const std::string &vrf, const std::string &dev, const std::string &parent)
{
    std::map<uint32_t, std::string> flowids;
    std::istringstream lines(nt::must(nt::in_vrf(vrf, "tc filter show dev " + dev + " parent " + parent)));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        // Starts empty on each line: a flowid counts only after an fh on the same line. Header
        // lines without fh, and hash tables, which have an fh but no flowid, therefore add nothing
        // to the map.
        std::optional<uint32_t> handle;
        for (std::string word, value; words >> word;) {
            // Reading the value takes it out of the stream, so it is not itself tested as a
            // keyword. A line with "fh 800::801" and later "flowid 1:30" records "1:30" under the
            // handle of 800::801.
            if (word == "fh" && words >> value)
                handle = nt::qos::filter_handle(value);
            else if ((word == "flowid" || word == "*flowid") && handle && words >> value)
                flowids[*handle] = value;
        }
    }
    return flowids;
}

// Gives each test an HTB tree on qd0 in VRF red that has already carried traffic, and tc's
// counters of it as the expected values. The tests compare exact numbers, so they rely on qd0 in
// red staying idle after SetUp.
class ToolQos : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so a missing tool is reported once
        // by its path instead of as a row of failed commands.
        ASSERT_EQ(access(nt::nlapi_path().c_str(), X_OK), 0) << nt::nlapi_path();
        nt::qos::build_htb("red");
        nt::qos::send_traffic("red", 2);
        // Taken last, after the traffic, since it is the baseline for the comparisons. The two
        // parents are named because the filters are looked up parent by parent.
        view_ = nt::qos::tc_view("red", "qd0", {"1:", "1:1"});
    }
    // Qdiscs and classes are keyed by numeric handle, filters by the pair of parent and handle;
    // filters_without_counters holds such pairs for the filters that have no counters.
    nt::qos::TcView view_;
};

// Every qdisc, class and filter tc lists, with the counters tc shows (the
// filters': under their first action); objects the kernel keeps no counters
// for say so.
TEST_F(ToolQos, ShowListsWhatTcListsWithItsCounters)
{
    const nlohmann::json listed = nt::nlapi_json("-j qos show qd0 --vrf red");
    EXPECT_EQ(nt::qos::tc_view("red", "qd0", {"1:", "1:1"}), view_) << "the counters moved";
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const nlohmann::json &shown = listed[0];
    EXPECT_EQ(shown["vrf"], "red");
    EXPECT_EQ(shown["ifname"], "qd0");
    const std::map<uint32_t, Queue> queues = tc_queues("red", "qd0");
    ASSERT_EQ(shown["qdiscs"].size(), view_.qdiscs.size());
    for (const nlohmann::json &qdisc : shown["qdiscs"]) {
        const uint32_t handle = nt::qos::tc_handle(qdisc["handle"]);
        EXPECT_EQ(counters_of(qdisc), view_.qdiscs.at(handle)) << qdisc.dump();
        EXPECT_EQ(queue_of(qdisc), queues.at(handle)) << qdisc.dump();
        EXPECT_FALSE(qdisc.contains("rate_bps")) << "no estimator runs: tc shows no rate";
    }
    ASSERT_EQ(shown["classes"].size(), view_.classes.size());
    for (const nlohmann::json &cls : shown["classes"]) {
        const uint32_t handle = nt::qos::tc_handle(cls["handle"]);
        EXPECT_EQ(counters_of(cls), view_.classes.at(handle)) << cls.dump();
        EXPECT_EQ(queue_of(cls), queues.at(handle)) << cls.dump();
    }
    std::map<std::pair<uint32_t, uint32_t>, std::string> flowids;
    for (const char *parent : {"1:", "1:1"})
        for (const auto &[handle, flowid] : tc_flowids("red", "qd0", parent))
            flowids[{nt::qos::tc_handle(parent), handle}] = flowid;
    EXPECT_EQ(flowids.size(), 4u);
    size_t with_counters = 0;
    for (const nlohmann::json &filter : shown["filters"]) {
        SCOPED_TRACE(filter.dump());
        EXPECT_EQ(filter["kind"], "u32");
        EXPECT_EQ(filter["protocol"], "ip");
        const std::pair key{nt::qos::tc_handle(filter["parent"]), nt::qos::filter_handle(filter["handle"])};
        EXPECT_EQ(filter.value("flowid", ""), flowids.count(key) ? flowids[key] : "");
        // Every filter listed is there: one without counters (no action) says
        // "counters": false, never the report's "found": false.
        EXPECT_FALSE(filter.contains("found"));
        if (filter.value("counters", true)) {
            EXPECT_EQ(counters_of(filter), view_.filters.at(key));
            ++with_counters;
        } else {
            EXPECT_THAT(view_.filters_without_counters, testing::Contains(key));
        }
    }
    EXPECT_EQ(with_counters, view_.filters.size());
    EXPECT_EQ(shown["filters"].size(), view_.filters.size() + view_.filters_without_counters.size());

    const std::string text = nt::nlapi_must("qos show qd0 --vrf red");
    const Counters &leaf = view_.classes.at(0x10010);
    EXPECT_EQ(leaf.packets, 4u);
    EXPECT_THAT(text, testing::StartsWith("dev qd0 vrf red\nqdisc htb 1: parent root\n"));
    EXPECT_THAT(text, HasSubstr("class htb 1:10 parent 1:1\n    Sent " + std::to_string(leaf.bytes) +
                                " bytes 4 pkt (dropped 0, overlimits 0 requeues 0)\n    backlog 0b 0p requeues 0\n"));
    EXPECT_THAT(text, HasSubstr("filter u32 800: parent 1: pref 1 protocol ip\n    (no counters)\n"));
    EXPECT_THAT(text, HasSubstr("filter u32 800::801 parent 1: pref 1 protocol ip flowid 1:30\n"));
    EXPECT_THAT(text, Not(HasSubstr("rate"))) << "no estimator runs";
}

// A rate where an estimator runs, and only there, as tc shows it.
TEST_F(ToolQos, ShowsARateWhereAnEstimatorRuns)
{
    // Only this new qdisc on qd0p gets an estimator; the HTB on qd0 has none, so the listing below
    // covers both the case with a rate and the one without.
    nt::must(nt::in_vrf("red", "tc qdisc add dev qd0p root handle 2: estimator 250ms 1sec htb"));
    const nlohmann::json listed = nt::nlapi_json("-j qos show --vrf red");
    const nlohmann::json tc = nt::json(nt::in_vrf("red", "tc -s -j qdisc show"));
    // Counts the pairs found by device and handle; the handle alone would not do, as different
    // devices may use the same one. The check against tc.size() keeps the loops from passing with
    // nothing compared.
    size_t compared = 0;
    for (const nlohmann::json &shown : listed)
        for (const nlohmann::json &qdisc : shown["qdiscs"])
            for (const nlohmann::json &oracle : tc)
                if (oracle["dev"] == shown["ifname"] && oracle["handle"] == qdisc["handle"]) {
                    // Only the presence of a rate is compared, not its value, because a running
                    // estimator may change it between the two reads.
                    EXPECT_EQ(qdisc.contains("rate_bps"), oracle.contains("rate")) << qdisc.dump();
                    EXPECT_EQ(qdisc.contains("rate_pps"), oracle.contains("pps")) << qdisc.dump();
                    ++compared;
                }
    EXPECT_EQ(compared, tc.size());
    // MatchesRegex must match the whole text, so this also shows that no class or filter follows
    // and that the rate stands between the Sent and backlog lines.
    EXPECT_THAT(nt::nlapi_must("qos show qd0p --vrf red"),
                testing::MatchesRegex("dev qd0p vrf red\nqdisc htb 2: parent root\n    Sent [0-9]+ bytes [0-9]+ pkt "
                                      "\\(dropped 0, overlimits 0 requeues 0\\)\n    rate [0-9]+bit [0-9]+pps\n"
                                      "    backlog 0b 0p requeues 0\n"));
}

// Without an interface: every interface of every VRF, or of --vrf.
TEST_F(ToolQos, ShowWithoutAnInterfaceListsEveryInterfaceOfEveryVrf)
{
    std::set<std::pair<std::string, std::string>> expected, shown;
    for (const std::string vrf : {"1", "red"})
        for (const std::string &name : nt::link_names(vrf))
            expected.insert({vrf, name});
    const nlohmann::json listed = nt::nlapi_json("-j qos");
    for (const nlohmann::json &entry : listed)
        shown.insert({entry["vrf"].get<std::string>(), entry["ifname"].get<std::string>()});
    EXPECT_EQ(shown, expected);
    for (const nlohmann::json &entry : nt::nlapi_json("-j qos show --vrf red"))
        EXPECT_EQ(entry["vrf"], "red");
    const nt::Output missing = nt::nlapi("qos show nosuch");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "nlapi: nosuch does not exist in any VRF that could be read\n");
}

TEST_F(ToolQos, GetPrintsOneObjectsThreeCounters)
{
    for (const auto &[kind, handle, expected] : {std::tuple{"qdisc", "1:", view_.qdiscs.at(0x10000)},
                                                 std::tuple{"class", "1:10", view_.classes.at(0x10010)}}) {
        const nlohmann::json got = nt::nlapi_json(std::string("-j qos get qd0 ") + kind + " " + handle + " --vrf red");
        EXPECT_EQ(got, (nlohmann::json{{"vrf", "red"}, {"ifname", "qd0"}, {"kind", kind}, {"handle", handle},
                                       {"bytes", expected.bytes}, {"packets", expected.packets},
                                       {"drops", expected.drops}}));
    }
    EXPECT_EQ(nt::nlapi_must("qos get qd0 class 1:20 --vrf red"),
              "qd0 class 1:20 bytes " + std::to_string(view_.classes.at(0x10020).bytes) + " packets 2 drops 0\n");
    const Counters &root = view_.qdiscs.at(0x10000);
    EXPECT_EQ(nt::nlapi_must("qos get qd0 qdisc 1: --vrf red"), "qd0 qdisc 1: bytes " + std::to_string(root.bytes) +
                                                                    " packets " + std::to_string(root.packets) +
                                                                    " drops " + std::to_string(root.drops) + "\n");

    const nt::Output missing = nt::nlapi("qos get qd0 class 1:99 --vrf red");
    EXPECT_EQ(missing.status, 1);
    // Looked up before the library is asked, which would only report a null pointer.
    EXPECT_EQ(missing.err, "nlapi: class 1:99 does not exist on qd0 in VRF red\n");
    EXPECT_EQ(nt::nlapi("qos get qd0 qdisc 9: --vrf red").err, "nlapi: qdisc 9: does not exist on qd0 in VRF red\n");
    EXPECT_EQ(nt::nlapi("qos get qd0 qdisc 1:").err, "nlapi: qd0 does not exist in VRF 1 (VRF red has one)\n");
    EXPECT_EQ(nt::nlapi("qos get qd0 qdisc 1: --vrf nosuch").status, 1);
    for (const char *args : {"qd0 class 1:zz", "qd0 filter 1:", "qd0 qdisc", "bad/name qdisc 1:"}) {
        const nt::Output refused = nt::nlapi(std::string("qos get ") + args + " --vrf red");
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_EQ(refused.out, "") << args;
        EXPECT_EQ(refused.err.rfind("nlapi: ", 0), 0u) << args;
    }
}

// One call fills entries of two VRFs; what the library cannot find says so.
TEST_F(ToolQos, ReportFillsTheFilesEntries)
{
    // VRF 1 gets a tree and traffic of its own, since the second entry of the file names no VRF
    // and is checked against these counters.
    nt::qos::build_htb("1");
    nt::qos::send_traffic("1", 1);
    const nt::qos::TcView here = nt::qos::tc_view("1", "qd0", {"1:", "1:1"});
    // Picks the two filters under 1:1 (0x10001) that have counters; the first becomes an acl rule,
    // the second a policer.
    std::vector<uint32_t> red_filters;
    for (const auto &[key, counters] : view_.filters)
        if (key.first == 0x10001)
            red_filters.push_back(key.second);
    ASSERT_EQ(red_filters.size(), 2u);
    // The handles are spliced in between raw strings: the quote just before each closing )" is
    // JSON's opening quote, and the next piece starts with the closing one. 1:77 and nosuch do not
    // exist on purpose.
    write_file("/run/qos-report.json",
               R"({"entries": [
                   {"vrf": "red", "ifname": "qd0", "policy": ["1:"], "qos_class": ["1:10", "1:77"],
                    "acl": [{"rules": [{"parent": "1:1", "handle": ")" +
                   tools::u32_handle_text(red_filters[0]) + R"("}]}],
                    "policer": [{"parent": "1:1", "handle": ")" +
                   tools::u32_handle_text(red_filters[1]) + R"("}]},
                   {"ifname": "qd0", "qos_class": ["1:20"]},
                   {"vrf": "red", "ifname": "nosuch", "policy": ["1:"]}]})");
    const nlohmann::json filled = nt::nlapi_json("-j qos report /run/qos-report.json");
    // Two of three entries: the one on nosuch is not done, while the missing class 1:77 does not
    // keep its own entry from being done.
    EXPECT_EQ(filled["done_count"], 2);
    const nlohmann::json &red = filled["entries"][0];
    EXPECT_EQ(red["done"], true);
    EXPECT_EQ(counters_of(red["policy"][0]), view_.qdiscs.at(0x10000));
    EXPECT_EQ(counters_of(red["qos_class"][0]), view_.classes.at(0x10010));
    EXPECT_EQ(red["qos_class"][1], (nlohmann::json{{"handle", "1:77"}, {"found", false}}));
    EXPECT_EQ(counters_of(red["acl"][0]["rules"][0]), view_.filters.at({0x10001, red_filters[0]}));
    // The policer's expected drops are set to 0 because counters_of gives 0 for a missing key; the
    // contains() check below then shows that the key is really absent and not just 0.
    Counters policer = view_.filters.at({0x10001, red_filters[1]});
    policer.drops = 0;
    EXPECT_EQ(counters_of(red["policer"][0]), policer);
    EXPECT_FALSE(red["policer"][0].contains("drops")) << "a policer's drops are not read";
    EXPECT_EQ(counters_of(filled["entries"][1]["qos_class"][0]), here.classes.at(0x10020));
    EXPECT_EQ(filled["entries"][1]["vrf"], "1");
    EXPECT_EQ(filled["entries"][2]["done"], false);

    const std::string text = nt::nlapi_must("qos report /run/qos-report.json");
    EXPECT_THAT(text, HasSubstr("vrf red qd0: read\n  policy 1:\n      Sent "));
    EXPECT_THAT(text, HasSubstr("  qos_class 1:77\n      (no counters)\n"));
    EXPECT_THAT(text, HasSubstr("vrf red nosuch: not read\n"));

    // The entries carry their own VRFs, so --vrf is refused as a usage error.
    const nt::Output with_vrf = nt::nlapi("qos report /run/qos-report.json --vrf red");
    EXPECT_EQ(with_vrf.status, 2);
    write_file("/run/qos-bad.json", R"({"entries": [{"ifname": "qd0", "policy": ["1:x"]}]})");
    const nt::Output bad = nt::nlapi("qos report /run/qos-bad.json");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "nlapi: /run/qos-bad.json: entries[0].policy[0]: \"1:x\" is not a qdisc or class handle "
                       "(1:, 1:10, ffff:, root)\n");
    // A file that cannot be read counts as bad input with status 2, unlike an interface or class
    // that does not exist.
    EXPECT_EQ(nt::nlapi("qos report /run/no-such-file.json").status, 2);
}

// ------------------------------------------------------------ the file format

TEST(QosReportFile, RefusesWhatDoesNotFitAndSaysWhere)
{
    // Running i up to and including the limit makes one handle too many, 1025 against the 1024
    // named in the expected message; a comma goes before each but the first.
    const std::string many_policies = [] {
        std::string list;
        for (int i = 0; i <= NLAPI_QOS_POLICY_SIZE; ++i)
            list += std::string(i ? "," : "") + "\"1:\"";
        return R"({"entries": [{"ifname": "a", "policy": [)" + list + "]}]}";
    }();
    // Each text breaks one rule, and the message starts with the path to the offending spot. The
    // limits are tried just outside: a name of 20 bytes where 19 fit, and the major 10000, which
    // needs more than 16 bits.
    const std::pair<std::string, std::string> cases[] = {
        {"{", "not JSON"},
        {"[]", "the report: an object is expected"},
        {R"({"entry": []})", "the report: unknown key \"entry\""},
        {R"({})", "the report: \"entries\" is missing"},
        {R"({"entries": [{"vrf": "1"}]})", "entries[0]: \"ifname\" is missing"},
        {R"({"entries": [{"ifname": "a", "class": ["1:"]}]})", "entries[0]: unknown key \"class\""},
        {R"({"entries": [{"ifname": "01234567890123456789"}]})",
         "entries[0].ifname: \"01234567890123456789\" is not an interface name (1 to 19 bytes)"},
        {R"({"entries": [{"ifname": "a", "vrf": ""}]})", "entries[0].vrf: \"\" is not a VRF name (1 to 31 bytes)"},
        {R"({"entries": [{"ifname": "a", "policy": "1:"}]})", "entries[0].policy: an array is expected"},
        {R"({"entries": [{"ifname": "a", "policy": [1]}]})", "entries[0].policy[0]: a string is expected"},
        {R"({"entries": [{"ifname": "a", "qos_class": ["10000:1"]}]})",
         "entries[0].qos_class[0]: \"10000:1\" is not a qdisc or class handle (1:, 1:10, ffff:, root)"},
        {R"({"entries": [{"ifname": "a", "dscp": [{"handle": "1"}]}]})",
         "entries[0].dscp[0]: a classifier needs \"parent\" and \"handle\""},
        {R"({"entries": [{"ifname": "a", "app": [{"parent": "1:", "handle": "800:1:2:3"}]}]})",
         "entries[0].app[0].handle: \"800:1:2:3\" is not a classifier handle (800::800, 0x5, 5)"},
        {R"({"entries": [{"ifname": "a", "acl": [{"rules": [{"parent": "1:", "handle": "-1"}]}]}]})",
         "entries[0].acl[0].rules[0].handle: \"-1\" is not a classifier handle (800::800, 0x5, 5)"},
        {R"({"entries": [{"ifname": "a", "acl": [{"rule": []}]}]})", "entries[0].acl[0]: unknown key \"rule\""},
        {many_policies, "entries[0].policy: more than 1024 objects, what the report holds"},
    };
    // A refused text gives both a null report and the exact message. The cut to 80 characters only
    // keeps the long policy list out of the failure output.
    for (const auto &[text, expected] : cases) {
        std::string error;
        EXPECT_EQ(qos_report::parse(text, error), nullptr) << text.substr(0, 80);
        EXPECT_EQ(error, expected) << text.substr(0, 80);
    }
}

// The record the library reads: every group in its slots, classifiers with
// their parents, counters marked unread until the library writes them.
TEST(QosReportFile, FillsTheLibrarysRecord)
{
    std::string error;
    const auto report = qos_report::parse(
        R"({"entries": [{"vrf": "blue", "ifname": "eth0", "policy": ["1:", "ffff:"], "qos_class": ["1:10"],
             "acl": [{"rules": [{"parent": "1:", "handle": "800::800"}, {"parent": "1:10", "handle": "0x5"}]}, {}],
             "policer": [{"parent": "root", "handle": "7"}], "dscp": [{"parent": "ingress", "handle": "801:"}],
             "mpls_exp": [], "protocol_nhrp": [{"parent": "1:", "handle": "1"}], "app": [{"parent": "1:", "handle": "2"}]},
            {"ifname": "lo"}]})",
        error);
    // Fatal, because the lines below dereference the report.
    ASSERT_NE(report, nullptr) << error;
    const nlapi_all_qos &all = *report->get();
    ASSERT_EQ(all.count, 2);
    EXPECT_EQ(all.done_count, 0);
    const nlapi_qos &e = *all.qos[0];
    EXPECT_STREQ(e.vrf, "blue");
    EXPECT_STREQ(e.ifname, "eth0");
    // An entry without "vrf" gets the default VRF, "1".
    EXPECT_STREQ(all.qos[1]->vrf, "1");
    ASSERT_EQ(e.policy_count, 2);
    EXPECT_EQ(e.policy[1]->handle, 0xffff0000u);
    // The acl written as {} still takes a slot, with zero rules, so the positions in the file and
    // in the record agree.
    ASSERT_EQ(e.acl_count, 2);
    ASSERT_EQ(e.acl[0]->rule_count, 2);
    EXPECT_EQ(e.acl[1]->rule_count, 0);
    // A u32 handle holds the table in the top 12 bits, the bucket in the next 8 and the item in
    // the low 12: 800::800 is 0x800 << 20 | 0 << 12 | 0x800.
    EXPECT_EQ(e.acl[0]->rule[0]->handle, 0x80000800u);
    EXPECT_EQ(e.acl[0]->rule[1]->parent, 0x10010u);
    EXPECT_EQ(e.acl[0]->rule[1]->handle, 5u);
    EXPECT_EQ(e.policer[0]->parent, 0xffffffffu);
    // "ingress" is the parent ffff:fff1 and "root" is all ones; both are names for fixed numbers.
    EXPECT_EQ(e.dscp[0]->parent, 0xfffffff1u);
    EXPECT_EQ(e.dscp[0]->handle, 0x80100000u);
    EXPECT_EQ(e.mpls_exp_count, 0);
    EXPECT_EQ(e.protocol_nhrp_count, 1);
    EXPECT_EQ(e.app[0]->handle, 2u);
    // not_read marks a slot not yet written, which tells it from a real count of 0; to_json then
    // writes "found": false in place of counters.
    EXPECT_EQ(e.qos_class[0]->bytes, qos_report::not_read);
    const nlohmann::ordered_json out = qos_report::to_json(*report);
    EXPECT_EQ(out["entries"][0]["acl"][1], (nlohmann::ordered_json{{"rules", nlohmann::ordered_json::array()}}));
    // ordered_json compares the order of the keys too, so this fixes the layout of the output as
    // well as the way the handles are spelled.
    EXPECT_EQ(out["entries"][0]["dscp"][0],
              (nlohmann::ordered_json{{"parent", "ingress"}, {"handle", "801:"}, {"found", false}}));
}

// The records of a report that is gone serve the next one (`nlapi qos show`
// makes one per VRF): the next report's records hold its objects alone,
// unread, whatever the records held before.
TEST(QosReportFile, AReportsRecordsStartEmptyAfterAnother)
{
    std::string error;
    {
        const auto first = qos_report::parse(
            R"({"entries": [{"vrf": "blue", "ifname": "eth0", "policy": ["1:"], "qos_class": ["1:10"],
                 "acl": [{"rules": [{"parent": "1:", "handle": "1"}]}], "policer": [{"parent": "1:", "handle": "2"}],
                 "dscp": [{"parent": "1:", "handle": "3"}], "mpls_exp": [{"parent": "1:", "handle": "4"}],
                 "protocol_nhrp": [{"parent": "1:", "handle": "5"}], "app": [{"parent": "1:", "handle": "6"}]}]})",
            error);
        ASSERT_NE(first, nullptr) << error;
        first->get()->qos[0]->done = 1;
        first->get()->done_count = 1;
    }
    const auto next = qos_report::parse(R"({"entries": [{"ifname": "lo", "app": [{"parent": "1:", "handle": "7"}]}]})",
                                        error);
    ASSERT_NE(next, nullptr) << error;
    const nlapi_all_qos &all = *next->get();
    ASSERT_EQ(all.count, 1);
    EXPECT_EQ(all.done_count, 0);
    const nlapi_qos &e = *all.qos[0];
    EXPECT_EQ(e.done, 0u);
    EXPECT_STREQ(e.ifname, "lo");
    EXPECT_STREQ(e.vrf, "1");
    const int counts[] = {e.policy_count,   e.qos_class_count,     e.acl_count, e.policer_count,
                          e.dscp_count,     e.mpls_exp_count,      e.protocol_nhrp_count};
    for (int count : counts)
        EXPECT_EQ(count, 0);
    ASSERT_EQ(e.app_count, 1);
    EXPECT_EQ(e.app[0]->handle, 7u);
    EXPECT_EQ(e.app[0]->bytes, qos_report::not_read);
}

TEST(QosReportFile, HandlesAsTcWritesThem)
{
    // Both halves are hexadecimal and at most 16 bits wide, so 1:10 is 0x10010 and 1:10000 is
    // refused. The minor may be empty but not the major, and a number without a colon is taken as
    // the whole handle.
    const std::pair<const char *, std::optional<uint32_t>> tc_handles[] = {
        {"1:", 0x10000u},   {"1:10", 0x10010u}, {"ffff:", 0xffff0000u}, {"ffff:fff1", 0xfffffff1u},
        {"root", 0xffffffffu}, {"ingress", 0xfffffff1u}, {"10", 0x10u}, {"1", 0x1u},
        {"", std::nullopt}, {":1", std::nullopt}, {"1:10000", std::nullopt}, {"g:", std::nullopt},
        {"1:2:3", std::nullopt}, {"-1:", std::nullopt},
    };
    for (const auto &[text, value] : tc_handles)
        EXPECT_EQ(tools::parse_tc_handle(text), value) << text;
    // 801:2:3 becomes 0x801 << 20 | 2 << 12 | 3, or 0x80102003. Table and item end at fff and the
    // bucket at ff, so 1000::, 800::1000 and 800:100: are refused; a number without colons is the
    // plain handle.
    const std::pair<const char *, std::optional<uint32_t>> filter_handles[] = {
        {"800::800", 0x80000800u}, {"800:", 0x80000000u}, {"801:2:3", 0x80102003u}, {"fff::fff", 0xfff00fffu},
        {"0x5", 5u},             {"5", 5u},             {"0xffff0007", 0xffff0007u}, {"1000::", std::nullopt},
        {"800::1000", std::nullopt}, {"800:100:", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt},
    };
    for (const auto &[text, value] : filter_handles)
        EXPECT_EQ(tools::parse_filter_handle(text), value) << text;
    // Writing and parsing again must give the same number, whichever spelling the writer picks:
    // 0xfffffff1, for one, can be read from "ingress" and from "ffff:fff1".
    for (uint32_t handle : {0x10000u, 0x10010u, 0xffff0000u, 0xffffffffu, 0xfffffff1u, 0xabcd1234u})
        EXPECT_EQ(tools::parse_tc_handle(tools::tc_handle_text(handle)), handle) << handle;
    for (uint32_t handle : {0x80000800u, 0x80000000u, 0x80102003u, 0xfff00fffu})
        EXPECT_EQ(tools::parse_filter_handle(tools::u32_handle_text(handle)), handle) << handle;
    // The round trips would pass with another spelling that parses to the same number, so the
    // exact text is checked here: an empty bucket and an empty minor are left blank, not written
    // as 0.
    EXPECT_EQ(tools::u32_handle_text(0x80000800u), "800::800");
    EXPECT_EQ(tools::tc_handle_text(0x10000u), "1:");
}

} // namespace
