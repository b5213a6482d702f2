// nlapi_getifaddrs against the C library's getifaddrs in the same namespace:
// every entry's name, flags, three addresses and link statistics; the list
// under link churn; failures with errno and a null list; the socket's flags.
#include "ipaddrs/getifaddrs.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <map>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// Two hex digits per byte, with room for the terminating NUL. Reading through unsigned char
// matters: a negative plain char would be sign-extended and print as ffffffff.
std::string hex(const void *data, size_t size)
{
    std::string out;
    const auto *bytes = static_cast<const unsigned char *>(data);
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// An address record as text: its family, its fields, and its raw bytes.
std::string describe(const sockaddr *sa)
{
    // The word "null" stands for a missing address, so an absent record and an all-zero one
    // compare as different.
    if (sa == nullptr)
        return "null";
    char text[INET6_ADDRSTRLEN] = "";
    std::ostringstream out;
    switch (sa->sa_family) {
    case AF_INET: {
        const auto *s4 = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &s4->sin_addr, text, sizeof(text));
        // The raw bytes cover the whole structure, so the port and the padding have to match too,
        // not just the address that inet_ntop shows.
        out << "inet " << text << " raw " << hex(sa, sizeof(sockaddr_in));
        break;
    }
    case AF_INET6: {
        const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof(text));
        out << "inet6 " << text << " scope " << s6->sin6_scope_id << " raw " << hex(sa, sizeof(sockaddr_in6));
        break;
    }
    case AF_PACKET: {
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(sa);
        // sll_halen is a byte, which a stream would print as a character, hence the int. The raw
        // part stops before sll_addr because the address is already given by its length; array
        // bytes beyond that length are not compared.
        out << "packet ifindex " << ll->sll_ifindex << " hatype " << ll->sll_hatype << " halen "
            << int(ll->sll_halen) << " addr " << hex(ll->sll_addr, ll->sll_halen) << " raw "
            << hex(sa, offsetof(sockaddr_ll, sll_addr));
        break;
    }
    default:
        out << "family " << sa->sa_family << " raw " << hex(sa, sizeof(sockaddr));
        break;
    }
    return out.str();
}

// A copy of one list entry as text. Since nothing points back into the list, it can be freed
// before the comparison, and the defaulted operator== compares member by member.
struct Entry {
    std::string name;
    unsigned flags;
    std::string addr;
    std::string netmask;
    // ifa_broadaddr and ifa_dstaddr share storage in ifaddrs, so one field covers both meanings;
    // the flags of the entry tell which applies.
    std::string broadaddr; // broadcast or point-to-point peer
    std::optional<std::string> data; // the link statistics
    bool operator==(const Entry &) const = default;
};

// GoogleTest finds this operator when it prints lists that differ. The switch back to std::dec
// keeps hexadecimal from leaking into whatever is printed next.
std::ostream &operator<<(std::ostream &out, const Entry &e)
{
    return out << "{" << e.name << " flags 0x" << std::hex << e.flags << std::dec << " addr " << e.addr
               << " netmask " << e.netmask << " brd/dst " << e.broadaddr << " data "
               << (e.data ? *e.data : "null") << "}";
}

// Keeps the order of the list, so comparing two results also compares the order of the entries.
std::vector<Entry> entries_of(const ifaddrs *head)
{
    std::vector<Entry> entries;
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
        Entry e{ifa->ifa_name ? ifa->ifa_name : "(null)", ifa->ifa_flags, describe(ifa->ifa_addr),
                describe(ifa->ifa_netmask), describe(ifa->ifa_broadaddr), std::nullopt};
        // Non-null data is read as rtnl_link_stats, the type that link entries carry. The loopback
        // test checks that address entries have none.
        if (ifa->ifa_data != nullptr)
            e.data = hex(ifa->ifa_data, sizeof(rtnl_link_stats));
        entries.push_back(e);
    }
    return entries;
}

std::vector<Entry> libc_entries()
{
    ifaddrs *head = nullptr;
    EXPECT_EQ(getifaddrs(&head), 0) << std::strerror(errno);
    std::vector<Entry> entries = entries_of(head);
    freeifaddrs(head);
    return entries;
}

std::vector<Entry> nlapi_entries()
{
    // Starts from a non-null value, so that a call that succeeds without storing a list would not
    // go unnoticed.
    ifaddrs *head = reinterpret_cast<ifaddrs *>(0x1);
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_getifaddrs(&head), 0) << std::strerror(errno);
    // Checked before the list is freed: the list itself is plain memory, and the call must already
    // have closed its socket by now.
    probe.expect_unchanged("nlapi_getifaddrs");
    std::vector<Entry> entries = entries_of(head);
    nlapi_freeifaddrs(head);
    return entries;
}

// The library's list equals the C library's, read between two identical C library lists (links
// settle asynchronously: carrier, IPv6 autoconfiguration).
std::vector<Entry> expect_same_as_libc()
{
    // Up to 100 attempts, 100 ms apart, so at least ten seconds before giving up. The statistics
    // are part of an entry, so traffic between the two C library reads also causes another
    // attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::vector<Entry> before = libc_entries();
        const std::vector<Entry> ours = nlapi_entries();
        const std::vector<Entry> after = libc_entries();
        if (before == after) {
            // Only an unstable namespace is retried. Once the two C library lists agree, a
            // difference in the library's list is a failure straight away.
            EXPECT_EQ(ours, before);
            return ours;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the namespace never settled";
    return {};
}

// Returns the first entry with this name whose address text starts with the prefix, or nullptr.
// The pointer refers to an element of the caller's vector and is valid as long as that vector is.
const Entry *find_entry(const std::vector<Entry> &entries, const std::string &name, const std::string &addr_prefix)
{
    for (const Entry &e : entries)
        if (e.name == name && e.addr.rfind(addr_prefix, 0) == 0)
            return &e;
    return nullptr;
}

// Links settle without IPv6 duplicate address detection or router solicitations.
void quiet_ipv6()
{
    // The "default" values are copied to links created later, so this has to run before a test
    // adds its links.
    nt::must("for k in accept_dad router_solicitations; do for c in all default; do "
             "echo 0 > /proc/sys/net/ipv6/conf/$c/$k; done; done");
}

struct Scenario {
    const char *name;
    std::vector<std::string> commands;
};

// Without this, GoogleTest would have no readable form for the parameter and would print the bytes
// of the structure.
void PrintTo(const Scenario &scenario, std::ostream *out)
{
    *out << scenario.name;
}

class SameAsLibc : public testing::TestWithParam<Scenario> {};

TEST_P(SameAsLibc, EveryEntryMatches)
{
    quiet_ipv6();
    for (const std::string &command : GetParam().commands)
        nt::must(command);
    const std::vector<Entry> ours = expect_same_as_libc();
    EXPECT_FALSE(ours.empty());
}

// The prefix lengths include the extremes, /0, /31, /32 and /128, and lengths such as /20 and /7
// that end inside a byte. Labels, peers and links without addresses exercise the optional parts of
// an entry. A scenario's commands run in order, so a link must come before its addresses.
const Scenario kScenarios[] = {
    {"LoopbackOnly", {}},
    {"VethAndBridgeWithIpv4",
     {"ip link add veth0 type veth peer name veth1", "ip link add br0 type bridge", "ip link set veth1 master br0",
      "ip link set veth0 up", "ip link set veth1 up", "ip link set br0 up",
      "ip addr add 10.1.0.1/24 dev veth0", "ip addr add 10.1.16.1/20 dev veth0 label veth0:1",
      "ip addr add 10.1.32.1/32 dev veth0", "ip addr add 10.1.48.0/31 dev br0",
      "ip addr add 10.1.64.1/0 dev br0 label br0:zero", "ip addr add 10.1.80.1/24 brd + dev br0",
      "ip link add veth2 type veth peer name veth3"}},
    {"TunPointToPoint",
     {"ip tuntap add dev tun0 mode tun", "ip link set tun0 up", "ip addr add 10.9.0.1 peer 10.9.0.2 dev tun0",
      "ip addr add 10.9.1.1/24 peer 10.9.1.2/24 dev tun0 label tun0:p",
      "ip -6 addr add 2001:db8:9::1 peer 2001:db8:9::2 dev tun0 nodad", "ip tuntap add dev tap0 mode tap"}},
    {"Ipv6GlobalAndLinkLocal",
     {"ip link add veth0 type veth peer name veth1", "ip link set veth0 up", "ip link set veth1 up",
      "ip -6 addr add 2001:db8::1/64 dev veth0 nodad", "ip -6 addr add 2001:db8:1::1/128 dev veth1 nodad",
      "ip -6 addr add fe80::1:2/64 dev veth1 nodad", "ip -6 addr add fd00::5/7 dev veth0 nodad"}},
    {"LinksWithoutAddresses",
     {"ip link add veth0 type veth peer name veth1", "ip link add br0 type bridge",
      "ip link add mv0 link veth0 type macvlan", "ip link set br0 up"}},
};

// The scenario name becomes part of the test name, so it must be unique and limited to characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Namespaces, SameAsLibc, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario> &param) { return std::string(param.param.name); });

// -------------------------------------------------- what the entries hold

TEST(NlapiGetifaddrs, LoopbackLinkThenItsAddressesWithNetmasks)
{
    const std::vector<Entry> ours = expect_same_as_libc();
    ASSERT_GE(ours.size(), 3u);
    EXPECT_EQ(ours[0].name, "lo");
    EXPECT_THAT(ours[0].addr, testing::StartsWith("packet ifindex 1 hatype 772 halen 6"));
    EXPECT_TRUE(ours[0].data.has_value());
    // With the loopback as the only link, what follows the first entry is its addresses: they
    // repeat the link's flags and have a netmask, but no statistics.
    for (size_t i = 1; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].name, "lo");
        EXPECT_EQ(ours[i].flags, ours[0].flags);
        EXPECT_NE(ours[i].netmask, "null");
        EXPECT_FALSE(ours[i].data.has_value());
    }
    const Entry *v4 = find_entry(ours, "lo", "inet 127.0.0.1");
    ASSERT_NE(v4, nullptr);
    EXPECT_THAT(v4->netmask, testing::StartsWith("inet 255.0.0.0 "));
    const Entry *v6 = find_entry(ours, "lo", "inet6 ::1 scope 0");
    ASSERT_NE(v6, nullptr);
    EXPECT_THAT(v6->netmask, testing::StartsWith("inet6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "));
}

TEST(NlapiGetifaddrs, NetmasksLabelsPeersAndScopes)
{
    quiet_ipv6();
    nt::must("ip link add veth0 type veth peer name veth1 && ip link set veth0 up && ip link set veth1 up");
    nt::must("ip addr add 10.1.16.1/20 dev veth0 label veth0:1 && ip addr add 10.1.64.1/0 dev veth0");
    nt::must("ip tuntap add dev tun0 mode tun && ip link set tun0 up && ip addr add 10.9.0.1 peer 10.9.0.2 dev tun0");
    nt::must("ip -6 addr add 2001:db8::1/64 dev veth0 nodad && ip -6 addr add fe80::1:2/64 dev veth0 nodad");
    const std::vector<Entry> ours = expect_same_as_libc();
    // Read after the links were created; the scope of a link-local address is compared with this
    // number.
    const std::string veth0 = std::to_string(if_nametoindex("veth0"));

    const Entry *labelled = find_entry(ours, "veth0:1", "inet 10.1.16.1");
    ASSERT_NE(labelled, nullptr) << "the label names the entry";
    // A /20 covers two full bytes and the upper four bits of the third: 11110000 is 240.
    EXPECT_THAT(labelled->netmask, testing::StartsWith("inet 255.255.240.0 "));
    const Entry *zero = find_entry(ours, "veth0", "inet 10.1.64.1");
    ASSERT_NE(zero, nullptr);
    EXPECT_THAT(zero->netmask, testing::StartsWith("inet 0.0.0.0 ")) << "prefix 0 still sets the netmask";
    const Entry *p2p = find_entry(ours, "tun0", "inet 10.9.0.1");
    ASSERT_NE(p2p, nullptr);
    EXPECT_THAT(p2p->broadaddr, testing::StartsWith("inet 10.9.0.2 ")) << "the peer is the destination";
    // The trailing space ends the number, so that "scope 0 " matches exactly zero; the link-local
    // search below relies on the same for the index.
    const Entry *global = find_entry(ours, "veth0", "inet6 2001:db8::1 scope 0 ");
    EXPECT_NE(global, nullptr);
    const Entry *link_local = find_entry(ours, "veth0", "inet6 fe80::1:2 scope " + veth0 + " ");
    EXPECT_NE(link_local, nullptr) << "link-local addresses carry the interface index";
}

// A namespace of its own, entered by the test thread and left again: a link without addresses.
TEST(NlapiGetifaddrs, FollowsTheCallingThreadsNamespace)
{
    nt::must("ip netns add bare");
    const ino_t home = nt::thread_netns();
    const int bare = open("/run/netns/bare", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(bare, 0);
    // The way back must be opened before entering the other namespace. The thread-self path is
    // used because setns moves the calling thread alone, not the process.
    const int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(back, 0);
    ASSERT_EQ(setns(bare, CLONE_NEWNET), 0);
    const std::vector<Entry> ours = expect_same_as_libc();
    // An EXPECT, so that the descriptors are still closed if the return fails; the comparison with
    // home afterwards stops the test in that case.
    EXPECT_EQ(setns(back, CLONE_NEWNET), 0);
    close(bare);
    close(back);
    ASSERT_EQ(nt::thread_netns(), home);
    ASSERT_EQ(ours.size(), 1u) << "the loopback link, down, without addresses";
    EXPECT_EQ(ours[0].name, "lo");
    EXPECT_EQ(ours[0].flags & IFF_UP, 0u);
}

TEST(NlapiGetifaddrs, ManyLinksInDumpOrder)
{
    std::string batch;
    for (int i = 0; i < 300; ++i)
        batch += "link add m" + std::to_string(i) + " type veth peer name n" + std::to_string(i) + "\n";
    nt::must("printf '" + batch + "' | ip -batch -");
    // Every seventh link from m0 to m294 gets an address; i / 7 runs from 0 to 42, which makes 43
    // different subnets.
    for (int i = 0; i < 300; i += 7)
        nt::must("ip addr add 10.7." + std::to_string(i / 7) + ".1/24 dev m" + std::to_string(i));
    // One loopback link, 600 veth ends, the two loopback addresses and the 43 added ones. The veth
    // links stay down, so no IPv6 link-local addresses join them.
    EXPECT_EQ(expect_same_as_libc().size(), 1u + 600u + 2u + 43u);
}

// ------------------------------------------------------------ link churn

// While another process adds and removes links with addresses and flips them up and down, every
// list is whole: each address entry carries its link's flags, and link-local scopes its index.
TEST(NlapiGetifaddrs, ConsistentWhileLinksChange)
{
    quiet_ipv6();
    nt::must("ip link add base type veth peer name base1 && ip addr add 10.200.0.1/24 dev base");
    std::string batch;
    for (int i = 0; i < 500; ++i)
        batch += "link add s" + std::to_string(i) + " type veth peer name t" + std::to_string(i) + "\n";
    nt::must("printf '" + batch + "' | ip -batch -");
    // One ip process reading commands as fast as a shell loop writes them.
    const std::string churn = "i=0; while [ -e /proc/" + std::to_string(getpid()) +
                              " ]; do i=$(( (i + 1) % 8 )); "
                              "echo link add c$i type veth peer name d$i; echo addr add 10.100.$i.1/24 dev c$i; "
                              "echo link set c$i up; echo link set d$i up; echo link set base up; "
                              "echo link del c$((i ^ 4)); echo link set base down; done | ip -force -batch - "
                              ">/dev/null 2>&1";
    FILE *churner = popen(("sh -c '" + churn + "' & echo $!").c_str(), "r");
    ASSERT_NE(churner, nullptr);
    int churn_pid = 0;
    ASSERT_EQ(std::fscanf(churner, "%d", &churn_pid), 1);
    pclose(churner);
    // Within 30 s, with room for a loaded machine and the VM tier to start it;
    // seen once is enough (the churn deletes c1 again a moment later).
    const auto started = std::chrono::steady_clock::now();
    bool churning = false;
    while (!(churning = if_nametoindex("c1") != 0) && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(churning) << "the churn runs";

    int lists = 0;
    int restarts = 0;
    nt::CallProbe probe;
    // A fixed number of lists, whatever the machine's speed (the VM tier is
    // ten times slower than the host).
    constexpr int list_count = 60;
    for (; lists < list_count; ++lists) {
        ifaddrs *head = nullptr;
        if (lists % 2 == 0) {
            ASSERT_EQ(nlapi_getifaddrs(&head), 0) << std::strerror(errno);
        } else {
            // The same loop by hand, counting the restarts.
            int result;
            while ((result = getifaddrs_internal(&head)) == -EAGAIN) {
                EXPECT_EQ(head, nullptr);
                ++restarts;
            }
            ASSERT_EQ(result, 0) << std::strerror(errno);
        }
        std::map<std::string, const ifaddrs *> links;
        for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
            if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_PACKET) {
                EXPECT_TRUE(links.emplace(ifa->ifa_name, ifa).second) << "one entry per link: " << ifa->ifa_name;
                continue;
            }
            auto link = links.find(ifa->ifa_name);
            if (link == links.end()) {
                ADD_FAILURE() << "address entry without its link: " << ifa->ifa_name;
                continue;
            }
            EXPECT_EQ(ifa->ifa_flags, link->second->ifa_flags) << ifa->ifa_name;
            const auto *ll = reinterpret_cast<const sockaddr_ll *>(link->second->ifa_addr);
            if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6) {
                const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr);
                if (IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr)) {
                    EXPECT_EQ(s6->sin6_scope_id, static_cast<uint32_t>(ll->sll_ifindex)) << ifa->ifa_name;
                }
            }
        }
        nlapi_freeifaddrs(head);
        if (testing::Test::HasFailure())
            break;
    }
    kill(churn_pid, SIGTERM);
    probe.expect_unchanged("lists under churn");
    std::printf("%d restarts in %d lists\n", restarts, lists / 2);
}

// Calls from several threads at once share nothing: each gets the whole list.
TEST(NlapiGetifaddrs, ThreadsListAtTheSameTime)
{
    nt::must("ip link add veth0 type veth peer name veth1 && ip addr add 10.3.0.1/24 dev veth0");
    const std::vector<Entry> expected = expect_same_as_libc();
    std::vector<std::thread> threads;
    // One counter per thread, each written by its own thread alone, so no lock is needed; they are
    // read after the join.
    std::vector<int> mismatches(6, 0);
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. The other captures
        // are references, which stay valid because the threads are joined before the vectors go
        // away. A new thread starts in the network namespace of the one that created it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ifaddrs *head = nullptr;
                if (nlapi_getifaddrs(&head) != 0 || entries_of(head).size() != expected.size())
                    ++mismatches[t];
                nlapi_freeifaddrs(head);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_THAT(mismatches, testing::Each(0));
}

// -------------------------------------------------------------- failures

TEST(NlapiGetifaddrs, FailedSocketGivesErrnoAndANullList)
{
    // dup returns the lowest free descriptor number. Closed again, it is the number the next open
    // would get.
    const int next_fd = dup(0);
    ASSERT_GE(next_fd, 0);
    close(next_fd);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit exhausted = saved;
    // The limit is one above the highest number allowed. If next_fd is 5, descriptors below 5 keep
    // working, but a socket that would become 5 fails with EMFILE.
    exhausted.rlim_cur = static_cast<rlim_t>(next_fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    ifaddrs *head = reinterpret_cast<ifaddrs *>(0x1);
    errno = 0;
    const int result = nlapi_getifaddrs(&head);
    // Saved before setrlimit or a GoogleTest macro can overwrite it. The limit is restored before
    // the results are checked, so reporting a failure can open files again.
    const int error = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(head, nullptr);
}

TEST(NlapiGetifaddrs, NullListPointerIsRefused)
{
    // Discards earlier lines, so that the exact match at the end sees only the message of this
    // call.
    nt::clear_log();
    nt::CallProbe probe;
    errno = 0;
    EXPECT_EQ(nlapi_getifaddrs(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), testing::ElementsAre(nt::debug("<nlapi_getifaddrs> null list pointer")));
}

TEST(NlapiGetifaddrs, SocketIsCloseOnExecAndBoundToItsPort)
{
    nt::CallProbe probe;
    netlink_handle h{};
    // A zeroed handle would name descriptor 0, which is a real one; -1 stands for no socket, and
    // __netlink_close puts the same value back.
    h.fd = -1;
    ASSERT_EQ(__netlink_open(&h), 0);
    EXPECT_NE(fcntl(h.fd, F_GETFD) & FD_CLOEXEC, 0) << "no program started meanwhile may inherit it";
    // A nonzero port id shows that the socket is bound and that its address was read back. The
    // sequence test uses this id to address the socket.
    EXPECT_NE(h.pid, 0u);
    __netlink_close(&h);
    EXPECT_EQ(h.fd, -1);
    probe.expect_unchanged("open and close");
}

// The steps driven one by one: datagrams of another sender and replies to another sequence
// number are passed over, and the kept datagrams hold only the request's messages.
TEST(NlapiGetifaddrs, RequestSkipsOtherSendersAndOtherSequenceNumbers)
{
    nt::CallProbe probe;
    netlink_handle h{};
    h.fd = -1;
    ASSERT_EQ(__netlink_open(&h), 0);

    // A forged error reply from a user-space socket, queued before the kernel's answer.
    const int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    struct {
        nlmsghdr nlh;
        nlmsgerr err;
    } forged{};
    h.seq = 4242;
    // The header carries the very sequence number and port id the request will use, so the sender
    // is the one thing that gives the message away. If it were taken as the answer, the request
    // would fail with EPERM.
    forged.nlh = {sizeof(forged), NLMSG_ERROR, 0, h.seq, h.pid};
    forged.err.error = -EPERM;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = h.pid;
    // Sent before the request, so it sits at the front of the queue and has to be passed over
    // first.
    ASSERT_EQ(sendto(forger, &forged, sizeof(forged), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(forged)));
    close(forger);

    // The kernel's answer to a plain RTM_GETLINK of the loopback link, sequence number 4241.
    struct {
        nlmsghdr nlh;
        ifinfomsg ifi;
    } get_lo{};
    // Without the dump flag the kernel answers with a single message for the link with index 1.
    // Its sender is genuine but its number is 4241, so this covers the other reason for skipping a
    // datagram.
    get_lo.nlh = {sizeof(get_lo), RTM_GETLINK, NLM_F_REQUEST, 4241, 0};
    get_lo.ifi.ifi_index = 1;
    ASSERT_EQ(send(h.fd, &get_lo, sizeof(get_lo), 0), static_cast<ssize_t>(sizeof(get_lo)));

    h.seq = 4242;
    ASSERT_EQ(__netlink_request(&h, RTM_GETLINK), 0) << std::strerror(errno);
    int links = 0;
    for (const netlink_res *chunk = h.nlm_list; chunk != nullptr; chunk = chunk->next) {
        EXPECT_EQ(chunk->seq, 4242u);
        // A separate signed copy, because NLMSG_NEXT subtracts each message's length from it as
        // the walk proceeds and must not alter the chunk's own size.
        int size = static_cast<int>(chunk->size);
        for (const nlmsghdr *nlh = chunk->nlh; NLMSG_OK(nlh, size); nlh = NLMSG_NEXT(nlh, size)) {
            EXPECT_EQ(nlh->nlmsg_seq, 4242u);
            EXPECT_NE(nlh->nlmsg_type, RTM_NEWADDR);
            links += nlh->nlmsg_type == RTM_NEWLINK;
        }
    }
    // The stale answer describes the loopback too, so keeping it would make the count 2.
    EXPECT_EQ(links, 1) << "the loopback link";
    __netlink_free_handle(&h);
    EXPECT_EQ(h.nlm_list, nullptr);
    __netlink_close(&h);
    probe.expect_unchanged("the steps");
}

// The length of the kernel's RTM_NEWLINK message of one link.
size_t link_message_length(const char *name)
{
    // Asks for one link and returns the length from the reply's header. The result is 0 when the
    // socket, the send or the receive fails, or when the reply is an error, so a caller's lower
    // bound fails in those cases.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
        nlmsghdr nlh;
        ifinfomsg ifi;
    } get{};
    get.nlh = {sizeof(get), RTM_GETLINK, NLM_F_REQUEST, 1, 0};
    get.ifi.ifi_index = static_cast<int>(if_nametoindex(name));
    std::vector<unsigned char> answer(65536);
    ssize_t received = -1;
    if (fd >= 0 && send(fd, &get, sizeof(get), 0) == static_cast<ssize_t>(sizeof(get)))
        received = recv(fd, answer.data(), answer.size(), MSG_TRUNC);
    if (fd >= 0)
        close(fd);
    nlmsghdr header{};
    if (received < static_cast<ssize_t>(sizeof(header)))
        return 0;
    // Copied out because the answer is a plain byte buffer; the header is then read as a proper
    // object.
    std::memcpy(&header, answer.data(), sizeof(header));
    return header.nlmsg_type == RTM_NEWLINK ? header.nlmsg_len : 0;
}

// A link whose message outgrows half the receive room (150 long alternative names, some 20 KiB)
// is listed: the kernel leaves out of a dump, without a word, a link that does not fit a datagram
// of the room its reader offered, so every datagram is read through 32 KiB (the C library's one
// page loses this link, and so would a room of 16 KiB).
TEST(NlapiGetifaddrs, ALinkLargerThanHalfTheRoomIsListed)
{
    NLAPI_REQUIRE_KERNEL(nt::kernel_can("ip link add nlapi_probe type veth peer name nlapi_probe1 && "
                                        "ip link property add dev nlapi_probe altname nlapi_probe_alt"),
                         "alternative interface names");
    nt::must("ip link add big0 type veth peer name big1");
    std::string batch;
    // The longest name has 3 + 3 + 1 + 120 = 127 characters, which with its NUL just fits the
    // kernel's 128 bytes. At about 132 bytes per attribute, 150 of them come to roughly 19800
    // bytes.
    for (int i = 0; i < 150; ++i)
        batch += "link property add dev big0 altname alt" + std::to_string(i) + "_" + std::string(120, 'x') + "\n";
    nt::must("printf '" + batch + "' | ip -batch -");
    // Checks the premise: if the message were smaller, the test would pass without proving
    // anything about the receive room.
    ASSERT_GT(link_message_length("big0"), 16384u) << "the link must outgrow 16 KiB";

    ifaddrs *head = nullptr;
    ASSERT_EQ(nlapi_getifaddrs(&head), 0) << std::strerror(errno);
    std::vector<std::string> links;
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_PACKET)
            links.emplace_back(ifa->ifa_name);
    nlapi_freeifaddrs(head);
    EXPECT_THAT(links, testing::UnorderedElementsAre("lo", "big0", "big1"));
}

// A large namespace's dumps come some twenty links to a datagram, and each kept datagram holds
// a chunk of its own size, not a whole receive room (small ones copied, the others cut down).
TEST(NlapiGetifaddrs, DatagramsAreKeptInChunksOfTheirOwnSize)
{
    std::string batch;
    for (int i = 0; i < 100; ++i)
        batch += "link add r" + std::to_string(i) + " type veth peer name s" + std::to_string(i) + "\n";
    // These addresses all sit on r0, which gives the second dump a size of its own alongside the
    // 201 links.
    for (int i = 0; i < 150; ++i)
        batch += "addr add 10.8." + std::to_string(i) + ".1/24 dev r0\n";
    nt::must("printf '" + batch + "' | ip -batch -");

    nt::CallProbe probe;
    netlink_handle h{};
    h.fd = -1;
    ASSERT_EQ(__netlink_open(&h), 0);
    // The two requests append to the same list, and different sequence numbers let the loop below
    // tell their chunks apart.
    h.seq = 7000;
    ASSERT_EQ(__netlink_request(&h, RTM_GETLINK), 0) << std::strerror(errno);
    h.seq = 7001;
    ASSERT_EQ(__netlink_request(&h, RTM_GETADDR), 0) << std::strerror(errno);
    // 100 pairs make 200 links, plus the loopback. The address count is a lower bound because the
    // loopback may have addresses as well.
    EXPECT_EQ(h.newlink, 201);
    EXPECT_GE(h.newaddr, 150);
    int link_datagrams = 0;
    size_t largest = 0;
    for (const netlink_res *chunk = h.nlm_list; chunk != nullptr; chunk = chunk->next) {
        link_datagrams += chunk->seq == 7000;
        largest = std::max(largest, chunk->size);
        // malloc may hand out slightly more than was asked for, so 32 bytes of slack are allowed
        // on top of the header and the datagram. A chunk left at the full receive size would
        // exceed this by far.
        EXPECT_LE(malloc_usable_size(const_cast<netlink_res *>(chunk)), sizeof(netlink_res) + chunk->size + 32)
            << "a chunk of a datagram of " << chunk->size << " bytes";
    }
    // At two links to a datagram the dump would need 101 of them; fewer than 30 means about seven
    // or more links in each on average.
    EXPECT_LT(link_datagrams, 30) << "201 links, not two to a datagram";
    // A datagram larger than one page shows that the reader offered the kernel more room than
    // that.
    EXPECT_GT(largest, static_cast<size_t>(getpagesize()));
    __netlink_free_handle(&h);
    __netlink_close(&h);
    probe.expect_unchanged("the steps");
}

} // namespace
