// What the QoS tests share: a report record built and owned by the test, the
// eight groups of an entry, UDP traffic sent from inside a VRF, and tc's view
// of the same qdiscs, classes and filters (the oracle).
#ifndef NLAPI_QOS_SUPPORT_H
#define NLAPI_QOS_SUPPORT_H

#include "nlapi.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nt::qos {

// ------------------------------------------------------------ the groups

// An entry's groups of object records (the access lists' rules aside), in
// the order the report reads them, with the report naming a null slot.
struct Group {
    const char *name;
    int report_id;
    nlapi_qos_stat **(*slots)(nlapi_qos &entry);
    int nlapi_qos::*count;
    bool is_classifier;
};
inline const Group groups[] = {
    {"policy", 255, [](nlapi_qos &e) { return e.policy; }, &nlapi_qos::policy_count, false},
    {"qos_class", 289, [](nlapi_qos &e) { return e.qos_class; }, &nlapi_qos::qos_class_count, false},
    {"policer", 360, [](nlapi_qos &e) { return e.policer; }, &nlapi_qos::policer_count, true},
    {"dscp", 393, [](nlapi_qos &e) { return e.dscp; }, &nlapi_qos::dscp_count, true},
    {"mpls_exp", 427, [](nlapi_qos &e) { return e.mpls_exp; }, &nlapi_qos::mpls_exp_count, true},
    {"protocol_nhrp", 461, [](nlapi_qos &e) { return e.protocol_nhrp; }, &nlapi_qos::protocol_nhrp_count, true},
    {"app", 495, [](nlapi_qos &e) { return e.app; }, &nlapi_qos::app_count, true},
};
inline const Group &group(const std::string &name)
{
    for (const Group &g : groups)
        if (name == g.name)
            return g;
    std::abort();
}

// ------------------------------------------------------------ the report

// A report record and everything it points to, owned by the test. Object
// records start with every counter at `sentinel`, so that a counter the
// library did not write shows.
constexpr uint64_t sentinel = 0x5e5e5e5e5e5e5e5eULL;

class Report {
public:
    Report() : all_(std::make_unique<nlapi_all_qos>()) {}
    nlapi_all_qos *get() { return all_.get(); }

    nlapi_qos &add_entry(const std::string &vrf, const std::string &ifname)
    {
        entries_.push_back(std::make_unique<nlapi_qos>());
        nlapi_qos &entry = *entries_.back();
        std::snprintf(entry.vrf, sizeof(entry.vrf), "%s", vrf.c_str());
        std::snprintf(entry.ifname, sizeof(entry.ifname), "%s", ifname.c_str());
        all_->qos[all_->count++] = &entry;
        return entry;
    }
    nlapi_qos_stat &add(nlapi_qos &entry, const std::string &group_name, uint32_t handle, uint32_t parent = 0)
    {
        const Group &g = group(group_name);
        nlapi_qos_stat &record = new_record(handle, parent);
        g.slots(entry)[entry.*g.count] = &record;
        ++(entry.*g.count);
        return record;
    }
    nlapi_qos_acl &add_acl(nlapi_qos &entry)
    {
        acls_.push_back(std::make_unique<nlapi_qos_acl>());
        entry.acl[entry.acl_count++] = acls_.back().get();
        return *acls_.back();
    }
    nlapi_qos_stat &add_rule(nlapi_qos_acl &acl, uint32_t handle, uint32_t parent)
    {
        nlapi_qos_stat &record = new_record(handle, parent);
        acl.rule[acl.rule_count++] = &record;
        return record;
    }

private:
    nlapi_qos_stat &new_record(uint32_t handle, uint32_t parent)
    {
        nlapi_qos_stat &record = records_.emplace_back();
        record = {0x11111111, handle, 0x22222222, parent, sentinel, sentinel, sentinel, sentinel, sentinel, sentinel};
        return record;
    }

    std::unique_ptr<nlapi_all_qos> all_;
    std::vector<std::unique_ptr<nlapi_qos>> entries_;
    std::vector<std::unique_ptr<nlapi_qos_acl>> acls_;
    std::deque<nlapi_qos_stat> records_;
};

// ------------------------------------------------------------- counters

struct Counters {
    uint64_t bytes = 0, packets = 0, drops = 0, overlimits = 0, rate_bps = 0, rate_pps = 0;
    bool operator==(const Counters &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Counters &c)
{
    return out << "{bytes " << c.bytes << ", packets " << c.packets << ", drops " << c.drops << ", overlimits "
               << c.overlimits << ", rate_bps " << c.rate_bps << ", rate_pps " << c.rate_pps << "}";
}
inline Counters counters_of(const nlapi_qos_stat &r)
{
    return {r.bytes, r.packets, r.drops, r.overlimits, r.rate_bps, r.rate_pps};
}

// ------------------------------------------------------------- handles

// A qdisc or class handle as tc writes it: "1:", "1:10", "ffff:", "root".
inline uint32_t tc_handle(const std::string &text)
{
    if (text == "root")
        return 0xffffffffu;
    const size_t colon = text.find(':');
    const uint32_t major = static_cast<uint32_t>(std::stoul(text.substr(0, colon), nullptr, 16));
    const std::string minor = colon == std::string::npos ? "" : text.substr(colon + 1);
    return major << 16 | (minor.empty() ? 0 : static_cast<uint32_t>(std::stoul(minor, nullptr, 16)));
}

// A filter handle as tc writes it: u32's "800::1" (table, bucket, node), or a number.
inline uint32_t filter_handle(const std::string &text)
{
    if (text.find(':') == std::string::npos)
        return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
    uint32_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= text.size(); ++i) {
        const size_t end = std::min(text.find(':', start), text.size());
        if (end > start)
            parts[i] = static_cast<uint32_t>(std::stoul(text.substr(start, end - start), nullptr, 16));
        start = end + 1;
    }
    return parts[0] << 20 | parts[1] << 12 | parts[2];
}

// --------------------------------------------------------------- traffic

// Runs fn on a thread of its own inside the VRF, so the caller's thread
// never moves.
template <class Fn>
void in_vrf_thread(const std::string &vrf, Fn &&fn)
{
    std::thread([&] {
        if (vrf != "1") {
            const int fd = open(("/run/netns/" + vrf).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                std::abort();
            close(fd);
        }
        fn();
    }).join();
}

// `count` UDP datagrams of `size` bytes from inside the VRF to dst (port
// 9), marked with `mark` (fw filters match it).
inline void send_udp(const std::string &vrf, const std::string &dst, int count, size_t size, int mark = 0)
{
    in_vrf_thread(vrf, [&] {
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        if (mark != 0) {
            ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)), 0);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
        const std::string payload(size, 'q');
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                      static_cast<ssize_t>(payload.size()));
        close(sock);
    });
}

// A veth pair dev/peer inside the VRF (the same names may exist in other
// VRFs) whose dev has <subnet>.1/24 and reaches <subnet>.2 to .7 through
// permanent neighbour entries at peer's address (no ARP): datagrams sent
// there leave through dev's qdisc and die at peer.
inline void add_veth(const std::string &vrf, const std::string &dev, const std::string &peer,
                     const std::string &subnet)
{
    nt::must(nt::in_vrf(vrf, "ip link add " + dev + " type veth peer name " + peer));
    nt::must(nt::in_vrf(vrf, "ip link set " + dev + " up"));
    nt::must(nt::in_vrf(vrf, "ip link set " + peer + " up"));
    nt::must(nt::in_vrf(vrf, "ip addr add " + subnet + ".1/24 dev " + dev));
    const std::string mac = nt::must(nt::in_vrf(vrf, "cat /sys/class/net/" + peer + "/address"));
    for (int host = 2; host <= 7; ++host)
        nt::must(nt::in_vrf(vrf, "ip neigh add " + subnet + "." + std::to_string(host) + " lladdr " +
                                     mac.substr(0, mac.find('\n')) + " dev " + dev + " nud permanent"));
}

// A VRF (created unless "1") without IPv6, so no autoconfiguration traffic
// moves a counter behind the test's back, and the veth pair qd0/qd0p on
// 10.1.0.0/24 (add_veth).
inline void add_quiet_vrf_with_veth(const std::string &vrf)
{
    if (vrf != "1")
        nt::add_vrf(vrf);
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    add_veth(vrf, "qd0", "qd0p", "10.1.0");
}

// Runs tc's batch of commands (one per line) inside the VRF.
inline void tc_batch(const std::string &vrf, const std::string &commands)
{
    nt::must("printf '%s' '" + commands + "' | " + nt::in_vrf(vrf, "tc -batch -"));
}

// HTB on dev (of a veth pair on <subnet>.0/24, add_veth): root 1:, the
// inner class 1:1 with the leaves 1:10 and 1:20, and 1:30 for everything
// else. At 1:, a u32 filter sends <subnet>.0/30 to 1:1 and mirrors it to
// qifb (which must exist); a second one sends <subnet>.6 to 1:30 with no
// action. At 1:1, one filter each sends <subnet>.2 to 1:10 and <subnet>.3
// to 1:20, both mirroring. (u32 lists the filters of every parent of the
// qdisc that share a priority: the two parents use two.)
inline void add_htb(const std::string &vrf, const std::string &dev, const std::string &subnet)
{
    std::string batch = "qdisc add dev $D root handle 1: htb default 30\n"
                        "class add dev $D parent 1: classid 1:1 htb rate 100mbit quantum 1514\n"
                        "class add dev $D parent 1:1 classid 1:10 htb rate 50mbit quantum 1514\n"
                        "class add dev $D parent 1:1 classid 1:20 htb rate 50mbit quantum 1514\n"
                        "class add dev $D parent 1: classid 1:30 htb rate 10mbit quantum 1514\n"
                        "filter add dev $D parent 1: protocol ip prio 1 u32 match ip dst $S.0/30 "
                        "flowid 1:1 action mirred egress mirror dev qifb\n"
                        "filter add dev $D parent 1: protocol ip prio 1 u32 match ip dst $S.6/32 flowid 1:30\n"
                        "filter add dev $D parent 1:1 protocol ip prio 2 u32 match ip dst $S.2/32 "
                        "flowid 1:10 action mirred egress mirror dev qifb\n"
                        "filter add dev $D parent 1:1 protocol ip prio 2 u32 match ip dst $S.3/32 "
                        "flowid 1:20 action mirred egress mirror dev qifb\n";
    for (const auto &[mark, value] : {std::pair{std::string("$D"), dev}, std::pair{std::string("$S"), subnet}})
        for (size_t at = batch.find(mark); at != std::string::npos; at = batch.find(mark, at))
            batch.replace(at, mark.size(), value);
    tc_batch(vrf, batch);
}

// A quiet VRF with qd0 on 10.1.0.0/24, qifb, and HTB on qd0 (add_htb).
inline void build_htb(const std::string &vrf)
{
    add_quiet_vrf_with_veth(vrf);
    nt::add_link("qifb", "ifb", vrf);
    add_htb(vrf, "qd0", "10.1.0");
}

// An ingress qdisc (ffff:) on dev of a veth pair with one u32 filter
// (800::800) that mirrors every IPv4 packet to qifb, and a way in for
// traffic: peer gets <subnet>.1/24 and a permanent neighbour <subnet>.2 at
// dev's address, so datagrams sent to <subnet>.2 (send_udp) leave through
// peer and arrive at dev.
inline void add_ingress(const std::string &vrf, const std::string &dev, const std::string &peer,
                        const std::string &subnet)
{
    tc_batch(vrf, "qdisc add dev " + dev + " ingress\n"
                  "filter add dev " + dev + " parent ffff: protocol ip prio 1 u32 match u32 0 0 "
                  "action mirred egress mirror dev qifb\n");
    nt::must(nt::in_vrf(vrf, "ip addr add " + subnet + ".1/24 dev " + peer));
    const std::string mac = nt::must(nt::in_vrf(vrf, "cat /sys/class/net/" + dev + "/address"));
    nt::must(nt::in_vrf(vrf, "ip neigh add " + subnet + ".2 lladdr " + mac.substr(0, mac.find('\n')) + " dev " +
                                 peer + " nud permanent"));
}

// Traffic that differs per VRF (or interface, by its subnet): 2n datagrams
// to .2 (1:10), n to .3 (1:20), n + 1 to .6 (1:30).
inline void send_traffic(const std::string &vrf, int n, const std::string &subnet = "10.1.0")
{
    send_udp(vrf, subnet + ".2", 2 * n, 100);
    send_udp(vrf, subnet + ".3", n, 300);
    send_udp(vrf, subnet + ".6", n + 1, 50);
}

// ---------------------------------------------------------------- oracle

// What tc shows of one interface: qdiscs and classes by handle, and filters
// by parent and handle (the counters under their first action, or, for a
// filter with none, those tc prints at the filter itself, if any).
struct TcView {
    std::map<uint32_t, Counters> qdiscs;
    std::map<uint32_t, Counters> classes;
    std::map<std::pair<uint32_t, uint32_t>, Counters> filters; // (parent, handle)
    std::vector<std::pair<uint32_t, uint32_t>> filters_without_counters;
    bool operator==(const TcView &) const = default;
};

inline Counters counters_of_json(const nlohmann::json &stats)
{
    Counters c;
    c.bytes = stats.value("bytes", uint64_t{0});
    c.packets = stats.value("packets", uint64_t{0});
    c.drops = stats.value("drops", uint64_t{0});
    c.overlimits = stats.value("overlimits", uint64_t{0});
    c.rate_bps = stats.value("rate", uint64_t{0}) * 8;
    c.rate_pps = stats.value("pps", uint64_t{0});
    return c;
}

// tc's counter line: " Sent B bytes P pkt (dropped D, overlimits O ...".
inline bool parse_sent(const std::string &line, Counters &c)
{
    if (std::sscanf(line.c_str(), " Sent %" SCNu64 " bytes %" SCNu64, &c.bytes, &c.packets) != 2)
        return false;
    const size_t open = line.find("(dropped ");
    return open != std::string::npos &&
           std::sscanf(line.c_str() + open, "(dropped %" SCNu64 ", overlimits %" SCNu64, &c.drops, &c.overlimits) == 2;
}

// tc's rate line of an object with an estimator: " rate 40808bit 114pps
// ..." (bits per second, from 1 Mbit/s on in K, M, G or T units of 1000,
// rounded down). Without an estimator it reads "rate 0bit 0pps".
inline void parse_rate(const std::string &line, Counters &c)
{
    double bits = 0;
    char unit[8] = "";
    uint64_t pps = 0;
    if (std::sscanf(line.c_str(), " rate %lf%7[KMGT]bit %" SCNu64 "pps", &bits, unit, &pps) != 3 &&
        std::sscanf(line.c_str(), " rate %lfbit %" SCNu64 "pps", &bits, &pps) != 2) {
        ADD_FAILURE() << "not a rate line: " << line;
        return;
    }
    for (const char *u = "KMGT"; unit[0] != '\0' && *u != '\0'; ++u) {
        bits *= 1000;
        if (*u == unit[0])
            break;
    }
    c.rate_bps = static_cast<uint64_t>(bits);
    c.rate_pps = pps;
}

// iproute2 6.1 prints classes without JSON: " Sent B bytes P pkt (dropped D, overlimits O requeues R)".
inline std::map<uint32_t, Counters> tc_classes(const std::string &vrf, const std::string &dev)
{
    std::map<uint32_t, Counters> classes;
    std::istringstream lines(nt::must(nt::in_vrf(vrf, "tc -s class show dev " + dev)));
    std::string line;
    uint32_t current = 0;
    bool in_class = false;
    while (std::getline(lines, line)) {
        char kind[32], handle[32];
        if (std::sscanf(line.c_str(), "class %31s %31s", kind, handle) == 2) {
            current = tc_handle(handle);
            in_class = true;
            continue;
        }
        Counters c;
        if (in_class && parse_sent(line, c)) {
            classes[current] = c;
            in_class = false;
        }
        if (line.rfind(" rate ", 0) == 0 && classes.count(current) != 0)
            parse_rate(line, classes[current]);
    }
    return classes;
}

// tc's filter listing as text (its JSON is broken for several kinds). A
// filter starts with "filter ... fh X" or "filter ... handle X" (lines
// without either are a priority's own node); its counters are the first
// "Sent" line after "action order 1:", or, for a filter with a police of
// the old form and no action list, the " Sent B bytes P pkts (dropped D,
// overlimits O)" line tc prints at the filter itself.
inline void tc_filters(const std::string &vrf, const std::string &dev, const std::string &parent, TcView &view)
{
    std::istringstream lines(nt::must(nt::in_vrf(vrf, "tc -s filter show dev " + dev + " parent " + parent)));
    std::string line;
    std::optional<std::pair<uint32_t, uint32_t>> current;
    enum { none, first_action, later_action } action = none;
    bool counted = false;
    auto finish = [&] {
        if (current && !counted)
            view.filters_without_counters.push_back(*current);
    };
    while (std::getline(lines, line)) {
        if (line.rfind("filter ", 0) == 0) {
            finish();
            current.reset();
            action = none;
            counted = false;
            std::istringstream words(line);
            for (std::string word, handle; words >> word;)
                if ((word == "fh" || word == "handle") && words >> handle)
                    current = std::pair{tc_handle(parent), filter_handle(handle)};
            continue;
        }
        if (!current)
            continue;
        if (line.find("action order ") != std::string::npos) {
            action = line.find("action order 1:") != std::string::npos ? first_action : later_action;
            continue;
        }
        Counters c;
        if (parse_sent(line, c) && !counted && action != later_action) {
            view.filters[*current] = c;
            counted = true;
        }
    }
    finish();
}

inline TcView tc_view(const std::string &vrf, const std::string &dev, const std::vector<std::string> &parents)
{
    TcView view;
    const nlohmann::json qdiscs = nt::json(nt::in_vrf(vrf, "tc -s -j qdisc show dev " + dev));
    for (const nlohmann::json &qdisc : qdiscs)
        view.qdiscs[tc_handle(qdisc["handle"])] = counters_of_json(qdisc);
    view.classes = tc_classes(vrf, dev);
    for (const std::string &parent : parents)
        tc_filters(vrf, dev, parent, view);
    return view;
}

} // namespace nt::qos

#endif
