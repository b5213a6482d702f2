// nlapi_getifaddrs against the C library's getifaddrs, in the same run and the
// same namespace: a small namespace, then 1000 and 4000 links with one address
// each. Each benchmark reports wall time and the thread's user CPU time per
// call; at the end the ratios (nlapi / C library) of the medians are printed.
//
// The program moves itself into a private network namespace first: nothing
// it creates reaches the host's interfaces. Run it as root.
#include <benchmark/benchmark.h>
#include <nlapi.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kBenchGroup = 77; // interface group of every link the benchmark creates

int run_shell(const std::string &command)
{
    const int status = std::system(command.c_str());
    if (status != 0)
        std::fprintf(stderr, "ifaddrs_bench: failed (%d): %s\n", status, command.c_str());
    return status;
}

// The namespace holds `links` benchmark links (veth pairs), each with one IPv4 address; 0 means
// the small namespace: loopback and one veth pair with three addresses.
class Namespace {
public:
    bool ensure(int links)
    {
        if (links == links_)
            return true;
        clear();
        std::string batch;
        if (links == 0) {
            batch = "link add name sa group 77 type veth peer name sb group 77\n"
                    "addr add 10.0.0.1/24 dev sa\naddr add 10.0.1.1/24 dev sa\naddr add 10.0.2.1/32 dev sb\n";
        }
        for (int i = 0; i < links / 2; ++i) {
            const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
            batch += "link add name " + a + " group 77 type veth peer name " + b + " group 77\n";
            batch += "addr add " + address(2 * i) + " dev " + a + "\naddr add " + address(2 * i + 1) + " dev " + b + "\n";
        }
        FILE *ip = popen("ip -batch -", "w");
        if (ip == nullptr)
            return false;
        std::fputs(batch.c_str(), ip);
        const int status = pclose(ip);
        if (status != 0)
            std::fprintf(stderr, "ifaddrs_bench: ip -batch failed (%d)\n", status);
        links_ = status == 0 ? links : -1;
        std::this_thread::sleep_for(std::chrono::seconds(2)); // let the kernel settle
        return status == 0;
    }

    // Deletes every benchmark link and lets the kernel settle.
    void clear()
    {
        if (links_ == -2)
            return;
        run_shell("ip link del group " + std::to_string(kBenchGroup) + " 2>/dev/null || true");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        links_ = -2;
    }

private:
    static std::string address(int i) { return "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32"; }

    int links_ = -2; // -2: nothing created, -1: creation failed
};

Namespace the_namespace;

double thread_user_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

double wall_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Spent {
    double wall = 0;
    double user = 0;
    size_t entries = 0;
};

// One call of a list function and its release, timed.
template <int (*List)(ifaddrs **), void (*Free)(ifaddrs *)>
bool timed_call(Spent &spent)
{
    const double wall = wall_seconds();
    const double user = thread_user_seconds();
    ifaddrs *head = nullptr;
    if (List(&head) != 0)
        return false;
    size_t entries = 0;
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
        ++entries;
    benchmark::DoNotOptimize(entries);
    Free(head);
    spent.user += thread_user_seconds() - user;
    spent.wall += wall_seconds() - wall;
    spent.entries = entries;
    return true;
}

constexpr auto nlapi_call = timed_call<nlapi_getifaddrs, nlapi_freeifaddrs>;
constexpr auto libc_call = timed_call<getifaddrs, freeifaddrs>;

// Both functions in every iteration, in alternating order, so that drift and cache order cancel
// out; the counters give each one's wall and user CPU time per call.
void BM_getifaddrs(benchmark::State &state)
{
    if (!the_namespace.ensure(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot create the links");
        return;
    }
    Spent ours, theirs;
    bool ours_first = true;
    for (auto _ : state) {
        const bool ok = ours_first ? nlapi_call(ours) && libc_call(theirs) : libc_call(theirs) && nlapi_call(ours);
        if (!ok) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
        ours_first = !ours_first;
    }
    if (ours.entries != theirs.entries)
        state.SkipWithError("the two lists differ in length");
    using benchmark::Counter;
    state.counters["nlapi_wall_us"] = Counter(ours.wall * 1e6, Counter::kAvgIterations);
    state.counters["libc_wall_us"] = Counter(theirs.wall * 1e6, Counter::kAvgIterations);
    state.counters["nlapi_user_us"] = Counter(ours.user * 1e6, Counter::kAvgIterations);
    state.counters["libc_user_us"] = Counter(theirs.user * 1e6, Counter::kAvgIterations);
    state.counters["entries"] = static_cast<double>(ours.entries);
}

constexpr int kRepetitions = 9;

void register_benchmarks()
{
    benchmark::RegisterBenchmark("getifaddrs_pair", BM_getifaddrs)
        ->ArgName("links")
        ->Arg(0)
        ->Arg(1000)
        ->Arg(4000)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

// Keeps the medians of every run while the usual reporter prints them.
template <class Base>
class MedianCollector : public Base {
public:
    using Median = std::map<std::string, double>;
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run> &runs) override
    {
        for (const auto &run : runs) {
            if (run.aggregate_name != "median" || run.error_occurred)
                continue;
            Median &median = medians_[run.run_name.args];
            for (const auto &[name, counter] : run.counters)
                median[name] = counter.value;
        }
        Base::ReportRuns(runs);
    }
    const std::map<std::string, Median> &medians() const { return medians_; }

private:
    std::map<std::string, Median> medians_;
};

template <class Collector>
void print_ratios(const Collector &collector)
{
    std::fprintf(stderr, "\nnlapi_getifaddrs against the C library's getifaddrs, medians of %d runs:\n",
                 kRepetitions);
    std::fprintf(stderr, "%-6s %8s %12s %12s %8s %12s %12s %8s\n", "links", "entries", "nlapi_wall", "libc_wall",
                 "wall", "nlapi_user", "libc_user", "user");
    for (int links : {0, 1000, 4000}) {
        const auto found = collector.medians().find("links:" + std::to_string(links));
        if (found == collector.medians().end())
            continue;
        auto m = found->second;
        std::fprintf(stderr, "%-6s %8.0f %10.1fus %10.1fus %7.2fx %10.1fus %10.1fus %7.2fx\n",
                     links == 0 ? "small" : std::to_string(links).c_str(), m["entries"], m["nlapi_wall_us"],
                     m["libc_wall_us"], m["nlapi_wall_us"] / m["libc_wall_us"], m["nlapi_user_us"],
                     m["libc_user_us"], m["libc_user_us"] > 0 ? m["nlapi_user_us"] / m["libc_user_us"] : 0.0);
    }
}

template <class Base>
int run_with(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    MedianCollector<Base> collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    the_namespace.clear();
    print_ratios(collector);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "ifaddrs_bench: cannot get a private network namespace: %s\n", std::strerror(errno));
        return 1;
    }
    run_shell("ip link set lo up");
    register_benchmarks();
    bool json = false;
    for (int i = 1; i < argc; ++i)
        json = json || std::strcmp(argv[i], "--benchmark_format=json") == 0;
    return json ? run_with<benchmark::JSONReporter>(argc, argv) : run_with<benchmark::ConsoleReporter>(argc, argv);
}
