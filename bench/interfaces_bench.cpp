// Interface listing: nlapi_get_interfaces on 250 to 4000 veth links
// of one namespace against libnl's link cache fill alone and against
// `ip -s -d -j link show`; and the walk over 100 VRFs of 10 links each
// against two setns and one link cache fill per VRF.
// Run it inside nlapi-sandbox (bench/run does): it creates links and VRFs.
// Names are Family/variant/N; "nlapi" is the subject, the others references.
// The subject's "ratio" counter is its time over its first reference's,
// measured alternately in one loop.
#include <nlapi.h>

#include <benchmark/benchmark.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int vrf_count = 100;
constexpr int links_per_vrf = 10;

void sh(const std::string &command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Brings the current namespace's veth links up to `links` (pairs, so even),
// besides lo; the sizes only grow (the benchmarks run in registration order).
int links_now = 0;
void ensure_links(int links)
{
    if (links <= links_now)
        return;
    const std::string batch = "/tmp/nlapi-bench-links.batch";
    FILE *out = std::fopen(batch.c_str(), "w");
    for (int i = links_now / 2; i < links / 2; ++i)
        std::fprintf(out, "link add name va%d group 7 type veth peer name vb%d group 7\n", i, i);
    std::fclose(out);
    sh("ip -batch " + batch);
    links_now = links;
    sleep(1); // let the kernel settle before timing
}

struct NlSocketFree {
    void operator()(struct nl_sock *sock) const { nl_socket_free(sock); }
};

// libnl's own: a socket and one link cache fill, as nlapi_get_interfaces makes.
int libnl_cache_fill()
{
    std::unique_ptr<struct nl_sock, NlSocketFree> sock(nl_socket_alloc());
    if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0)
        return -1;
    struct nl_cache *cache = nullptr;
    if (rtnl_link_alloc_cache(sock.get(), AF_INET, &cache) < 0)
        return -1;
    const int n = nl_cache_nitems(cache);
    nl_cache_put(cache);
    return n;
}

nlapi_ifaces *list()
{
    static auto ifaces = std::make_unique<nlapi_ifaces>();
    return ifaces.get();
}

void per_link(benchmark::State &state, int links)
{
    state.counters["links"] = links;
    state.counters["time_per_link"] =
        benchmark::Counter(links, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The subject timed by hand, with its reference run alternately in the same
// loop: on a shared, noisy machine the ratio of the two sums ("ratio") is
// steadier than a ratio of two separate runs.
template <class Subject, class Reference>
void interleaved(benchmark::State &state, Subject &&subject, Reference &&reference)
{
    using clock = std::chrono::steady_clock;
    double subject_total = 0;
    double reference_total = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        reference();
        const auto t1 = clock::now();
        subject();
        const auto t2 = clock::now();
        const double took = std::chrono::duration<double>(t2 - t1).count();
        reference_total += std::chrono::duration<double>(t1 - t0).count();
        subject_total += took;
        state.SetIterationTime(took);
    }
    state.counters["ratio"] = reference_total > 0 ? subject_total / reference_total : 0;
}

void links_nlapi(benchmark::State &state, int links)
{
    ensure_links(links);
    interleaved(
        state,
        [&] {
            list()->count = 0;
            if (nlapi_get_interfaces(list()) != links + 1)
                state.SkipWithError("wrong link count");
        },
        [&] {
            if (libnl_cache_fill() != links + 1)
                state.SkipWithError("wrong link count");
        });
    per_link(state, links);
}

void links_libnl(benchmark::State &state, int links)
{
    ensure_links(links);
    for (auto _ : state)
        if (libnl_cache_fill() != links + 1)
            state.SkipWithError("wrong link count");
    per_link(state, links);
}

void links_ip(benchmark::State &state, int links)
{
    ensure_links(links);
    for (auto _ : state)
        sh("ip -s -d -j link show >/dev/null");
    per_link(state, links);
}

// 100 VRFs of 10 links each (5 veth pairs), after the big set is gone.
std::vector<int> vrf_fds;
int default_fd = -1;
void ensure_vrfs()
{
    if (!vrf_fds.empty())
        return;
    if (links_now > 0)
        sh("ip link del group 7");
    links_now = 0;
    sleep(1);
    FILE *out = std::fopen("/tmp/nlapi-bench-vrfs.batch", "w");
    for (int v = 0; v < vrf_count; ++v)
        std::fprintf(out, "netns add bv%d\n", v);
    std::fclose(out);
    sh("ip -batch /tmp/nlapi-bench-vrfs.batch");
    for (int v = 0; v < vrf_count; ++v) {
        out = std::fopen("/tmp/nlapi-bench-vrf.batch", "w");
        for (int i = 0; i < links_per_vrf / 2; ++i)
            std::fprintf(out, "link add name xa%d type veth peer name xb%d\n", i, i);
        std::fclose(out);
        sh("ip -n bv" + std::to_string(v) + " -batch /tmp/nlapi-bench-vrf.batch");
        vrf_fds.push_back(open(("/run/netns/bv" + std::to_string(v)).c_str(), O_RDONLY | O_CLOEXEC));
    }
    default_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    sleep(1);
}

// Two setns and one link cache fill per VRF: the floor of a walk over VRFs.
int setns_and_fill_every_vrf()
{
    int total = 0;
    for (int fd : vrf_fds) {
        setns(fd, CLONE_NEWNET);
        total += libnl_cache_fill();
        setns(default_fd, CLONE_NEWNET);
    }
    return total;
}

constexpr int vrf_links = vrf_count * (links_per_vrf + 1);

void vrfs_nlapi(benchmark::State &state)
{
    ensure_vrfs();
    interleaved(
        state,
        [&] {
            list()->count = 0;
            if (nlapi_get_interfaces_composition(list(), nullptr) != vrf_links)
                state.SkipWithError("wrong link count");
        },
        [&] {
            if (setns_and_fill_every_vrf() != vrf_links)
                state.SkipWithError("wrong link count");
        });
    per_link(state, vrf_links);
}

void vrfs_setns_cache(benchmark::State &state)
{
    ensure_vrfs();
    for (auto _ : state)
        if (setns_and_fill_every_vrf() != vrf_links)
            state.SkipWithError("wrong link count");
    per_link(state, vrf_links);
}

} // namespace

int main(int argc, char **argv)
{
    for (int links : {250, 500, 1000, 2000, 4000}) {
        const std::string n = std::to_string(links);
        benchmark::RegisterBenchmark(("Links/nlapi/" + n).c_str(), links_nlapi, links)->Unit(benchmark::kMicrosecond)->UseManualTime();
        benchmark::RegisterBenchmark(("Links/libnl_cache/" + n).c_str(), links_libnl, links)->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark(("Links/ip/" + n).c_str(), links_ip, links)->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark("AllVrfs/nlapi/100", vrfs_nlapi)->Unit(benchmark::kMicrosecond)->UseManualTime();
    benchmark::RegisterBenchmark("AllVrfs/setns_cache/100", vrfs_setns_cache)->Unit(benchmark::kMicrosecond)->UseRealTime();
    // Each size builds its links when its first run starts: the runs of
    // different sizes must not be interleaved (bench/run asks for that).
    std::vector<char *> args(argv, argv + argc);
    char in_order[] = "--benchmark_enable_random_interleaving=false";
    args.push_back(in_order);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
