// The event monitor against the kernel: the events of the default VRF and of
// VRFs that exist, appear and go while it runs, compared with what ip shows;
// a monitor of one VRF; overruns; names that never become namespaces; what
// a long-running caller sees over many rounds; the thread and the
// descriptors after every call.
#include "monitor_support.h"
#include "nlapi.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/neighbour.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using nt::LogRecord;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

using namespace mt;

// The ports of the process's route netlink sockets.
std::set<uint32_t> route_socket_ports()
{
    std::set<uint32_t> ports;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int domain = 0, protocol = -1;
        socklen_t size = sizeof(domain);
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK)
            continue;
        size = sizeof(protocol);
        sockaddr_nl local{};
        socklen_t local_size = sizeof(local);
        if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_ROUTE &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) == 0)
            ports.insert(local.nl_pid);
    }
    return ports;
}

// --------------------------------------------------------------------------

// Links, addresses and neighbours of the default VRF and of a VRF that was
// there at the open, and a VRF made and deleted while the monitor runs: its
// VRF event comes first, its events follow, and what its socket held is
// delivered before its deletion. The thread and the descriptors are as they
// were after the close, and nothing is logged.
TEST(Monitor, EventsOfEveryVrfAsIpShowsThem)
{
    nt::add_vrf("red");
    nt::CallProbe probe;
    nt::clear_log();
    {
        Monitor mon;
        ASSERT_EQ(mon.open(NLAPI_MONITOR_ALL, nullptr), 0);
        EXPECT_EQ(mon.stats().vrfs, 2u);

        veth_in("1", "d");
        nt::must("ip link set d1 up && ip link set d0 mtu 1400 up");
        nt::must("ip link set d0 address 02:00:00:00:0d:00 alias 'the d0 link' group 5");
        nt::must("ip addr add 192.0.2.1/24 brd + dev d0");
        nt::must("ip -6 addr add 2001:db8::1/64 dev d0 nodad");
        nt::must("ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev d0 nud permanent");
        veth_in("red", "r");
        nt::must(nt::in_vrf("red", "ip link set r0 mtu 9000"));
        nt::must(nt::in_vrf("red", "ip addr add 10.1.0.1 peer 10.1.0.2/32 dev r0"));

        // Until the pair's carrier is up on both ends (the kernel reports that a moment later).
        auto running = [](const char *ifname) {
            return [ifname](const nlapi_event &x) {
                return is_link(x, NLAPI_EVENT_NEW, "1", ifname) && x.data.link.operstate == IF_OPER_UP;
            };
        };
        auto own_inet6 = [](const nlapi_event &x) {
            return is(x, NLAPI_EVENT_ADDR, NLAPI_EVENT_NEW, "1") && same_ip(x.data.addr.local, ipv6("2001:db8::1"));
        };
        Events seen = mon.until([&](const Events &e) {
            return position(e, [](const nlapi_event &x) {
                       return is(x, NLAPI_EVENT_NEIGH, NLAPI_EVENT_NEW, "1") && same_ip(x.data.neigh.dst, ipv4("192.0.2.2"));
                   }) >= 0 &&
                   position(e, own_inet6) >= 0 &&
                   position(e, [](const nlapi_event &x) {
                       return is(x, NLAPI_EVENT_ADDR, NLAPI_EVENT_NEW, "red") && x.data.addr.family == AF_INET;
                   }) >= 0 &&
                   position(e, running("d0")) >= 0 && position(e, running("d1")) >= 0;
        });
        expect_link_as_ip_shows(seen, "1", "d0");
        expect_link_as_ip_shows(seen, "1", "d1");
        expect_link_as_ip_shows(seen, "red", "r0");
        expect_link_as_ip_shows(seen, "red", "r1");

        // (IPv6 gives the links addresses of its own meanwhile.)
        const nlapi_event *addr = last(seen, [](const nlapi_event &x) {
            return is(x, NLAPI_EVENT_ADDR, NLAPI_EVENT_NEW, "1") && same_ip(x.data.addr.local, ipv4("192.0.2.1"));
        });
        ASSERT_NE(addr, nullptr);
        EXPECT_EQ(addr->data.addr.ifindex, ifindex_of("1", "d0"));
        EXPECT_EQ(addr->data.addr.family, AF_INET);
        EXPECT_EQ(addr->data.addr.prefixlen, 24);
        EXPECT_EQ(addr->data.addr.scope, 0);
        EXPECT_TRUE(same_ip(addr->data.addr.local, ipv4("192.0.2.1")));
        EXPECT_TRUE(same_ip(addr->data.addr.broadcast, ipv4("192.0.2.255")));
        EXPECT_EQ(addr->data.addr.peer.version, 0u);
        EXPECT_STREQ(addr->data.addr.label, "d0");

        // IPv6 addresses have a group of their own.
        const nlapi_event *inet6 = last(seen, own_inet6);
        ASSERT_NE(inet6, nullptr) << "no inet6 event of 2001:db8::1";
        EXPECT_EQ(inet6->data.addr.family, AF_INET6);
        EXPECT_EQ(inet6->data.addr.prefixlen, 64);
        EXPECT_EQ(inet6->data.addr.ifindex, ifindex_of("1", "d0"));
        EXPECT_NE(inet6->data.addr.flags & IFA_F_NODAD, 0u);

        const nlapi_event *peer = last(seen, [](const nlapi_event &x) {
            return is(x, NLAPI_EVENT_ADDR, NLAPI_EVENT_NEW, "red") && x.data.addr.family == AF_INET;
        });
        ASSERT_NE(peer, nullptr);
        EXPECT_TRUE(same_ip(peer->data.addr.local, ipv4("10.1.0.1")));
        EXPECT_TRUE(same_ip(peer->data.addr.peer, ipv4("10.1.0.2")));
        EXPECT_EQ(peer->data.addr.prefixlen, 32);
        EXPECT_EQ(peer->data.addr.ifindex, ifindex_of("red", "r0"));

        const nlapi_event *neigh = last(seen, [](const nlapi_event &x) {
            return is(x, NLAPI_EVENT_NEIGH, NLAPI_EVENT_NEW, "1") && same_ip(x.data.neigh.dst, ipv4("192.0.2.2"));
        });
        ASSERT_NE(neigh, nullptr);
        EXPECT_EQ(neigh->data.neigh.ifindex, ifindex_of("1", "d0"));
        EXPECT_TRUE(same_ip(neigh->data.neigh.dst, ipv4("192.0.2.2")));
        EXPECT_EQ(neigh->data.neigh.state, NUD_PERMANENT);
        const uint8_t mac[] = {2, 0, 0, 0, 0, 2};
        ASSERT_EQ(neigh->data.neigh.lladdr_len, 6);
        EXPECT_EQ(std::memcmp(neigh->data.neigh.lladdr, mac, 6), 0);

        // Deletions.
        mon.forget();
        nt::must("ip neigh del 192.0.2.2 dev d0 && ip addr del 192.0.2.1/24 dev d0 && ip link del d0");
        seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_DEL, "1", "d1"); }));
        EXPECT_GE(position(seen, [](const nlapi_event &x) {
                      return is(x, NLAPI_EVENT_NEIGH, NLAPI_EVENT_DEL, "1") && same_ip(x.data.neigh.dst, ipv4("192.0.2.2"));
                  }),
                  0);
        EXPECT_GE(position(seen, [](const nlapi_event &x) {
                      return is(x, NLAPI_EVENT_ADDR, NLAPI_EVENT_DEL, "1") && same_ip(x.data.addr.local, ipv4("192.0.2.1"));
                  }),
                  0);
        EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_DEL, "1", "d0"); }), 0);

        // A VRF made while the monitor runs: followed from its VRF event on.
        mon.forget();
        nt::add_vrf("blue");
        mon.until(has([](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "blue"); }));
        EXPECT_EQ(mon.stats().vrfs, 3u);
        // More links than one read of a socket takes, none read before the VRF goes.
        std::string batch;
        for (int i = 0; i < 12; ++i)
            batch += "link add b" + std::to_string(i) + " type veth peer name c" + std::to_string(i) + "\n";
        nt::must("printf '" + batch + "' | ip -n blue -batch -");
        nt::must("ip netns del blue");
        seen = mon.until(has([](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, "blue"); }));
        const long made = position(seen, [](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "blue"); });
        const long link = position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "blue", "b0"); });
        const long gone = position(seen, [](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, "blue"); });
        ASSERT_GE(made, 0);
        EXPECT_GT(link, made) << "blue's links are delivered after its VRF event";
        for (int i = 0; i < 12; ++i) {
            const std::string name = "c" + std::to_string(i);
            const long at = position(seen, [&](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "blue", name); });
            EXPECT_GT(at, made) << name;
            EXPECT_LT(at, gone) << "what blue's socket held is delivered before its deletion: " << name;
        }
        EXPECT_EQ(mon.stats().vrfs, 2u);

        // The others go on.
        mon.forget();
        veth_in("red", "s");
        seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "red", "s0"); }));
        EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "red", "s0"); }), 0);
        const nlapi_monitor_stats stats = mon.stats();
        EXPECT_EQ(stats.overruns, 0u);
        EXPECT_GT(stats.events, 10u);
    }
    probe.expect_unchanged("after the close");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// A monitor of one VRF sees that VRF alone; when the VRF is deleted it says
// so, and when a namespace of that name comes again it follows it again. A
// monitor of the default VRF sees none of the others.
TEST(Monitor, OneVrfAlone)
{
    nt::add_vrf("red");
    nt::add_vrf("blue");
    Monitor red;
    Monitor home;
    ASSERT_EQ(red.open(NLAPI_MONITOR_ALL, "red"), 0);
    ASSERT_EQ(home.open(NLAPI_MONITOR_LINK | NLAPI_MONITOR_VRF, "1"), 0);
    veth_in("1", "d");
    veth_in("blue", "b");
    veth_in("red", "r");
    Events seen = red.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "red", "r1"); }));
    Events at_home = home.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "1", "d1"); }));
    nt::must("ip netns del blue");
    nt::must("ip netns del red");
    seen = red.until(has([](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, "red"); }));
    EXPECT_EQ(red.stats().vrfs, 0u);
    nt::add_vrf("red");
    seen = red.until(has([](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "red"); }));
    veth_in("red", "q");
    seen = red.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "red", "q0"); }));
    for (const nlapi_event &e : seen)
        EXPECT_EQ(vrf_of(e), "red") << "kind " << e.kind;
    at_home = home.within(std::chrono::milliseconds(100));
    for (const nlapi_event &e : at_home) {
        EXPECT_EQ(vrf_of(e), "1") << "kind " << e.kind;
        EXPECT_EQ(e.kind, NLAPI_EVENT_LINK);
    }
}

// A burst that overruns a small receive buffer gives one resync event of
// that VRF and is counted; the monitor goes on. With the default buffer a
// burst of a thousand new links loses nothing.
TEST(Monitor, OverrunIsAResyncEvent)
{
    auto burst = [](int first, int pairs) {
        std::string batch;
        for (int i = first; i < first + pairs; ++i)
            batch += "link add o" + std::to_string(i) + " group 7 type veth peer name p" + std::to_string(i) +
                     " group 7\n";
        nt::must("printf '" + batch + "' | ip -batch -");
    };
    {
        Monitor small;
        ASSERT_EQ(small.open(NLAPI_MONITOR_LINK, "1", 4096), 0);
        burst(0, 50);
        Events seen = small.until(has([](const nlapi_event &x) { return is(x, NLAPI_EVENT_RESYNC, 0, "1"); }));
        const long resync = position(seen, [](const nlapi_event &x) { return is(x, NLAPI_EVENT_RESYNC, 0, "1"); });
        ASSERT_GE(resync, 0) << seen.size() << " events and no resync";
        // What the socket held at the overrun was dropped with it: the caller lists the VRF now.
        EXPECT_EQ(static_cast<size_t>(resync) + 1, seen.size());
        veth_in("1", "after");
        seen = small.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "1", "after1"); }));
        EXPECT_EQ(small.stats().overruns,
                  static_cast<uint64_t>(std::count_if(seen.begin(), seen.end(), [](const nlapi_event &x) {
                      return x.kind == NLAPI_EVENT_RESYNC;
                  })));
    }
    nt::must("ip link del group 7 && ip link del after0");
    Monitor roomy;
    ASSERT_EQ(roomy.open(NLAPI_MONITOR_LINK, "1"), 0);
    burst(100, 500);
    std::set<std::string> made;
    roomy.until([&](const Events &e) {
        made.clear();
        for (const nlapi_event &x : e)
            if (x.kind == NLAPI_EVENT_LINK && x.action == NLAPI_EVENT_NEW)
                made.insert(x.data.link.ifname);
        return made.size() >= 1000;
    });
    EXPECT_EQ(roomy.stats().overruns, 0u);
    EXPECT_EQ(made.size(), 1000u);
    nt::must("ip link del group 7");
}

// Only the kernel speaks for a VRF: a link message that another process
// sends to the monitor's socket (any process may send to a netlink port)
// gives no event, and the monitor goes on with the kernel's.
TEST(Monitor, MessagesFromAnotherSenderAreNoEvents)
{
    const std::set<uint32_t> before = route_socket_ports();
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK, "1"), 0);
    std::set<uint32_t> ports = route_socket_ports();
    for (uint32_t port : before)
        ports.erase(port);
    ASSERT_EQ(ports.size(), 1u) << "the monitor's socket";

    const int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    struct {
        nlmsghdr n;
        ifinfomsg i;
        rtattr a;
        char name[8];
    } forged{};
    forged.n.nlmsg_len = sizeof(forged);
    forged.n.nlmsg_type = RTM_NEWLINK;
    forged.i.ifi_index = 4242;
    forged.a.rta_type = IFLA_IFNAME;
    forged.a.rta_len = RTA_LENGTH(sizeof(forged.name));
    std::strcpy(forged.name, "forged");
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = *ports.begin();
    EXPECT_EQ(sendto(forger, &forged, sizeof(forged), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(forged)));
    close(forger);

    veth_in("1", "k");
    const Events seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "1", "k1"); }));
    EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "1", "k1"); }), 0);
    EXPECT_LT(position(seen, [](const nlapi_event &x) {
                  return x.kind == NLAPI_EVENT_LINK && (x.data.link.ifindex == 4242 || vrf_of(x) != "1" ||
                                                        std::string(x.data.link.ifname) == "forged");
              }),
              0);
    EXPECT_EQ(mon.stats().overruns, 0u);
}

// A notification larger than the room it is read into has lost its end: it
// is a resync of its VRF (here a link whose every alternative name is in its
// message, some 40 KiB at the end), and the monitor goes on.
TEST(Monitor, ANotificationThatDoesNotFitIsAResync)
{
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK, "1"), 0);
    veth_in("1", "big");
    nt::must("ip link set big0 up"); // a link that is down announces no new names
    std::string batch;
    for (int i = 0; i < 300; ++i) {
        char name[136]; // 127 bytes and the NUL; the rest for GCC, which cannot see that i < 1000
        std::snprintf(name, sizeof(name), "alt%03d-%0120d", i, 0);
        batch += std::string("link property add dev big0 altname ") + name + "\n";
    }
    nt::must("printf '" + batch + "' | ip -batch -");
    Events seen = mon.until(has([](const nlapi_event &x) { return is(x, NLAPI_EVENT_RESYNC, 0, "1"); }));
    EXPECT_GE(position(seen, [](const nlapi_event &x) { return is(x, NLAPI_EVENT_RESYNC, 0, "1"); }), 0);
    EXPECT_GE(mon.stats().overruns, 1u);
    mon.forget();
    nt::must("ip link set big1 mtu 1300");
    seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "1", "big1") && x.data.link.mtu == 1300; }));
    EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "1", "big1") && x.data.link.mtu == 1300; }), 0);
}

// Counts the opens of a file from now on (each try of a name opens it).
class OpenCounter {
public:
    explicit OpenCounter(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // An open and its close each: inotify merges a run of like events.
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0) << path;
    }
    ~OpenCounter() { close(fd_); }
    OpenCounter(const OpenCounter &) = delete;
    OpenCounter &operator=(const OpenCounter &) = delete;
    int count()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof(buffer))) > 0;)
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n; at += sizeof(inotify_event))
                opens_ += (reinterpret_cast<const inotify_event *>(buffer + at)->mask & IN_OPEN) != 0;
        return opens_;
    }

private:
    int fd_;
    int opens_ = 0;
};

// A name under /var/run/netns/ that is no network namespace (a plain file,
// another kind of namespace) waits a second, the time `ip netns add` takes to make
// one, tried ever more rarely (1, 2, 4 ... ms, then once a second); then it
// is announced as not followed, with the reason, and tried on; its going is
// told. A monitor of every VRF opened before the directory exists follows
// the first VRF that makes it.
TEST(Monitor, NamesThatAreNoNetworkNamespaces)
{
    nt::must("rmdir /run/netns");
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_VRF, nullptr), 0);
    nt::add_vrf("first");
    mon.until(has([](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "first"); }));
    struct Case {
        const char *name;
        const char *make;
        const char *remove;
        const char *reason;
    };
    const Case cases[] = {
        {"stray", "touch /run/netns/stray", "rm /run/netns/stray", "Invalid argument: not a namespace"},
        // (A UTS namespace of its own: no other process opens its file meanwhile.)
        {"uts", "touch /run/netns/uts && unshare --uts=/run/netns/uts true",
         "umount /run/netns/uts && rm /run/netns/uts", "Invalid argument: a UTS namespace, not a network one"},
    };
    for (const Case &c : cases) {
        auto announced = [&](const nlapi_event &x) { return is(x, NLAPI_EVENT_NOT_FOLLOWED, 0, c.name); };
        nt::clear_log();
        mon.forget();
        const auto made = Clock::now();
        nt::must(c.make);
        OpenCounter opens(std::string("/run/netns/") + c.name);
        const auto counting = Clock::now();
        // Not before the second is out.
        Events seen = mon.within(std::chrono::milliseconds(500));
        EXPECT_LT(position(seen, announced), 0) << c.name;
        EXPECT_EQ(mon.stats().pending, 1u) << c.name;
        seen = mon.until(has(announced));
        EXPECT_GE(Clock::now() - made, std::chrono::seconds(1)) << c.name << ": announced after a second";
        const long at = position(seen, announced);
        ASSERT_GE(at, 0) << c.name;
        EXPECT_EQ(seen[static_cast<size_t>(at)].data.failure.error, EINVAL) << c.name;
        EXPECT_STREQ(seen[static_cast<size_t>(at)].data.failure.reason, c.reason);
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug(std::string("<nlapi_monitor_read> cannot follow VRF '") +
                                                          c.name + "': " + c.reason)));
        nlapi_monitor_stats stats = mon.stats();
        EXPECT_EQ(stats.pending, 0u) << c.name;
        EXPECT_EQ(stats.unfollowed, 1u) << c.name;
        EXPECT_EQ(stats.not_followed, static_cast<uint64_t>(&c - cases + 1)) << c.name;
        // Tried on, once a second: 11 tries in the first 1.023 s (at 0, 1, 3,
        // 7 ... 1023 ms), then one a second at most, the more rarely the
        // busier the machine.
        mon.within(std::chrono::milliseconds(1100));
        const int tries = opens.count();
        const double counted_s = std::chrono::duration<double>(Clock::now() - counting).count();
        EXPECT_GE(tries, 2) << c.name << ": the name is tried again";
        EXPECT_LE(tries, 11 + static_cast<int>(std::ceil(counted_s))) << c.name << ": tries back off";
        nt::must(c.remove);
        seen = mon.until(has([&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, c.name); }));
        EXPECT_GE(position(seen, [&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, c.name); }), 0);
        stats = mon.stats();
        EXPECT_EQ(stats.pending + stats.unfollowed, 0u) << c.name;
    }
    EXPECT_EQ(mon.stats().vrfs, 2u);
}

// Two names of one namespace are two VRFs, each with its events under its
// own name: deleting either leaves the other followed.
TEST(Monitor, TwoNamesOfOneNamespaceAreTwoVrfs)
{
    for (const char *deleted : {"first", "second"}) {
        const std::string kept = std::string(deleted) == "first" ? "second" : "first";
        nt::add_vrf("first");
        nt::bind_netns("first", "/run/netns/second");
        Monitor mon;
        ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK | NLAPI_MONITOR_VRF, nullptr), 0);
        EXPECT_EQ(mon.stats().vrfs, 3u) << deleted;
        veth_in("first", "t");
        Events seen = mon.until([](const Events &e) {
            return position(e, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "first", "t1"); }) >= 0 &&
                   position(e, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "second", "t1"); }) >= 0;
        });
        EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "second", "t1"); }), 0)
            << deleted;
        mon.forget();
        nt::must(std::string("ip netns del ") + deleted);
        mon.until(has([&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, deleted); }));
        veth_in(kept, "u");
        seen = mon.until(has([&](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, kept, "u1"); }));
        EXPECT_GE(position(seen, [&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, deleted); }), 0);
        EXPECT_GE(position(seen, [&](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, kept, "u1"); }), 0)
            << "deleting " << deleted << " leaves " << kept << " followed";
        EXPECT_LT(position(seen, [&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, kept); }), 0);
        EXPECT_EQ(mon.stats().vrfs, 2u) << deleted;
        mon.close();
        nt::must("ip netns del " + kept);
    }
}

// A long-running caller: VRFs come and go round after round, each seen as it
// comes, its events, its going; the descriptors stay as many as they were.
TEST(Monitor, RoundsOfVrfsLeaveNothingBehind)
{
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_ALL, nullptr), 0);
    const int fds = nt::open_fd_count();
    for (int round = 0; round < 4; ++round) {
        const std::string vrf = "round" + std::to_string(round % 2);
        mon.forget();
        nt::add_vrf(vrf);
        mon.until(has([&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, vrf); }));
        veth_in(vrf, "v");
        mon.until(has([&](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, vrf, "v1"); }));
        nt::must("ip netns del " + vrf);
        const Events seen = mon.until(has([&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, vrf); }));
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, vrf); }), 1)
            << "round " << round;
        EXPECT_EQ(nt::open_fd_count(), fds) << "round " << round;
        EXPECT_EQ(mon.stats().vrfs, 1u) << "round " << round;
    }
}

// A VRF renamed under /var/run/netns/ (its namespace kept) is the old name
// deleted, then the new one made: its events come under the new name.
TEST(Monitor, ARenamedVrfIsDeletedThenNew)
{
    nt::add_vrf("old");
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK | NLAPI_MONITOR_VRF, nullptr), 0);
    // A mount point cannot be renamed where it is mounted: the rename happens
    // in a mount namespace of its own where the file is a plain file.
    nt::must("unshare -m --propagation private sh -c 'umount /run/netns/old && mv /run/netns/old /run/netns/new'");
    ASSERT_EQ(nt::vrf_netns("new") != 0, true);
    Events seen = mon.until(has([](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "new"); }));
    const long gone = position(seen, [](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, "old"); });
    const long made = position(seen, [](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "new"); });
    ASSERT_GE(gone, 0);
    EXPECT_GT(made, gone);
    EXPECT_EQ(mon.stats().vrfs, 2u);
    mon.forget();
    veth_in("new", "n");
    seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "new", "n1"); }));
    EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "new", "n1"); }), 0);
    EXPECT_LT(position(seen, [](const nlapi_event &x) { return vrf_of(x) == "old"; }), 0);
}

// A caller whose thread is in another VRF stays there: the default VRF's
// socket is made in the default namespace all the same.
TEST(Monitor, CallerInAnotherVrfStaysThere)
{
    nt::add_vrf("red");
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int red_ns = open("/run/netns/red", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(red_ns, CLONE_NEWNET), 0);
    {
        nt::CallProbe probe;
        Monitor mon;
        ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK | NLAPI_MONITOR_VRF, nullptr), 0);
        nt::add_vrf("blue");
        mon.until(has([](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "blue"); }));
        nt::must("ip link add d0 type veth peer name d1"); // the thread is in red: this is red's
        nt::must("ip -n blue link add b0 type veth peer name b1");
        const Events seen = mon.until([](const Events &e) {
            return position(e, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "red", "d0"); }) >= 0 &&
                   position(e, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "blue", "b0"); }) >= 0;
        });
        EXPECT_LT(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "1", "d0"); }), 0);
        EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "blue", "b0"); }), 0);
        mon.close();
        probe.expect_unchanged();
    }
    ASSERT_EQ(setns(home, CLONE_NEWNET), 0);
    close(home);
    close(red_ns);
}

// The soft descriptor limit `room` above the descriptors open now, for the
// life of the object; lifted again by lift() or at the end.
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int room)
    {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limits_), 0);
        // The limit below which exactly `room` descriptor numbers are free.
        int limit = 0;
        for (int free_below = 0; free_below < room; ++limit)
            free_below += fcntl(limit, F_GETFD) == -1;
        const rlimit squeezed{static_cast<rlim_t>(limit), limits_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &squeezed), 0);
    }
    ~DescriptorSqueeze() { lift(); }
    DescriptorSqueeze(const DescriptorSqueeze &) = delete;
    DescriptorSqueeze &operator=(const DescriptorSqueeze &) = delete;
    void lift() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limits_), 0); }

private:
    rlimit limits_{};
};

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// With fewer descriptors than its VRFs need, a monitor of every VRF opens,
// follows what it can and names each VRF it cannot, with the reason, in an
// event and a log line (the open does not fail for them); a VRF made later
// under the same shortage is announced alike. Once descriptors are free it
// follows each of them and says so ("new", whatever the kinds asked for).
// It holds one descriptor per VRF and three of its own. A monitor of one VRF
// that it cannot follow fails, with the reason, and so does a monitor of
// every VRF that cannot read /var/run/netns/ (it would not know what it
// leaves unfollowed).
TEST(Monitor, VrfsBeyondTheDescriptorLimitAreNamedThenFollowed)
{
    for (int k = 0; k < 6; ++k)
        nt::add_vrf("v" + std::to_string(k));
    const int fds_before = nt::open_fd_count();
    struct Refused {
        const char *vrf;
        int room;
        const char *reason;
    };
    const Refused refused[] = {
        // The epoll set, the timer and the directory watch, and nothing for the VRF.
        {"v0", 3, "<nlapi_monitor_open> cannot follow VRF 'v0': cannot open /var/run/netns/v0: Too many open files"},
        // Those, and the default VRF's socket: nothing to read the directory with.
        {nullptr, 4, "<nlapi_monitor_open> cannot open /var/run/netns/: Too many open files"},
    };
    for (const Refused &r : refused) {
        DescriptorSqueeze squeeze(r.room);
        nt::clear_log();
        nlapi_monitor *one = nullptr;
        EXPECT_EQ(nlapi_monitor_open(&one, NLAPI_MONITOR_LINK, r.vrf, 0), -1) << r.reason;
        const std::string reason = nlapi_last_error();
        squeeze.lift();
        nlapi_monitor_close(one);
        EXPECT_EQ(one, nullptr);
        EXPECT_EQ(reason, r.reason);
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug(reason)));
        EXPECT_EQ(nt::open_fd_count(), fds_before);
    }
    // "late" is made under the shortage by a process started before it (the
    // test itself has no descriptor to start one then).
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t maker = fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
        char byte;
        _exit(read(go[0], &byte, 1) == 1 ? execlp("ip", "ip", "netns", "add", "late", nullptr) : 1);
    }
    close(go[0]);
    Monitor mon;
    DescriptorSqueeze squeeze(3 + 3 + 2 * 1); // its own, "1" and two more VRFs, with two for a moment
    nt::clear_log();
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK, nullptr), 0);
    EXPECT_STREQ(nlapi_last_error(), "");
    int status = -1;
    EXPECT_EQ(write(go[1], "+", 1), 1);
    EXPECT_EQ(waitpid(maker, &status, 0), maker);
    EXPECT_EQ(status, 0) << "ip netns add late";
    std::set<std::string> named;
    auto not_followed = [](const nlapi_event &x) { return x.kind == NLAPI_EVENT_NOT_FOLLOWED; };
    Events seen = mon.until([&](const Events &e) {
        return position(e, [](const nlapi_event &x) { return is(x, NLAPI_EVENT_NOT_FOLLOWED, 0, "late"); }) >= 0;
    });
    for (const nlapi_event &e : seen) {
        if (!not_followed(e))
            continue;
        EXPECT_TRUE(named.insert(vrf_of(e)).second) << vrf_of(e) << " named twice";
        EXPECT_EQ(e.data.failure.error, EMFILE) << vrf_of(e);
        EXPECT_TRUE(ends_with(e.data.failure.reason, ": Too many open files")) << e.data.failure.reason;
    }
    const std::vector<LogRecord> lines = nt::take_log();
    nlapi_monitor_stats stats = mon.stats();
    squeeze.lift();
    close(go[1]); // (not before: a descriptor freed is one the monitor may take)
    EXPECT_GE(named.size(), 2u) << "late and at least one VRF of the open";
    EXPECT_EQ(named.count("late"), 1u);
    EXPECT_EQ(stats.unfollowed, named.size());
    EXPECT_EQ(stats.not_followed, named.size());
    EXPECT_EQ(stats.vrfs + stats.unfollowed, 8u);
    ASSERT_EQ(lines.size(), named.size());
    for (const LogRecord &line : lines) {
        const size_t quote = line.text.find('\'');
        const std::string name = line.text.substr(quote + 1, line.text.find('\'', quote + 1) - quote - 1);
        EXPECT_EQ(named.count(name), 1u) << line.text;
        const std::string call = name == "late" ? "<nlapi_monitor_read>" : "<nlapi_monitor_open>";
        EXPECT_EQ(line.text.rfind(call + " cannot follow VRF '" + name + "': ", 0), 0u) << line.text;
        EXPECT_TRUE(ends_with(line.text, ": Too many open files")) << line.text;
    }
    // Descriptors free: each of them followed, and said so.
    mon.forget();
    seen = mon.until([&](const Events &e) {
        return std::all_of(named.begin(), named.end(), [&](const std::string &vrf) {
            return position(e, [&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, vrf); }) >= 0;
        });
    });
    for (const std::string &vrf : named)
        EXPECT_GE(position(seen, [&](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, vrf); }), 0) << vrf;
    stats = mon.stats();
    EXPECT_EQ(stats.vrfs, 8u);
    EXPECT_EQ(stats.unfollowed, 0u);
    EXPECT_LE(nt::open_fd_count() - fds_before, 8 + 3) << "a descriptor per VRF and three";
    veth_in("late", "l");
    seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "late", "l0"); }));
    EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "late", "l0"); }), 0);
}

// A rescan of /var/run/netns/ (here after inotify's queue overflowed) that
// cannot read it, without a descriptor to open it with, keeps every VRF
// followed, says why once in the log (the read does not fail for it) and reads
// the directory again: a VRF made meanwhile, whose own event the overflow
// lost, is followed then.
TEST(Monitor, ADirectoryThatCannotBeReadKeepsItsVrfsAndIsReadAgain)
{
    nt::add_vrf("kept");
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK | NLAPI_MONITOR_VRF, nullptr), 0);
    // More names than inotify queues (none a VRF name: 32 bytes long), then the VRF.
    const int queued = std::stoi(nt::must("cat /proc/sys/fs/inotify/max_queued_events"));
    nt::must("cd /run/netns && seq -f 'x%031g' 1 " + std::to_string(queued + 1) + " | xargs touch");
    nt::add_vrf("late");
    nt::clear_log();
    auto kept_gone = [](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_DEL, "kept"); };
    auto late_made = [](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "late"); };
    {
        DescriptorSqueeze squeeze(0);
        // The overflow, its rescan and the first tries again (after 100 and 300 ms).
        const Events seen = mon.within(std::chrono::milliseconds(400));
        squeeze.lift();
        EXPECT_LT(position(seen, late_made), 0);
    }
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_monitor_read> cannot open /var/run/netns/: Too many open files")));
    const Events seen = mon.until(has(late_made));
    EXPECT_GE(position(seen, late_made), 0);
    EXPECT_LT(position(seen, kept_gone), 0);
    EXPECT_EQ(mon.stats().vrfs, 3u);
    EXPECT_THAT(nt::take_log(), IsEmpty());
    mon.forget();
    veth_in("kept", "k");
    EXPECT_GE(position(mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "kept", "k0"); })),
                       [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "kept", "k0"); }),
              0);
}

// Two thousand VRFs, once the limit allows: each followed, with one
// descriptor per VRF and three of the monitor's own.
TEST(Monitor, FollowsTwoThousandVrfs)
{
    constexpr int count = 2000;
    nt::add_vrfs("m", count);
    // As a daemon that follows many VRFs does: the soft limit up to the hard one.
    rlimit limits{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
    const rlimit raised{limits.rlim_max, limits.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_GE(raised.rlim_cur, static_cast<rlim_t>(count + 64)) << "the hard limit";
    const int before = nt::open_fd_count();
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK, nullptr), 0);
    const nlapi_monitor_stats stats = mon.stats();
    EXPECT_EQ(stats.vrfs, static_cast<uint32_t>(count + 1));
    EXPECT_EQ(stats.unfollowed + stats.pending, 0u);
    EXPECT_LE(nt::open_fd_count() - before, count + 1 + 3);
    veth_in("m1999", "z");
    const Events seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "m1999", "z1"); }));
    EXPECT_GE(position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "m1999", "z1"); }), 0);
    mon.close();
    EXPECT_EQ(nt::open_fd_count(), before);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limits), 0);
}

// What the calls refuse: the report or log line, -1, no monitor, nothing
// left open and the thread where it was.
TEST(Monitor, RefusalsLeaveNothingOpen)
{
    nt::must("touch /run/netns/plain");
    struct Case {
        unsigned kinds;
        const char *vrf;
        LogRecord line;
    };
    const Case cases[] = {
        {0, nullptr, nt::report("nlapi_monitor_open", 31, "IS_EQ check failed: kinds & NLAPI_MONITOR_ALL (0 == 0) !!!")},
        {0x10, nullptr, nt::report("nlapi_monitor_open", 31, "IS_EQ check failed: kinds & NLAPI_MONITOR_ALL (0 == 0) !!!")},
        {0x11, nullptr, nt::debug("<nlapi_monitor_open> unknown kinds 0x10")},
        {NLAPI_MONITOR_LINK, "../red", nt::debug("<nlapi_monitor_open> '../red' is not a VRF name")},
        {NLAPI_MONITOR_LINK, "", nt::debug("<nlapi_monitor_open> '' is not a VRF name")},
        {NLAPI_MONITOR_LINK, "0123456789012345678901234567890123",
         nt::debug("<nlapi_monitor_open> '0123456789012345678901234567890' is not a VRF name")},
        {NLAPI_MONITOR_LINK, "nosuch", nt::debug("<nlapi_monitor_open> VRF 'nosuch' is not a network namespace")},
        {NLAPI_MONITOR_LINK, "plain", nt::debug("<nlapi_monitor_open> VRF 'plain' is not a network namespace")},
    };
    for (const Case &c : cases) {
        nt::clear_log();
        nt::CallProbe probe;
        nlapi_monitor *mon = reinterpret_cast<nlapi_monitor *>(&probe);
        EXPECT_EQ(nlapi_monitor_open(&mon, c.kinds, c.vrf, 0), -1) << c.line.text;
        EXPECT_EQ(mon, nullptr);
        EXPECT_THAT(nt::take_log(), ElementsAre(c.line));
        EXPECT_EQ(nlapi_last_error(), c.line.text);
        probe.expect_unchanged(c.line.text);
    }
    nt::clear_log();
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK, "1"), 0);
    nlapi_event event;
    unsigned count = 5;
    nlapi_monitor_stats stats;
    EXPECT_EQ(nlapi_monitor_open(nullptr, NLAPI_MONITOR_LINK, nullptr, 0), -1);
    EXPECT_EQ(nlapi_monitor_fd(nullptr), -1);
    EXPECT_EQ(nlapi_monitor_read(nullptr, &event, 1, &count), -1);
    EXPECT_EQ(nlapi_monitor_read(mon.get(), nullptr, 1, &count), -1);
    EXPECT_EQ(nlapi_monitor_read(mon.get(), &event, 1, nullptr), -1);
    EXPECT_EQ(nlapi_monitor_get_stats(nullptr, &stats), -1);
    EXPECT_EQ(nlapi_monitor_get_stats(mon.get(), nullptr), -1);
    nlapi_monitor_close(nullptr);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_monitor_open", 30, "PTR_IS_NULL: monitor"),
                                            nt::report("nlapi_monitor_fd", 50, "PTR_IS_NULL: monitor"),
                                            nt::report("nlapi_monitor_read", 60, "PTR_IS_NULL: monitor"),
                                            nt::report("nlapi_monitor_read", 61, "PTR_IS_NULL: events"),
                                            nt::report("nlapi_monitor_read", 62, "PTR_IS_NULL: count"),
                                            nt::report("nlapi_monitor_get_stats", 80, "PTR_IS_NULL: monitor"),
                                            nt::report("nlapi_monitor_get_stats", 81, "PTR_IS_NULL: stats")));
    // A read of nothing, and a read into no room, are no failures.
    EXPECT_EQ(nlapi_monitor_read(mon.get(), &event, 1, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(nlapi_last_error(), "");
    EXPECT_EQ(nlapi_monitor_read(mon.get(), &event, 0, &count), 0);
    EXPECT_EQ(count, 0u);
}

} // namespace
