// One scrape of nlapi-exporter over 10 VRFs of 100 veth links each, against
// one scrape of Debian's prometheus-node-exporter with only its netdev
// collector (and none of its own process metrics) over 1000 veth links in
// one namespace: the same number of interfaces, the exporter's spread over
// VRFs. Both are scraped over loopback by a fresh connection each time,
// alternately in one loop; the connection is made before the clock starts.
//   Scrape/nlapi/1000        the exporter with its default collectors
//                            (interfaces, neighbours, zones, wireguard, l2tp;
//                            qos needs a report description)
//   Scrape/nlapi_netdev/1000 the exporter with its interfaces collector alone
//   Scrape/node_exporter/1000
// "ratio" is the exporter's summed time over the node exporter's in the same
// loop; "time_per_link" the time of one scrape per interface.
// Run it inside nlapi-sandbox (bench/run does): it creates links and VRFs.
#include "benchsupport.h"
#include "child_process.h"
#include "loopback.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int vrf_count = 10;
constexpr int links_per_vrf = 100;
constexpr int links = vrf_count * links_per_vrf;
constexpr int exporter_port = 9847;
constexpr int exporter_netdev_port = 9848;
constexpr int node_exporter_port = 9100;

pid_t spawn(const std::vector<std::string> &words)
{
    const pid_t pid = tools::spawn_process(words, {.in = -1, .out = -1, .err = -1});
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", words[0].c_str());
        std::exit(2);
    }
    return pid;
}

// A connection to 127.0.0.1:port made inside the network namespace `netns`
// (a descriptor; -1 for the thread's own), or -1.
int connect_in(int netns, int port)
{
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) {
        std::perror("setns");
        std::exit(2);
    }
    const int fd = nt::connect_loopback(port);
    if (netns >= 0 && setns(home, CLONE_NEWNET) != 0) {
        std::perror("setns back");
        std::exit(2);
    }
    close(home);
    return fd;
}

struct Target {
    int netns; // -1: the benchmark's own namespace
    int port;
};

// One scrape on a connection made beforehand: the seconds from sending the
// request to the end of the answer, and the answer's size.
double scrape(const Target &target, size_t &bytes)
{
    const int fd = connect_in(target.netns, target.port);
    if (fd < 0) {
        std::fprintf(stderr, "cannot connect to port %d\n", target.port);
        std::exit(2);
    }
    return nb::timed_scrape(fd, bytes);
}

void wait_until_listening(const Target &target)
{
    for (int i = 0; i < 3000; ++i) {
        const int fd = connect_in(target.netns, target.port);
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "nothing listens on port %d\n", target.port);
    std::exit(2);
}

std::vector<pid_t> daemons;
Target exporter_default{-1, exporter_port};
Target exporter_netdev{-1, exporter_netdev_port};
Target node_exporter{-1, node_exporter_port};

void write_batch(const std::string &path, int pairs, const char *a, const char *b)
{
    FILE *out = std::fopen(path.c_str(), "w");
    for (int i = 0; i < pairs; ++i)
        std::fprintf(out, "link add name %s%d group 7 type veth peer name %s%d group 7\n", a, i, b, i);
    std::fprintf(out, "link set group 7 up\n");
    std::fclose(out);
}

void set_up()
{
    write_batch("/tmp/nlapi-bench-vrf.batch", links_per_vrf / 2, "xa", "xb");
    for (int v = 0; v < vrf_count; ++v) {
        const std::string vrf = "bv" + std::to_string(v);
        nb::must("ip netns add " + vrf + " && ip -n " + vrf + " link set lo up && ip -n " + vrf +
                 " -batch /tmp/nlapi-bench-vrf.batch");
    }
    // The node exporter's namespace has no name under /var/run/netns/, so
    // that the exporter does not see it.
    write_batch("/tmp/nlapi-bench-node.batch", links / 2, "na", "nb");
    const pid_t node = spawn({"unshare", "--net", "sh", "-c",
                              "ip link set lo up && ip -batch /tmp/nlapi-bench-node.batch && exec prometheus-node-exporter"
                              " --collector.disable-defaults --collector.netdev --web.disable-exporter-metrics"
                              " --web.listen-address=127.0.0.1:" +
                                  std::to_string(node_exporter_port)});
    daemons.push_back(node);
    daemons.push_back(spawn({NLAPI_EXPORTER_PATH}));
    daemons.push_back(spawn({NLAPI_EXPORTER_PATH, "--web.listen-address=127.0.0.1:" + std::to_string(exporter_netdev_port),
                             "--collector.disable-defaults", "--collector.interfaces"}));
    wait_until_listening(exporter_default);
    wait_until_listening(exporter_netdev);
    // The shell has become the node exporter once its namespace listens.
    for (int i = 0; i < 3000 && node_exporter.netns < 0; ++i) {
        const int fd = open(("/proc/" + std::to_string(node) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        struct stat a{}, b{};
        fstat(fd, &a);
        fstat(own, &b);
        close(own);
        if (a.st_ino != b.st_ino)
            node_exporter.netns = fd;
        else
            close(fd), std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wait_until_listening(node_exporter);
    sleep(1); // let the kernel settle before timing
}

void tear_down()
{
    for (pid_t pid : daemons)
        kill(pid, SIGTERM);
    for (pid_t pid : daemons)
        waitpid(pid, nullptr, 0);
}

void per_link(benchmark::State &state, size_t bytes)
{
    state.counters["links"] = links;
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["time_per_link"] =
        benchmark::Counter(links, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The exporter and the node exporter alternately; the exporter's time is the
// iteration's.
void against_node_exporter(benchmark::State &state, const Target &subject)
{
    double subject_total = 0;
    double reference_total = 0;
    size_t bytes = 0;
    size_t reference_bytes = 0;
    for (auto _ : state) {
        reference_total += scrape(node_exporter, reference_bytes);
        const double took = scrape(subject, bytes);
        subject_total += took;
        state.SetIterationTime(took);
    }
    state.counters["ratio"] = reference_total > 0 ? subject_total / reference_total : 0;
    per_link(state, bytes);
}

void scrape_nlapi(benchmark::State &state)
{
    against_node_exporter(state, exporter_default);
}

void scrape_nlapi_netdev(benchmark::State &state)
{
    against_node_exporter(state, exporter_netdev);
}

void scrape_node_exporter(benchmark::State &state)
{
    size_t bytes = 0;
    for (auto _ : state)
        state.SetIterationTime(scrape(node_exporter, bytes));
    per_link(state, bytes);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string n = std::to_string(links);
    benchmark::RegisterBenchmark(("Scrape/nlapi/" + n).c_str(), scrape_nlapi)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark(("Scrape/nlapi_netdev/" + n).c_str(), scrape_nlapi_netdev)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("Scrape/node_exporter/" + n).c_str(), scrape_node_exporter)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    const int status = nb::run_benchmarks(argc, argv, set_up);
    tear_down();
    return status;
}
