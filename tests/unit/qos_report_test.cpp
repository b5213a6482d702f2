// The QoS report's internals and what the kernel will not do on demand: a
// filter's counters parsed from crafted RTM_NEWTFILTER messages, libnl's
// statistic ids and the rate's times 8 through a scripted rtnl_tc_get_stat,
// the reading order of the groups, one classifier dump per parent (crafted
// dumps with filters of one handle at several priorities), counts past their
// arrays, failed class and classifier dumps, and the walk's early end,
// counted by the stand-ins of interpose.h.
#include "fake_netlink.h"
#include "interpose.h"
#include "nl_owner.h"
#include "nlapi.h"
#include "qos_internal.h"
#include "qos_support.h"
#include "testsupport.h"

#include <netlink/errno.h>
#include <netlink/route/class.h>
#include <netlink/route/classifier.h>
#include <netlink/route/qdisc.h>
#include <netlink/route/tc.h>

#include <linux/gen_stats.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/tc_act/tc_gact.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

using nt::attr;
using nt::Bytes;
using nt::bytes_of;
using nt::concat;
using nt::nest;
using nt::qos::sentinel;
using qos::FilterCounters;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace fake {
// rtnl_tc_get_stat: a script replaces libnl's value (null: libnl's own);
// every id asked for is noted.
inline std::function<uint64_t(enum rtnl_tc_stat)> tc_stat_script;
inline std::vector<int> tc_stat_ids;
// The class and classifier dumps: a script may fail one (return non-zero);
// every dump is noted ("class" or "cls <parent>").
inline std::function<int(int call)> class_cache_script;
inline std::function<int(uint32_t parent)> cls_cache_script;
inline std::vector<std::string> dumps;
inline int class_calls = 0;
// A classifier dump the kernel cannot give (filters with one handle at
// several priorities, of kinds this kernel lacks): the datagrams a script
// gives for a parent answer that parent's dump in place of the kernel's, the
// request going nowhere; each of their messages gets the request's sequence
// number and the kernel as sender. No datagrams: the kernel answers.
inline std::function<std::vector<nt::Bytes>(uint32_t parent)> cls_dump_script;
// While set, operator new of this thread fails.
inline thread_local bool new_fails = false;
// While set, operator new fails inside libnl's classifier dumps alone: while
// the library's dump callbacks keep what the messages hold.
inline bool new_fails_in_cls_dumps = false;
inline int crafted_fd = -1;
inline uint32_t crafted_seq = 0;
inline std::deque<nt::Bytes> crafted_datagrams;

void reset_qos()
{
    tc_stat_script = nullptr;
    tc_stat_ids.clear();
    class_cache_script = nullptr;
    cls_cache_script = nullptr;
    dumps.clear();
    class_calls = 0;
    cls_dump_script = nullptr;
    new_fails_in_cls_dumps = false;
    crafted_fd = -1;
    crafted_datagrams.clear();
}

} // namespace fake

// Fails while fake::new_fails is set; otherwise the real one's (and its
// delete stays the real one).
void *operator new(size_t size)
{
    if (fake::new_fails)
        throw std::bad_alloc();
    using Fn = void *(size_t);
    static Fn *fn = fake::real<Fn>("_Znwm");
    return fn(size);
}

extern "C" {

uint64_t rtnl_tc_get_stat(struct rtnl_tc *tc, enum rtnl_tc_stat id)
{
    fake::tc_stat_ids.push_back(id);
    if (fake::tc_stat_script)
        return fake::tc_stat_script(id);
    using Fn = uint64_t(struct rtnl_tc *, enum rtnl_tc_stat);
    static Fn *fn = fake::real<Fn>("rtnl_tc_get_stat");
    return fn(tc, id);
}

int rtnl_class_alloc_cache(struct nl_sock *sock, int ifindex, struct nl_cache **cache)
{
    fake::dumps.emplace_back("class");
    ++fake::class_calls;
    if (fake::class_cache_script)
        if (const int rc = fake::class_cache_script(fake::class_calls))
            return rc;
    using Fn = int(struct nl_sock *, int, struct nl_cache **);
    static Fn *fn = fake::real<Fn>("rtnl_class_alloc_cache");
    return fn(sock, ifindex, cache);
}

int rtnl_cls_alloc_cache(struct nl_sock *sock, int ifindex, uint32_t parent, struct nl_cache **cache)
{
    // The stand-in's own notes take memory even while the library's fails.
    const bool new_fails = std::exchange(fake::new_fails, false);
    char name[32];
    std::snprintf(name, sizeof(name), "cls %x", parent);
    fake::dumps.emplace_back(name);
    if (fake::cls_cache_script)
        if (const int rc = fake::cls_cache_script(parent)) {
            fake::new_fails = new_fails;
            return rc;
        }
    if (fake::cls_dump_script) {
        const std::vector<nt::Bytes> datagrams = fake::cls_dump_script(parent);
        fake::crafted_datagrams.assign(datagrams.begin(), datagrams.end());
        fake::crafted_fd = datagrams.empty() ? -1 : nl_socket_get_fd(sock);
    }
    fake::new_fails = new_fails || fake::new_fails_in_cls_dumps;
    using Fn = int(struct nl_sock *, int, uint32_t, struct nl_cache **);
    static Fn *fn = fake::real<Fn>("rtnl_cls_alloc_cache");
    const int rc = fn(sock, ifindex, parent, cache);
    fake::new_fails = new_fails;
    fake::crafted_fd = -1;
    return rc;
}

// libnl's request of a crafted dump goes nowhere; its sequence number is kept.
ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    if (fd == fake::crafted_fd && msg->msg_iovlen >= 1 && msg->msg_iov[0].iov_len >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, msg->msg_iov[0].iov_base, sizeof(header));
        fake::crafted_seq = header.nlmsg_seq;
        size_t sent = 0;
        for (size_t i = 0; i < msg->msg_iovlen; ++i)
            sent += msg->msg_iov[i].iov_len;
        return static_cast<ssize_t>(sent);
    }
    using Fn = ssize_t(int, const struct msghdr *, int);
    static Fn *fn = fake::real<Fn>("sendmsg");
    return fn(fd, msg, flags);
}

// The crafted datagrams, one per read, as the kernel would send them.
ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    if (fd == fake::crafted_fd) {
        if (fake::crafted_datagrams.empty() || msg->msg_iovlen < 1) {
            errno = EIO;
            return -1;
        }
        const bool new_fails = std::exchange(fake::new_fails, false);
        const nt::Bytes datagram = nt::with_sequence(fake::crafted_datagrams.front(), fake::crafted_seq);
        fake::new_fails = new_fails;
        fake::crafted_datagrams.pop_front();
        const size_t n = std::min(datagram.size(), msg->msg_iov[0].iov_len);
        std::memcpy(msg->msg_iov[0].iov_base, datagram.data(), n);
        if (msg->msg_name != nullptr && msg->msg_namelen >= sizeof(sockaddr_nl)) {
            sockaddr_nl kernel{};
            kernel.nl_family = AF_NETLINK;
            std::memcpy(msg->msg_name, &kernel, sizeof(kernel));
            msg->msg_namelen = sizeof(kernel);
        }
        msg->msg_controllen = 0;
        msg->msg_flags = n < datagram.size() ? MSG_TRUNC : 0;
        return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? datagram.size() : n);
    }
    using Fn = ssize_t(int, struct msghdr *, int);
    static Fn *fn = fake::real<Fn>("recvmsg");
    return fn(fd, msg, flags);
}

} // extern "C"

namespace {

constexpr uint32_t root = 0x10000;
constexpr const char pass[] = "nlapi_get_qos_statistic_all";

// ------------------------------------------------- crafted filter messages

Bytes text(const char *value)
{
    return nt::bytes_of_text(value, true);
}

// A statistics block as the kernel sends it under TCA_ACT_STATS.
Bytes stats_block(uint64_t bytes, uint32_t packets, uint32_t drops, uint32_t overlimits, uint32_t bps, uint32_t pps)
{
    gnet_stats_basic basic{};
    basic.bytes = bytes;
    basic.packets = packets;
    gnet_stats_queue queue{};
    queue.drops = drops;
    queue.overlimits = overlimits;
    queue.requeues = 99;
    gnet_stats_rate_est rate{bps, pps};
    return concat({attr(TCA_STATS_PAD, {}), attr(TCA_STATS_BASIC, bytes_of(basic)),
                   attr(TCA_STATS_RATE_EST, bytes_of(rate)), attr(TCA_STATS_QUEUE, bytes_of(queue))});
}

Bytes action(uint16_t order, const char *kind, const Bytes &stats)
{
    return nest(order, {attr(TCA_ACT_KIND, text(kind)), attr(TCA_ACT_STATS, stats)});
}

Bytes filter_message(const char *kind, std::initializer_list<Bytes> options, std::initializer_list<Bytes> more = {},
                     uint16_t type = RTM_NEWTFILTER)
{
    tcmsg tcm{};
    tcm.tcm_family = AF_UNSPEC;
    tcm.tcm_ifindex = 2;
    tcm.tcm_handle = 0x80000800;
    tcm.tcm_parent = root;
    return nt::message(type, NLM_F_MULTI,
                       {bytes_of(tcm), attr(TCA_KIND, text(kind)), nest(TCA_OPTIONS, options), concat(more)});
}

FilterCounters parse(Bytes message)
{
    return qos::filter_counters(reinterpret_cast<struct nlmsghdr *>(message.data()));
}

qos::TcCounters counters(uint64_t bytes, uint64_t packets, uint64_t drops, uint64_t overlimits, uint64_t bps,
                         uint64_t pps)
{
    qos::TcCounters c{};
    c[RTNL_TC_BYTES] = bytes;
    c[RTNL_TC_PACKETS] = packets;
    c[RTNL_TC_DROPS] = drops;
    c[RTNL_TC_OVERLIMITS] = overlimits;
    c[RTNL_TC_RATE_BPS] = bps;
    c[RTNL_TC_RATE_PPS] = pps;
    c[RTNL_TC_REQUEUES] = 99;
    return c;
}

TEST(FilterCounters, FirstActionIsTheOneOfOrderOne)
{
    // Order 2 comes first in the message; order 1 is the first action.
    const FilterCounters found =
        parse(filter_message("u32", {attr(TCA_U32_CLASSID, bytes_of(uint32_t{0x10010})),
                                     nest(TCA_U32_ACT, {action(2, "gact", stats_block(5, 1, 0, 0, 0, 0)),
                                                        action(1, "police", stats_block(27100, 50, 3, 4, 1000, 7))})}));
    ASSERT_EQ(found.source, FilterCounters::Source::first_action);
    EXPECT_EQ(found.first_action, counters(27100, 50, 3, 4, 1000, 7));
}

TEST(FilterCounters, SixtyFourBitPacketsAndRatesWin)
{
    Bytes stats = stats_block(1ULL << 40, 0xffffffffu, 0, 0, 0xffffffffu, 1);
    const uint64_t packets64 = (1ULL << 33) + 5;
    const gnet_stats_rate_est64 rate64{(1ULL << 35) + 1, (1ULL << 34) + 2};
    stats = concat({stats, attr(TCA_STATS_PKT64, bytes_of(packets64)), attr(TCA_STATS_RATE_EST64, bytes_of(rate64))});
    const FilterCounters found = parse(filter_message("matchall", {nest(TCA_MATCHALL_ACT, {action(1, "gact", stats)})}));
    ASSERT_EQ(found.source, FilterCounters::Source::first_action);
    EXPECT_EQ(found.first_action, counters(1ULL << 40, packets64, 0, 0, rate64.bps, rate64.pps));
}

// Each kind keeps its action list under an attribute of its own.
TEST(FilterCounters, EachKindsActionList)
{
    const std::pair<const char *, uint16_t> kinds[] = {
        {"u32", TCA_U32_ACT},       {"basic", TCA_BASIC_ACT},      {"fw", TCA_FW_ACT},         {"flower", TCA_FLOWER_ACT},
        {"matchall", TCA_MATCHALL_ACT}, {"route", TCA_ROUTE4_ACT}, {"cgroup", TCA_CGROUP_ACT}, {"flow", TCA_FLOW_ACT},
    };
    for (const auto &[kind, list] : kinds) {
        SCOPED_TRACE(kind);
        const FilterCounters found =
            parse(filter_message(kind, {nest(list, {action(1, "mirred", stats_block(100, 2, 0, 0, 0, 0))})}));
        EXPECT_EQ(found.source, FilterCounters::Source::first_action);
        EXPECT_EQ(found.first_action[RTNL_TC_BYTES], 100u);
        // Another kind's attribute number holds no action list of this one.
        const uint16_t other = list == TCA_U32_ACT ? uint16_t{TCA_BASIC_ACT} : uint16_t{TCA_U32_ACT};
        EXPECT_EQ(parse(filter_message(kind, {nest(other, {action(1, "mirred", stats_block(1, 1, 0, 0, 0, 0))})})).source,
                  FilterCounters::Source::none);
    }
}

// Where no first action's counters can be had: the filter's own block (a
// police of the old form) or none at all.
TEST(FilterCounters, WithoutAnActionsCounters)
{
    tc_stats legacy{};
    const Bytes own_stats = nest(TCA_STATS2, {attr(TCA_STATS_BASIC, bytes_of(gnet_stats_basic{}))});
    const Bytes police = nest(TCA_U32_POLICE, {attr(TCA_POLICE_RATE, Bytes(8, 0))});
    struct Case {
        const char *what;
        Bytes message;
        FilterCounters::Source source;
    };
    const Case cases[] = {
        {"no options", nt::message(RTM_NEWTFILTER, 0, {bytes_of(tcmsg{}), attr(TCA_KIND, text("u32"))}),
         FilterCounters::Source::none},
        {"no action list", filter_message("u32", {attr(TCA_U32_CLASSID, bytes_of(uint32_t{1}))}),
         FilterCounters::Source::none},
        {"old police", filter_message("u32", {police}, {own_stats, attr(TCA_STATS, bytes_of(legacy))}),
         FilterCounters::Source::filter},
        {"empty action list", filter_message("u32", {nest(TCA_U32_ACT, {})}), FilterCounters::Source::none},
        {"action without counters", filter_message("u32", {nest(TCA_U32_ACT, {nest(1, {attr(TCA_ACT_KIND, text("gact"))})})}),
         FilterCounters::Source::none},
        {"counters without bytes and packets",
         filter_message("u32", {nest(TCA_U32_ACT, {action(1, "gact", attr(TCA_STATS_BASIC, Bytes(8, 1)))})}),
         FilterCounters::Source::none},
        {"a kind whose action list is not known", filter_message("bpf", {nest(1, {action(1, "gact", stats_block(1, 1, 0, 0, 0, 0))})}),
         FilterCounters::Source::none},
        {"not a filter", filter_message("u32", {nest(TCA_U32_ACT, {action(1, "gact", stats_block(1, 1, 0, 0, 0, 0))})}, {},
                                        RTM_NEWQDISC),
         FilterCounters::Source::none},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.message).source, c.source) << c.what;
    // An action list running past its options is none, not a read past them.
    Bytes broken = filter_message("u32", {nest(TCA_U32_ACT, {action(1, "gact", stats_block(1, 1, 0, 0, 0, 0))})});
    auto *hdr = reinterpret_cast<struct nlmsghdr *>(broken.data());
    const size_t options_at = NLMSG_LENGTH(sizeof(tcmsg)) + RTA_ALIGN(RTA_LENGTH(4));
    reinterpret_cast<rtattr *>(broken.data() + options_at + RTA_LENGTH(0))->rta_len = 0x7ff0;
    EXPECT_EQ(qos::filter_counters(hdr).source, FilterCounters::Source::none);
}

// -------------------------------------------------- rtnl_cls_get_by_handle

TEST(ClsGetByHandle, FirstClassifierWithTheHandleWithAReference)
{
    nl::Cache cache;
    ASSERT_EQ(nl::fill(cache, [](struct nl_cache **out) { return nl_cache_alloc_name("route/cls", out); }), 0);
    struct rtnl_cls *made[3];
    const std::pair<uint32_t, uint16_t> objects[] = {{7, 3}, {9, 1}, {9, 2}}; // handle, prio
    for (int i = 0; i < 3; ++i) {
        made[i] = rtnl_cls_alloc();
        rtnl_tc_set_handle(TC_CAST(made[i]), objects[i].first);
        rtnl_cls_set_prio(made[i], objects[i].second);
        ASSERT_EQ(nl_cache_add(cache.get(), OBJ_CAST(made[i])), 0);
    }
    nl::Cls found(rtnl_cls_get_by_handle(cache.get(), 9));
    ASSERT_EQ(found.get(), made[1]);
    EXPECT_EQ(nl_object_get_refcnt(OBJ_CAST(made[1])), 3) << "ours, the cache's and the lookup's";
    EXPECT_EQ(rtnl_cls_get_by_handle(cache.get(), 8), nullptr);
    EXPECT_EQ(rtnl_cls_get_by_handle(cache.get(), 0), nullptr);
    for (struct rtnl_cls *cls : made)
        rtnl_cls_put(cls);
}

// ---------------------------------------------------------------- the report

class QosReport : public testing::Test {
protected:
    void SetUp() override
    {
        nt::clear_log();
        fake::reset();
        fake::reset_qos();
    }
    void TearDown() override
    {
        fake::reset();
        fake::reset_qos();
    }
    // qd0 of the default namespace with an HTB qdisc, a class and a filter.
    static void build_default()
    {
        nt::qos::add_quiet_vrf_with_veth("1");
        nt::qos::tc_batch("1", "qdisc add dev qd0 root handle 1: htb\n"
                               "class add dev qd0 parent 1: classid 1:10 htb rate 10mbit quantum 1514\n");
    }
};

// Each counter from libnl's id of the same name, in the record's order;
// drops skipped for policers; the rate times 8 over 64 bits.
TEST_F(QosReport, CountersMapLibnlsIdsAndTheRateIsInBits)
{
    build_default();
    fake::tc_stat_script = [](enum rtnl_tc_stat id) -> uint64_t {
        return id == RTNL_TC_RATE_BPS ? (1ULL << 61) + 1000 : 100 + id;
    };
    nt::qos::Report report;
    nlapi_qos &entry = report.add_entry("1", "qd0");
    nlapi_qos_stat &policy = report.add(entry, "policy", root);
    nlapi_qos_stat &cls = report.add(entry, "qos_class", 0x10010);
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    const std::vector<int> order{RTNL_TC_BYTES,      RTNL_TC_PACKETS,  RTNL_TC_DROPS,
                                 RTNL_TC_OVERLIMITS, RTNL_TC_RATE_BPS, RTNL_TC_RATE_PPS};
    std::vector<int> twice = order;
    twice.insert(twice.end(), order.begin(), order.end());
    EXPECT_THAT(fake::tc_stat_ids, ElementsAreArray(twice));
    for (const nlapi_qos_stat *record : {&policy, &cls}) {
        EXPECT_EQ(record->bytes, 100u + RTNL_TC_BYTES);
        EXPECT_EQ(record->packets, 100u + RTNL_TC_PACKETS);
        EXPECT_EQ(record->drops, 100u + RTNL_TC_DROPS);
        EXPECT_EQ(record->overlimits, 100u + RTNL_TC_OVERLIMITS);
        EXPECT_EQ(record->rate_bps, 8000u) << "the top three bits are lost";
        EXPECT_EQ(record->rate_pps, 100u + RTNL_TC_RATE_PPS);
    }
    fake::tc_stat_ids.clear();
    uint64_t bytes = 0, packets = 0, drops = 0;
    EXPECT_EQ(nlapi_get_class_stat("qd0", &bytes, &packets, &drops, 0, 0x10010), 0);
    EXPECT_THAT(fake::tc_stat_ids, ElementsAre(RTNL_TC_BYTES, RTNL_TC_PACKETS, RTNL_TC_DROPS));
    EXPECT_EQ(std::tuple(bytes, packets, drops), std::tuple(100u + RTNL_TC_BYTES, 100u + RTNL_TC_PACKETS, 100u + RTNL_TC_DROPS));
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// The dumps of one entry: its class dump, then one classifier dump per
// object, access-list rules first, policers fourth, then dscp, mpls_exp,
// protocol_nhrp and app; one link and one qdisc dump per pass.
TEST_F(QosReport, GroupsAreReadInTheirOrder)
{
    build_default();
    nt::qos::Report report;
    nlapi_qos &entry = report.add_entry("1", "qd0");
    // Named in record order, parents telling the groups apart.
    report.add(entry, "app", 1, 0x80000);
    report.add(entry, "policer", 1, 0x40000);
    report.add(entry, "qos_class", 0x10010);
    report.add(entry, "mpls_exp", 1, 0x60000);
    report.add(entry, "dscp", 1, 0x50000);
    nlapi_qos_acl &first = report.add_acl(entry);
    report.add_rule(first, 1, 0x30001);
    report.add_rule(first, 1, 0x30002);
    report.add_rule(report.add_acl(entry), 1, 0x30003);
    report.add(entry, "protocol_nhrp", 1, 0x70000);
    report.add(entry, "policy", root);
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    EXPECT_THAT(fake::dumps, ElementsAre("class", "cls 30001", "cls 30002", "cls 30003", "cls 40000", "cls 50000",
                                         "cls 60000", "cls 70000", "cls 80000"));
    EXPECT_EQ(fake::link_cache_calls, 1);
    EXPECT_EQ(entry.done, 1u);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// The entries of a pass are read in their order, whatever name of the
// pass's namespace each carries ("1" and "" both name the first pass's); a
// null entry ends the pass where it stands: the entries after it are not read.
TEST_F(QosReport, EntriesAreReadInTheirOrderUpToANullOne)
{
    build_default();
    nt::qos::Report report;
    std::vector<nlapi_qos *> entries;
    for (const auto &[vrf, parent] : {std::pair{"1", 0x10001u}, std::pair{"", 0x10002u}, std::pair{"1", 0x10003u},
                                      std::pair{"", 0x10004u}}) {
        entries.push_back(&report.add_entry(vrf, "qd0"));
        report.add(*entries.back(), "dscp", 1, parent);
    }
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    EXPECT_THAT(fake::dumps, ElementsAre("cls 10001", "cls 10002", "cls 10003", "cls 10004"));
    EXPECT_EQ(report.get()->done_count, 4);
    EXPECT_THAT(nt::take_log(), IsEmpty());

    for (nlapi_qos *entry : entries)
        entry->done = 0;
    report.get()->done_count = 0;
    nlapi_all_qos &all = *report.get();
    all.qos[2] = nullptr;
    fake::dumps.clear();
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(&all), -1);
    EXPECT_THAT(fake::dumps, ElementsAre("cls 10001", "cls 10002"));
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report(pass, 240, "PTR_IS_NULL: qos")));
    EXPECT_EQ(entries[3]->done, 0u);
    EXPECT_EQ(all.done_count, 2);
}

// A basic filter of a crafted dump: parent, handle and priority, and its
// counters: those of a gact as its first action, or (without an action
// list, as a police of the old form) the filter's own.
enum class Kept { first_action, own };
Bytes basic_filter(uint32_t parent, uint32_t handle, uint16_t prio, const Bytes &stats, Kept kept = Kept::first_action)
{
    tcmsg tcm{};
    tcm.tcm_family = AF_UNSPEC;
    tcm.tcm_ifindex = 2;
    tcm.tcm_handle = handle;
    tcm.tcm_parent = parent;
    tcm.tcm_info = TC_H_MAKE(static_cast<uint32_t>(prio) << 16, htons(ETH_P_ALL));
    if (kept == Kept::own)
        return nt::message(RTM_NEWTFILTER, NLM_F_MULTI,
                           {bytes_of(tcm), attr(TCA_KIND, text("basic")), nest(TCA_OPTIONS, {}), attr(TCA_STATS2, stats)});
    tc_gact gact{};
    gact.action = TC_ACT_PIPE;
    const Bytes first_action = nest(1, {attr(TCA_ACT_KIND, text("gact")),
                                        nest(TCA_ACT_OPTIONS, {attr(TCA_GACT_PARMS, bytes_of(gact))}),
                                        attr(TCA_ACT_STATS, stats)});
    return nt::message(RTM_NEWTFILTER, NLM_F_MULTI,
                       {bytes_of(tcm), attr(TCA_KIND, text("basic")), nest(TCA_OPTIONS, {nest(TCA_BASIC_ACT, {first_action})})});
}

// The classifiers of one parent on one interface are dumped once in a pass,
// however many objects of however many entries name them; of the filters
// with one handle (two basic filters with handle 1 at priorities 1 and 2, in
// the kernel's order) the first counts, as a fresh dump per object gives it,
// whether its counters are its first action's or its own.
TEST_F(QosReport, OneClassifierDumpPerParentAndTheFirstFilterOfAHandleCounts)
{
    build_default();
    constexpr uint32_t leaf = 0x10010;
    fake::cls_dump_script = [](uint32_t parent) -> std::vector<Bytes> {
        if (parent == root)
            return {concat({basic_filter(root, 1, 1, stats_block(1000, 10, 1, 2, 300, 3)),
                            basic_filter(root, 1, 2, stats_block(2000, 20, 4, 5, 600, 6))}),
                    concat({basic_filter(root, 2, 3, stats_block(3000, 30, 7, 8, 900, 9)), nt::done()})};
        return {concat({basic_filter(leaf, 1, 1, stats_block(4000, 40, 0, 0, 0, 0), Kept::own),
                        basic_filter(leaf, 1, 2, stats_block(5000, 50, 0, 0, 0, 0), Kept::own), nt::done()})};
    };
    nt::qos::Report report;
    nlapi_qos &entry = report.add_entry("1", "qd0");
    const nlapi_qos_stat &policer = report.add(entry, "policer", 1, root);
    const nlapi_qos_stat &dscp = report.add(entry, "dscp", 1, root);
    const nlapi_qos_stat &at_leaf = report.add(entry, "mpls_exp", 1, leaf);
    const nlapi_qos_stat &missing = report.add(entry, "protocol_nhrp", 3, root);
    const nlapi_qos_stat &app = report.add(entry, "app", 2, root);
    nlapi_qos &same_interface = report.add_entry("1", "qd0");
    const nlapi_qos_stat &rule = report.add_rule(report.add_acl(same_interface), 1, root);
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    EXPECT_THAT(fake::dumps, ElementsAre("cls 10000", "cls 10010"));
    using nt::qos::Counters;
    using nt::qos::counters_of;
    const Counters first_of_handle_1{1000, 10, 1, 2, 300 * 8, 3};
    EXPECT_EQ(counters_of(dscp), first_of_handle_1);
    EXPECT_EQ(counters_of(rule), first_of_handle_1) << "another entry of the interface, the same snapshot";
    EXPECT_EQ(counters_of(policer), (Counters{1000, 10, sentinel, 2, 300 * 8, 3}));
    EXPECT_EQ(counters_of(app), (Counters{3000, 30, 7, 8, 900 * 8, 9}));
    EXPECT_EQ(counters_of(at_leaf), (Counters{4000, 40, 0, 0, 0, 0}));
    EXPECT_EQ(counters_of(missing), (Counters{sentinel, sentinel, sentinel, sentinel, sentinel, sentinel}));
    EXPECT_EQ(report.get()->done_count, 2);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// A count above its array's capacity reads as the capacity, in every group,
// in an access list's rules and in the report's entries: every slot up to
// the capacity is read and nothing past the array (the word after each array
// is its count, which taken for a pointer would fault; the sanitizers see a
// read past the records).
TEST_F(QosReport, CountsAboveTheirCapacityReadAsTheCapacity)
{
    build_default();
    fake::cls_dump_script = [](uint32_t) -> std::vector<Bytes> {
        return {concat({basic_filter(root, 1, 1, stats_block(1000, 10, 1, 2, 300, 3)), nt::done()})};
    };
    constexpr int beyond = 1;
    // Every slot of an array names one record; the count runs past the array.
    auto fill = [](auto &slots, int &count, auto *record) {
        std::fill(std::begin(slots), std::end(slots), record);
        count = static_cast<int>(std::size(slots)) + beyond;
    };
    struct Case {
        const char *what;
        uint32_t handle; // the record's: the qdisc, the class or the filter
        std::function<void(nlapi_qos &, nlapi_qos_stat *, nlapi_qos_acl &)> fill;
    };
    const Case cases[] = {
        {"policy", root, [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &) { fill(e.policy, e.policy_count, r); }},
        {"qos_class", 0x10010,
         [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &) { fill(e.qos_class, e.qos_class_count, r); }},
        {"acl", 1,
         [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &acl) {
             acl.rule[0] = r;
             acl.rule_count = 1;
             fill(e.acl, e.acl_count, &acl);
         }},
        {"rule", 1,
         [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &acl) {
             fill(acl.rule, acl.rule_count, r);
             e.acl[0] = &acl;
             e.acl_count = 1;
         }},
        {"policer", 1, [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &) { fill(e.policer, e.policer_count, r); }},
        {"dscp", 1, [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &) { fill(e.dscp, e.dscp_count, r); }},
        {"mpls_exp", 1, [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &) { fill(e.mpls_exp, e.mpls_exp_count, r); }},
        {"protocol_nhrp", 1,
         [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &) { fill(e.protocol_nhrp, e.protocol_nhrp_count, r); }},
        {"app", 1, [&](nlapi_qos &e, nlapi_qos_stat *r, nlapi_qos_acl &) { fill(e.app, e.app_count, r); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nt::qos::Report report;
        nlapi_qos &entry = report.add_entry("1", "qd0");
        auto acl = std::make_unique<nlapi_qos_acl>();
        nlapi_qos_stat record{0, c.handle, 0, root, sentinel, sentinel, sentinel, sentinel, sentinel, sentinel};
        c.fill(entry, &record, *acl);
        EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
        EXPECT_NE(record.bytes, sentinel);
        EXPECT_EQ(entry.done, 1u);
        EXPECT_THAT(nt::take_log(), IsEmpty());
    }
    // The report's entries: every slot names one entry, read once.
    nt::qos::Report report;
    nlapi_qos &entry = report.add_entry("1", "qd0");
    nlapi_qos_stat &policy = report.add(entry, "policy", root);
    nlapi_all_qos &all = *report.get();
    fill(all.qos, all.count, &entry);
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(&all), 0);
    probe.expect_unchanged();
    EXPECT_NE(policy.bytes, sentinel);
    EXPECT_EQ(all.done_count, 1);
    EXPECT_EQ(all.count, NLAPI_QOS_SIZE + beyond) << "the caller's count stays";
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// An entry whose class dump fails is left unread: its policies were read,
// the rest keeps its counters; the other entries are read and the call
// succeeds. A failed classifier dump ends the call.
TEST_F(QosReport, FailedClassDumpAbandonsItsEntryFailedClassifierDumpEndsTheCall)
{
    build_default();
    nt::qos::Report report;
    nlapi_qos &abandoned = report.add_entry("1", "qd0");
    nlapi_qos_stat &policy = report.add(abandoned, "policy", root);
    nlapi_qos_stat &cls = report.add(abandoned, "qos_class", 0x10010);
    nlapi_qos_stat &policer = report.add(abandoned, "policer", 0x80000800, root);
    nlapi_qos &read = report.add_entry("1", "qd0");
    nlapi_qos_stat &other_class = report.add(read, "qos_class", 0x10010);
    fake::class_cache_script = [](int call) { return call == 1 ? -NLE_NOMEM : 0; };
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_class_alloc_cache> Couldn't get class cache (link)")));
    EXPECT_EQ(abandoned.done, 0u);
    EXPECT_EQ(read.done, 1u);
    EXPECT_EQ(report.get()->done_count, 1);
    EXPECT_NE(policy.bytes, sentinel);
    EXPECT_EQ(cls.bytes, sentinel);
    EXPECT_EQ(policer.bytes, sentinel);
    EXPECT_EQ(fake::dumps, (std::vector<std::string>{"class", "class"})) << "no classifier of the abandoned entry";
    EXPECT_NE(other_class.bytes, sentinel);

    // In a VRF: the classifier dump fails, the call ends, the thread comes home.
    nt::qos::add_quiet_vrf_with_veth("red");
    nt::qos::Report in_red;
    nlapi_qos &entry = in_red.add_entry("red", "qd0");
    in_red.add(entry, "dscp", 1, root);
    fake::cls_cache_script = [](uint32_t) { return -NLE_NOMEM; };
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(in_red.get()), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_cls_alloc_cache> Couldn't get cls cache (link)")));
    EXPECT_EQ(entry.done, 0u);
}

// A pass whose dump callback cannot keep what a classifier's message holds
// (no memory while the dump is read, memory again after it) ends the call
// with -1 and says so, rather than take libnl's reading of the filter, which
// knows nothing of its actions' counters; libnl's dump is not left half read.
TEST_F(QosReport, ASnapshotWithoutMemoryEndsTheCall)
{
    build_default();
    fake::cls_dump_script = [](uint32_t) -> std::vector<Bytes> {
        return {concat({basic_filter(root, 1, 1, stats_block(1000, 10, 1, 2, 300, 3)), nt::done()})};
    };
    nt::qos::Report report;
    nlapi_qos &entry = report.add_entry("1", "qd0");
    const nlapi_qos_stat &dscp = report.add(entry, "dscp", 1, root);
    nt::CallProbe probe;
    fake::new_fails_in_cls_dumps = true;
    const int rc = nlapi_get_qos_statistic_from_all_namespaces(report.get());
    fake::new_fails_in_cls_dumps = false;
    EXPECT_EQ(rc, -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_qos_statistic_all> out of memory")));
    EXPECT_EQ(dscp.bytes, sentinel);
    EXPECT_EQ(entry.done, 0u);
    // With memory again the same socket's next dump is whole.
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(report.get()), 0);
    EXPECT_EQ(dscp.bytes, 1000u);
}

// The walk stops reading the directory once every entry is read; an entry
// that is never read makes it read every entry of the directory.
TEST_F(QosReport, WalkEndsOnceEveryEntryIsRead)
{
    for (const char *vrf : {"v1", "v2", "v3"})
        nt::qos::add_quiet_vrf_with_veth(vrf);
    std::vector<std::string> order;
    DIR *dir = opendir("/run/netns");
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (const dirent *e = readdir(dir)) {
        ++entries;
        if (e->d_type == DT_REG)
            order.emplace_back(e->d_name);
    }
    closedir(dir);
    ASSERT_EQ(order.size(), 3u);

    nt::qos::Report first_only;
    first_only.add(first_only.add_entry(order[0], "qd0"), "policy", root);
    fake::reset();
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(first_only.get()), 0);
    EXPECT_EQ(fake::netns_set_calls, 1) << "only " << order[0] << " was entered";
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    probe.expect_unchanged();

    nt::qos::Report never;
    never.add(never.add_entry(order[0], "nosuch"), "policy", root);
    fake::reset();
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(never.get()), 0);
    EXPECT_EQ(fake::netns_set_calls, 3);
    EXPECT_EQ(fake::readdir_calls, entries + 1) << "every entry, then the end";
    probe.expect_unchanged();

    nt::qos::Report empty;
    fake::reset();
    EXPECT_EQ(nlapi_get_qos_statistic_from_all_namespaces(empty.get()), 0);
    EXPECT_EQ(fake::readdir_calls + fake::netns_set_calls + fake::netns_set_default_calls, 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

} // namespace
