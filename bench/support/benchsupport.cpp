#include "benchsupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace nb {

void must(const std::string &command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "benchmark set-up failed: %s\n", command.c_str());
        std::exit(2);
    }
}

void in_vrf(const std::string &vrf, const std::function<void()> &fn)
{
    if (vrf == "1") {
        fn();
        return;
    }
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + vrf).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot enter VRF %s: %s\n", vrf.c_str(), std::strerror(errno));
        std::exit(2);
    }
    fn();
    if (setns(home, CLONE_NEWNET) != 0) {
        std::perror("cannot return to the default namespace");
        std::exit(2);
    }
    close(target);
    close(home);
}

void report_calls(benchmark::State &state, uint64_t allocations_before, uint64_t allocations_after)
{
    const double calls = static_cast<double>(state.iterations());
    state.counters["calls_per_second"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    state.counters["allocs_per_call"] = static_cast<double>(allocations_after - allocations_before) / calls;
}

int run_benchmarks(int argc, char **argv, const std::function<void()> &set_up)
{
    const char *sandbox = std::getenv("NLAPI_SANDBOX");
    if (sandbox == nullptr || std::strcmp(sandbox, "1") != 0) {
        std::fprintf(stderr, "%s: run the benchmarks through nlapi-sandbox (bench/run does)\n", argv[0]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    set_up();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace nb
