// Cost that grows only with the work: the tools and the exporter over N VRFs
// (NLAPI_SCALE_BENCH_VRFS: scale_bench 100, scale_300_bench and
// scale_1000_bench the others, each program in a sandbox of its own), each
// VRF with lo and 5 veth pairs (11 links), in the sandbox:
//   Scale_show/nlapi/N          `nlapi show`, every interface of every VRF
//   Scale_neigh/nlapi/N         `nlapi neigh`, every VRF's neighbours
//   Scale_qos/nlapi/N           `nlapi qos show`, every qdisc, class and filter
//   Scale_scrape/nlapi/N        one scrape of nlapi-exporter with every default
//                               collector, ten seconds after the links came up
//   Scale_scrape/nlapi_settled/N  the same half a minute after the links came
//                               up, once their neighbour entries have settled
//   Scale_scrape/nlapi_without_neighbours/N  a scrape of an exporter without
//                               its neighbours collector, settled: what the
//                               neighbours (kept from the monitor's events, no
//                               dump per VRF) add is the difference
//   Scale_descriptors/nlapi/N   the descriptors a namespace cache holds per VRF
// Each tool run is a process of its own, its output thrown away; a scrape is
// the exporter's answer over loopback on a connection made beforehand. Every
// entry reports its wall time (the iteration's), "time_per_link", the CPU time
// of the tool's process or of every thread of the exporter ("cpu_seconds",
// "cpu_per_link"); the neighbour listing also "neighbours", the entries of
// the router's neighbour table (every namespace's: the kernel walks them all
// for each VRF's dump) when it ran.
//
// The entries run in the order of main(), never interleaved: the neighbour
// table changes as the links age (IPv6's first messages make entries, the
// garbage collector removes most of them about a minute later), so those that
// read it run first, the scrape ten seconds after the links came up, the
// neighbour listing next, the settled scrape at half a minute, each in the
// state its name says. The monitor's open until every VRF is followed is
// bench/monitor_bench.cpp's.
#include "benchsupport.h"
#include "child_process.h"
#include "loopback.h"
#include "vrf_list.h"

#include <nlapi.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef NLAPI_SCALE_BENCH_VRFS
#define NLAPI_SCALE_BENCH_VRFS 100
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int vrf_count = NLAPI_SCALE_BENCH_VRFS;
constexpr int veth_pairs = 5;
constexpr int links_per_vrf = 1 + 2 * veth_pairs;
constexpr int links = vrf_count * links_per_vrf;
// The exporter with every default collector, and one without its neighbours collector.
struct Exporter {
    std::vector<std::string> arguments;
    int port;
    pid_t pid = -1;
};
Exporter with_neighbours{{"--web.listen-address=127.0.0.1:9847"}, 9847};
Exporter without_neighbours{{"--web.listen-address=127.0.0.1:9848", "--no-collector.neighbours"}, 9848};

Clock::time_point links_up;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void wait_until(Clock::time_point when)
{
    std::this_thread::sleep_until(when);
}

// The VRFs, each made by one ip -batch inside it.
void make_vrfs()
{
    const char batch[] = "/tmp/nlapi-scale-bench.batch";
    FILE *out = std::fopen(batch, "w");
    if (out == nullptr) {
        std::perror(batch);
        std::exit(2);
    }
    for (int i = 0; i < veth_pairs; ++i)
        std::fprintf(out, "link add name va%d type veth peer name vb%d\n", i, i);
    for (int i = 0; i < veth_pairs; ++i)
        std::fprintf(out, "link set va%d up\nlink set vb%d up\n", i, i);
    std::fprintf(out, "link set lo up\n");
    std::fclose(out);
    for (int v = 0; v < vrf_count; ++v) {
        char command[128];
        std::snprintf(command, sizeof(command), "ip netns add s%d && ip -n s%d -batch %s", v, v, batch);
        nb::must(command);
    }
}

// The CPU time of every thread of a process so far (the schedulers' own
// account, in nanoseconds).
double process_cpu_seconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    double total = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE *in = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (in == nullptr)
            continue; // the thread ended meanwhile
        unsigned long long ns = 0;
        if (std::fscanf(in, "%llu", &ns) == 1)
            total += static_cast<double>(ns) * 1e-9;
        std::fclose(in);
    }
    closedir(dir);
    return total;
}

// The entries of the router's neighbour table: one dump in the first VRF,
// whose cost is the kernel's walk over every namespace's entries; the
// entries counted are those of every VRF alike (each holds the same links).
int neighbour_entries()
{
    int entries = 0;
    nb::in_vrf("s0", [&] {
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        struct {
            nlmsghdr header;
            ndmsg message;
        } request{};
        request.header.nlmsg_len = sizeof(request);
        request.header.nlmsg_type = RTM_GETNEIGH;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        if (fd < 0 || send(fd, &request, sizeof(request), 0) < 0) {
            std::perror("neighbour dump");
            std::exit(2);
        }
        static char buffer[32768];
        for (bool done = false; !done;) {
            int left = static_cast<int>(recv(fd, buffer, sizeof(buffer), 0));
            if (left <= 0)
                break;
            for (auto *message = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(message, left);
                 message = NLMSG_NEXT(message, left)) {
                if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                ++entries;
            }
        }
        close(fd);
    });
    return entries * vrf_count;
}

void per_link(benchmark::State &state, double cpu_seconds)
{
    const double runs = static_cast<double>(state.iterations());
    state.counters["vrfs"] = vrf_count;
    state.counters["links"] = links;
    state.counters["seconds"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["time_per_link"] =
        benchmark::Counter(links, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["cpu_seconds"] = cpu_seconds / runs;
    state.counters["cpu_per_link"] = cpu_seconds / runs / links;
}

// One run of the tool with these arguments: its wall and CPU time.
double run_tool(const std::vector<std::string> &arguments, double &cpu_seconds)
{
    std::vector<std::string> words{NLAPI_TOOL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const auto start = Clock::now();
    const pid_t pid = tools::spawn_process(words, {.in = -1, .out = -1, .err = -1});
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "nlapi %s failed\n", arguments.front().c_str());
        std::exit(2);
    }
    const double took = seconds_since(start);
    const auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    cpu_seconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return took;
}

void tool(benchmark::State &state, const std::vector<std::string> &arguments)
{
    double cpu = 0;
    for (auto _ : state)
        state.SetIterationTime(run_tool(arguments, cpu));
    per_link(state, cpu);
}

void show(benchmark::State &state)
{
    tool(state, {"show"});
}

void neigh(benchmark::State &state)
{
    tool(state, {"neigh"});
    state.counters["neighbours"] = neighbour_entries();
}

void qos(benchmark::State &state)
{
    tool(state, {"qos", "show"});
}

// One scrape on a connection made beforehand: from the request to the end of
// the answer.
double scrape_once(const Exporter &exporter, size_t &bytes)
{
    const int fd = nt::connect_loopback(exporter.port);
    if (fd < 0) {
        std::fprintf(stderr, "cannot connect to the exporter\n");
        std::exit(2);
    }
    return nb::timed_scrape(fd, bytes);
}

void scrape_of(benchmark::State &state, const Exporter &exporter)
{
    double cpu = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds(exporter.pid);
        state.SetIterationTime(scrape_once(exporter, bytes));
        cpu += process_cpu_seconds(exporter.pid) - cpu_before;
    }
    per_link(state, cpu);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void scrape(benchmark::State &state)
{
    scrape_of(state, with_neighbours);
}

void scrape_settled(benchmark::State &state)
{
    wait_until(links_up + std::chrono::seconds(30));
    scrape_of(state, with_neighbours);
}

void scrape_without_neighbours(benchmark::State &state)
{
    scrape_of(state, without_neighbours);
}

// The descriptors a cache holds for the VRFs it knows (its 32 slots besides
// the default VRF's), per VRF.
void descriptors(benchmark::State &state)
{
    const std::vector<std::string> vrfs = tools::vrf_list();
    const int known = std::min<int>(NLAPI_CACHE_VRFS_SIZE - 1, static_cast<int>(vrfs.size()) - 1);
    int held = 0;
    for (auto _ : state) {
        nlapi_cache cache;
        const int before = nb::open_descriptors();
        const auto start = Clock::now();
        if (nlapi_cache_init(&cache) != 0) {
            std::fprintf(stderr, "nlapi_cache_init: %s\n", nlapi_last_error());
            std::exit(2);
        }
        for (int i = 1; i <= known; ++i)
            if (nlapi_cache_get_netlink_fd(&cache, vrfs[static_cast<size_t>(i)].c_str()) < 0) {
                std::fprintf(stderr, "VRF %s: %s\n", vrfs[static_cast<size_t>(i)].c_str(), nlapi_last_error());
                std::exit(2);
            }
        state.SetIterationTime(seconds_since(start));
        held = nb::open_descriptors() - before;
        nlapi_cache_clear(&cache);
    }
    state.counters["vrfs"] = vrf_count;
    state.counters["vrfs_in_cache"] = known;
    state.counters["per_vrf"] = static_cast<double>(held) / (known + 1);
}

// Started, listening, and its first scrape (which sets its buffers up) done.
void start(Exporter &exporter)
{
    std::vector<std::string> words{NLAPI_EXPORTER_PATH};
    words.insert(words.end(), exporter.arguments.begin(), exporter.arguments.end());
    exporter.pid = tools::spawn_process(words, {.in = -1, .out = -1, .err = -1});
    if (exporter.pid < 0) {
        std::fprintf(stderr, "cannot start the exporter\n");
        std::exit(2);
    }
    for (int i = 0; i < 3000; ++i) {
        const int fd = nt::connect_loopback(exporter.port);
        if (fd >= 0) {
            close(fd);
            size_t bytes = 0;
            scrape_once(exporter, bytes);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the exporter does not listen\n");
    std::exit(2);
}

void stop(const Exporter &exporter)
{
    if (exporter.pid > 0) {
        kill(exporter.pid, SIGTERM);
        waitpid(exporter.pid, nullptr, 0);
    }
}

void set_up()
{
    make_vrfs();
    links_up = Clock::now();
    start(with_neighbours);
    start(without_neighbours);
    wait_until(links_up + std::chrono::seconds(10));
}

void tear_down()
{
    stop(with_neighbours);
    stop(without_neighbours);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string n = std::to_string(vrf_count);
    // Those that read the neighbours first, while the links' first entries are there.
    const std::pair<const char *, void (*)(benchmark::State &)> entries[] = {
        {"Scale_scrape/nlapi/", scrape},
        {"Scale_neigh/nlapi/", neigh},
        {"Scale_scrape/nlapi_settled/", scrape_settled},
        {"Scale_show/nlapi/", show},
        {"Scale_qos/nlapi/", qos},
        {"Scale_scrape/nlapi_without_neighbours/", scrape_without_neighbours},
        {"Scale_descriptors/nlapi/", descriptors},
    };
    for (const auto &[family, fn] : entries) {
        std::string name = family;
        name.append(n);
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseManualTime();
    }
    // In the order registered, whatever bench/run asks for: the last flag wins.
    std::vector<char *> args(argv, argv + argc);
    static char in_order[] = "--benchmark_enable_random_interleaving=false";
    args.push_back(in_order);
    int count = static_cast<int>(args.size());
    const int status = nb::run_benchmarks(count, args.data(), set_up);
    tear_down();
    return status;
}
