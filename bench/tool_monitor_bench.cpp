// The nlapi tool's monitor against ip's, side by side on the same changes:
//   ToolMonitor/nlapi/20000  `nlapi -j monitor` following every VRF (10) and
//                            `ip -o monitor` following v0, both writing into
//                            pipes this program reads, while 20,000 MTU
//                            changes are made in v0 at 10,000 a second: each
//                            process's CPU time (user and system, from its
//                            rusage) per line it wrote, and the ratio
//                            ("cpu_ratio", the tool's over ip's).
// Run it inside nlapi-sandbox (bench/run does): it creates links and VRFs.
#include "benchsupport.h"
#include "child_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef NLAPI_TOOL_PATH
#error "the benchmark's build defines NLAPI_TOOL_PATH"
#endif

namespace {

constexpr int vrf_count = 10;
constexpr int links = 100; // in v0
constexpr int changes = 20000;
constexpr int rate = 10000; // changes per second
constexpr uint32_t mtu_base = 1301;

// A process whose standard output a thread of ours reads, counting its lines.
class Follower {
public:
    explicit Follower(const std::vector<std::string> &words)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            std::exit(2);
        pid_ = tools::spawn_process(words, {.in = -1, .out = out[1], .err = -1});
        close(out[1]);
        if (pid_ < 0) {
            std::fprintf(stderr, "cannot start %s\n", words.front().c_str());
            std::exit(2);
        }
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[65536];
            for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
                lines_ += static_cast<uint64_t>(std::count(buffer, buffer + n, '\n'));
            close(fd);
        });
    }
    ~Follower()
    {
        if (pid_ > 0)
            stop();
    }
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    // Ends it: its CPU time in seconds, in user space and in the kernel.
    struct Cpu {
        double user, system;
        double total() const { return user + system; }
    };
    Cpu stop()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        reader_.join();
        const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
        return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
    }
    uint64_t lines() const { return lines_.load(); }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::atomic<uint64_t> lines_{0};
};

// printf into a string: GCC 12 at -O3 warns falsely of "v" + std::to_string(k).
template <typename... Args>
std::string text(const char *format, Args... args)
{
    char out[128];
    std::snprintf(out, sizeof(out), format, args...);
    return out;
}

template <typename Done>
bool wait_until(Done done, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int sock = -1; // a netlink socket made inside v0
std::vector<int> ifindexes;

// An MTU request without acknowledgement (the kernel answers only a refusal).
void send_mtu(int ifindex, uint32_t mtu)
{
    struct {
        nlmsghdr n;
        ifinfomsg i;
        rtattr a;
        uint32_t mtu;
    } req{};
    req.n.nlmsg_len = sizeof(req);
    req.n.nlmsg_type = RTM_NEWLINK;
    req.n.nlmsg_flags = NLM_F_REQUEST;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = ifindex;
    req.a.rta_type = IFLA_MTU;
    req.a.rta_len = RTA_LENGTH(sizeof(uint32_t));
    req.mtu = mtu;
    if (send(sock, &req, sizeof(req), 0) != static_cast<ssize_t>(sizeof(req)))
        std::exit(2);
}

// Changes the loopback's MTU in v0 until both wrote a line: both follow v0 then.
void until_both_follow(Follower &tool, Follower &ip)
{
    static uint32_t mtu = 60000;
    for (int tries = 0; tries < 500; ++tries) {
        nb::must(text("ip -n v0 link set lo mtu %u", ++mtu));
        if (wait_until([&] { return tool.lines() > 0 && ip.lines() > 0; }, 0.02))
            return;
    }
    std::fprintf(stderr, "the monitors never started\n");
    std::exit(2);
}

void monitor_json(benchmark::State &state)
{
    for (auto _ : state) {
        Follower tool({NLAPI_TOOL_PATH, "-j", "monitor"});
        Follower ip({"ip", "-o", "-n", "v0", "monitor"});
        until_both_follow(tool, ip);
        const uint64_t tool_before = tool.lines(), ip_before = ip.lines();

        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const int per_step = rate / 1000; // a step of 1 ms
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < changes; ++i) {
            if (i % per_step == 0) {
                next.tv_nsec += 1000000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            send_mtu(ifindexes[static_cast<size_t>(i % links)], mtu_base + static_cast<uint32_t>(i / links));
        }
        const auto sent = std::chrono::steady_clock::now();
        wait_until([&] { return tool.lines() >= tool_before + changes && ip.lines() >= ip_before + changes; }, 5);
        const Follower::Cpu tool_cpu = tool.stop();
        const Follower::Cpu ip_cpu = ip.stop();

        const double tool_events = static_cast<double>(tool.lines());
        const double ip_events = static_cast<double>(ip.lines());
        const double us = tool_cpu.total() * 1e6 / std::max(tool_events, 1.0);
        const double ip_us = ip_cpu.total() * 1e6 / std::max(ip_events, 1.0);
        state.SetIterationTime(std::chrono::duration<double>(sent - start).count());
        state.counters["events"] = tool_events;
        state.counters["ip_events"] = ip_events;
        state.counters["lost"] = std::max(0.0, static_cast<double>(tool_before + changes) - tool_events);
        state.counters["us_per_event"] = us;
        state.counters["ip_us_per_event"] = ip_us;
        state.counters["user_us_per_event"] = tool_cpu.user * 1e6 / std::max(tool_events, 1.0);
        state.counters["ip_user_us_per_event"] = ip_cpu.user * 1e6 / std::max(ip_events, 1.0);
        state.counters["cpu_ratio"] = us / ip_us;
    }
}

void set_up()
{
    for (int k = 0; k < vrf_count; ++k) {
        nb::must(text("ip netns add v%d && ip -n v%d link set lo up", k, k));
    }
    std::string batch;
    for (int j = 0; j < links; ++j)
        batch += text("link add m%d type bridge\n", j);
    nb::must("printf '" + batch + "' | ip -n v0 -batch -");
    nb::in_vrf("v0", [] {
        sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int j = 0; j < links; ++j) {
            ifreq ifr{};
            std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "m%d", j);
            if (sock < 0 || probe < 0 || ioctl(probe, SIOCGIFINDEX, &ifr) != 0)
                std::exit(2);
            ifindexes.push_back(ifr.ifr_ifindex);
        }
        close(probe);
    });
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("ToolMonitor/nlapi/20000", monitor_json)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(6);
    return nb::run_benchmarks(argc, argv, set_up);
}
