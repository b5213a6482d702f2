// QoS counters: those of one qdisc or class of an interface, and the report
// that fills the counters of every traffic-control object a QoS
// configuration names (qdiscs per policy, classes, and classifiers for access
// lists, policers and four further groups), in every VRF.
#include "check.h"
#include "last_error.h"
#include "nl_owner.h"
#include "nlapi.h"
#include "qos_internal.h"
#include "walk.h"

#include "helpers/kovr_helpers.h"

#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/class.h>
#include <netlink/route/classifier.h>
#include <netlink/route/link.h>
#include <netlink/route/qdisc.h>
#include <netlink/route/tc.h>
#include <netlink/socket.h>

#include <linux/gen_stats.h>
#include <linux/pkt_cls.h>
#include <linux/rtnetlink.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ------------------------------------------------------------------ counters

struct CounterField {
    uint64_t nlapi_qos_stat::*member;
    enum rtnl_tc_stat stat;
};
// The counters of a report record, in the order they are read.
constexpr CounterField counter_fields[] = {
    {&nlapi_qos_stat::bytes, RTNL_TC_BYTES},           {&nlapi_qos_stat::packets, RTNL_TC_PACKETS},
    {&nlapi_qos_stat::drops, RTNL_TC_DROPS},           {&nlapi_qos_stat::overlimits, RTNL_TC_OVERLIMITS},
    {&nlapi_qos_stat::rate_bps, RTNL_TC_RATE_BPS},     {&nlapi_qos_stat::rate_pps, RTNL_TC_RATE_PPS},
};

// Policers keep the caller's drops.
enum class Counters { all, without_drops };

// stat(id) gives one statistic; the kernel's rate in bytes per second is
// stored in bits per second, over 64 bits (the top three bits are lost).
template <class Stat>
void store_counters(nlapi_qos_stat &record, Counters which, Stat &&stat)
{
    for (const CounterField &field : counter_fields) {
        if (field.stat == RTNL_TC_DROPS && which == Counters::without_drops)
            continue;
        record.*field.member = stat(field.stat);
    }
    record.rate_bps *= 8;
}

void store_object_counters(nlapi_qos_stat &record, Counters which, struct rtnl_tc *object)
{
    store_counters(record, which, [object](enum rtnl_tc_stat id) { return rtnl_tc_get_stat(object, id); });
}

// ------------------------------------------------------- one qdisc or class

// What tells the two single-object queries apart: the kind of object, and
// the function's name and report ids.
struct ReportIds {
    int dev, drops, bytes, packets, sock, link_cache, link, cache, object;
};

template <class Owner>
struct ObjectQuery {
    const char *func;
    ReportIds ids;
    const char *cache_expr;
    const char *object_expr;
    int (*alloc_cache)(struct nl_sock *sock, int ifindex, struct nl_cache **cache);
    typename Owner::pointer (*get)(struct nl_cache *cache, int ifindex, uint32_t handle);
};

constexpr ObjectQuery<nl::Qdisc> qdisc_query{
    "nlapi_get_qdisc_stat",
    {44, 45, 46, 47, 73, 76, 79, 84, 87},
    "qdisc_cache",
    "qdisc",
    [](struct nl_sock *sock, int, struct nl_cache **cache) { return nlapi_qdisc_alloc_cache(sock, cache); },
    rtnl_qdisc_get,
};
constexpr ObjectQuery<nl::Class> class_query{
    "nlapi_get_class_stat", {112, 113, 114, 115, 141, 144, 147, 152, 155}, "class_cache", "class",
    nlapi_class_alloc_cache, rtnl_class_get,
};

template <class Owner>
int read_object_stat(const ObjectQuery<Owner> &query, const char *dev, uint64_t *bytes, uint64_t *packets,
                     uint64_t *drops, uint32_t handle)
{
    const char *func = query.func;
    const ReportIds &ids = query.ids;
    if (check_ptr_is_null(func, ids.dev, "dev", dev) || check_ptr_is_null(func, ids.drops, "drops", drops) ||
        check_ptr_is_null(func, ids.bytes, "bytes", bytes) || check_ptr_is_null(func, ids.packets, "packets", packets))
        return -1;
    // Released in this order: socket, link, object, link cache, object cache.
    nl::Cache object_cache;
    nl::Cache link_cache;
    Owner object;
    nl::Link link;
    nl::Socket sock;
    nl::fill(sock, [](struct nl_sock **out) { return nlapi_route_connect(out); });
    if (check_ptr_is_null(func, ids.sock, "sock", sock.get()))
        return -1;
    nl::fill(link_cache, [&](struct nl_cache **out) { return nlapi_link_alloc_cache(sock.get(), out); });
    if (check_ptr_is_null(func, ids.link_cache, "link_cache", link_cache.get()))
        return -1;
    link.reset(rtnl_link_get_by_name(link_cache.get(), dev));
    if (check_ptr_is_null(func, ids.link, "link", link.get()))
        return -1;
    const int ifindex = rtnl_link_get_ifindex(link.get());
    nl::fill(object_cache, [&](struct nl_cache **out) { return query.alloc_cache(sock.get(), ifindex, out); });
    if (check_ptr_is_null(func, ids.cache, query.cache_expr, object_cache.get()))
        return -1;
    object.reset(query.get(object_cache.get(), ifindex, handle));
    if (check_ptr_is_null(func, ids.object, query.object_expr, object.get()))
        return -1;
    auto *tc = TC_CAST(object.get());
    *bytes = rtnl_tc_get_stat(tc, RTNL_TC_BYTES);
    *packets = rtnl_tc_get_stat(tc, RTNL_TC_PACKETS);
    *drops = rtnl_tc_get_stat(tc, RTNL_TC_DROPS);
    return 0;
}

// ------------------------------------------------- a filter's first action

// The attribute of each classifier kind's options that holds its action list.
struct ActionListAttr {
    std::string_view kind;
    int attr;
};
constexpr ActionListAttr action_list_attrs[] = {
    {"u32", TCA_U32_ACT},         {"basic", TCA_BASIC_ACT}, {"fw", TCA_FW_ACT},       {"flower", TCA_FLOWER_ACT},
    {"matchall", TCA_MATCHALL_ACT}, {"route", TCA_ROUTE4_ACT}, {"cgroup", TCA_CGROUP_ACT}, {"flow", TCA_FLOW_ACT},
};

constexpr int action_list_attr_max = [] {
    int max = 0;
    for (const ActionListAttr &entry : action_list_attrs)
        max = std::max(max, entry.attr);
    return max;
}();

int action_list_attr(const struct nlattr *kind)
{
    if (kind == nullptr)
        return -1;
    const char *text = static_cast<const char *>(nla_data(kind));
    const std::string_view name(text, strnlen(text, static_cast<size_t>(nla_len(kind))));
    for (const ActionListAttr &entry : action_list_attrs)
        if (entry.kind == name)
            return entry.attr;
    return -1;
}

// The nested attributes of attr, or false when attr is missing or malformed.
template <size_t N>
bool parse_nested(struct nlattr *(&tb)[N], struct nlattr *attr)
{
    return attr != nullptr && nla_parse_nested(tb, static_cast<int>(N - 1), attr, nullptr) == 0;
}

// An attribute holding one whole struct of the kernel's statistics.
template <class T>
bool read_struct(const struct nlattr *attr, T &out)
{
    if (attr == nullptr || nla_len(attr) < static_cast<int>(sizeof(T)))
        return false;
    std::memcpy(&out, nla_data(attr), sizeof(T));
    return true;
}

// The action of the lowest order in the list (the kernel numbers them from 1).
struct nlattr *first_action(struct nlattr *list)
{
    struct nlattr *actions[TCA_ACT_MAX_PRIO + 1];
    if (!parse_nested(actions, list))
        return nullptr;
    for (int order = 1; order <= TCA_ACT_MAX_PRIO; ++order)
        if (actions[order] != nullptr)
            return actions[order];
    return nullptr;
}

// The statistics block of an action (TCA_ACT_STATS), as tc shows it: 64-bit
// packet counts and rates where the kernel sends them. A block without its
// byte and packet counts is none.
std::optional<qos::TcCounters> action_counters(struct nlattr *action)
{
    struct nlattr *attrs[TCA_ACT_MAX + 1];
    struct nlattr *stats[TCA_STATS_MAX + 1];
    struct gnet_stats_basic basic {};
    if (!parse_nested(attrs, action) || !parse_nested(stats, attrs[TCA_ACT_STATS]) ||
        !read_struct(stats[TCA_STATS_BASIC], basic))
        return std::nullopt;
    qos::TcCounters counters{};
    counters[RTNL_TC_BYTES] = basic.bytes;
    counters[RTNL_TC_PACKETS] = basic.packets;
    uint64_t packets64 = 0;
    if (read_struct(stats[TCA_STATS_PKT64], packets64))
        counters[RTNL_TC_PACKETS] = packets64;
    struct gnet_stats_rate_est64 rate64 {};
    struct gnet_stats_rate_est rate {};
    if (read_struct(stats[TCA_STATS_RATE_EST64], rate64)) {
        counters[RTNL_TC_RATE_BPS] = rate64.bps;
        counters[RTNL_TC_RATE_PPS] = rate64.pps;
    } else if (read_struct(stats[TCA_STATS_RATE_EST], rate)) {
        counters[RTNL_TC_RATE_BPS] = rate.bps;
        counters[RTNL_TC_RATE_PPS] = rate.pps;
    }
    struct gnet_stats_queue queue {};
    if (read_struct(stats[TCA_STATS_QUEUE], queue)) {
        counters[RTNL_TC_QLEN] = queue.qlen;
        counters[RTNL_TC_BACKLOG] = queue.backlog;
        counters[RTNL_TC_DROPS] = queue.drops;
        counters[RTNL_TC_REQUEUES] = queue.requeues;
        counters[RTNL_TC_OVERLIMITS] = queue.overlimits;
    }
    return counters;
}

// Records with a `handle`: sorted by it keeping only the first of equal
// handles in their order, and found by it.
template <class Record>
void keep_first_of_each_handle(std::vector<Record> &records)
{
    const auto by_handle = [](const Record &a, const Record &b) { return a.handle < b.handle; };
    std::stable_sort(records.begin(), records.end(), by_handle);
    records.erase(std::unique(records.begin(), records.end(),
                              [](const Record &a, const Record &b) { return a.handle == b.handle; }),
                  records.end());
}

template <class Record>
const Record *find_handle(const std::vector<Record> &records, uint32_t handle)
{
    const auto found = std::lower_bound(records.begin(), records.end(), handle,
                                        [](const Record &r, uint32_t h) { return r.handle < h; });
    return found != records.end() && found->handle == handle ? &*found : nullptr;
}

// The counters of the classifiers of one parent on one interface, from one
// dump: for each handle those of the cache's first classifier with it (the
// one a lookup by handle finds), as the kernel keeps them. libnl keeps no
// statistics of a filter's actions, so they come from the messages of the
// dump as the socket receives them: the first message with a handle is the
// one that first classifier was parsed from.
class ParentClassifiers {
public:
    // 0, or -1 when the dump failed (nlapi_cls_alloc_cache logged why).
    int dump(struct nl_sock *sock, int ifindex, uint32_t parent);
    // The counters of the classifier with the handle: null when there is
    // none, or the kernel keeps none for it.
    const qos::TcCounters *counters_of(uint32_t handle) const;

private:
    struct Found {
        uint32_t handle;
        std::optional<qos::TcCounters> counters;
    };
    std::vector<Found> by_handle_;
};

// Where the kernel keeps the counters of each filter of a dump, from the
// first message with its handle, while the watch lives.
class FilterMessagesWatch {
public:
    explicit FilterMessagesWatch(struct nl_sock *sock) : sock_(sock)
    {
        nl_socket_modify_cb(sock_, NL_CB_MSG_IN, NL_CB_CUSTOM, collect, this);
    }
    ~FilterMessagesWatch() { nl_socket_modify_cb(sock_, NL_CB_MSG_IN, NL_CB_DEFAULT, nullptr, nullptr); }
    FilterMessagesWatch(const FilterMessagesWatch &) = delete;
    FilterMessagesWatch &operator=(const FilterMessagesWatch &) = delete;

    // Whether a message could not be kept (no memory): the dump is then of
    // no use.
    bool incomplete() const { return incomplete_; }
    // Once the dump is over: for a handle no message had, libnl's reading
    // of the object stands.
    qos::FilterCounters counters_of(uint32_t handle)
    {
        if (!indexed_) {
            keep_first_of_each_handle(seen_);
            indexed_ = true;
        }
        const Seen *found = find_handle(seen_, handle);
        return found != nullptr ? found->counters : qos::FilterCounters{qos::FilterCounters::Source::filter, {}};
    }

private:
    struct Seen {
        uint32_t handle;
        qos::FilterCounters counters;
    };
    // Called from libnl's C code: nothing may escape.
    static int collect(struct nl_msg *msg, void *arg)
    {
        auto *self = static_cast<FilterMessagesWatch *>(arg);
        struct nlmsghdr *hdr = nlmsg_hdr(msg);
        if (hdr->nlmsg_type != RTM_NEWTFILTER || !nlmsg_valid_hdr(hdr, sizeof(struct tcmsg)))
            return NL_OK;
        const uint32_t handle = static_cast<const struct tcmsg *>(nlmsg_data(hdr))->tcm_handle;
        try {
            self->seen_.push_back({handle, qos::filter_counters(hdr)});
        } catch (...) {
            self->incomplete_ = true;
        }
        return NL_OK;
    }

    struct nl_sock *sock_;
    std::vector<Seen> seen_; // in the order received
    bool indexed_ = false;
    bool incomplete_ = false;
};

// The counters of a classifier object as libnl read them.
qos::TcCounters object_counters(struct rtnl_tc *object)
{
    qos::TcCounters counters{};
    for (const CounterField &field : counter_fields)
        counters[field.stat] = rtnl_tc_get_stat(object, field.stat);
    return counters;
}

int ParentClassifiers::dump(struct nl_sock *sock, int ifindex, uint32_t parent)
{
    FilterMessagesWatch watch(sock);
    nl::Cache cache;
    if (nl::fill(cache, [&](struct nl_cache **out) { return nlapi_cls_alloc_cache(sock, ifindex, parent, out); }) != 0)
        return -1;
    if (watch.incomplete())
        throw std::bad_alloc();
    by_handle_.reserve(static_cast<size_t>(std::max(nl_cache_nitems(cache.get()), 0)));
    for (struct nl_object *object = nl_cache_get_first(cache.get()); object != nullptr;
         object = nl_cache_get_next(object)) {
        const uint32_t handle = rtnl_tc_get_handle(TC_CAST(object));
        const qos::FilterCounters kept = watch.counters_of(handle);
        switch (kept.source) {
        case qos::FilterCounters::Source::first_action:
            by_handle_.push_back({handle, kept.first_action});
            break;
        case qos::FilterCounters::Source::filter:
            by_handle_.push_back({handle, object_counters(TC_CAST(object))});
            break;
        case qos::FilterCounters::Source::none:
            by_handle_.push_back({handle, std::nullopt});
            break;
        }
    }
    // Of the classifiers with one handle the first in the cache stands.
    keep_first_of_each_handle(by_handle_);
    return 0;
}

const qos::TcCounters *ParentClassifiers::counters_of(uint32_t handle) const
{
    const Found *found = find_handle(by_handle_, handle);
    return found != nullptr && found->counters ? &*found->counters : nullptr;
}

// ---------------------------------------------------------------- the report

// How the objects of a group are found.
enum class Finder { qdisc, qos_class, classifier, access_lists };

// The slots of a group in use: the caller's count, within the array's bounds.
template <class Slot, size_t N>
std::pair<Slot *const *, int> slots_of(Slot *const (&array)[N], int count)
{
    return {array, std::clamp(count, 0, static_cast<int>(N))};
}

// One group of an entry's objects: the report naming a null slot, how its
// objects are found, which counters they take, and its slots. The access
// lists' slots are lists of rules (report "rule" at 324), not objects.
struct Group {
    const char *expr;
    int report_id;
    Finder finder;
    Counters counters;
    std::pair<nlapi_qos_stat *const *, int> (*slots)(const nlapi_qos &qos);
};

// The groups in the order a pass reads them (policers fourth, although they
// come last in the record).
constexpr Group groups[] = {
    {"policy", 255, Finder::qdisc, Counters::all, [](const nlapi_qos &q) { return slots_of(q.policy, q.policy_count); }},
    {"qos_class", 289, Finder::qos_class, Counters::all,
     [](const nlapi_qos &q) { return slots_of(q.qos_class, q.qos_class_count); }},
    {"acl", 317, Finder::access_lists, Counters::all, nullptr},
    {"policer", 360, Finder::classifier, Counters::without_drops,
     [](const nlapi_qos &q) { return slots_of(q.policer, q.policer_count); }},
    {"dscp", 393, Finder::classifier, Counters::all, [](const nlapi_qos &q) { return slots_of(q.dscp, q.dscp_count); }},
    {"mpls_exp", 427, Finder::classifier, Counters::all,
     [](const nlapi_qos &q) { return slots_of(q.mpls_exp, q.mpls_exp_count); }},
    {"protocol_nhrp", 461, Finder::classifier, Counters::all,
     [](const nlapi_qos &q) { return slots_of(q.protocol_nhrp, q.protocol_nhrp_count); }},
    {"app", 495, Finder::classifier, Counters::all, [](const nlapi_qos &q) { return slots_of(q.app, q.app_count); }},
};

constexpr const char pass_name[] = "nlapi_get_qos_statistic_all";

// The report's unread entries by the VRF name they carry, made once per call:
// a pass in one VRF of a thousand then asks the helper library once per name
// (not once per entry) whether the entries are of its namespace, and touches
// no entry of another VRF. Entries are read in their order, as a pass over
// every index would read them; a null entry ends the first pass where that
// pass would have met it.
class EntryIndex {
public:
    explicit EntryIndex(const nlapi_all_qos &all_qos);
    // The entries whose VRF lh_netns_eq finds equal to the pass's, in order.
    const std::vector<int> &entries_of(const char *vrf);
    // The first null entry, or the count when there is none.
    int first_null() const { return first_null_; }

private:
    struct Named {
        const char *vrf; // the first entry's field: equal names, equal answers
        std::vector<int> entries;
    };
    std::vector<Named> names_;
    std::vector<int> matched_;
    int first_null_;
};

EntryIndex::EntryIndex(const nlapi_all_qos &all_qos)
{
    const auto [entries, count] = slots_of(all_qos.qos, all_qos.count);
    first_null_ = count;
    std::map<std::string_view, size_t> by_name;
    for (int i = 0; i < count; ++i) {
        const nlapi_qos *qos = entries[i];
        if (qos == nullptr) {
            first_null_ = std::min(first_null_, i);
            continue;
        }
        if (qos->done == 1)
            continue;
        const std::string_view name(qos->vrf, strnlen(qos->vrf, sizeof(qos->vrf)));
        const auto [at, added] = by_name.emplace(name, names_.size());
        if (added)
            names_.push_back({qos->vrf, {}});
        names_[at->second].entries.push_back(i);
    }
}

const std::vector<int> &EntryIndex::entries_of(const char *vrf)
{
    matched_.clear();
    size_t matching_names = 0;
    for (const Named &named : names_) {
        if (lh_netns_eq(named.vrf, vrf) == 0)
            continue;
        matched_.insert(matched_.end(), named.entries.begin(), named.entries.end());
        ++matching_names;
    }
    if (matching_names > 1)
        std::sort(matched_.begin(), matched_.end());
    return matched_;
}

// What became of an entry: read, left unread for want of its class cache, or
// a failure that ends the pass.
enum class Outcome { read, abandoned, failed };

class Pass {
public:
    Pass(nlapi_all_qos *all_qos, const char *vrf, EntryIndex &index) : all_qos_(all_qos), vrf_(vrf), index_(index) {}
    int run();

private:
    Outcome read_entry(nlapi_qos &qos, int ifindex);
    Outcome read_group(const Group &group, const nlapi_qos &qos, int ifindex);
    Outcome read_access_lists(const Group &group, const nlapi_qos &qos, int ifindex);
    Outcome read_classes(const Group &group, const nlapi_qos &qos, int ifindex);
    bool read_object(const Group &group, nlapi_qos_stat &record, int ifindex);
    bool read_classifier(nlapi_qos_stat &record, Counters which, int ifindex);
    const ParentClassifiers *classifiers_of(int ifindex, uint32_t parent);

    nlapi_all_qos *all_qos_;
    const char *vrf_;
    EntryIndex &index_;
    // The classifiers of each (interface, parent) that the pass has read
    // objects of: one dump each, at the first such object.
    std::map<std::pair<int, uint32_t>, ParentClassifiers> classifiers_;
    // Released in this order at the pass's exit: socket, link cache, qdisc
    // cache, class cache.
    nl::Cache class_cache_;
    nl::Cache qdisc_cache_;
    nl::Cache link_cache_;
    nl::ClosingSocket sock_;
};

int Pass::run()
{
    if (nl::fill(sock_, [](struct nl_sock **out) { return nlapi_route_connect(out); }) != 0 ||
        nl::fill(link_cache_, [&](struct nl_cache **out) { return nlapi_link_alloc_cache(sock_.get(), out); }) != 0 ||
        nl::fill(qdisc_cache_, [&](struct nl_cache **out) { return nlapi_qdisc_alloc_cache(sock_.get(), out); }) != 0)
        return -1;
    const auto [entries, count] = slots_of(all_qos_->qos, all_qos_->count);
    for (const int i : index_.entries_of(vrf_)) {
        if (i >= index_.first_null())
            break;
        nlapi_qos *qos = entries[i];
        if (qos->done == 1)
            continue;
        nl::Link link(rtnl_link_get_by_name(link_cache_.get(), qos->ifname));
        if (!link)
            continue; // not in this namespace
        const int ifindex = rtnl_link_get_ifindex(link.get());
        link.reset();
        const Outcome outcome = read_entry(*qos, ifindex);
        if (outcome == Outcome::failed)
            return -1;
        if (outcome == Outcome::abandoned)
            continue;
        qos->done = 1;
        ++all_qos_->done_count;
    }
    // The pass met the null entry after the entries before it.
    if (index_.first_null() < count) {
        check_ptr_is_null(pass_name, 240, "qos", entries[index_.first_null()]);
        return -1;
    }
    return 0;
}

Outcome Pass::read_entry(nlapi_qos &qos, int ifindex)
{
    for (const Group &group : groups) {
        const Outcome outcome = read_group(group, qos, ifindex);
        if (outcome != Outcome::read)
            return outcome;
    }
    return Outcome::read;
}

Outcome Pass::read_group(const Group &group, const nlapi_qos &qos, int ifindex)
{
    if (group.finder == Finder::access_lists)
        return read_access_lists(group, qos, ifindex);
    if (group.finder == Finder::qos_class)
        return read_classes(group, qos, ifindex);
    const auto [slots, count] = group.slots(qos);
    for (int i = 0; i < count; ++i) {
        if (check_ptr_is_null(pass_name, group.report_id, group.expr, slots[i]) ||
            !read_object(group, *slots[i], ifindex))
            return Outcome::failed;
    }
    return Outcome::read;
}

// Every class of the entry from one class dump of its interface; without
// that dump the entry is left unread.
Outcome Pass::read_classes(const Group &group, const nlapi_qos &qos, int ifindex)
{
    if (qos.qos_class_count == 0)
        return Outcome::read;
    if (nl::fill(class_cache_, [&](struct nl_cache **out) { return nlapi_class_alloc_cache(sock_.get(), ifindex, out); }) != 0) {
        last_error_carry_on(); // the report goes on without this entry
        return Outcome::abandoned;
    }
    const auto [slots, count] = group.slots(qos);
    for (int i = 0; i < count; ++i) {
        if (check_ptr_is_null(pass_name, group.report_id, group.expr, slots[i]))
            return Outcome::failed;
        read_object(group, *slots[i], ifindex);
    }
    class_cache_.reset();
    return Outcome::read;
}

Outcome Pass::read_access_lists(const Group &group, const nlapi_qos &qos, int ifindex)
{
    const auto [lists, count] = slots_of(qos.acl, qos.acl_count);
    for (int i = 0; i < count; ++i) {
        if (check_ptr_is_null(pass_name, group.report_id, group.expr, lists[i]))
            return Outcome::failed;
        const auto [rules, rule_count] = slots_of(lists[i]->rule, lists[i]->rule_count);
        for (int r = 0; r < rule_count; ++r) {
            if (check_ptr_is_null(pass_name, 324, "rule", rules[r]) ||
                !read_classifier(*rules[r], group.counters, ifindex))
                return Outcome::failed;
        }
    }
    return Outcome::read;
}

// One object's counters; an object that is not there keeps them. False only
// when a classifier dump failed.
bool Pass::read_object(const Group &group, nlapi_qos_stat &record, int ifindex)
{
    switch (group.finder) {
    case Finder::qdisc:
        if (nl::Qdisc qdisc{rtnl_qdisc_get(qdisc_cache_.get(), ifindex, record.handle)})
            store_object_counters(record, group.counters, TC_CAST(qdisc.get()));
        return true;
    case Finder::qos_class:
        if (nl::Class cls{rtnl_class_get(class_cache_.get(), ifindex, record.handle)})
            store_object_counters(record, group.counters, TC_CAST(cls.get()));
        return true;
    case Finder::classifier:
    case Finder::access_lists:
        return read_classifier(record, group.counters, ifindex);
    }
    return true;
}

// The classifiers of the record's parent, from one dump per parent and
// interface in the pass: the objects of one parent are read as one snapshot
// of it, with the results a fresh dump per object gives on a table that does
// not change. A filter takes the counters the kernel keeps for it: its first
// action's, or its own; a filter the kernel keeps none for leaves the
// record's as they were. False only when the dump failed.
bool Pass::read_classifier(nlapi_qos_stat &record, Counters which, int ifindex)
{
    const ParentClassifiers *classifiers = classifiers_of(ifindex, record.parent);
    if (classifiers == nullptr)
        return false;
    if (const qos::TcCounters *counters = classifiers->counters_of(record.handle))
        store_counters(record, which, [counters](enum rtnl_tc_stat id) { return (*counters)[id]; });
    return true;
}

const ParentClassifiers *Pass::classifiers_of(int ifindex, uint32_t parent)
{
    const std::pair<int, uint32_t> key{ifindex, parent};
    if (const auto found = classifiers_.find(key); found != classifiers_.end())
        return &found->second;
    ParentClassifiers dumped;
    if (dumped.dump(sock_.get(), ifindex, parent) != 0)
        return nullptr;
    return &classifiers_.emplace(key, std::move(dumped)).first->second;
}

} // namespace

namespace qos {

FilterCounters filter_counters(struct nlmsghdr *hdr)
{
    struct nlattr *attrs[TCA_MAX + 1];
    if (hdr->nlmsg_type != RTM_NEWTFILTER || nlmsg_parse(hdr, sizeof(struct tcmsg), attrs, TCA_MAX, nullptr) < 0)
        return {};
    const FilterCounters own{attrs[TCA_STATS2] != nullptr || attrs[TCA_STATS] != nullptr ? FilterCounters::Source::filter
                                                                                          : FilterCounters::Source::none,
                             {}};
    const int list_attr = action_list_attr(attrs[TCA_KIND]);
    struct nlattr *options[action_list_attr_max + 1];
    if (list_attr < 0 || attrs[TCA_OPTIONS] == nullptr ||
        nla_parse_nested(options, list_attr, attrs[TCA_OPTIONS], nullptr) != 0)
        return own;
    struct nlattr *action = first_action(options[list_attr]);
    if (action == nullptr)
        return own;
    if (std::optional<TcCounters> counters = action_counters(action))
        return {FilterCounters::Source::first_action, *counters};
    return own;
}

} // namespace qos

namespace {

int run_pass(nlapi_all_qos *all_qos, const char *vrf, EntryIndex &index) noexcept
{
    try {
        return Pass(all_qos, vrf, index).run();
    } catch (...) {
        // The classifiers' snapshots of the pass could not be kept.
        log_add(LOG_DEBUG, "<%s> out of memory", pass_name);
        return -1;
    }
}

} // namespace

int nlapi_get_qos_statistic_all(nlapi_all_qos *all_qos, const char *vrf) noexcept
{
    try {
        EntryIndex index(*all_qos);
        return run_pass(all_qos, vrf, index);
    } catch (...) {
        log_add(LOG_DEBUG, "<%s> out of memory", __func__);
        return -1;
    }
}

extern "C" {

struct rtnl_cls *rtnl_cls_get_by_handle(struct nl_cache *cache, uint32_t handle) noexcept
{
    for (struct nl_object *object = nl_cache_get_first(cache); object != nullptr; object = nl_cache_get_next(object)) {
        if (rtnl_tc_get_handle(TC_CAST(object)) == handle) {
            nl_object_get(object);
            return reinterpret_cast<struct rtnl_cls *>(object);
        }
    }
    return nullptr;
}

int nlapi_get_qdisc_stat(const char *dev, uint64_t *bytes, uint64_t *packets, uint64_t *drops, uint32_t,
                         uint32_t handle) noexcept
{
    const LastErrorScope last_error_scope;
    return read_object_stat(qdisc_query, dev, bytes, packets, drops, handle);
}

int nlapi_get_class_stat(const char *dev, uint64_t *bytes, uint64_t *packets, uint64_t *drops, uint32_t,
                         uint32_t handle) noexcept
{
    const LastErrorScope last_error_scope;
    return read_object_stat(class_query, dev, bytes, packets, drops, handle);
}

int nlapi_get_qos_statistic_from_all_namespaces(nlapi_all_qos *all_qos) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 536, "all_qos", all_qos))
        return -1;
    std::optional<EntryIndex> index;
    try {
        index.emplace(*all_qos);
    } catch (...) {
        log_add(LOG_DEBUG, "<%s> out of memory", __func__);
        return -1;
    }
    return walk::all_namespaces_walk(
        __func__, [&](const char *vrf) { return run_pass(all_qos, vrf, *index); },
        [all_qos] { return all_qos->done_count == all_qos->count; }, [] { return -1; }, [] { return 0; });
}

} // extern "C"
