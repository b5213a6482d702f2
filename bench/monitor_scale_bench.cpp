// The monitor at router scale: 100, 300, 1,000 and 2,000 VRFs of 5 veth
// pairs each (11 links with lo), the time from nlapi_monitor_open over every
// VRF until it follows every one of them (the open follows those there), and
// what it holds per VRF:
//   Follow/nlapi/N   "ms_per_vrf"      the open's time per VRF
//                    "fds_per_vrf"     descriptors held per VRF, the
//                                      monitor's own three left out
//                    "heap_bytes_per_vrf" the monitor's heap per VRF once
//                                      open (its sockets' kernel memory is
//                                      the kernel's)
// The VRFs only grow (the sizes run in registration order).
// Run it inside nlapi-sandbox (bench/run does): it creates links and VRFs.
#include "benchsupport.h"

#include <nlapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int pairs_per_vrf = 5;
constexpr int own_descriptors = 3; // the epoll set, the timer, the directory watch

int vrfs_now = 0;

void ensure_vrfs(int count)
{
    if (count <= vrfs_now)
        return;
    const std::string path = "/run/nlapi-monitor-scale.batch";
    auto write = [&](const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0)
            std::exit(2);
    };
    std::string vrfs;
    for (int k = vrfs_now; k < count; ++k)
        vrfs += "netns add f" + std::to_string(k) + "\n";
    write(vrfs);
    nb::must("ip -batch " + path);
    std::string links = "link set lo up\n";
    for (int j = 0; j < pairs_per_vrf; ++j)
        links += "link add a" + std::to_string(j) + " type veth peer name b" + std::to_string(j) + "\n";
    write(links);
    for (int k = vrfs_now; k < count; ++k)
        nb::must("ip -n f" + std::to_string(k) + " -batch " + path);
    vrfs_now = count;
    sleep(1); // let the kernel settle before timing
}

double heap_bytes()
{
    return static_cast<double>(mallinfo2().uordblks);
}

void follow(benchmark::State &state, int count)
{
    ensure_vrfs(count);
    double fds = 0, heap = 0, total = 0;
    for (auto _ : state) {
        const int fds_before = nb::open_descriptors();
        const double heap_before = heap_bytes();
        const auto t0 = std::chrono::steady_clock::now();
        nlapi_monitor *mon = nullptr;
        if (nlapi_monitor_open(&mon, NLAPI_MONITOR_ALL, nullptr, 0) != 0) {
            std::fprintf(stderr, "nlapi_monitor_open: %s\n", nlapi_last_error());
            std::exit(2);
        }
        nlapi_monitor_stats stats{};
        nlapi_monitor_get_stats(mon, &stats);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (stats.vrfs != static_cast<uint32_t>(count + 1) || stats.unfollowed + stats.pending != 0) {
            std::fprintf(stderr, "%u VRFs followed of %d\n", stats.vrfs, count + 1);
            std::exit(2);
        }
        state.SetIterationTime(took);
        total += took;
        fds = static_cast<double>(nb::open_descriptors() - fds_before - own_descriptors) / (count + 1);
        heap = (heap_bytes() - heap_before) / (count + 1);
        nlapi_monitor_close(mon);
    }
    state.counters["vrfs"] = count;
    state.counters["ms_per_vrf"] = total * 1e3 / static_cast<double>(state.iterations()) / (count + 1);
    state.counters["fds_per_vrf"] = fds;
    state.counters["heap_bytes_per_vrf"] = heap; // the monitor's own rooms (some 0.5 MiB) shared out
    state.counters["heap_bytes"] = heap * (count + 1);
}

void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int count : {100, 300, 1000, 2000})
        benchmark::RegisterBenchmark(("Follow/nlapi/" + std::to_string(count)).c_str(), follow, count)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(3);
    return nb::run_benchmarks(argc, argv, [] { raise_descriptor_limit(); });
}
