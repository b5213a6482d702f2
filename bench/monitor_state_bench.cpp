// The monitor's initial state over 100 VRFs of 100 links each (50 veth
// pairs, every link with an IPv4 address and a neighbour), against what a
// daemon does without it, alternately in one loop:
//   InitialState/nlapi/100     nlapi_monitor_open with NLAPI_MONITOR_INITIAL_STATE
//                              over every VRF, read until the last VRF's SYNCED
//   InitialState/listing/100   nlapi_monitor_open over every VRF, then every VRF
//                              listed with the library's calls: the interfaces
//                              and the neighbours of every VRF (the two
//                              composition walks) and each VRF's address list
//                              (nlapi_getifaddrs inside it)
// "ratio" is the subject's total time over the listing's; "events" what the
// subject delivered before its last SYNCED.
// Run it inside nlapi-sandbox (bench/run does): it creates links and VRFs.
#include "benchsupport.h"

#include <nlapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ifaddrs.h>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace {

constexpr int vrf_count = 100;
constexpr int pairs_per_vrf = 50;

using Clock = std::chrono::steady_clock;

std::string vrf_name(int k)
{
    char name[16];
    std::snprintf(name, sizeof(name), "s%d", k);
    return name;
}

void set_up()
{
    std::string vrfs;
    for (int k = 0; k < vrf_count; ++k)
        vrfs += "netns add " + vrf_name(k) + "\n";
    const std::string path = "/run/nlapi-monitor-state.batch";
    auto write = [&](const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0)
            std::exit(2);
    };
    write(vrfs);
    nb::must("ip -batch " + path);
    for (int k = 0; k < vrf_count; ++k) {
        std::string text = "link set lo up\n";
        for (int j = 0; j < pairs_per_vrf; ++j)
            text += "link add a" + std::to_string(j) + " type veth peer name b" + std::to_string(j) + "\n";
        for (int j = 0; j < pairs_per_vrf; ++j)
            for (const char *side : {"a", "b"}) {
                const std::string link = side + std::to_string(j);
                const std::string net = "10." + std::to_string(k) + "." + std::to_string(2 * j + (side[0] == 'b')) + ".";
                text += "addr add " + net + "1/24 dev " + link + "\n";
                text += "neigh add " + net + "2 lladdr 02:00:00:00:00:02 dev " + link + " nud permanent\n";
            }
        write(text);
        nb::must("ip -n " + vrf_name(k) + " -batch " + path);
    }
}

// Reads until `synced` VRFs have given their SYNCED: the events read.
uint64_t read_until_synced(nlapi_monitor *mon, int synced)
{
    static nlapi_event events[256];
    uint64_t total = 0;
    int seen = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (seen < synced) {
        pollfd p{nlapi_monitor_fd(mon), POLLIN, 0};
        poll(&p, 1, 100);
        unsigned count = 0;
        do {
            if (nlapi_monitor_read(mon, events, 256, &count) != 0) {
                std::fprintf(stderr, "nlapi_monitor_read: %s\n", nlapi_last_error());
                std::exit(2);
            }
            for (unsigned i = 0; i < count; ++i)
                seen += events[i].kind == NLAPI_EVENT_SYNCED;
            total += count;
        } while (count == 256);
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "only %d VRFs synced\n", seen);
            std::exit(2);
        }
    }
    return total;
}

double initial_state(uint64_t &events)
{
    const auto t0 = Clock::now();
    nlapi_monitor *mon = nullptr;
    if (nlapi_monitor_open(&mon, NLAPI_MONITOR_ALL | NLAPI_MONITOR_INITIAL_STATE, nullptr, 0) != 0)
        std::exit(2);
    events = read_until_synced(mon, vrf_count + 1);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    nlapi_monitor_close(mon);
    return took;
}

double listing()
{
    static auto ifaces = std::make_unique<nlapi_ifaces>();
    static auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    *ifaces = nlapi_ifaces{};
    const auto t0 = Clock::now();
    nlapi_monitor *mon = nullptr;
    if (nlapi_monitor_open(&mon, NLAPI_MONITOR_ALL, nullptr, 0) != 0 ||
        nlapi_get_interfaces_composition(ifaces.get(), nullptr) < 0 ||
        nlapi_get_arps_composition(arps.get(), nullptr) < 0) {
        std::fprintf(stderr, "listing: %s\n", nlapi_last_error());
        std::exit(2);
    }
    auto addresses = [] {
        struct ifaddrs *list = nullptr;
        if (nlapi_getifaddrs(&list) != 0)
            std::exit(2);
        nlapi_freeifaddrs(list);
    };
    addresses();
    for (int k = 0; k < vrf_count; ++k)
        nb::in_vrf(vrf_name(k), addresses);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    nlapi_monitor_close(mon);
    return took;
}

void initial_state_bench(benchmark::State &state)
{
    double subject_total = 0, reference_total = 0;
    uint64_t events = 0;
    for (auto _ : state) {
        const double reference = listing();
        const double subject = initial_state(events);
        reference_total += reference;
        subject_total += subject;
        state.SetIterationTime(subject);
    }
    state.counters["ratio"] = subject_total / reference_total;
    state.counters["events"] = static_cast<double>(events);
    state.counters["listing_ms"] = reference_total * 1e3 / static_cast<double>(state.iterations());
}

void listing_bench(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(listing());
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("InitialState/nlapi/100", initial_state_bench)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("InitialState/listing/100", listing_bench)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
    return nb::run_benchmarks(argc, argv, set_up);
}
