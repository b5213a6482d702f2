// The QoS report: 1000 classifier objects over 10 interfaces in 2 VRFs (the
// default one and "bq"), each interface with an HTB qdisc, 3 classes and 100
// u32 filters whose first action mirrors to an ifb. The library's report
// (classifier counters from the filters' first actions) against the floor:
// the dumps a fresh classifier dump per object needs, made directly with
// libnl in the same run (per VRF a socket, one link and one qdisc dump; one
// class dump per interface; one classifier dump per classifier object).
// Built a second time as qos_10000_bench with NLAPI_QOS_BENCH_INTERFACES_PER_VRF
// 50: the same over 100 interfaces, 10,000 classifier objects
// ("qos_report_10000").
#include "benchsupport.h"

#include <nlapi.h>

#include <netlink/cache.h>
#include <netlink/route/class.h>
#include <netlink/route/classifier.h>
#include <netlink/route/link.h>
#include <netlink/route/qdisc.h>
#include <netlink/route/tc.h>
#include <netlink/socket.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

#ifndef NLAPI_QOS_BENCH_INTERFACES_PER_VRF
#define NLAPI_QOS_BENCH_INTERFACES_PER_VRF 5
#endif

const std::vector<std::string> vrfs{"1", "bq"};
constexpr int interfaces_per_vrf = NLAPI_QOS_BENCH_INTERFACES_PER_VRF;
constexpr int filters_per_parent = 50; // at 1: and at 1:1
constexpr int classifier_objects = 2 * interfaces_per_vrf * 2 * filters_per_parent;
// "qos_report" at the 1000 objects of the goals, "qos_report_N" at N others.
const std::string family =
    classifier_objects == 1000 ? "qos_report" : "qos_report_" + std::to_string(classifier_objects);
constexpr uint32_t root = 0x10000;
constexpr uint32_t inner = 0x10001;
const uint32_t classes[] = {0x10001, 0x10010, 0x10020};
constexpr uint64_t unread = ~0ULL; // every counter of a record before the first report

std::string ifname(int i)
{
    return "bq" + std::to_string(i);
}

void set_up_vrf(const std::string &vrf)
{
    const std::string ns = vrf == "1" ? "" : "-n " + vrf + " ";
    if (!vrf.empty() && vrf != "1")
        nb::must("ip netns add " + vrf);
    nb::must("ip " + ns + "link add bqifb type ifb && ip " + ns + "link set bqifb up");
    const std::string batch = "/tmp/nlapi-bench-qos.batch";
    for (int i = 0; i < interfaces_per_vrf; ++i) {
        nb::must("ip " + ns + "link add " + ifname(i) + " type veth peer name " + ifname(i) + "p");
        nb::must("ip " + ns + "link set " + ifname(i) + " up && ip " + ns + "link set " + ifname(i) + "p up");
        FILE *out = std::fopen(batch.c_str(), "w");
        const std::string dev = " dev " + ifname(i);
        std::fprintf(out, "qdisc add%s root handle 1: htb default 20\n", dev.c_str());
        std::fprintf(out, "class add%s parent 1: classid 1:1 htb rate 100mbit quantum 1514\n", dev.c_str());
        std::fprintf(out, "class add%s parent 1:1 classid 1:10 htb rate 50mbit quantum 1514\n", dev.c_str());
        std::fprintf(out, "class add%s parent 1:1 classid 1:20 htb rate 50mbit quantum 1514\n", dev.c_str());
        for (int f = 0; f < filters_per_parent; ++f) {
            std::fprintf(out,
                         "filter add%s parent 1: protocol ip prio 1 u32 match ip dst 10.2.%d.%d/32 flowid 1:1 "
                         "action mirred egress mirror dev bqifb\n",
                         dev.c_str(), i, f + 1);
            std::fprintf(out,
                         "filter add%s parent 1:1 protocol ip prio 2 u32 match ip dst 10.2.%d.%d/32 flowid 1:10 "
                         "action mirred egress mirror dev bqifb\n",
                         dev.c_str(), i, f + 1);
        }
        std::fclose(out);
        nb::must((vrf == "1" ? "" : "ip netns exec " + vrf + " ") + "tc -batch " + batch);
    }
}

struct NlSocketFree {
    void operator()(struct nl_sock *sock) const { nl_socket_free(sock); }
};
using Socket = std::unique_ptr<struct nl_sock, NlSocketFree>;

struct Filter {
    uint32_t parent;
    uint32_t handle;
};
// The u32 filters of one interface (not the hash tables: node part not 0).
std::vector<Filter> filters_of(struct nl_sock *sock, int ifindex)
{
    std::vector<Filter> found;
    for (uint32_t parent : {root, inner}) {
        struct nl_cache *cache = nullptr;
        if (rtnl_cls_alloc_cache(sock, ifindex, parent, &cache) < 0)
            return {};
        for (struct nl_object *o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
            const uint32_t handle = rtnl_tc_get_handle(TC_CAST(o));
            if ((handle & 0xfff) != 0)
                found.push_back({parent, handle});
        }
        nl_cache_put(cache);
    }
    return found;
}

// The report over every interface: policy 1:, the 3 classes, and the 100
// filters spread over the groups (two access lists of 20 rules, 10
// policers, 20 dscp, 10 each for mpls_exp, protocol_nhrp and app).
class Report {
public:
    Report() : all_(std::make_unique<nlapi_all_qos>()) {}
    void add(const std::string &vrf, const std::string &dev, const std::vector<Filter> &filters)
    {
        entries_.push_back(std::make_unique<nlapi_qos>());
        nlapi_qos &e = *entries_.back();
        std::snprintf(e.vrf, sizeof(e.vrf), "%s", vrf.c_str());
        std::snprintf(e.ifname, sizeof(e.ifname), "%s", dev.c_str());
        e.policy[e.policy_count++] = record(root, 0);
        for (uint32_t handle : classes)
            e.qos_class[e.qos_class_count++] = record(handle, 0);
        size_t next = 0;
        auto fill = [&](nlapi_qos_stat **slots, int &count, int n) {
            for (int k = 0; k < n; ++k, ++next)
                slots[count++] = record(filters.at(next).handle, filters.at(next).parent);
        };
        for (int list = 0; list < 2; ++list) {
            acls_.push_back(std::make_unique<nlapi_qos_acl>());
            fill(acls_.back()->rule, acls_.back()->rule_count, 20);
            e.acl[e.acl_count++] = acls_.back().get();
        }
        fill(e.policer, e.policer_count, 10);
        fill(e.dscp, e.dscp_count, 20);
        fill(e.mpls_exp, e.mpls_exp_count, 10);
        fill(e.protocol_nhrp, e.protocol_nhrp_count, 10);
        fill(e.app, e.app_count, 10);
        classifiers_ += static_cast<int>(next);
        all_->qos[all_->count++] = &e;
    }
    nlapi_all_qos *reset()
    {
        for (int i = 0; i < all_->count; ++i)
            all_->qos[i]->done = 0;
        all_->done_count = 0;
        return all_.get();
    }
    int classifiers() const { return classifiers_; }
    const std::vector<std::unique_ptr<nlapi_qos>> &entries() const { return entries_; }

private:
    nlapi_qos_stat *record(uint32_t handle, uint32_t parent)
    {
        nlapi_qos_stat &r = records_.emplace_back();
        r = {0, handle, 0, parent, unread, unread, unread, unread, unread, unread};
        return &r;
    }
    std::unique_ptr<nlapi_all_qos> all_;
    std::vector<std::unique_ptr<nlapi_qos>> entries_;
    std::vector<std::unique_ptr<nlapi_qos_acl>> acls_;
    std::deque<nlapi_qos_stat> records_;
    int classifiers_ = 0;
};

Report &report()
{
    static Report instance;
    return instance;
}

void set_up()
{
    for (const std::string &vrf : vrfs)
        set_up_vrf(vrf);
    for (const std::string &vrf : vrfs) {
        nb::in_vrf(vrf, [&] {
            Socket sock(nl_socket_alloc());
            struct nl_cache *links = nullptr;
            if (nl_connect(sock.get(), NETLINK_ROUTE) < 0 || rtnl_link_alloc_cache(sock.get(), AF_INET, &links) < 0)
                nb::must("false");
            for (int i = 0; i < interfaces_per_vrf; ++i) {
                const int ifindex = rtnl_link_name2i(links, ifname(i).c_str());
                report().add(vrf, ifname(i), filters_of(sock.get(), ifindex));
            }
            nl_cache_put(links);
        });
    }
    if (report().classifiers() != classifier_objects) {
        std::fprintf(stderr, "the report names %d classifier objects, not %d\n", report().classifiers(),
                     classifier_objects);
        std::exit(2);
    }
}

// Every classifier record of an entry, in any order.
template <class Fn>
void for_each_classifier(const nlapi_qos &e, Fn &&fn)
{
    for (int a = 0; a < e.acl_count; ++a)
        for (int r = 0; r < e.acl[a]->rule_count; ++r)
            fn(*e.acl[a]->rule[r]);
    for (auto [slots, count] : {std::pair{e.policer, e.policer_count}, std::pair{e.dscp, e.dscp_count},
                                std::pair{e.mpls_exp, e.mpls_exp_count},
                                std::pair{e.protocol_nhrp, e.protocol_nhrp_count}, std::pair{e.app, e.app_count}})
        for (int i = 0; i < count; ++i)
            fn(*slots[i]);
}

// The dumps of a report that makes a fresh classifier dump per classifier
// object, and nothing else.
int floor_dumps()
{
    int dumps = 0;
    for (const std::string &vrf : vrfs) {
        nb::in_vrf(vrf, [&] {
            Socket sock(nl_socket_alloc());
            struct nl_cache *links = nullptr, *qdiscs = nullptr;
            if (nl_connect(sock.get(), NETLINK_ROUTE) < 0 || rtnl_link_alloc_cache(sock.get(), AF_INET, &links) < 0 ||
                rtnl_qdisc_alloc_cache(sock.get(), &qdiscs) < 0)
                return;
            dumps += 2;
            for (const auto &e : report().entries()) {
                if (vrf != e->vrf)
                    continue;
                const int ifindex = rtnl_link_name2i(links, e->ifname);
                struct nl_cache *cache = nullptr;
                if (rtnl_class_alloc_cache(sock.get(), ifindex, &cache) == 0) {
                    nl_cache_put(cache);
                    ++dumps;
                }
                for_each_classifier(*e, [&](const nlapi_qos_stat &r) {
                    struct nl_cache *cls = nullptr;
                    if (rtnl_cls_alloc_cache(sock.get(), ifindex, r.parent, &cls) == 0) {
                        nl_cache_put(cls);
                        ++dumps;
                    }
                });
            }
            nl_cache_put(qdiscs);
            nl_cache_put(links);
        });
    }
    return dumps;
}

void report_floor(benchmark::State &state)
{
    const int expected = 2 * static_cast<int>(vrfs.size()) + report().classifiers() + 2 * interfaces_per_vrf;
    const uint64_t before = nb::heap_allocations();
    for (auto _ : state)
        if (floor_dumps() != expected)
            state.SkipWithError("a dump failed");
    nb::report_calls(state, before, nb::heap_allocations());
}

bool nlapi_report()
{
    nlapi_all_qos *all = report().reset();
    return nlapi_get_qos_statistic_from_all_namespaces(all) == 0 && all->done_count == all->count;
}

// The thread's CPU time (user and system: the kernel builds the dumps in
// the reading thread's system calls), which other work on this shared
// machine does not stretch as it does wall time.
double thread_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Spent {
    double wall = 0;
    double cpu = 0;
};

template <class Fn>
bool timed(Spent &spent, Fn &&fn)
{
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_seconds();
    const bool ok = fn();
    spent.cpu += thread_cpu_seconds() - cpu;
    spent.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    return ok;
}

// The report, with the floor's dumps made alternately in the same loop (the
// order changes every iteration): "ratio" is the report's wall time over the
// floor's, "cpu_ratio" the same for the thread's CPU time. The manual time
// is the report's.
void report_nlapi(benchmark::State &state)
{
    const int expected = 2 * static_cast<int>(vrfs.size()) + report().classifiers() + 2 * interfaces_per_vrf;
    Spent ours, floor;
    bool ours_first = true;
    const uint64_t before = nb::heap_allocations();
    uint64_t floor_allocations = 0;
    for (auto _ : state) {
        const double wall_before = ours.wall;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == ours_first) {
                if (!timed(ours, nlapi_report))
                    state.SkipWithError("the report failed");
            } else {
                const uint64_t floor_before = nb::heap_allocations();
                if (!timed(floor, [&] { return floor_dumps() == expected; }))
                    state.SkipWithError("a dump failed");
                floor_allocations += nb::heap_allocations() - floor_before;
            }
        }
        ours_first = !ours_first;
        state.SetIterationTime(ours.wall - wall_before);
    }
    nb::report_calls(state, before + floor_allocations, nb::heap_allocations());
    state.counters["ratio"] = floor.wall > 0 ? ours.wall / floor.wall : 0;
    state.counters["cpu_ratio"] = floor.cpu > 0 ? ours.cpu / floor.cpu : 0;
    state.counters["ms_per_call"] = ours.wall * 1e3 / static_cast<double>(state.iterations());
    // Every classifier took its first action's counters.
    bool written = true;
    for (const auto &e : report().entries())
        for_each_classifier(*e, [&](const nlapi_qos_stat &r) { written = written && r.overlimits != unread; });
    if (!written)
        state.SkipWithError("a classifier's counters were not written");
}

// Fewer calls at 10,000 objects, whose floor takes seconds.
constexpr int calls = classifier_objects > 1000 ? 2 : 5;
constexpr int repetitions = classifier_objects > 1000 ? 5 : 10;

BENCHMARK(report_floor)->Name(family + "/floor")->Iterations(calls)->Repetitions(repetitions)->UseRealTime();
BENCHMARK(report_nlapi)->Name(family + "/nlapi")->Iterations(calls)->Repetitions(repetitions)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    return nb::run_benchmarks(argc, argv, set_up);
}
