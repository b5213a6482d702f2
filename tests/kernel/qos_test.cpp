// QoS counters against the real kernel, in private VRFs: HTB qdiscs and
// classes with u32 filters whose first action mirrors to an ifb, traffic
// through a veth pair, and every counter compared with what tc shows of the
// same objects in the same VRF. Policers, the prio qdisc and the other
// classifier kinds need a kernel that has them (the VM tier).
#include "nlapi.h"
#include "qos_support.h"
#include "testsupport.h"

#include <map>
#include <string>
#include <vector>

using nt::qos::Counters;
using nt::qos::sentinel;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr uint32_t root = 0x10000;       // 1:
constexpr uint32_t inner = 0x10001;      // 1:1
constexpr const char pass[] = "nlapi_get_qos_statistic_all";
constexpr const char walk[] = "nlapi_get_qos_statistic_from_all_namespaces";

nt::qos::TcView htb_view(const std::string &vrf)
{
    return nt::qos::tc_view(vrf, "qd0", {"1:", "1:1"});
}

// The filters of one parent in tc's order, with and without counters.
std::vector<uint32_t> filters_of(const nt::qos::TcView &view, uint32_t parent)
{
    std::vector<uint32_t> handles;
    for (const auto &[key, counters] : view.filters)
        if (key.first == parent)
            handles.push_back(key.second);
    for (const auto &key : view.filters_without_counters)
        if (key.first == parent)
            handles.push_back(key.second);
    return handles;
}

// The handle of the filter at `parent` whose first action counted `packets`.
uint32_t filter_with_packets(const nt::qos::TcView &view, uint32_t parent, uint64_t packets)
{
    for (const auto &[key, counters] : view.filters)
        if (key.first == parent && counters.packets == packets)
            return key.second;
    ADD_FAILURE() << "no filter at " << parent << " counted " << packets << " packets";
    return 0;
}

// What a record must hold: tc's counters, the policers' drops untouched,
// and every counter of an object tc shows none for untouched.
void expect_record(const nlapi_qos_stat &record, const Counters *expected, bool policer, const std::string &what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(record.reserved1, 0x11111111u);
    EXPECT_EQ(record.reserved2, 0x22222222u);
    if (expected == nullptr) {
        EXPECT_EQ(nt::qos::counters_of(record), (Counters{sentinel, sentinel, sentinel, sentinel, sentinel, sentinel}));
        return;
    }
    Counters want = *expected;
    if (policer)
        want.drops = sentinel;
    EXPECT_EQ(nt::qos::counters_of(record), want);
}

const Counters *find(const std::map<uint32_t, Counters> &objects, uint32_t handle)
{
    auto found = objects.find(handle);
    return found == objects.end() ? nullptr : &found->second;
}

const Counters *find_filter(const nt::qos::TcView &view, uint32_t parent, uint32_t handle)
{
    auto found = view.filters.find({parent, handle});
    return found == view.filters.end() ? nullptr : &found->second;
}

class Qos : public testing::Test {
protected:
    void SetUp() override { nt::clear_log(); }
};

// ----------------------------------------------------- one qdisc or class

struct StatFunction {
    const char *name;
    int (*call)(const char *, uint64_t *, uint64_t *, uint64_t *, uint32_t, uint32_t);
    int first_line;  // the report id of the dev check; drops, bytes, packets follow
    int link_line;   // no such interface
    int object_line; // no such object
    const char *object;
    uint32_t present;
    uint32_t missing;
};
const StatFunction stat_functions[] = {
    {"nlapi_get_qdisc_stat", nlapi_get_qdisc_stat, 44, 79, 87, "qdisc", root, 0x20000},
    {"nlapi_get_class_stat", nlapi_get_class_stat, 112, 147, 155, "class", 0x10010, 0x10099},
};

TEST_F(Qos, QdiscAndClassCountersMatchTc)
{
    nt::qos::build_htb("1");
    nt::qos::send_traffic("1", 3);
    const nt::qos::TcView view = htb_view("1");
    ASSERT_EQ(find(view.classes, 0x10010)->packets, 6u) << "the traffic went where the filters send it";
    for (const StatFunction &f : stat_functions) {
        const auto &objects = std::string(f.object) == "qdisc" ? view.qdiscs : view.classes;
        for (const auto &[handle, expected] : objects) {
            for (uint32_t reserved : {0u, 0xffffffffu}) {
                SCOPED_TRACE(std::string(f.name) + " " + std::to_string(handle) + " " + std::to_string(reserved));
                uint64_t bytes = sentinel, packets = sentinel, drops = sentinel;
                nt::CallProbe probe;
                EXPECT_EQ(f.call("qd0", &bytes, &packets, &drops, reserved, handle), 0);
                probe.expect_unchanged();
                EXPECT_EQ(bytes, expected.bytes);
                EXPECT_EQ(packets, expected.packets);
                EXPECT_EQ(drops, expected.drops);
            }
        }
    }
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// A missing interface or object is a report naming it; the counters keep
// what they held; nothing stays open.
TEST_F(Qos, MissingInterfaceOrObjectIsReportedAndTouchesNoCounter)
{
    nt::qos::build_htb("1");
    for (const StatFunction &f : stat_functions) {
        SCOPED_TRACE(f.name);
        for (const auto &[dev, handle, line, expr] :
             {std::tuple{"nosuch", f.present, f.link_line, "link"}, std::tuple{"qd0", f.missing, f.object_line, f.object},
              std::tuple{"lo", f.present, f.object_line, f.object}}) {
            uint64_t bytes = 1, packets = 2, drops = 3;
            nt::CallProbe probe;
            EXPECT_EQ(f.call(dev, &bytes, &packets, &drops, 0, handle), -1);
            probe.expect_unchanged();
            EXPECT_EQ(std::tuple(bytes, packets, drops), std::tuple(1u, 2u, 3u));
            EXPECT_THAT(nt::take_log(), ElementsAre(nt::report(f.name, line, std::string("PTR_IS_NULL: ") + expr)));
        }
    }
}

// The checks run dev, drops, bytes, packets; the first failing one alone reports.
TEST_F(Qos, ArgumentChecksRunInTheirOrder)
{
    uint64_t v = 0;
    struct Case {
        const char *dev;
        uint64_t *bytes, *packets, *drops;
        int offset;
        const char *expr;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0, "dev"}, {"qd0", nullptr, &v, nullptr, 1, "drops"},
        {"qd0", nullptr, nullptr, &v, 2, "bytes"},       {"qd0", &v, nullptr, &v, 3, "packets"},
    };
    for (const StatFunction &f : stat_functions) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.expr);
            nt::CallProbe probe;
            EXPECT_EQ(f.call(c.dev, c.bytes, c.packets, c.drops, 0, f.present), -1);
            probe.expect_unchanged();
            EXPECT_THAT(nt::take_log(),
                        ElementsAre(nt::report(f.name, f.first_line + c.offset, std::string("PTR_IS_NULL: ") + c.expr)));
        }
    }
}

// --------------------------------------------------------------- the report

// The same interface name in the default VRF and two others, with different
// traffic in each; every group takes filters, the access list takes the
// filters of 1: (one of them without actions, so without counters).
TEST_F(Qos, ReportMatchesTcInEveryVrf)
{
    const std::vector<std::pair<std::string, int>> vrfs{{"blue", 3}, {"1", 1}, {"red", 2}};
    std::map<std::string, nt::qos::TcView> before, after;
    for (const auto &[vrf, n] : vrfs) {
        nt::qos::build_htb(vrf);
        nt::qos::send_traffic(vrf, n);
        before[vrf] = htb_view(vrf);
    }
    nt::qos::Report report;
    std::map<std::string, nlapi_qos *> entries;
    for (const auto &[vrf, n] : vrfs) {
        const nt::qos::TcView &view = before[vrf];
        nlapi_qos &entry = report.add_entry(vrf, "qd0");
        entries[vrf] = &entry;
        for (const auto &[handle, counters] : view.qdiscs)
            report.add(entry, "policy", handle);
        for (const auto &[handle, counters] : view.classes)
            report.add(entry, "qos_class", handle);
        nlapi_qos_acl &acl = report.add_acl(entry);
        for (uint32_t handle : filters_of(view, root))
            report.add_rule(acl, handle, root);
        for (const char *group : {"policer", "dscp", "protocol_nhrp"})
            for (uint32_t handle : filters_of(view, inner))
                report.add(entry, group, handle, inner);
        for (const char *group : {"mpls_exp", "app"})
            for (uint32_t handle : filters_of(view, root))
                report.add(entry, group, handle, root);
    }

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());
    EXPECT_EQ(report.get()->done_count, 3);
    for (const auto &[vrf, n] : vrfs)
        after[vrf] = htb_view(vrf);
    ASSERT_EQ(before, after) << "the counters moved during the call";

    for (const auto &[vrf, n] : vrfs) {
        SCOPED_TRACE(vrf);
        const nt::qos::TcView &view = before[vrf];
        nlapi_qos &entry = *entries[vrf];
        EXPECT_EQ(entry.done, 1u);
        ASSERT_EQ(entry.policy_count, 1);
        expect_record(*entry.policy[0], find(view.qdiscs, root), false, "policy");
        ASSERT_EQ(entry.qos_class_count, 4);
        for (int i = 0; i < entry.qos_class_count; ++i)
            expect_record(*entry.qos_class[i], find(view.classes, entry.qos_class[i]->handle), false, "class");
        for (const nt::qos::Group &g : nt::qos::groups) {
            if (!g.is_classifier)
                continue;
            for (int i = 0; i < entry.*g.count; ++i) {
                const nlapi_qos_stat &record = *g.slots(entry)[i];
                expect_record(record, find_filter(view, record.parent, record.handle), g.report_id == 360, g.name);
            }
        }
        for (int i = 0; i < entry.acl[0]->rule_count; ++i) {
            const nlapi_qos_stat &rule = *entry.acl[0]->rule[i];
            expect_record(rule, find_filter(view, rule.parent, rule.handle), false, "rule");
        }
        // The filters' counters are those the kernel keeps under their
        // first action: they moved with the traffic.
        const uint32_t to_leaf_10 = filter_with_packets(view, inner, 2 * static_cast<uint64_t>(n));
        for (int i = 0; i < entry.dscp_count; ++i)
            if (entry.dscp[i]->handle == to_leaf_10) {
                EXPECT_EQ(entry.dscp[i]->packets, 2u * n);
            }
        EXPECT_EQ(find(view.classes, 0x10010)->packets, 2u * n);
        EXPECT_EQ(view.filters_without_counters.size(), 3u) << "two hash tables and the filter without actions";
    }
}

// count 0, and a report whose entries are all in the default VRF, are done
// after the first pass: no directory is opened (here there is none, and
// opening it would fail the call). An entry of another VRF needs it.
TEST_F(Qos, ReportsDoneInTheFirstPassOpenNoDirectory)
{
    nt::qos::build_htb("1");
    nt::must("rm -rf /run/netns");
    nt::qos::Report empty;
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(empty.get()), 0);
    probe.expect_unchanged();

    nt::qos::Report here;
    for (const char *vrf : {"1", ""}) {
        nlapi_qos &entry = here.add_entry(vrf, "qd0");
        here.add(entry, "policy", root);
    }
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(here.get()), 0);
    probe.expect_unchanged();
    EXPECT_EQ(here.get()->done_count, 2);
    EXPECT_EQ(here.get()->qos[1]->done, 1u) << "the empty name is the first pass's own";

    here.add_entry("red", "qd0");
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(here.get()), -1);
    probe.expect_unchanged();
    EXPECT_EQ(here.get()->done_count, 2);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// An entry already read is skipped; an interface missing from its VRF
// leaves its entry unread while the walk goes on through every VRF; objects
// that are not there keep their counters, and their entry is still read.
TEST_F(Qos, UnreadEntriesAndMissingObjectsKeepTheirCounters)
{
    nt::qos::build_htb("red");
    nt::qos::build_htb("blue");
    nt::qos::send_traffic("red", 1);
    nt::qos::send_traffic("blue", 1);
    nt::qos::Report report;
    nlapi_qos &done = report.add_entry("red", "qd0");
    nlapi_qos_stat &done_policy = report.add(done, "policy", root);
    done.done = 1;
    report.get()->done_count = 1;
    nlapi_qos &missing = report.add_entry("red", "nosuch");
    nlapi_qos_stat &missing_policy = report.add(missing, "policy", root);
    nlapi_qos &elsewhere = report.add_entry("blue", "qd0");
    nlapi_qos_stat &no_qdisc = report.add(elsewhere, "policy", 0x70000);
    nlapi_qos_stat &no_class = report.add(elsewhere, "qos_class", 0x10077);
    nlapi_qos_stat &no_filter = report.add(elsewhere, "dscp", 0x80000777, root);
    nlapi_qos_stat &no_parent = report.add(elsewhere, "app", 0x80000800, 0x10077);
    nlapi_qos_stat &found = report.add(elsewhere, "policy", root);

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());
    EXPECT_EQ(report.get()->done_count, 2);
    EXPECT_EQ(missing.done, 0u);
    EXPECT_EQ(elsewhere.done, 1u);
    for (const nlapi_qos_stat *kept : {&done_policy, &missing_policy, &no_qdisc, &no_class, &no_filter, &no_parent})
        expect_record(*kept, nullptr, false, "kept " + std::to_string(kept->handle));
    expect_record(found, find(htb_view("blue").qdiscs, root), false, "found");
}

// A null slot below a group's count (or a null entry) ends the call with -1
// and the report naming it; slots read before keep what they got, the entry
// is not marked, and the thread is back in the default VRF.
TEST_F(Qos, NullSlotEndsTheCallWithItsReport)
{
    nt::qos::build_htb("red");
    struct Case {
        std::string group;
        int report_id;
    };
    std::vector<Case> cases{{"acl", 317}, {"rule", 324}, {"qos", 240}};
    for (const nt::qos::Group &g : nt::qos::groups)
        cases.push_back({g.name, g.report_id});
    const nt::qos::TcView view = htb_view("red");
    const uint32_t first_filter = filters_of(view, root).front();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        nt::qos::Report report;
        nlapi_qos &entry = report.add_entry("red", "qd0");
        nlapi_qos_stat *first = nullptr;
        if (c.group == "acl" || c.group == "rule") {
            nlapi_qos_acl &acl = report.add_acl(entry);
            first = &report.add_rule(acl, first_filter, root);
            if (c.group == "rule")
                acl.rule[acl.rule_count++] = nullptr;
            else
                entry.acl[entry.acl_count++] = nullptr;
        } else if (c.group == "qos") {
            first = &report.add(entry, "policy", root);
            report.get()->qos[report.get()->count++] = nullptr;
        } else {
            const nt::qos::Group &g = nt::qos::group(c.group);
            first = &report.add(entry, c.group, g.is_classifier ? first_filter : root, root);
            if (c.group == "qos_class")
                first->handle = 0x10010;
            g.slots(entry)[(entry.*g.count)++] = nullptr;
        }
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), -1);
        probe.expect_unchanged();
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::report(pass, c.report_id, "PTR_IS_NULL: " + c.group)));
        EXPECT_EQ(entry.done, 0u);
        EXPECT_EQ(report.get()->done_count, 0);
        if (c.group != "qos") {
            EXPECT_NE(first->bytes, sentinel) << "the slot before the null one was read";
        }
    }
}

TEST_F(Qos, NullReportAndAVrfThatCannotBeEntered)
{
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(nullptr), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report(walk, 536, "PTR_IS_NULL: all_qos")));

    nt::must("mkdir -p /run/netns && touch /run/netns/broken");
    nt::qos::Report report;
    report.add(report.add_entry("broken", "qd0"), "policy", root);
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<" + std::string(walk) + "> cannot set 'broken' namespace"),
                                            nt::debug("<" + std::string(walk) + "> 'broken': Invalid argument: not a "
                                                                                "namespace")));
}

// ------------------------------------------------------------- the VM tier

// Every classifier kind whose action list the report reads, each with a gact
// action that lets classification go on, so that every filter sees every
// packet (but the cgroup one, which matches no packet of this test).
TEST_F(Qos, EveryClassifierKindTakesItsFirstActionsCounters)
{
    // Handles of their own: the report tells a parent's filters apart by handle alone.
    const std::vector<std::string> kinds{"u32 match u32 0 0",
                                         "handle 2 basic",
                                         "handle 5 fw",
                                         "handle 4 flower ip_proto udp",
                                         "handle 3 matchall",
                                         "route to 7 classid 1:10",
                                         "handle 7 flow hash keys dst divisor 1 baseclass 1:10",
                                         "handle 8 cgroup"};
    std::string batch = "qdisc add dev qd0 root handle 1: htb default 10\n"
                        "class add dev qd0 parent 1: classid 1:10 htb rate 100mbit quantum 1514\n";
    std::string probe = "ip link add qd0 type veth peer name qd0p";
    for (size_t i = 0; i < kinds.size(); ++i) {
        const std::string filter = "filter add dev qd0 parent 1: protocol ip prio " + std::to_string(i + 1) + " " +
                                   kinds[i] + " action gact continue";
        batch += filter + "\n";
        probe += " && tc " + filter;
    }
    NLAPI_REQUIRE_KERNEL(nt::kernel_can("ip link add qd0 type veth peer name qd0p && "
                                        "tc qdisc add dev qd0 root handle 1: htb && " +
                                        probe.substr(probe.find("tc filter"))),
                         "the gact action and the basic, fw, flower, matchall, route, flow and cgroup classifiers");
    nt::qos::add_quiet_vrf_with_veth("red");
    nt::must(nt::in_vrf("red", "ip route add 10.1.0.2/32 dev qd0 realm 7"));
    nt::qos::tc_batch("red", batch);
    nt::qos::send_udp("red", "10.1.0.2", 4, 200, 5);
    const nt::qos::TcView view = nt::qos::tc_view("red", "qd0", {"1:"});
    ASSERT_EQ(view.filters.size(), kinds.size());

    nt::qos::Report report;
    nlapi_qos &entry = report.add_entry("red", "qd0");
    int matching = 0;
    for (const auto &[key, counters] : view.filters) {
        matching += counters.packets == 4;
        report.add(entry, "app", key.second, root);
    }
    EXPECT_EQ(matching, static_cast<int>(kinds.size()) - 1) << "every filter but the cgroup one saw every packet";
    nt::CallProbe call;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    call.expect_unchanged();
    EXPECT_EQ(nt::qos::tc_view("red", "qd0", {"1:"}), view) << "the counters moved during the call";
    for (int i = 0; i < entry.app_count; ++i)
        expect_record(*entry.app[i], find_filter(view, root, entry.app[i]->handle), false, "app");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Policers: a police action that hands what conforms on to a second action
// (the first action saw every packet, the second fewer), and a police of the
// old form, whose counters the kernel keeps at the filter. Policers keep
// their drops. The prio qdisc and its bands, as tc shows them.
TEST_F(Qos, PolicersAndPrioMatchTc)
{
    const std::string police_action = "u32 match ip dst 10.1.0.2/32 flowid 1:1 action police rate 64kbit burst 3k "
                                      "conform-exceed drop/pipe action gact pass";
    const std::string old_police = "u32 match ip dst 10.1.0.3/32 flowid 1:2 police rate 64kbit burst 3k drop";
    NLAPI_REQUIRE_KERNEL(nt::kernel_can("ip link add qd0 type veth peer name qd0p && "
                                        "tc qdisc add dev qd0 root handle 1: prio && "
                                        "tc filter add dev qd0 parent 1: protocol ip prio 1 " +
                                        police_action + " && tc filter add dev qd0 parent 1: protocol ip prio 2 " +
                                        old_police),
                         "the prio qdisc and the police and gact actions");
    nt::qos::add_quiet_vrf_with_veth("red");
    nt::qos::tc_batch("red", "qdisc add dev qd0 root handle 1: prio\n"
                             "filter add dev qd0 parent 1: protocol ip prio 1 " +
                                 police_action + "\nfilter add dev qd0 parent 1: protocol ip prio 2 " + old_police +
                                 "\n");
    nt::qos::send_udp("red", "10.1.0.2", 10, 1000);
    nt::qos::send_udp("red", "10.1.0.3", 10, 1000);
    nt::qos::send_udp("red", "10.1.0.4", 3, 100);
    const nt::qos::TcView view = nt::qos::tc_view("red", "qd0", {"1:"});
    ASSERT_EQ(view.filters.size(), 2u);
    ASSERT_EQ(view.classes.size(), 3u);

    nt::qos::Report report;
    nlapi_qos &entry = report.add_entry("red", "qd0");
    report.add(entry, "policy", root);
    for (const auto &[handle, counters] : view.classes)
        report.add(entry, "qos_class", handle);
    for (const auto &[key, counters] : view.filters) {
        EXPECT_EQ(counters.packets, 10u) << "the police saw every packet";
        EXPECT_GT(counters.drops, 0u) << "and dropped some";
        EXPECT_GT(counters.overlimits, 0u);
        report.add(entry, "policer", key.second, root);
    }
    nt::CallProbe call;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    call.expect_unchanged();
    EXPECT_EQ(nt::qos::tc_view("red", "qd0", {"1:"}), view) << "the counters moved during the call";
    expect_record(*entry.policy[0], find(view.qdiscs, root), false, "prio");
    for (int i = 0; i < entry.qos_class_count; ++i)
        expect_record(*entry.qos_class[i], find(view.classes, entry.qos_class[i]->handle), false, "band");
    for (int i = 0; i < entry.policer_count; ++i)
        expect_record(*entry.policer[i], find_filter(view, root, entry.policer[i]->handle), true, "policer");
    EXPECT_EQ(find(view.classes, 0x10001)->packets + find(view.classes, 0x10002)->packets +
                  find(view.classes, 0x10003)->packets,
              find(view.qdiscs, root)->packets);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

} // namespace
