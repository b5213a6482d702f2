// Every call that may overlap with others, in eight threads at once, for a
// bounded time (30 s; NLAPI_SOAK_SECONDS for a longer run); built and run by
// the ThreadSanitizer pass (scripts/tsan), which fails on any report.
//   - A walker lists interfaces, neighbours, zones and the QoS report over
//     every VRF while the others work inside those VRFs.
//   - Six workers, each with its own caches, two VRFs and links, make every
//     configuration call (one link moved to the second VRF and back, one
//     removed), use a second cache from init to clear, list their VRF, and
//     make every query of the thread's namespace inside it (through the
//     joins and through nlapi_set_namespace_fd), neighbour deletion included.
//   - One thread makes the calls on its own libnl socket and records and
//     the counter arithmetic.
// Every thread also follows a monitor of its own (the walker's over every
// VRF, each worker's over its VRF), read after every round, and writes
// through every log function.
// The two tunnel queries run from every thread, each under the lock its
// contract asks for (one lock for the L2TP query's process-wide handle,
// another for the WireGuard query's calls among themselves); on a kernel
// without the families they fail at the lookup, after writing the L2TP
// query's handle and family as a successful call would.
// Each call's result, the thread's namespace after it and the thread's last
// error (empty after a call that succeeded) are checked; at the
// end no descriptor is left open and the log holds the lines the log
// functions wrote, and nothing else.
#include "nlapi.h"
#include "qos_support.h"
#include "soak.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netlink/cache.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int kWorkers = 6;
constexpr uint32_t kQdisc = 0x10000, kClass = 0x10010; // HTB 1: and 1:10 on each worker's link
using Clock = std::chrono::steady_clock;

std::string named(const char *prefix, int w)
{
    return prefix + std::to_string(w);
}

void log_with_level(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_add_vars_with_level(level, LOG_DEBUG, format, args);
    va_end(args);
}

// The locks the two tunnel queries' contracts ask their callers for.
std::mutex l2tp_lock;
std::mutex wireguard_lock;

// Every 8th round of a thread (of the quick records thread, every 512th):
// the queries print their reasons on standard error, where
// ThreadSanitizer's reports go too.
void tunnel_queries(const char *ifname)
{
    {
        const std::lock_guard<std::mutex> serialised(l2tp_lock);
        network_ip_address local{}, peer{};
        (void)nlapi_l2tp_query_iface(ifname, &local, &peer);
    }
    const std::lock_guard<std::mutex> serialised(wireguard_lock);
    nlapi_wg_device dev{};
    (void)nlapi_wireguard_get_iface(ifname, &dev);
    nlapi_wg_device_free(&dev);
}

// What a thread met: its first fault ends its loop.
class Thread {
public:
    explicit Thread(std::string who) : who_(std::move(who)), default_netns_(nt::thread_netns()) {}
    virtual ~Thread() = default;

    void run(Clock::time_point deadline)
    {
        if (!step("nlapi_monitor_open",
                  [&] { return nlapi_monitor_open(&monitor_, NLAPI_MONITOR_ALL, monitored_vrf(), 0); }))
            return;
        if (begin()) {
            for (long n = 0; fault_.empty() && Clock::now() < deadline; ++n) {
                round(n);
                read_events();
                if (n % tunnel_every() == 0)
                    tunnel_queries(tunnel_ifname());
                if (n % log_every() == 0)
                    write_log(n);
                rounds_ = n + 1;
            }
            end();
        }
        nlapi_monitor_stats stats{};
        if (step("nlapi_monitor_get_stats", [&] { return nlapi_monitor_get_stats(monitor_, &stats); }))
            events_ = stats.events;
        nlapi_monitor_close(monitor_);
    }
    // The lines the thread wrote to the log (in its own order).
    std::vector<nt::LogRecord> log_lines() const
    {
        std::vector<nt::LogRecord> lines;
        for (long n = 0; n < rounds_; n += log_every())
            for (const char *call : {"log_add", "nlapi_log_err", "log_add_vars_with_level"})
                lines.push_back(nt::debug(line(call, n)));
        return lines;
    }
    const std::string &fault() const { return fault_; }
    long rounds() const { return rounds_; }
    uint64_t events() const { return events_; }
    // Whether its monitor must have seen events (its own or others' changes).
    virtual bool sees_changes() const { return true; }
    const std::string &who() const { return who_; }

protected:
    virtual bool begin() { return true; }
    virtual void round(long n) = 0;
    virtual void end() {}
    virtual const char *tunnel_ifname() const { return "lo"; }
    virtual long tunnel_every() const { return 8; }
    virtual long log_every() const { return 1; }
    // The VRF its monitor follows; null: every VRF.
    virtual const char *monitored_vrf() const { return nullptr; }

    bool ok(bool good, const std::string &what)
    {
        if (!good && fault_.empty())
            fault_ = what;
        return good;
    }
    bool in(ino_t netns, const std::string &after)
    {
        return ok(nt::thread_netns() == netns, "in another namespace after " + after);
    }
    // A call that must not fail (a negative result), must leave the thread in
    // `netns` and must leave the thread's last error empty, whatever other
    // threads met meanwhile.
    template <class Call>
    bool step(const std::string &what, ino_t netns, Call &&call)
    {
        return ok(call() >= 0, what + " failed") && in(netns, what) &&
               ok(*nlapi_last_error() == '\0', what + " succeeded with the reason " + nlapi_last_error());
    }
    template <class Call>
    bool step(const std::string &what, Call &&call)
    {
        return step(what, default_netns_, std::forward<Call>(call));
    }

    const std::string who_;
    const ino_t default_netns_;

private:
    // What the thread's monitor holds: read until it holds no more (at most 16 reads).
    void read_events()
    {
        nlapi_event events[64];
        unsigned count = 64;
        for (int i = 0; i < 16 && count > 0; ++i)
            if (!step("nlapi_monitor_read", [&] { return nlapi_monitor_read(monitor_, events, 64, &count); }) ||
                !ok(nlapi_monitor_fd(monitor_) >= 0, "nlapi_monitor_fd failed"))
                return;
    }

    std::string line(const char *call, long n) const { return "overlap " + who_ + " " + call + " " + std::to_string(n); }

    // Every log function, one line each where it writes one.
    void write_log(long n)
    {
        log_add(LOG_DEBUG, "%s", line("log_add", n).c_str());
        nlapi_log_err(LOG_DEBUG, "%s", line("nlapi_log_err", n).c_str());
        nlapi_log_dbg(LOG_DEBUG, "%s", line("nlapi_log_dbg (written nowhere)", n).c_str());
        nlapi_log_inf(LOG_DEBUG, "%s", line("nlapi_log_inf (written nowhere)", n).c_str());
        log_with_level(NLAPI_LOG_LEVEL_ERRORS, "%s", line("log_add_vars_with_level", n).c_str());
        ok(nlapi_syslog_use_get() == 1 && nlapi_log_level_state_get_errors() == 1 &&
               nlapi_log_level_state_get_dbgs() == 0 && log_level_state_get(NLAPI_LOG_LEVEL_INFO) == 0,
           "the log levels changed");
    }

    std::string fault_;
    long rounds_ = 0;
    nlapi_monitor *monitor_ = nullptr;
    uint64_t events_ = 0;
};

// The walks over every VRF, and the zones of the thread's namespace.
class Walker : public Thread {
public:
    Walker() : Thread("walker"), ifaces_(new nlapi_ifaces), arps_(new nlapi_arp[NLAPI_ARPS_SIZE]), zones_(new nlapi_zones)
    {
        for (int w = 0; w < kWorkers; ++w) {
            nlapi_qos &entry = report_.add_entry(named("o", w), named("ov", w));
            report_.add(entry, "policy", kQdisc);
            report_.add(entry, "qos_class", kClass);
        }
    }

protected:
    void round(long) override
    {
        ifaces_->count = 0;
        int listed = 0;
        if (!step("nlapi_get_interfaces_composition(every VRF)",
                  [&] { return listed = nlapi_get_interfaces_composition(ifaces_.get(), nullptr); }) ||
            !ok(listed >= 4 * kWorkers, "the walk lists " + std::to_string(listed) + " interfaces") ||
            !step("nlapi_get_arps_composition(every VRF)", [&] { return nlapi_get_arps_composition(arps_.get(), nullptr); }))
            return;
        for (auto zones : {nlapi_get_zones_composition_from_all_namespaces, nlapi_get_zones_composition_all}) {
            std::memset(zones_.get(), 0, sizeof(nlapi_zones));
            if (!step("a zone query", [&] { return zones(zones_.get()); }))
                return;
        }
        nlapi_all_qos &all = *report_.get();
        all.done_count = 0;
        for (int i = 0; i < all.count; ++i)
            all.qos[i]->done = 0;
        if (step("nlapi_get_qos_statistic_from_all_namespaces",
                 [&] { return nlapi_get_qos_statistic_from_all_namespaces(&all); }))
            ok(all.done_count == kWorkers, "the QoS report read " + std::to_string(all.done_count) + " entries");
    }

private:
    std::unique_ptr<nlapi_ifaces> ifaces_;
    std::unique_ptr<nlapi_arp[]> arps_;
    std::unique_ptr<nlapi_zones> zones_;
    nt::qos::Report report_;
};

// A worker's VRF "oW" holds "ovW" (its peer "owW" beside it, an HTB qdisc and
// class, a permanent neighbour) and "omW", which it moves to VRF "xW" and
// back; "orW" is made by ip and removed by the worker every 8th round.
class Worker : public Thread {
public:
    explicit Worker(int w)
        : Thread(named("worker ", w)), w_(w), vrf_(named("o", w)), other_vrf_(named("x", w)), link_(named("ov", w)),
          mover_link_(named("om", w)), removed_link_(named("or", w)), ifaces_(new nlapi_ifaces),
          arps_(new nlapi_arp[NLAPI_ARPS_SIZE])
    {
    }

    static void set_up(int w)
    {
        const std::string vrf = named("o", w), link = named("ov", w);
        nt::add_vrf(vrf);
        nt::add_vrf(named("x", w));
        nt::add_veth(link, vrf, named("ow", w), vrf);
        nt::must(nt::in_vrf(vrf, "ip link add " + named("om", w) + " type veth peer name " + named("on", w)));
        nt::must(nt::in_vrf(vrf, "sh -c 'tc qdisc add dev " + link + " root handle 1: htb default 10 && "
                                 "tc class add dev " + link + " parent 1: classid 1:10 htb rate 10mbit'"));
        nt::must(neighbour_command(w));
    }

protected:
    bool begin() override
    {
        return ok(nlapi_cache_init(&cache_) == 0, "nlapi_cache_init failed") &&
               step("nlapi_nliface_init", [&] { return nlapi_nliface_init(&link_h_, 0, link_.c_str(), vrf_.c_str(), &cache_); }) &&
               ok(nlapi_nliface_is_exist(&link_h_) == 1, "no handle on " + link_) &&
               step("nlapi_nliface_init", [&] { return nlapi_nliface_init(&mover_h_, 0, mover_link_.c_str(), vrf_.c_str(), &cache_); }) &&
               ok(nlapi_nliface_vrf_is_changed(&mover_h_) == 0, "a fresh handle says it moved");
    }
    void end() override
    {
        ok(nlapi_cache_clear(&cache_) == 0, "nlapi_cache_clear failed");
    }
    const char *tunnel_ifname() const override { return link_.c_str(); }
    const char *monitored_vrf() const override { return vrf_.c_str(); }

    void round(long n) override
    {
        const bool done = configure(n) && move() && list(n) && inside(n) && second_cache();
        if (done && n % 8 == 4)
            remove_link_and_neighbour();
    }

private:
    static std::string neighbour_command(int w)
    {
        return "ip -n " + named("o", w) + " neigh replace 10.99." + std::to_string(w) + ".2 lladdr 02:99:00:00:00:0" +
               std::to_string(w) + " dev " + named("ov", w) + " nud permanent";
    }

    network_ip_prefix prefix_of(uint32_t version, long n) const
    {
        network_ip_prefix prefix{};
        prefix.version = version;
        if (version == NETWORK_IP_VERSION_4) {
            const uint32_t host = htonl((10u << 24) | (static_cast<uint32_t>(w_) << 16) |
                                        (static_cast<uint32_t>(n % 250) << 8) | 1u);
            std::memcpy(prefix.addr, &host, sizeof(host));
            prefix.prefix_len = 24;
        } else {
            const uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, static_cast<uint8_t>(w_), 0, 0,
                                         0,    0,    0,    0,    0, 0, 0, static_cast<uint8_t>(1 + n % 250)};
            std::memcpy(prefix.addr, address, sizeof(address));
            prefix.prefix_len = 64;
        }
        return prefix;
    }

    // Every configuration call on the worker's link; even rounds use the
    // address calls that pick the family, odd ones the per-family calls.
    bool configure(long n)
    {
        mtu_ = 1280 + static_cast<uint32_t>(n % 200);
        alias_ = named("t", w_) + "-" + std::to_string(n);
        const uint8_t mac[6] = {0x02, static_cast<uint8_t>(w_), 0, 0, static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(n)};
        const network_ip_prefix v4 = prefix_of(NETWORK_IP_VERSION_4, n), v6 = prefix_of(NETWORK_IP_VERSION_6, n);
        const network_ip_prefix old_v4 = prefix_of(NETWORK_IP_VERSION_4, n - 1),
                                old_v6 = prefix_of(NETWORK_IP_VERSION_6, n - 1);
        const bool even = n % 2 == 0;
        nlapi_nliface *h = &link_h_;
        return step("set_mtu", [&] { return nlapi_interface_set_mtu(h, mtu_); }) &&
               step("set_name_alias", [&] { return nlapi_interface_set_name_alias(h, alias_.c_str()); }) &&
               step("set_group", [&] { return nlapi_interface_set_group(h, static_cast<uint32_t>(n % 3)); }) &&
               // (on the mover: a new address flushes the link's neighbours, the permanent one too)
               step("set_address", [&] { return nlapi_interface_set_address(&mover_h_, mac); }) &&
               step("set_shutdown", [&] { return nlapi_interface_set_shutdown(h, 0); }) &&
               step("neightbl", [&] {
                   return nlapi_interface_neightbl_set_base_reachable_time(h, 30000 + static_cast<uint64_t>(n % 1000),
                                                                           even ? 1 : 2);
               }) &&
               step("address_add", [&] {
                   return even ? nlapi_interface_address_add(h, &v4) : nlapi_interface_ipv4_address_add(h, &v4);
               }) &&
               step("ipv6_address_add", [&] {
                   return even ? nlapi_interface_address_add(h, &v6) : nlapi_interface_ipv6_address_add(h, &v6);
               }) &&
               (n == 0 || (step("address_del", [&] {
                               return even ? nlapi_interface_address_del(h, &old_v4)
                                           : nlapi_interface_ipv4_address_del(h, &old_v4);
                           }) &&
                           step("ipv6_address_del", [&] {
                               return even ? nlapi_interface_address_del(h, &old_v6)
                                           : nlapi_interface_ipv6_address_del(h, &old_v6);
                           }))) &&
               step("addresses_clear", [&] { return nlapi_interface_addresses_clear(&mover_h_, even ? 1 : 2); });
    }

    // The mover to the second VRF and back; the handle follows it.
    bool move()
    {
        return step("set_net_namespace", [&] { return nlapi_interface_set_net_namespace(&mover_h_, other_vrf_.c_str()); }) &&
               ok(nlapi_nliface_vrf_is_changed(&mover_h_) == 1 && other_vrf_ == mover_h_.vrf, "the handle did not follow") &&
               step("set_net_namespace back", [&] { return nlapi_interface_set_net_namespace(&mover_h_, vrf_.c_str()); });
    }

    bool list(long)
    {
        ifaces_->count = 0;
        int listed = 0;
        if (!step("nlapi_get_interfaces_composition(vrf)",
                  [&] { return listed = nlapi_get_interfaces_composition(ifaces_.get(), vrf_.c_str()); }))
            return false;
        const nlapi_iface *own = find(link_.c_str());
        // lo, the link and its peer, the mover and its peer
        if (!ok(listed == 5, "its VRF lists " + std::to_string(listed) + " interfaces") ||
            !ok(own != nullptr && own->mtu == mtu_ && alias_ == own->alias, "its listing does not show what it set"))
            return false;
        std::memset(arps_.get(), 0, sizeof(nlapi_arp) * NLAPI_ARPS_SIZE);
        return step("nlapi_get_arps_composition(vrf)", [&] { return arps_count_ = nlapi_get_arps_composition(arps_.get(), vrf_.c_str()); });
    }

    const nlapi_iface *find(const char *name) const
    {
        for (int i = 0; i < ifaces_->count; ++i)
            if (std::strcmp(ifaces_->iface[i].name, name) == 0)
                return &ifaces_->iface[i];
        return nullptr;
    }

    // The queries of the thread's namespace, inside the VRF: through the
    // joins (network and mount namespace), then through the cache's
    // namespace descriptors.
    bool inside(long n)
    {
        const ino_t vrf_netns = nt::vrf_netns(vrf_);
        if (!step("nlapi_join_interface_vrf", vrf_netns, [&] { return nlapi_join_interface_vrf(&link_h_); }))
            return false;
        ifaddrs *head = nullptr;
        const bool listed = ok(nlapi_getifaddrs(&head) == 0, "nlapi_getifaddrs failed");
        nlapi_freeifaddrs(head);
        nlapi_switchports ports{};
        const bool switchports = ok(nlapi_switchport_get_cfg(&ports) == 0 && ports.count == 0, "nlapi_switchport_get_cfg");
        if (!step("nlapi_join_default_vrf", [&] { return nlapi_join_default_vrf(&link_h_); }) || !listed || !switchports)
            return false;

        const int vrf_fd = nlapi_cache_get_namespace_fd(&cache_, vrf_.c_str());
        if (!step("nlapi_set_namespace_fd(vrf)", vrf_netns, [&] { return nlapi_set_namespace_fd(vrf_fd); }))
            return false;
        const bool queried = queries_inside(n, vrf_netns);
        return step("nlapi_set_namespace_fd(default)", [&] { return nlapi_set_namespace_fd(cache_.namespace_fd[0]); }) &&
               queried;
    }

    bool queries_inside(long n, ino_t vrf_netns)
    {
        ifaces_->count = 0;
        nlapi_iface iface{};
        uint32_t address = 0, peer = 0;
        uint64_t bytes = 0, packets = 0, drops = 0;
        const network_ip_prefix v4 = prefix_of(NETWORK_IP_VERSION_4, n);
        if (!step("nlapi_get_interfaces", vrf_netns, [&] { return nlapi_get_interfaces(ifaces_.get()); }) ||
            !step("nlapi_get_interface_by_name", vrf_netns,
                  [&] { return nlapi_get_interface_by_name(link_.c_str(), &iface); }) ||
            !ok(iface.mtu == mtu_, "nlapi_get_interface_by_name shows mtu " + std::to_string(iface.mtu)) ||
            !step("nlapi_get_inet_address_by_interface_name", vrf_netns,
                  [&] { return nlapi_get_inet_address_by_interface_name(link_.c_str(), &address); }) ||
            !ok(std::memcmp(&address, v4.addr, 4) == 0, "the inet address is not the one set last"))
            return false;
        (void)nlapi_get_peer_address_by_interface_name(link_.c_str(), &peer); // a veth may have none
        if (!step("nlapi_get_qdisc_stat", vrf_netns,
                  [&] { return nlapi_get_qdisc_stat(link_.c_str(), &bytes, &packets, &drops, 0, kQdisc); }) ||
            !step("nlapi_get_class_stat", vrf_netns,
                  [&] { return nlapi_get_class_stat(link_.c_str(), &bytes, &packets, &drops, 0, kClass); }))
            return false;
        if (n % 8 != 4)
            return true;
        // The permanent neighbour, as the VRF's listing gave it (ip puts it back).
        const nlapi_arp *neighbour = nullptr;
        for (int i = 0; i < arps_count_ && neighbour == nullptr; ++i)
            if (link_ == arps_[i].ifname && arps_[i].ip.version == NETWORK_IP_VERSION_4 && arps_[i].ip.addr[0] == 10 &&
                arps_[i].ip.addr[1] == 99)
                neighbour = &arps_[i];
        return ok(neighbour != nullptr, "its VRF's neighbours lack the permanent one") &&
               step("nlapi_delete_neighbors", vrf_netns, [&] { return nlapi_delete_neighbors(neighbour, 1); });
    }

    // A second cache, from init to clear, beside the worker's own.
    bool second_cache()
    {
        nlapi_cache second;
        const bool used =
            step("nlapi_cache_init", [&] { return nlapi_cache_init(&second); }) &&
            step("nlapi_cache_get_namespace_fd", [&] { return nlapi_cache_get_namespace_fd(&second, vrf_.c_str()); }) &&
            step("nlapi_cache_get_netlink_fd", [&] { return nlapi_cache_get_netlink_fd(&second, other_vrf_.c_str()); }) &&
            step("nlapi_cache_get_ioctl_fd", [&] { return nlapi_cache_get_ioctl_fd(&second, vrf_.c_str()); }) &&
            step("nlapi_cache_insert_namespace", [&] { return nlapi_cache_insert_namespace(&second, other_vrf_.c_str(), 0); });
        return ok(nlapi_cache_clear(&second) == 0, "nlapi_cache_clear failed") && used;
    }

    // A link made by ip, removed through a handle; the neighbour deleted in
    // this round put back.
    void remove_link_and_neighbour()
    {
        nt::must(nt::in_vrf(vrf_, "ip link add " + removed_link_ + " type veth peer name " + named("oq", w_)));
        nt::must(neighbour_command(w_));
        nlapi_nliface removed;
        (void)(step("nlapi_nliface_init",
                    [&] { return nlapi_nliface_init(&removed, 0, removed_link_.c_str(), vrf_.c_str(), &cache_); }) &&
               step("nlapi_remove_interface", [&] { return nlapi_remove_interface(&removed); }));
    }

    const int w_;
    const std::string vrf_, other_vrf_, link_, mover_link_, removed_link_;
    std::unique_ptr<nlapi_ifaces> ifaces_;
    std::unique_ptr<nlapi_arp[]> arps_;
    int arps_count_ = 0;
    uint32_t mtu_ = 0;
    std::string alias_;
    nlapi_cache cache_{};
    nlapi_nliface link_h_{}, mover_h_{};
};

// The calls on the caller's own libnl socket and records, in the default
// VRF, and the counter arithmetic.
class Records : public Thread {
public:
    Records() : Thread("records"), ifaces_(new nlapi_ifaces), arps_(new nlapi_arp[NLAPI_ARPS_SIZE]) {}

protected:
    void round(long) override
    {
        nl_sock *sock = nullptr;
        if (!step("nlapi_route_connect", [&] { return nlapi_route_connect(&sock); }))
            return;
        read_caches(sock);
        nl_close(sock);
        nl_socket_free(sock);
        counters();
    }
    // Its rounds are quick: fewer log lines and tunnel queries.
    long tunnel_every() const override { return 512; }
    long log_every() const override { return 64; }
    // Its monitor follows the default VRF, where nothing changes.
    const char *monitored_vrf() const override { return "1"; }
    bool sees_changes() const override { return false; }

private:
    void read_caches(nl_sock *sock)
    {
        nl_cache *links = nullptr, *qdiscs = nullptr, *classes = nullptr, *classifiers = nullptr, *neighbours = nullptr;
        if (step("nlapi_link_alloc_cache", [&] { return nlapi_link_alloc_cache(sock, &links); }) &&
            step("nlapi_qdisc_alloc_cache", [&] { return nlapi_qdisc_alloc_cache(sock, &qdiscs); }) &&
            step("nlapi_class_alloc_cache", [&] { return nlapi_class_alloc_cache(sock, 1, &classes); }) &&
            step("nlapi_cls_alloc_cache", [&] { return nlapi_cls_alloc_cache(sock, 1, 0, &classifiers); }) &&
            ok(rtnl_neigh_alloc_cache(sock, &neighbours) == 0, "rtnl_neigh_alloc_cache failed")) {
            ifaces_->count = 0;
            nl_cache_foreach(links, link_check_iface, ifaces_.get());
            nlapi_iface lo{};
            fill_link_data(reinterpret_cast<rtnl_link *>(nl_cache_get_first(links)), &lo);
            ok(ifaces_->count == nl_cache_nitems(links) && lo.name[0] != '\0',
               "link_check_iface or fill_link_data lost a link");
            nlapi_arp_data data{links, arps_.get(), 0, NLAPI_ARPS_SIZE, 0};
            nl_cache_foreach(neighbours, link_check_arp, &data);
            ok(data.overflow == 0, "link_check_arp overflowed");
        }
        for (nl_cache *cache : {links, qdiscs, classes, classifiers, neighbours})
            if (cache != nullptr)
                nl_cache_put(cache);
    }

    void counters()
    {
        nlapi_if_netstat a{}, b{}, sum{};
        a.rx_bytes = 7;
        b.rx_bytes = 5;
        ok(nlapi_if_netstat_add(&sum, &a, &b) == &sum && sum.rx_bytes == 12 &&
               nlapi_if_netstat_sub(&sum, &sum, &b) == &sum && sum.rx_bytes == 7,
           "the counter arithmetic is wrong");
    }

    std::unique_ptr<nlapi_ifaces> ifaces_;
    std::unique_ptr<nlapi_arp[]> arps_;
};

TEST(Overlap, EveryCallThatMayOverlapBesideAWalkerOverEveryVrf)
{
    for (int w = 0; w < kWorkers; ++w)
        Worker::set_up(w);
    const ino_t default_netns = nt::thread_netns();
    const int fds = nt::open_fd_count();
    nt::clear_log();

    std::vector<std::unique_ptr<Thread>> threads;
    threads.push_back(std::make_unique<Walker>());
    for (int w = 0; w < kWorkers; ++w)
        threads.push_back(std::make_unique<Worker>(w));
    threads.push_back(std::make_unique<Records>());
    const auto deadline = Clock::now() + soak::length(30);
    {
        std::vector<std::thread> running;
        for (auto &thread : threads)
            running.emplace_back([&thread, deadline] { thread->run(deadline); });
        for (std::thread &thread : running)
            thread.join();
    }
    std::vector<nt::LogRecord> expected;
    for (const auto &thread : threads) {
        EXPECT_EQ(thread->fault(), "") << thread->who();
        EXPECT_GT(thread->rounds(), 0) << thread->who() << " did no round";
        std::printf("%s: %ld rounds, %llu events\n", thread->who().c_str(), thread->rounds(),
                    static_cast<unsigned long long>(thread->events()));
        if (thread->sees_changes()) {
            EXPECT_GT(thread->events(), 0u) << thread->who() << "'s monitor saw nothing";
        }
        const std::vector<nt::LogRecord> lines = thread->log_lines();
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    threads.clear();
    EXPECT_EQ(nt::thread_netns(), default_netns);
    EXPECT_EQ(nt::open_fd_count(), fds) << "descriptors leaked";
    // The threads' lines interleave in any order.
    std::vector<nt::LogRecord> log = nt::take_log();
    const auto by_text = [](const nt::LogRecord &a, const nt::LogRecord &b) { return a.text < b.text; };
    std::sort(log.begin(), log.end(), by_text);
    std::sort(expected.begin(), expected.end(), by_text);
    EXPECT_EQ(log, expected);
}

} // namespace
