// The interface address list: nlapi_getifaddrs against the C library's
// getifaddrs in a small namespace (3 links) and in namespaces of 1000 and 4000
// veth links with one IPv4 address each.
// Run it inside nlapi-sandbox (bench/run does): it creates one VRF per size,
// so the sizes can run in any order.
// Names are Ifaddrs/variant/N; "nlapi" is the subject, "libc" the reference.
// The subject times both alternately in one loop: "ratio" is its wall time
// over the C library's, "user_ratio" the same for the thread's user CPU time
// (getrusage RUSAGE_THREAD), with each one's user time per call beside.
// A third in the same loop is the floor: the same two dumps read through a
// 32 KiB buffer and dropped ("dump_ratio" is nlapi's wall time over it), so
// what is left above it is the list's own building.
#include "benchsupport.h"

#include <nlapi.h>

#include <chrono>
#include <cstdio>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSizes[] = {3, 1000, 4000};

std::string vrf_of(int links)
{
    return "ifa" + std::to_string(links);
}

std::string address(int i)
{
    return "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + "/32";
}

// One VRF per size: the small one holds lo and a veth pair with three addresses, the others
// `links` veth links (pairs) with one address each. Links stay down: no IPv6 addresses appear.
void set_up()
{
    for (int links : kSizes) {
        const std::string vrf = vrf_of(links);
        nb::must("ip netns add " + vrf + " && ip -n " + vrf + " link set lo up");
        std::string batch;
        if (links == 3) {
            batch = "link add name sa type veth peer name sb\n"
                    "addr add 10.0.0.1/24 dev sa\naddr add 10.0.1.1/24 dev sa\naddr add 10.0.2.1/32 dev sb\n";
        }
        for (int i = 0; links > 3 && i < links / 2; ++i) {
            const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
            batch += "link add name " + a + " type veth peer name " + b + "\n";
            batch += "addr add " + address(2 * i) + " dev " + a + "\naddr add " + address(2 * i + 1) + " dev " + b + "\n";
        }
        FILE *ip = popen(("ip -n " + vrf + " -batch -").c_str(), "w");
        if (ip == nullptr || std::fputs(batch.c_str(), ip) < 0 || pclose(ip) != 0) {
            std::fprintf(stderr, "cannot create the links of %s\n", vrf.c_str());
            std::exit(2);
        }
    }
    nb::must("sleep 2"); // let the kernel settle before timing
}

struct Usage {
    double user;
    double sys;
    long faults;
};

Usage thread_usage()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_minflt};
}

struct Spent {
    double wall = 0;
    double user = 0;
    double sys = 0;
    long faults = 0;
    void add(const Usage &before)
    {
        const Usage after = thread_usage();
        user += after.user - before.user;
        sys += after.sys - before.sys;
        faults += after.faults - before.faults;
    }
};

// One list and its release, timed; the number of entries, or -1.
template <int (*List)(ifaddrs **), void (*Free)(ifaddrs *)>
long timed_list(Spent &spent)
{
    using clock = std::chrono::steady_clock;
    const auto wall = clock::now();
    const Usage before = thread_usage();
    ifaddrs *head = nullptr;
    if (List(&head) != 0)
        return -1;
    long entries = 0;
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
        ++entries;
    benchmark::DoNotOptimize(entries);
    Free(head);
    spent.add(before);
    spent.wall += std::chrono::duration<double>(clock::now() - wall).count();
    return entries;
}

constexpr auto nlapi_list = timed_list<nlapi_getifaddrs, nlapi_freeifaddrs>;
constexpr auto libc_list = timed_list<getifaddrs, freeifaddrs>;

// The link and the address dump, each datagram read into one 32 KiB buffer
// and dropped: what the kernel's dumps cost a reader that builds nothing.
// The number of messages, or -1.
long dumps_only(Spent &spent)
{
    using clock = std::chrono::steady_clock;
    const auto wall = clock::now();
    const Usage before = thread_usage();
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    static std::vector<unsigned char> buffer(32768);
    long messages = 0;
    for (const int type : {RTM_GETLINK, RTM_GETADDR}) {
        struct {
            nlmsghdr nlh;
            rtgenmsg g;
            unsigned char pad[3];
        } req{};
        req.nlh.nlmsg_len = sizeof(req);
        req.nlh.nlmsg_type = static_cast<uint16_t>(type);
        req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.nlh.nlmsg_seq = static_cast<uint32_t>(type);
        req.g.rtgen_family = AF_UNSPEC;
        if (send(fd, &req, sizeof(req), 0) != static_cast<ssize_t>(sizeof(req)))
            messages = -1;
        for (bool done = messages < 0; !done;) {
            ssize_t left = recv(fd, buffer.data(), buffer.size(), 0);
            if (left <= 0) {
                messages = -1;
                break;
            }
            for (auto *msg = reinterpret_cast<const nlmsghdr *>(buffer.data()); NLMSG_OK(msg, left);
                 msg = NLMSG_NEXT(msg, left)) {
                done = msg->nlmsg_type == NLMSG_DONE || msg->nlmsg_type == NLMSG_ERROR;
                if (done)
                    break;
                ++messages;
            }
        }
    }
    close(fd);
    spent.add(before);
    spent.wall += std::chrono::duration<double>(clock::now() - wall).count();
    return messages;
}

// lo with its two addresses, then per link one entry and one address entry; the small one: lo,
// sa and sb, with five addresses.
long expected_entries(int links)
{
    return links == 3 ? 8 : 2L * links + 3;
}

void check_entries(benchmark::State &state, long entries, long expected)
{
    if (entries != expected)
        state.SkipWithError("the list has the wrong length");
}

// Both lists in every iteration, in alternating order; the manual time is nlapi's.
void ifaddrs_nlapi(benchmark::State &state, int links)
{
    const long expected = expected_entries(links);
    nb::in_vrf(vrf_of(links), [&] {
        Spent ours, theirs, floor;
        int turn = 0;
        for (auto _ : state) {
            const double before = ours.wall;
            // The three in a rotating order.
            for (int i = 0; i < 3; ++i) {
                switch ((turn + i) % 3) {
                case 0:
                    check_entries(state, nlapi_list(ours), expected);
                    break;
                case 1:
                    check_entries(state, libc_list(theirs), expected);
                    break;
                default:
                    if (dumps_only(floor) <= 0)
                        state.SkipWithError("the dumps failed");
                }
            }
            turn = (turn + 1) % 3;
            state.SetIterationTime(ours.wall - before);
        }
        const double calls = static_cast<double>(state.iterations());
        state.counters["ratio"] = theirs.wall > 0 ? ours.wall / theirs.wall : 0;
        state.counters["user_ratio"] = theirs.user > 0 ? ours.user / theirs.user : 0;
        state.counters["dump_ratio"] = floor.wall > 0 ? ours.wall / floor.wall : 0;
        state.counters["user_us"] = ours.user * 1e6 / calls;
        state.counters["libc_user_us"] = theirs.user * 1e6 / calls;
        // System time and page faults per call: nlapi, the C library, the bare dumps.
        state.counters["sys_us"] = ours.sys * 1e6 / calls;
        state.counters["libc_sys_us"] = theirs.sys * 1e6 / calls;
        state.counters["dumps_sys_us"] = floor.sys * 1e6 / calls;
        state.counters["faults"] = static_cast<double>(ours.faults) / calls;
        state.counters["libc_faults"] = static_cast<double>(theirs.faults) / calls;
        state.counters["dumps_faults"] = static_cast<double>(floor.faults) / calls;
    });
}

void ifaddrs_libc(benchmark::State &state, int links)
{
    const long expected = expected_entries(links);
    nb::in_vrf(vrf_of(links), [&] {
        Spent theirs;
        for (auto _ : state)
            check_entries(state, libc_list(theirs), expected);
        state.counters["user_us"] = theirs.user * 1e6 / static_cast<double>(state.iterations());
    });
}

} // namespace

int main(int argc, char **argv)
{
    for (int links : kSizes) {
        const std::string n = std::to_string(links);
        benchmark::RegisterBenchmark(("Ifaddrs/nlapi/" + n).c_str(), ifaddrs_nlapi, links)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark(("Ifaddrs/libc/" + n).c_str(), ifaddrs_libc, links)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return nb::run_benchmarks(argc, argv, set_up);
}
