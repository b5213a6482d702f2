#include "benchsupport.h"
#include "vrf_scope.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nb {

void must(const std::string &command)
{
    // Non-zero also covers -1, when no shell could be started.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "benchmark set-up failed: %s\n", command.c_str());
        std::exit(2);
    }
}

void in_vrf(const std::string &vrf, const std::function<void()> &fn)
{
    // The scope must last until fn returns; its end brings the thread back.
    const tools::VrfScope scope(vrf, tools::VrfScope::Reason::system_error, [](const std::string &) {
        std::perror("cannot return to the default namespace");
        std::exit(2);
    });
    if (!scope.entered()) {
        std::fprintf(stderr, "cannot enter VRF %s: %s\n", vrf.c_str(), scope.why().c_str());
        std::exit(2);
    }
    fn();
}

double timed_scrape(int fd, size_t &bytes)
{
    static constexpr char request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    static char buffer[1 << 16];
    bytes = 0;
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
        bytes += static_cast<size_t>(n);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return took;
}

void report_calls(benchmark::State &state, uint64_t allocations_before, uint64_t allocations_after)
{
    const double calls = static_cast<double>(state.iterations());
    state.counters["calls_per_second"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    // Divides in floating point: 500 allocations over 1000 iterations give 0.5, not 0.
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
    // Initialize has already taken the flags it knows out of argv, so a leftover stops the program
    // before set_up runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    set_up();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

int open_descriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count - 1; // the directory's own
}

} // namespace nb
