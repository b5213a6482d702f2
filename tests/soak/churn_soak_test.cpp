// Listings under churn: while another process adds and removes 1000 links
// (500 veth pairs, each link with its own MTU, MAC address, alias, group,
// address and neighbour) and creates and deletes VRFs, this thread lists
// interfaces, neighbours, the address list and zones, in the default VRF and
// over every VRF, for a bounded time (30 s and at least two churn rounds;
// NLAPI_SOAK_SECONDS for a longer run).
//   - No call fails, except a walk over every VRF that met a VRF being
//     deleted or made (its log says so, and nothing else); a neighbour
//     listing may report entries of a link removed meanwhile (counted, not
//     stored).
//   - No record is torn: every field of a churn link's record belongs to the
//     link its name names.
//   - Every call leaves the thread in the default namespace; no descriptor
//     stays open; the resident set stays flat after the first rounds.
#include "nlapi.h"
#include "soak.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kPairs = 500; // 1000 links
constexpr int kGroup = 77;
constexpr const char kGroupFile[] = "/run/nlapi-soak-group";
constexpr const char kRounds[] = "/run/nlapi-soak-rounds";

// What a churn link's record must show, derived from its name alone:
// "cA<n>" and "cB<n>" for n < 500.
struct Expected {
    uint32_t mtu;
    std::string mac, alias, address, neighbour, neighbour_mac;
};

std::string mac(int kind, int n)
{
    char text[18];
    std::snprintf(text, sizeof(text), "02:%02x:00:00:%02x:%02x", kind, n >> 8, n & 0xff);
    return text;
}

std::string dotted(int first, int n, int last)
{
    return "10." + std::to_string(first + (n >> 8)) + "." + std::to_string(n & 0xff) + "." + std::to_string(last);
}

std::optional<Expected> expected_of(const std::string &name)
{
    if (name.size() < 3 || name[0] != 'c' || (name[1] != 'A' && name[1] != 'B'))
        return std::nullopt;
    const int n = std::stoi(name.substr(2));
    if (name[1] == 'A')
        return Expected{1000u + n, mac(0xca, n), "ca" + std::to_string(n), dotted(64, n, 1), dotted(128, n, 2),
                        mac(0xee, n)};
    return Expected{2000u + n, mac(0xcb, n), "cb" + std::to_string(n), "", "", ""};
}

// One round's ip batches: the links with everything they carry, and their removal.
std::string add_batch()
{
    std::string batch;
    for (int n = 0; n < kPairs; ++n) {
        const std::string a = "cA" + std::to_string(n), b = "cB" + std::to_string(n);
        const Expected ea = *expected_of(a), eb = *expected_of(b);
        batch += "link add " + a + " mtu " + std::to_string(ea.mtu) + " address " + ea.mac + " group " +
                 std::to_string(kGroup) + " type veth peer name " + b + " mtu " + std::to_string(eb.mtu) +
                 " address " + eb.mac + " group " + std::to_string(kGroup) + "\n";
        // (the kernel takes an alias only once the link exists)
        batch += "link set " + a + " alias " + ea.alias + "\nlink set " + b + " alias " + eb.alias + "\n";
        batch += "addr add " + ea.address + "/32 dev " + a + "\n";
        batch += "neigh add " + ea.neighbour + " lladdr " + ea.neighbour_mac + " dev " + a + " nud permanent\n";
    }
    return batch;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path) << content;
}

// The churning process: rounds of adding the 1000 links and two VRFs,
// removing them, until it is stopped; it writes the number of finished
// rounds after each.
class Churner {
public:
    Churner()
    {
        write_file("/run/nlapi-soak-add", add_batch());
        write_file(kRounds, "0\n");
        const std::string script =
            "r=0; while :; do "
            "ip -force -batch /run/nlapi-soak-add >/dev/null 2>&1; ip netns add cv$r; ip netns add cw$r; "
            "ip link del group " + std::to_string(kGroup) + "; ip netns del cv$r; ip netns del cw$r; "
            "r=$((r + 1)); echo $r > " + kRounds + ".new; mv " + kRounds + ".new " + kRounds + "; done";
        pid_ = fork();
        if (pid_ == 0) {
            // The churner keeps none of the test's descriptors.
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Churner() { stop(); }
    Churner(const Churner &) = delete;
    Churner &operator=(const Churner &) = delete;

    bool running() const { return pid_ > 0; }
    int rounds() const
    {
        std::ifstream in(kRounds);
        int n = 0;
        in >> n;
        return n;
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        nt::run("ip link del group " + std::to_string(kGroup));
    }

private:
    pid_t pid_ = -1;
};

class ChurnSoak : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(kGroupFile, "0 default\n" + std::to_string(kGroup) + " churn\n");
        nt::must(std::string("mount --bind ") + kGroupFile + " /etc/iproute2/group");
        nt::add_vrf("steady");
        nt::add_veth("st0", "steady", "st1", "steady");
        default_netns_ = nt::thread_netns();
    }

    // The log of the last call. A neighbour listing may meet an entry whose
    // link was removed between the neighbour dump and the link dump: the
    // entry is counted, not stored, with this check report, which the
    // listing's contract allows.
    std::vector<nt::LogRecord> call_log()
    {
        static const nt::LogRecord vanished_link = nt::report(
            "link_check_arp", 84,
            "PTR_IS_NULL: rtnl_link_i2name(data->link_cache, ifindex, (char *)data->arps[idx].ifname, "
            "sizeof(data->arps[idx].ifname))");
        auto log = nt::take_log();
        const auto allowed = std::remove(log.begin(), log.end(), vanished_link);
        vanished_links_ += log.end() - allowed;
        log.erase(allowed, log.end());
        return log;
    }

    // A call that must succeed (result >= 0) without a log line.
    template <class Call>
    int must_succeed(const char *what, Call &&call)
    {
        const int result = call();
        const auto log = call_log();
        EXPECT_GE(result, 0) << what << soak::describe(log);
        EXPECT_THAT(log, testing::IsEmpty()) << what;
        EXPECT_EQ(nt::thread_netns(), default_netns_) << what;
        ++calls_;
        return result;
    }

    // A walk over every VRF: success, or -1 because a churn VRF vanished.
    template <class Call>
    int walk(const char *what, Call &&call)
    {
        const int result = call();
        const auto log = call_log();
        if (result < 0) {
            EXPECT_EQ(result, -1) << what;
            EXPECT_TRUE(soak::only_vanished_vrfs(log, churn_vrf)) << what << soak::describe(log);
            ++vanished_;
        } else {
            EXPECT_THAT(log, testing::IsEmpty()) << what;
        }
        EXPECT_EQ(nt::thread_netns(), default_netns_) << what;
        ++calls_;
        return result;
    }

    void check_interface(const nlapi_iface &record)
    {
        const auto expected = expected_of(record.name);
        if (!expected)
            return;
        ++churn_records_;
        EXPECT_EQ(record.mtu, expected->mtu) << record.name;
        EXPECT_EQ(std::string(record.mac), expected->mac) << record.name;
        // A link is listed without its alias until the alias is set.
        if (record.alias[0] != '\0') {
            EXPECT_EQ(std::string(record.alias), expected->alias) << record.name;
        }
        EXPECT_STREQ(record.vrf, "1") << record.name;
    }

    void list_interfaces(bool every_vrf)
    {
        ifaces_->count = 0;
        if (every_vrf)
            walk("interfaces of every VRF", [&] { return nlapi_get_interfaces_composition(ifaces_.get(), nullptr); });
        else
            must_succeed("interfaces of VRF 1", [&] { return nlapi_get_interfaces_composition(ifaces_.get(), "1"); });
        for (int i = 0; i < ifaces_->count; ++i)
            check_interface(ifaces_->iface[i]);
    }

    void list_neighbours(bool every_vrf)
    {
        // Entries on links that vanished during the listing are counted but
        // not stored: only filled records are read.
        std::memset(arps_.get(), 0, sizeof(nlapi_arp) * NLAPI_ARPS_SIZE);
        const int count = every_vrf ? walk("neighbours of every VRF",
                                           [&] { return nlapi_get_arps_composition(arps_.get(), nullptr); })
                                    : must_succeed("neighbours of VRF 1",
                                                   [&] { return nlapi_get_arps_composition(arps_.get(), "1"); });
        for (int i = 0; i < std::min(count, NLAPI_ARPS_SIZE); ++i) {
            const nlapi_arp &arp = arps_[i];
            const auto expected = expected_of(arp.ifname);
            if (!expected)
                continue;
            ++churn_records_;
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, arp.ip.addr, ip, sizeof(ip));
            EXPECT_EQ(arp.ip.version, NETWORK_IP_VERSION_4) << arp.ifname;
            EXPECT_EQ(std::string(ip), expected->neighbour) << arp.ifname;
            EXPECT_EQ(std::string(arp.lladdr), expected->neighbour_mac) << arp.ifname;
            EXPECT_STREQ(arp.vrf, "1") << arp.ifname;
        }
    }

    void list_addresses()
    {
        ifaddrs *head = nullptr;
        must_succeed("the address list", [&] { return nlapi_getifaddrs(&head); });
        std::map<std::string, unsigned> link_flags;
        for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
            const auto expected = expected_of(ifa->ifa_name);
            if (!expected || ifa->ifa_addr == nullptr)
                continue;
            ++churn_records_;
            if (ifa->ifa_addr->sa_family == AF_PACKET) {
                const auto *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
                char text[18];
                std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                              ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
                EXPECT_EQ(ll->sll_halen, 6) << ifa->ifa_name;
                EXPECT_EQ(std::string(text), expected->mac) << ifa->ifa_name;
                link_flags[ifa->ifa_name] = ifa->ifa_flags;
            } else if (ifa->ifa_addr->sa_family == AF_INET) {
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr, ip, sizeof(ip));
                EXPECT_EQ(std::string(ip), expected->address) << ifa->ifa_name;
                const auto link = link_flags.find(ifa->ifa_name);
                ASSERT_NE(link, link_flags.end()) << ifa->ifa_name << " has an address but no link entry";
                EXPECT_EQ(ifa->ifa_flags, link->second) << ifa->ifa_name << ": its link's flags";
            }
        }
        nlapi_freeifaddrs(head);
    }

    void list_zones(bool every_vrf)
    {
        for (int i = 0; i < zones_->count; ++i)
            zones_->zone[i].count = 0;
        if (every_vrf)
            walk("zones of every VRF", [&] { return nlapi_get_zones_composition_from_all_namespaces(zones_.get()); });
        else
            must_succeed("zones of VRF 1", [&] { return nlapi_get_zones_composition_all(zones_.get()); });
        for (int z = 0; z < zones_->count; ++z) {
            const nlapi_zone &zone = zones_->zone[z];
            for (int i = 0; i < zone.count; ++i) {
                const std::string name(zone.ifaces[i], strnlen(zone.ifaces[i], sizeof(zone.ifaces[i])));
                const bool churn_link = expected_of(name).has_value();
                EXPECT_EQ(churn_link, zone.group == kGroup) << name << " in zone " << zone.name;
                churn_records_ += churn_link;
            }
        }
    }

    ino_t default_netns_ = 0;
    // The churn's VRFs: "cv<round>" and "cw<round>".
    static bool churn_vrf(const std::string &name)
    {
        return name.size() > 2 && name[0] == 'c' && (name[1] == 'v' || name[1] == 'w') &&
               name.find_first_not_of("0123456789", 2) == std::string::npos;
    }
    std::unique_ptr<nlapi_ifaces> ifaces_{new nlapi_ifaces};
    std::unique_ptr<nlapi_arp[]> arps_{new nlapi_arp[NLAPI_ARPS_SIZE]};
    std::unique_ptr<nlapi_zones> zones_{new nlapi_zones()};
    long calls_ = 0, vanished_ = 0, vanished_links_ = 0, churn_records_ = 0;
};

TEST_F(ChurnSoak, ListingsStayWholeWhileLinksAndVrfsComeAndGo)
{
    const int fds = nt::open_fd_count();
    nt::clear_log();
    Churner churner;
    ASSERT_TRUE(churner.running());

    const auto length = soak::length(30);
    const auto start = std::chrono::steady_clock::now();
    // A run that cannot finish two churn rounds in this time fails instead of running on.
    const auto limit = start + std::max(length * 4, std::chrono::seconds(300));
    long warm_peak_kib = 0;
    int iteration = 0;
    for (;; ++iteration) {
        const bool every_vrf = iteration % 2 == 1;
        list_interfaces(every_vrf);
        list_neighbours(every_vrf);
        list_addresses();
        list_zones(every_vrf);
        if (testing::Test::HasFailure())
            break;
        const auto now = std::chrono::steady_clock::now();
        // The first third of the run (two rounds at least) sets the peak that the end may not pass.
        if (now - start < length / 3 || churner.rounds() < 2)
            warm_peak_kib = std::max(warm_peak_kib, soak::resident_kib());
        if ((now - start >= length && churner.rounds() >= 2) || now > limit)
            break;
    }
    const int rounds = churner.rounds();
    churner.stop();
    const long end_kib = soak::resident_kib();
    std::printf("%d churn rounds, %d iterations, %ld calls (%ld walks met a vanishing VRF, %ld neighbours a "
                "vanishing link), %ld churn records checked; resident %ld KiB after the first rounds, %ld KiB at "
                "the end\n",
                rounds, iteration, calls_, vanished_, vanished_links_, churn_records_, warm_peak_kib, end_kib);
    EXPECT_GE(rounds, 2) << "the churn did not finish two rounds within the time limit";
    EXPECT_GT(churn_records_, 0) << "no listing saw a churn link";
    EXPECT_EQ(nt::open_fd_count(), fds) << "descriptors leaked";
#if !defined(__SANITIZE_ADDRESS__)
    // (Under AddressSanitizer the freed-memory quarantine grows the resident
    // set by design; the leak checker watches the heap there.)
    EXPECT_LE(end_kib, warm_peak_kib + 8 * 1024) << "the resident set grew";
#endif
}

} // namespace
