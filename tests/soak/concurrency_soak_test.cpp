// Eight threads at once, each with its own namespace cache and handle on its
// own interface in its own VRF, for a bounded time (30 s; NLAPI_SOAK_SECONDS
// for a longer run): configuration calls, the listing of its VRF, the walk
// over every VRF and the address list of its VRF. Each thread is the only
// writer of its interface, so every result must show exactly what that
// thread set last; every call leaves the thread in the namespace it promises,
// and afterwards no descriptor is left open and nothing was logged.
#include "nlapi.h"
#include "qos_support.h"
#include "soak.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// Sizes the set-up and the checks alike: with three interfaces in each VRF, check_walk expects
// exactly 3 * 8 = 24, so one extra interface met by the walk fails the test.
constexpr int kThreads = 8;
// Each thread's interface carries an HTB qdisc 1: with the class 1:10.
constexpr uint32_t kQdisc = 0x10000, kClass = 0x10010;

// The set-up, the workers and check_walk all build names from the thread number, which lets one
// thread look up the links of the others without sharing data.
std::string vrf_of(int t)
{
    return "s" + std::to_string(t);
}
std::string link_of(int t)
{
    return "v" + std::to_string(t);
}

// The first fault a thread meets ends its loop; the test reports it.
struct Verdict {
    // Empty as long as nothing went wrong; run() loops only while it is.
    std::string fault;
    // Counts the round that met a fault too, so the last round number is rounds - 1.
    long rounds = 0;
};

// Built and destroyed by the main thread, with run() called once on a thread of its own. The
// listing buffer, QoS report, cache and handle are members, so the threads share none of them and
// need no lock.
class Worker {
public:
    // The VRF must exist by now, because its namespace is looked up here. One QoS entry is added,
    // which is why check_qos_report expects a done_count of 1.
    Worker(int t, ino_t default_netns)
        : t_(t), vrf_(vrf_of(t)), link_(link_of(t)), default_netns_(default_netns),
          vrf_netns_(nt::vrf_netns(vrf_)), ifaces_(new nlapi_ifaces)
    {
        qos_entry_ = &qos_.add_entry(vrf_, link_);
        qos_.add(*qos_entry_, "policy", kQdisc);
        qos_.add(*qos_entry_, "qos_class", kClass);
    }

    // The deadline is looked at between rounds only, so a round that has begun runs to its end. A
    // failed handle skips the loop but still reaches nlapi_cache_clear; a failed cache init
    // returns before it.
    Verdict run(std::chrono::steady_clock::time_point deadline)
    {
        Verdict verdict;
        if (nlapi_cache_init(&cache_) != 0)
            return fail(verdict, "nlapi_cache_init failed");
        if (nlapi_nliface_init(&handle_, 0, link_.c_str(), vrf_.c_str(), &cache_) != 0 ||
            nlapi_nliface_is_exist(&handle_) != 1)
            fail(verdict, "no handle on " + link_);
        for (long n = 0; verdict.fault.empty() && std::chrono::steady_clock::now() < deadline; ++n) {
            round(n, verdict);
            verdict.rounds = n + 1;
        }
        nlapi_cache_clear(&cache_);
        in_namespace(verdict, default_netns_, "after nlapi_cache_clear");
        return verdict;
    }

private:
    // Keeps the first fault, so that errors which merely follow from it do not hide the cause.
    // Returning the verdict lets run() fail and return in one statement.
    Verdict &fail(Verdict &verdict, const std::string &what)
    {
        if (verdict.fault.empty())
            verdict.fault = "thread " + std::to_string(t_) + ": " + what;
        return verdict;
    }

    bool in_namespace(Verdict &verdict, ino_t expected, const char *after)
    {
        if (nt::thread_netns() == expected)
            return true;
        fail(verdict, std::string("in the wrong namespace ") + after);
        return false;
    }

    // One call that must succeed and leave the thread in the default namespace.
    template <class Call>
    bool step(Verdict &verdict, const char *what, Call &&call)
    {
        // Only a negative result is a failure, as the listings return a count. A failed call
        // returns at once, without the namespace check.
        if (call() < 0) {
            fail(verdict, std::string(what) + " failed");
            return false;
        }
        return in_namespace(verdict, default_netns_, what);
    }

    // The new address is added before the old one is deleted, so from the second round on the link
    // has two for a moment and exactly one when the checks start. Both listings of the own VRF are
    // checked in every round; the walk runs in rounds 0, 4, 8 and the QoS report in rounds 2, 6,
    // 10.
    void round(long n, Verdict &verdict)
    {
        // Runs from 1280 to 1479 and then starts again. Neighbouring rounds always differ, so a
        // value left from the round before is noticed.
        const uint32_t mtu = 1280 + static_cast<uint32_t>(n % 200);
        const std::string alias = "t" + std::to_string(t_) + "-" + std::to_string(n);
        const network_ip_prefix address = prefix_of(n);
        if (!step(verdict, "set_mtu", [&] { return nlapi_interface_set_mtu(&handle_, mtu); }) ||
            !step(verdict, "set_name_alias", [&] { return nlapi_interface_set_name_alias(&handle_, alias.c_str()); }) ||
            !step(verdict, "address_add", [&] { return nlapi_interface_address_add(&handle_, &address); }))
            return;
        // Round 0 has no address before it to remove.
        if (n > 0) {
            const network_ip_prefix previous = prefix_of(n - 1);
            if (!step(verdict, "address_del", [&] { return nlapi_interface_address_del(&handle_, &previous); }))
                return;
        }
        check_own_listing(n, mtu, alias, verdict);
        if (n % 4 == 0)
            check_walk(mtu, verdict);
        if (n % 4 == 2)
            check_qos_report(verdict);
        check_address_list(n, verdict);
    }

    network_ip_prefix prefix_of(long n) const
    {
        network_ip_prefix prefix{};
        prefix.version = NETWORK_IP_VERSION_4;
        const uint32_t host = htonl((10u << 24) | (static_cast<uint32_t>(t_) << 16) |
                                    (static_cast<uint32_t>(n % 250) << 8) | 1u);
        std::memcpy(prefix.addr, &host, sizeof(host));
        prefix.prefix_len = 24;
        return prefix;
    }

    // Looks in the records [from, to) of the last listing. The pointer leads into ifaces_, so it
    // must be used before the next listing overwrites the buffer.
    const nlapi_iface *find(int from, int to, const std::string &name, const std::string &vrf) const
    {
        const nlapi_iface *found = nullptr;
        for (int i = from; i < to; ++i) {
            const nlapi_iface &record = ifaces_->iface[i];
            if (name == record.name && vrf == record.vrf) {
                if (found != nullptr)
                    return nullptr; // twice: as wrong as missing
                found = &record;
            }
        }
        return found;
    }

    void check_own_listing(long, uint32_t mtu, const std::string &alias, Verdict &verdict)
    {
        // Zeroed so that a count of 3 cannot be left over from an earlier call.
        ifaces_->count = 0;
        int listed = 0;
        // The lambda both stores the count for the checks below and hands it to step, which tests
        // its sign.
        if (!step(verdict, "nlapi_get_interfaces_composition(vrf)", [&] {
                return listed = nlapi_get_interfaces_composition(ifaces_.get(), vrf_.c_str());
            }))
            return;
        // lo, the thread's link and its peer
        if (listed != 3 || ifaces_->count != 3) {
            fail(verdict, "its VRF lists " + std::to_string(listed) + " interfaces");
            return;
        }
        const nlapi_iface *own = find(0, ifaces_->count, link_, vrf_);
        if (own == nullptr || own->mtu != mtu || alias != own->alias || own->ifindex != handle_.ifindex)
            fail(verdict, "its listing does not show what it set (mtu " + std::to_string(mtu) + ", alias " + alias +
                              ")");
    }

    void check_walk(uint32_t mtu, Verdict &verdict)
    {
        ifaces_->count = 0;
        int listed = 0;
        if (!step(verdict, "nlapi_get_interfaces_composition(every VRF)",
                  [&] { return listed = nlapi_get_interfaces_composition(ifaces_.get(), nullptr); }))
            return;
        // The VRFs stay in place while the threads run, so the walk has to succeed with an exact
        // total.
        if (listed != 3 * kThreads || ifaces_->count != listed) {
            fail(verdict, "the walk lists " + std::to_string(listed) + " interfaces");
            return;
        }
        for (int other = 0; other < kThreads; ++other) {
            const nlapi_iface *record = find(0, ifaces_->count, link_of(other), vrf_of(other));
            if (record == nullptr) {
                fail(verdict, "the walk misses " + link_of(other) + " or shows it twice");
                return;
            }
            // Only the thread's own MTU can be compared: the other links may change while the walk
            // is under way, but this one is changed by no one else.
            if (other == t_ && record->mtu != mtu)
                fail(verdict, "the walk shows mtu " + std::to_string(record->mtu) + ", not " + std::to_string(mtu));
        }
    }

    // The report of the thread's own entry: read (done), the objects found
    // (every counter written over the sentinel), the caller's fields kept.
    void check_qos_report(Verdict &verdict)
    {
        nlapi_all_qos &all = *qos_.get();
        // Both marks are cleared first, so a 1 afterwards comes from this call and not from an
        // earlier report.
        all.done_count = 0;
        qos_entry_->done = 0;
        for (nlapi_qos_stat *record : {qos_entry_->policy[0], qos_entry_->qos_class[0]})
            record->bytes = record->packets = record->drops = nt::qos::sentinel;
        if (!step(verdict, "nlapi_get_qos_statistic_from_all_namespaces",
                  [&] { return nlapi_get_qos_statistic_from_all_namespaces(&all); }))
            return;
        const nlapi_qos_stat &policy = *qos_entry_->policy[0], &qos_class = *qos_entry_->qos_class[0];
        if (all.done_count != 1 || qos_entry_->done != 1)
            fail(verdict, "its QoS entry was not read");
        else if (policy.handle != kQdisc || qos_class.handle != kClass || policy.reserved1 != 0x11111111 ||
                 qos_class.reserved2 != 0x22222222)
            fail(verdict, "the QoS report changed the caller's fields");
        else if (policy.bytes == nt::qos::sentinel || policy.drops == nt::qos::sentinel ||
                 qos_class.packets == nt::qos::sentinel)
            fail(verdict, "the QoS report did not find its qdisc and class");
    }

    // nlapi_getifaddrs takes no VRF, so the thread itself has to enter the namespace of its
    // interface for the call.
    void check_address_list(long n, Verdict &verdict)
    {
        if (nlapi_join_interface_vrf(&handle_) != 0) {
            fail(verdict, "nlapi_join_interface_vrf failed");
            return;
        }
        if (!in_namespace(verdict, vrf_netns_, "after nlapi_join_interface_vrf"))
            return;
        ifaddrs *head = nullptr;
        const int listed = nlapi_getifaddrs(&head);
        // The way back comes before the listing's result is judged, so a failed listing does not
        // leave the thread in the VRF.
        if (nlapi_join_default_vrf(&handle_) != 0)
            fail(verdict, "nlapi_join_default_vrf failed");
        in_namespace(verdict, default_netns_, "after nlapi_join_default_vrf");
        if (listed != 0) {
            fail(verdict, "nlapi_getifaddrs failed");
            return;
        }
        const network_ip_prefix expected = prefix_of(n);
        int own_links = 0, own_v4 = 0;
        bool right_address = false;
        for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
            if (link_ != ifa->ifa_name || ifa->ifa_addr == nullptr)
                continue;
            if (ifa->ifa_addr->sa_family == AF_PACKET)
                ++own_links;
            if (ifa->ifa_addr->sa_family != AF_INET)
                continue;
            ++own_v4;
            const auto *sin = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
            const auto *mask = reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask);
            // Both sides are in network byte order. Each IPv4 entry overwrites the result, which
            // is sound because the check below also demands that there was just one.
            right_address = std::memcmp(&sin->sin_addr, expected.addr, 4) == 0 && mask != nullptr &&
                            mask->sin_addr.s_addr == htonl(0xffffff00u);
        }
        nlapi_freeifaddrs(head);
        if (own_links != 1 || own_v4 != 1 || !right_address)
            fail(verdict, "its address list shows " + std::to_string(own_links) + " link entries and " +
                              std::to_string(own_v4) + " IPv4 addresses, not the one it added last");
    }

    // The order matters: members are initialised as declared, and vrf_netns_ is computed from
    // vrf_.
    const int t_;
    const std::string vrf_, link_;
    const ino_t default_netns_, vrf_netns_;
    std::unique_ptr<nlapi_ifaces> ifaces_;
    nt::qos::Report qos_;
    nlapi_qos *qos_entry_ = nullptr;
    // The handle is set up with the address of this cache, so a Worker has to stay where it is;
    // the test holds each by unique_ptr.
    nlapi_cache cache_{};
    nlapi_nliface handle_{};
};

TEST(ConcurrencySoak, EightThreadsEachWithItsOwnCacheAndVrf)
{
    for (int t = 0; t < kThreads; ++t) {
        nt::add_vrf(vrf_of(t));
        nt::add_veth(link_of(t), vrf_of(t), "w" + std::to_string(t), vrf_of(t));
        // tc reads handles as hexadecimal major:minor, so 1: is 0x10000 and 1:10 is 0x10010, the
        // values of kQdisc and kClass.
        nt::must(nt::in_vrf(vrf_of(t), "sh -c 'tc qdisc add dev " + link_of(t) + " root handle 1: htb default 10 && "
                                       "tc class add dev " + link_of(t) + " parent 1: classid 1:10 htb rate 10mbit'"));
    }
    const ino_t default_netns = nt::thread_netns();
    // Taken before the first Worker exists and compared after the last is gone, so whatever they
    // open in between must be closed again.
    const int fds = nt::open_fd_count();
    nt::clear_log();

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.push_back(std::make_unique<Worker>(t, default_netns));
    // Sized in advance: each thread writes only its own element, and the vector never moves under
    // them. The main thread reads it after the joins.
    std::vector<Verdict> verdicts(kThreads);
    const auto deadline = std::chrono::steady_clock::now() + soak::length(30);
    {
        std::vector<std::thread> threads;
        // t is captured by value, since the loop changes it while the threads are starting.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] { verdicts[t] = workers[t]->run(deadline); });
        for (std::thread &thread : threads)
            thread.join();
    }
    // Destroys the workers before the descriptors are counted.
    workers.clear();

    long rounds = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(verdicts[t].fault, "");
        EXPECT_GT(verdicts[t].rounds, 0) << "thread " << t << " did no round";
        rounds += verdicts[t].rounds;
    }
    std::printf("%ld rounds in %d threads\n", rounds, kThreads);
    EXPECT_EQ(nt::thread_netns(), default_netns);
    EXPECT_EQ(nt::open_fd_count(), fds) << "descriptors leaked";
    EXPECT_THAT(nt::take_log(), testing::IsEmpty());
    // What the threads left behind is what each set last.
    for (int t = 0; t < kThreads; ++t) {
        // Asks the ip tool, so the final state is checked independently of the library's own
        // listings.
        const nlohmann::json links = nt::json(nt::in_vrf(vrf_of(t), "ip -j addr show dev " + link_of(t)));
        ASSERT_EQ(links.size(), 1u);
        const nlohmann::json &link = links[0];
        // After 201 rounds the last n was 200, which gives 1280 + 200 % 200 = 1280.
        EXPECT_EQ(link.value("mtu", 0), 1280 + (verdicts[t].rounds - 1) % 200) << link_of(t);
        int v4 = 0;
        for (const auto &address : link.at("addr_info"))
            v4 += address.value("family", "") == "inet";
        EXPECT_EQ(v4, 1) << link_of(t) << " keeps one IPv4 address";
    }
}

} // namespace
