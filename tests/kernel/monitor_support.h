// What the monitor's kernel tests share: a caller's side of a monitor that
// reads in small batches as a long-running loop would, matchers of events,
// and what ip shows of a link.
#ifndef NLAPI_MONITOR_SUPPORT_H
#define NLAPI_MONITOR_SUPPORT_H

#include "nlapi.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mt {

using Events = std::vector<nlapi_event>;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(10);

// The caller's side of a monitor: opened by the test, closed at its end.
class Monitor {
public:
    Monitor() = default;
    ~Monitor() { nlapi_monitor_close(monitor_); }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    int open(unsigned kinds, const char *vrf, uint32_t rcvbuf = 0)
    {
        return nlapi_monitor_open(&monitor_, kinds, vrf, rcvbuf);
    }
    nlapi_monitor *get() const { return monitor_; }
    void close()
    {
        nlapi_monitor_close(monitor_);
        monitor_ = nullptr;
    }

    // Reads (in small batches, as a loop reusing one array would) until
    // done(seen) holds or the patience runs out; returns everything seen.
    Events until(const std::function<bool(const Events &)> &done, Clock::duration patience = kPatience)
    {
        const auto deadline = Clock::now() + patience;
        while (!done(seen_) && Clock::now() < deadline) {
            pollfd p{nlapi_monitor_fd(monitor_), POLLIN, 0};
            poll(&p, 1, 20);
            read_ready();
        }
        return seen_;
    }
    // Whatever arrives within the time given.
    Events within(Clock::duration time)
    {
        return until([](const Events &) { return false; }, time);
    }
    void forget() { seen_.clear(); }

    nlapi_monitor_stats stats() const
    {
        nlapi_monitor_stats stats{};
        EXPECT_EQ(nlapi_monitor_get_stats(monitor_, &stats), 0);
        return stats;
    }

private:
    void read_ready()
    {
        nlapi_event batch[7];
        unsigned count = 0;
        do {
            ASSERT_EQ(nlapi_monitor_read(monitor_, batch, 7, &count), 0);
            seen_.insert(seen_.end(), batch, batch + count);
        } while (count == 7);
    }

    nlapi_monitor *monitor_ = nullptr;
    Events seen_;
};

inline std::string vrf_of(const nlapi_event &e)
{
    return std::string(e.vrf, strnlen(e.vrf, sizeof(e.vrf)));
}

inline bool is(const nlapi_event &e, uint32_t kind, uint32_t action, const std::string &vrf)
{
    return e.kind == kind && e.action == action && vrf_of(e) == vrf;
}

inline bool is_link(const nlapi_event &e, uint32_t action, const std::string &vrf, const std::string &ifname)
{
    return is(e, NLAPI_EVENT_LINK, action, vrf) && ifname == e.data.link.ifname;
}

inline bool is_vrf(const nlapi_event &e, uint32_t action, const std::string &vrf)
{
    return is(e, NLAPI_EVENT_VRF, action, vrf);
}

// The position of the first event that matches, or -1.
inline long position(const Events &events, const std::function<bool(const nlapi_event &)> &match)
{
    for (size_t i = 0; i < events.size(); ++i)
        if (match(events[i]))
            return static_cast<long>(i);
    return -1;
}

// The last event that matches (the state it reports is the latest).
const nlapi_event *last(const Events &events, const std::function<bool(const nlapi_event &)> &match)
{
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (match(*it))
            return &*it;
    return nullptr;
}

inline std::function<bool(const Events &)> has(const std::function<bool(const nlapi_event &)> &match)
{
    return [match](const Events &events) { return position(events, match) >= 0; };
}

network_ip_address ipv4(const char *text)
{
    network_ip_address ip{};
    ip.version = NETWORK_IP_VERSION_4;
    inet_pton(AF_INET, text, ip.addr);
    return ip;
}

network_ip_address ipv6(const char *text)
{
    network_ip_address ip{};
    ip.version = NETWORK_IP_VERSION_6;
    inet_pton(AF_INET6, text, ip.addr);
    return ip;
}

inline bool same_ip(const network_ip_address &a, const network_ip_address &b)
{
    return a.version == b.version && std::memcmp(a.addr, b.addr, a.version == NETWORK_IP_VERSION_4 ? 4 : 16) == 0;
}

inline uint32_t flag_bits(const nlohmann::json &names)
{
    static const std::map<std::string, uint32_t> bits = {
        {"UP", IFF_UP},           {"BROADCAST", IFF_BROADCAST}, {"LOOPBACK", IFF_LOOPBACK},
        {"POINTOPOINT", IFF_POINTOPOINT}, {"NOARP", IFF_NOARP}, {"MULTICAST", IFF_MULTICAST},
        {"LOWER_UP", IFF_LOWER_UP}, {"DORMANT", IFF_DORMANT}, {"PROMISC", IFF_PROMISC},
    };
    uint32_t flags = 0;
    for (const auto &name : names)
        if (const auto bit = bits.find(name.get<std::string>()); bit != bits.end())
            flags |= bit->second; // ip's own words ("M-DOWN") are no flags of the link's

    return flags;
}

inline uint8_t operstate_of(const std::string &name)
{
    static const std::map<std::string, uint8_t> states = {
        {"UNKNOWN", IF_OPER_UNKNOWN}, {"NOTPRESENT", IF_OPER_NOTPRESENT}, {"DOWN", IF_OPER_DOWN},
        {"LOWERLAYERDOWN", IF_OPER_LOWERLAYERDOWN}, {"TESTING", IF_OPER_TESTING}, {"DORMANT", IF_OPER_DORMANT},
        {"UP", IF_OPER_UP},
    };
    return states.at(name);
}

// "02:00:00:00:00:01", as ip writes a link-layer address.
inline std::string lladdr_text(const uint8_t *bytes, size_t length)
{
    std::string text;
    char octet[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(octet, sizeof(octet), i == 0 ? "%02x" : ":%02x", bytes[i]);
        text += octet;
    }
    return text;
}

// ip's group: "default" is 0, other groups by number (no group file names them here).
inline uint32_t group_of(const std::string &shown)
{
    return shown == "default" ? 0 : static_cast<uint32_t>(std::stoul(shown));
}

// The latest link event of ifname agrees with `ip -d -j link show`.
inline void expect_link_as_ip_shows(const Events &events, const std::string &vrf, const std::string &ifname)
{
    const nlapi_event *e = last(events, [&](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, vrf, ifname); });
    ASSERT_NE(e, nullptr) << "no link event of " << ifname << " in VRF " << vrf;
    const nlohmann::json shown = nt::json(nt::in_vrf(vrf, "ip -d -j link show " + ifname));
    ASSERT_EQ(shown.size(), 1u);
    const nlohmann::json &link = shown[0];
    const nlapi_event_link &got = e->data.link;
    EXPECT_EQ(got.ifindex, link.at("ifindex").get<int>()) << ifname;
    EXPECT_EQ(got.mtu, link.at("mtu").get<uint32_t>()) << ifname;
    // The flags ip names, as ip keeps the others (IFF_RUNNING and the like) to itself.
    const uint32_t named = flag_bits(link.at("flags"));
    EXPECT_EQ(got.flags & (IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_LOWER_UP | IFF_NOARP | IFF_LOOPBACK), named)
        << ifname;
    EXPECT_EQ(got.operstate, operstate_of(link.at("operstate"))) << ifname;
    EXPECT_EQ(std::string(got.kind), link.at("linkinfo").at("info_kind").get<std::string>()) << ifname;
    EXPECT_EQ(got.master, 0) << ifname;
    EXPECT_EQ(lladdr_text(got.lladdr, got.lladdr_len), link.at("address").get<std::string>()) << ifname;
    EXPECT_EQ(std::string(got.alias), link.value("ifalias", "")) << ifname;
    EXPECT_EQ(got.group, group_of(link.at("group").get<std::string>())) << ifname;
}

inline int ifindex_of(const std::string &vrf, const std::string &ifname)
{
    return nt::json(nt::in_vrf(vrf, "ip -j link show " + ifname)).at(0).at("ifindex").get<int>();
}

// A VRF with a veth pair x0/x1 inside it, both made there.
inline void veth_in(const std::string &vrf, const std::string &prefix)
{
    nt::must(nt::in_vrf(vrf, "ip link add " + prefix + "0 type veth peer name " + prefix + "1"));
}

} // namespace mt

#endif
