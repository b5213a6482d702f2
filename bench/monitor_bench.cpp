// The event monitor over 10 VRFs against `ip -o monitor link` following one
// of them, both running through the same changes:
//   Burst/nlapi/10000    each VRF changes 1000 links (create, set up, set the
//                        MTU, delete) with one `ip -batch` per VRF, all ten at
//                        once, as fast as ip can. One monitor of every VRF
//                        must see each change or a resync event of its VRF
//                        ("lost" counts the changes seen neither way); its
//                        reading thread's CPU time per event against ip
//                        monitor's per event ("cpu_ratio", same run).
//   Latency/nlapi/10000  10,000 MTU changes per second spread over the 10
//                        VRFs (100 links each), sent paced by this program:
//                        the time from a change's notification to the
//                        caller's read of its event, median and 99th
//                        percentile, and ip monitor's (to the time stamp ip
//                        gives the line) for the VRF it follows.
//   ToolMonitor/nlapi/20000  the tool's monitor, `nlapi -j monitor` over
//                        every VRF, beside `ip -o monitor` following v0, on
//                        the same 20,000 MTU changes in v0 at 10,000 a
//                        second: each process's CPU time (user and system)
//                        per line it wrote, and their ratio ("cpu_ratio");
//                        and per line, each one's context switches and the
//                        reads that took its lines in (nearly: the times
//                        its writes woke our reader).
// The kernel stamps no notification. It handles a route request within the
// sender's call and queues the notification before the call returns, a few
// microseconds after the change: the latencies run from the send's return
// (a read before it counts as 0). "p99_from_request_ms" runs from before the
// send instead, which adds the wait for the kernel's routing lock (shared by
// every namespace of the machine) and the request's handling.
// Run it inside nlapi-sandbox (bench/run does): it creates links and VRFs.
#include "benchsupport.h"
#include "child_process.h"

#include <nlapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <poll.h>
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
constexpr int burst_links = 1000;  // per VRF
constexpr int paced_links = 100;   // per VRF
constexpr int paced_rate = 10000;  // changes per second, all VRFs together
constexpr int paced_changes = 20000;
constexpr uint32_t burst_mtu = 1400;
constexpr uint32_t paced_mtu_base = 1301;

// "v3", "l17": written with snprintf, as GCC 12 at -O3 warns falsely of "v" + std::to_string(k).
std::string numbered(char prefix, int n)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%c%d", prefix, n);
    return text;
}

std::string vrf_name(int k)
{
    return numbered('v', k);
}

int64_t realtime_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double thread_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// "v3" -> 3, "l17" -> 17 (after the prefix); -1 for anything else.
int number_after(const char *text, char prefix)
{
    if (text[0] != prefix || text[1] < '0' || text[1] > '9')
        return -1;
    return std::atoi(text + 1);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// ------------------------------------------------------------- ip monitor

// A monitor process (`ip ... monitor link` in one VRF, the nlapi tool's),
// its lines collected by a thread of ours.
class MonitorProcess {
public:
    explicit MonitorProcess(const std::vector<std::string> &words)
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
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    // Ends it: its CPU time in seconds (user and system).
    double stop()
    {
        switches_ = context_switches();
        kill(pid_, SIGTERM);
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
        reader_.join();
        user_s_ = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
        return user_s_ + static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
    }
    // Of that CPU time, what it spent in user space.
    double user_s() const { return user_s_; }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }
    int64_t last_line_ns() const { return last_line_ns_.load(); }
    // Its context switches (voluntary and not) until stop(), and the reads
    // that took its lines in: how often its writes found our reader asleep,
    // nearly.
    double switches() const { return switches_; }
    double reads() const { return static_cast<double>(reads_.load()); }

private:
    double context_switches() const
    {
        FILE *status = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
        double total = 0;
        char line[256];
        while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
            unsigned long n = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %lu", &n) == 1)
                total += static_cast<double>(n);
        }
        if (status != nullptr)
            std::fclose(status);
        return total;
    }

    void read_lines(int fd)
    {
        std::string partial;
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            ++reads_;
            last_line_ns_ = realtime_ns();
            partial.append(buffer, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
        }
        close(fd);
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<int64_t> last_line_ns_{0};
    std::atomic<uint64_t> reads_{0};
    double user_s_ = 0;
    double switches_ = 0;
};

// -------------------------------------------------------------- the monitor

// A monitor of every VRF read by a thread of its own, as a daemon's event
// loop would: poll, then read until nothing waits. handle() sees each event.
class MonitorThread {
public:
    template <typename Handle>
    MonitorThread(unsigned kinds, Handle handle)
    {
        if (nlapi_monitor_open(&monitor_, kinds, nullptr, 0) != 0) {
            std::fprintf(stderr, "nlapi_monitor_open failed\n");
            std::exit(2);
        }
        thread_ = std::thread([this, handle] {
            const double cpu_before = thread_cpu_s();
            nlapi_event events[256];
            while (!stop_) {
                pollfd p{nlapi_monitor_fd(monitor_), POLLIN, 0};
                if (poll(&p, 1, 10) <= 0)
                    continue;
                unsigned count = 0;
                do {
                    if (nlapi_monitor_read(monitor_, events, std::size(events), &count) != 0) {
                        std::fprintf(stderr, "nlapi_monitor_read failed\n");
                        std::exit(2);
                    }
                    const int64_t now = realtime_ns();
                    for (unsigned i = 0; i < count; ++i)
                        handle(events[i], now);
                    if (count > 0) {
                        events_ += count;
                        last_event_ns_ = now;
                    }
                } while (count == std::size(events));
            }
            cpu_s_ = thread_cpu_s() - cpu_before;
        });
    }
    ~MonitorThread()
    {
        stop();
        nlapi_monitor_close(monitor_);
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t events() const { return events_.load(); }
    int64_t last_event_ns() const { return last_event_ns_.load(); }
    double cpu_s() const { return cpu_s_; }
    nlapi_monitor_stats stats() const
    {
        nlapi_monitor_stats stats{};
        nlapi_monitor_get_stats(monitor_, &stats);
        return stats;
    }

private:
    nlapi_monitor *monitor_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> events_{0};
    std::atomic<int64_t> last_event_ns_{0};
    double cpu_s_ = 0;
};

// Waits until `done` holds, or the seconds pass; false then.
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

// Changes the loopback's MTU in v0 until the monitors reported something
// (`reported` holds): then they surely follow v0.
template <typename Reported>
void until_following(Reported reported)
{
    static uint32_t mtu = 60000;
    for (int tries = 0; tries < 500; ++tries) {
        nb::must("ip -n v0 link set lo mtu " + std::to_string(++mtu));
        if (wait_until(reported, 0.02))
            return;
    }
    std::fprintf(stderr, "the monitors never started\n");
    std::exit(2);
}

void until_both_follow(MonitorThread &monitor, MonitorProcess &ip)
{
    until_following([&] { return monitor.events() > 0 && ip.count() > 0; });
}

// send(i) for i from 0 to changes - 1 at paced_rate a second, in steps of
// 1 ms: the seconds it took.
template <typename Send>
double send_paced(int changes, Send send)
{
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int per_step = paced_rate / 1000;
    const int64_t start = realtime_ns();
    for (int i = 0; i < changes; ++i) {
        if (i % per_step == 0) {
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        send(i);
    }
    return static_cast<double>(realtime_ns() - start) * 1e-9;
}

// -------------------------------------------------------------------- burst

enum Change : uint8_t { created = 1, brought_up = 2, set_mtu = 4, deleted = 8, every_change = 15 };

std::string burst_batch_file()
{
    const std::string path = "/run/nlapi-monitor-burst.batch";
    std::string text;
    for (const char *verb : {"add", "up", "mtu"})
        for (int i = 0; i < burst_links; ++i) {
            const std::string name = numbered('l', i);
            if (std::strcmp(verb, "add") == 0)
                text += "link add " + name + " group 9 type bridge\n";
            else if (std::strcmp(verb, "up") == 0)
                text += "link set " + name + " up\n";
            else
                text += "link set " + name + " mtu " + std::to_string(burst_mtu) + "\n";
        }
    // One request deletes them all: a deletion one by one waits for the
    // kernel's grace period each time (some 50 ms), which is not ip's pace.
    text += "link del group 9\n";
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0)
        std::exit(2);
    return path;
}

// What a link event (or an ip monitor line) shows of the burst's changes.
uint8_t changes_of(bool is_delete, uint32_t flags, uint32_t mtu)
{
    if (is_delete)
        return deleted;
    uint8_t seen = created;
    if ((flags & IFF_UP) != 0)
        seen |= brought_up;
    if (mtu == burst_mtu)
        seen |= set_mtu;
    return seen;
}

void burst(benchmark::State &state)
{
    const std::string batch = burst_batch_file();
    for (auto _ : state) {
        std::vector<std::array<std::atomic<uint8_t>, burst_links>> seen(vrf_count);
        std::array<std::atomic<bool>, vrf_count> resynced{};
        for (auto &links : seen)
            for (auto &link : links)
                link = 0;
        std::atomic<int> complete{0};
        std::atomic<bool> counting{false};
        MonitorThread monitor(NLAPI_MONITOR_LINK | NLAPI_MONITOR_VRF, [&](const nlapi_event &e, int64_t) {
            const int k = number_after(e.vrf, 'v');
            if (!counting || k < 0 || k >= vrf_count)
                return;
            if (e.kind == NLAPI_EVENT_RESYNC) {
                resynced[k] = true;
                return;
            }
            const int i = number_after(e.data.link.ifname, 'l');
            if (e.kind != NLAPI_EVENT_LINK || i < 0 || i >= burst_links)
                return;
            const uint8_t change = changes_of(e.action == NLAPI_EVENT_DEL, e.data.link.flags, e.data.link.mtu);
            const uint8_t before = seen[k][i].fetch_or(change);
            if (before != every_change && (before | change) == every_change)
                ++complete;
        });
        MonitorProcess ip({"ip", "-o", "-n", "v0", "monitor", "link"});
        until_both_follow(monitor, ip);
        counting = true;
        const uint64_t events_before = monitor.events();
        const size_t ip_before = ip.count();

        const int64_t start = realtime_ns();
        std::vector<pid_t> batches;
        for (int k = 0; k < vrf_count; ++k)
            batches.push_back(tools::spawn_process({"ip", "-n", vrf_name(k), "-batch", batch}, {}));
        for (pid_t pid : batches)
            waitpid(pid, nullptr, 0);
        const int64_t changed = realtime_ns();
        // Every change in, or the monitors quiet for half a second.
        uint64_t last_events = 0;
        size_t last_lines = 0;
        int quiet = 0;
        while (quiet < 250 && complete < vrf_count * burst_links) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const bool moved = monitor.events() != last_events || ip.count() != last_lines;
            last_events = monitor.events();
            last_lines = ip.count();
            quiet = moved ? 0 : quiet + 1;
        }
        wait_until([&] { return ip.count() >= ip_before + 4 * burst_links; }, 0.5);
        monitor.stop();
        const double ip_cpu = ip.stop();

        int lost = 0, covered = 0, resyncs = 0;
        for (int k = 0; k < vrf_count; ++k) {
            resyncs += resynced[k];
            for (int i = 0; i < burst_links; ++i)
                for (uint8_t change : {created, brought_up, set_mtu, deleted})
                    if ((seen[k][i] & change) == 0)
                        (resynced[k] ? covered : lost) += 1;
        }
        // ip's view of v0, from its lines ("Deleted 5: l3: <...UP...> mtu 1400 ...").
        std::vector<uint8_t> ip_seen(burst_links, 0);
        const std::vector<std::string> lines = ip.take();
        for (size_t n = ip_before; n < lines.size(); ++n) {
            const std::string &line = lines[n];
            const bool is_delete = line.rfind("Deleted ", 0) == 0;
            const size_t name_at = line.find(": l");
            if (name_at == std::string::npos)
                continue;
            const int i = number_after(line.c_str() + name_at + 2, 'l');
            if (i < 0 || i >= burst_links)
                continue;
            const bool up = line.find(",UP") != std::string::npos || line.find("<UP") != std::string::npos;
            const bool mtu = line.find(" mtu " + std::to_string(burst_mtu) + " ") != std::string::npos;
            ip_seen[i] |= changes_of(is_delete, up ? IFF_UP : 0, mtu ? burst_mtu : 0);
        }
        int ip_lost = 0;
        for (uint8_t s : ip_seen)
            for (uint8_t change : {created, brought_up, set_mtu, deleted})
                ip_lost += (s & change) == 0;

        const double events = static_cast<double>(monitor.events() - events_before);
        const double ip_events = static_cast<double>(lines.size() - ip_before);
        const double us_per_event = monitor.cpu_s() * 1e6 / std::max(events, 1.0);
        const double ip_us_per_event = ip_cpu * 1e6 / std::max(ip_events, 1.0);
        state.SetIterationTime(static_cast<double>(std::max(monitor.last_event_ns(), changed) - start) * 1e-9);
        state.counters["lost"] = lost;
        state.counters["covered_by_resync"] = covered;
        state.counters["resyncs"] = resyncs;
        state.counters["overruns"] = static_cast<double>(monitor.stats().overruns);
        state.counters["events"] = events;
        state.counters["ip_events"] = ip_events;
        state.counters["ip_lost"] = ip_lost;
        state.counters["us_per_event"] = us_per_event;
        state.counters["ip_us_per_event"] = ip_us_per_event;
        state.counters["cpu_ratio"] = us_per_event / ip_us_per_event;
        state.counters["changes_per_s"] = 4.0 * vrf_count * burst_links / (static_cast<double>(changed - start) * 1e-9);
        state.counters["lag_ms"] = static_cast<double>(std::max<int64_t>(0, monitor.last_event_ns() - changed)) * 1e-6;
        state.counters["ip_lag_ms"] = static_cast<double>(std::max<int64_t>(0, ip.last_line_ns() - changed)) * 1e-6;
    }
}

// ------------------------------------------------------------------ latency

struct PacedLink {
    int sock; // the VRF's netlink socket, made inside it
    int ifindex;
};
std::vector<std::vector<PacedLink>> paced_links_of; // [vrf][link]

void set_up_paced_links()
{
    paced_links_of.assign(vrf_count, {});
    for (int k = 0; k < vrf_count; ++k) {
        std::string text;
        for (int j = 0; j < paced_links; ++j)
            text += "link add " + numbered('m', j) + " type bridge\n";
        nb::must("printf '" + text + "' | ip -n " + vrf_name(k) + " -batch -");
        nb::in_vrf(vrf_name(k), [&] {
            const int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
            for (int j = 0; j < paced_links; ++j) {
                ifreq ifr{};
                std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "m%d", j);
                const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (sock < 0 || probe < 0 || ioctl(probe, SIOCGIFINDEX, &ifr) != 0)
                    std::exit(2);
                close(probe);
                paced_links_of[k].push_back({sock, ifr.ifr_ifindex});
            }
        });
    }
}

// An MTU request without acknowledgement (the kernel answers only a refusal).
void send_mtu(const PacedLink &link, uint32_t mtu)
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
    req.i.ifi_index = link.ifindex;
    req.a.rta_type = IFLA_MTU;
    req.a.rta_len = RTA_LENGTH(sizeof(uint32_t));
    req.mtu = mtu;
    if (send(link.sock, &req, sizeof(req), 0) != static_cast<ssize_t>(sizeof(req)))
        std::exit(2);
}

// "[2026-12-26T06:07:08.123456] ..." (ip -ts, TZ=UTC) -> ns since the epoch; -1 when it is no such line.
int64_t ip_stamp_ns(const std::string &line)
{
    tm t{};
    long usec = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%dT%d:%d:%d.%ld]", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec, &usec) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&t)) * 1000000000 + usec * 1000;
}

void latency(benchmark::State &state)
{
    constexpr int changes_per_link = paced_changes / (vrf_count * paced_links);
    // sent[vrf][link][change]: the send's return (requested: before the send); the change
    // sets MTU paced_mtu_base + change.
    static std::vector<std::atomic<int64_t>> sent(static_cast<size_t>(paced_changes));
    static std::vector<std::atomic<int64_t>> requested(static_cast<size_t>(paced_changes));
    auto slot = [](int k, int j, int c) { return static_cast<size_t>((k * paced_links + j) * changes_per_link + c); };
    for (auto _ : state) {
        for (auto &t : sent)
            t = 0;
        for (auto &t : requested)
            t = 0;
        // Stamped by the reader, turned into latencies once the sender is done.
        std::vector<std::pair<size_t, int64_t>> reads;
        reads.reserve(paced_changes);
        MonitorThread monitor(NLAPI_MONITOR_LINK, [&](const nlapi_event &e, int64_t now) {
            const int k = number_after(e.vrf, 'v');
            const int j = number_after(e.data.link.ifname, 'm');
            const int c = static_cast<int>(e.data.link.mtu) - static_cast<int>(paced_mtu_base);
            if (e.kind != NLAPI_EVENT_LINK || k < 0 || k >= vrf_count || j < 0 || j >= paced_links || c < 0 ||
                c >= changes_per_link)
                return;
            reads.emplace_back(slot(k, j, c), now);
        });
        MonitorProcess ip({"env", "TZ=UTC", "ip", "-ts", "-o", "-n", "v0", "monitor", "link"});
        until_both_follow(monitor, ip);

        // Paced: a request every 100 us, in steps of 1 ms.
        const double sending_s = send_paced(paced_changes, [&](int i) {
            const int k = i % vrf_count;
            const int j = (i / vrf_count) % paced_links;
            const int c = i / (vrf_count * paced_links);
            requested[slot(k, j, c)] = realtime_ns();
            send_mtu(paced_links_of[k][j], paced_mtu_base + static_cast<uint32_t>(c));
            sent[slot(k, j, c)] = realtime_ns();
        });
        wait_until([&] { return monitor.events() >= static_cast<uint64_t>(paced_changes); }, 5);
        wait_until([&] { return ip.count() >= static_cast<size_t>(paced_changes / vrf_count); }, 1);
        monitor.stop();
        ip.stop();

        auto since = [](int64_t now, int64_t at) { return static_cast<double>(std::max<int64_t>(0, now - at)) * 1e-6; };
        std::vector<double> latencies, from_request;
        for (const auto &[at, now] : reads) {
            latencies.push_back(since(now, sent[at]));
            from_request.push_back(since(now, requested[at]));
        }
        std::vector<double> ip_latencies;
        for (const std::string &line : ip.take()) {
            const int64_t stamp = ip_stamp_ns(line);
            const size_t name_at = line.find(": m");
            const size_t mtu_at = line.find(" mtu ");
            if (stamp < 0 || name_at == std::string::npos || mtu_at == std::string::npos)
                continue;
            const int j = number_after(line.c_str() + name_at + 2, 'm');
            const int c = std::atoi(line.c_str() + mtu_at + 5) - static_cast<int>(paced_mtu_base);
            if (j < 0 || j >= paced_links || c < 0 || c >= changes_per_link)
                continue;
            ip_latencies.push_back(since(stamp, sent[slot(0, j, c)]));
        }
        state.SetIterationTime(sending_s);
        state.counters["events_per_s"] = paced_changes / sending_s;
        state.counters["delivered"] = static_cast<double>(latencies.size());
        state.counters["p50_ms"] = percentile(latencies, 0.5);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["p99_from_request_ms"] = percentile(from_request, 0.99);
        state.counters["ip_delivered"] = static_cast<double>(ip_latencies.size());
        state.counters["ip_p50_ms"] = percentile(ip_latencies, 0.5);
        state.counters["ip_p99_ms"] = percentile(ip_latencies, 0.99);
        state.counters["p99_ratio"] = percentile(latencies, 0.99) / std::max(percentile(ip_latencies, 0.99), 1e-9);
    }
}

// ------------------------------------------------------------ the tool's

// The tool's MTUs: above the latency benchmark's, each change of a link a new one.
constexpr uint32_t tool_mtu_base = 2001;

void tool_monitor(benchmark::State &state)
{
    for (auto _ : state) {
        // The kernel settles first: the burst's deletion of 10,000 links goes on
        // in its workers for a while, on the CPUs both processes run on.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        MonitorProcess tool({NLAPI_TOOL_PATH, "-j", "monitor"});
        MonitorProcess ip({"ip", "-o", "-n", "v0", "monitor"});
        until_following([&] { return tool.count() > 0 && ip.count() > 0; });
        const size_t tool_before = tool.count(), ip_before = ip.count();
        const double sending_s = send_paced(paced_changes, [](int i) {
            send_mtu(paced_links_of[0][static_cast<size_t>(i % paced_links)],
                     tool_mtu_base + static_cast<uint32_t>(i / paced_links));
        });
        const auto all_in = [&] {
            return tool.count() >= tool_before + paced_changes && ip.count() >= ip_before + paced_changes;
        };
        wait_until(all_in, 5);
        const double tool_cpu = tool.stop();
        const double ip_cpu = ip.stop();
        const double tool_lines = static_cast<double>(tool.count());
        const double ip_lines = static_cast<double>(ip.count());
        const double us = tool_cpu * 1e6 / std::max(tool_lines, 1.0);
        const double ip_us = ip_cpu * 1e6 / std::max(ip_lines, 1.0);
        state.SetIterationTime(sending_s);
        state.counters["events"] = tool_lines;
        state.counters["ip_events"] = ip_lines;
        state.counters["lost"] = std::max(0.0, static_cast<double>(tool_before + paced_changes) - tool_lines);
        state.counters["us_per_event"] = us;
        state.counters["ip_us_per_event"] = ip_us;
        state.counters["user_us_per_event"] = tool.user_s() * 1e6 / std::max(tool_lines, 1.0);
        state.counters["ip_user_us_per_event"] = ip.user_s() * 1e6 / std::max(ip_lines, 1.0);
        state.counters["cpu_ratio"] = us / ip_us;
        state.counters["switches_per_event"] = tool.switches() / std::max(tool_lines, 1.0);
        state.counters["ip_switches_per_event"] = ip.switches() / std::max(ip_lines, 1.0);
        state.counters["reads_per_event"] = tool.reads() / std::max(tool_lines, 1.0);
        state.counters["ip_reads_per_event"] = ip.reads() / std::max(ip_lines, 1.0);
    }
}

void set_up()
{
    for (int k = 0; k < vrf_count; ++k) {
        nb::must("ip netns add " + vrf_name(k));
        nb::must("ip -n " + vrf_name(k) + " link set lo up");
    }
    set_up_paced_links();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("Burst/nlapi/10000", burst)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(3);
    benchmark::RegisterBenchmark("Latency/nlapi/10000", latency)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5);
    benchmark::RegisterBenchmark("ToolMonitor/nlapi/20000", tool_monitor)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(6);
    return nb::run_benchmarks(argc, argv, set_up);
}
