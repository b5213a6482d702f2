// The neighbour listing's callback and its used times, on neighbour objects
// parsed from hand-built RTM_NEWNEIGH messages, and the per-VRF step near the
// array's end on the real kernel.
#include "neigh_internal.h"
#include "nlapi.h"
#include "testsupport.h"

#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/msg.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

struct MsgFree {
    void operator()(struct nl_msg *msg) const noexcept { nlmsg_free(msg); }
};
using Msg = std::unique_ptr<struct nl_msg, MsgFree>;

// One neighbour entry as the kernel would dump it.
struct Entry {
    int family = AF_INET;
    int ifindex = 2;
    std::vector<uint8_t> dst{10, 0, 0, 2};
    std::vector<uint8_t> lladdr{2, 0, 0, 0, 0, 2};
    uint16_t state = NUD_PERMANENT;
    uint32_t used_ticks = 0;
};

Msg message_of(const Entry &entry)
{
    Msg msg(nlmsg_alloc_simple(RTM_NEWNEIGH, 0));
    struct ndmsg ndm {};
    ndm.ndm_family = static_cast<uint8_t>(entry.family);
    ndm.ndm_ifindex = entry.ifindex;
    ndm.ndm_state = entry.state;
    nlmsg_append(msg.get(), &ndm, sizeof(ndm), NLMSG_ALIGNTO);
    if (!entry.dst.empty())
        nla_put(msg.get(), NDA_DST, static_cast<int>(entry.dst.size()), entry.dst.data());
    if (!entry.lladdr.empty())
        nla_put(msg.get(), NDA_LLADDR, static_cast<int>(entry.lladdr.size()), entry.lladdr.data());
    struct nda_cacheinfo info {};
    info.ndm_used = entry.used_ticks;
    nla_put(msg.get(), NDA_CACHEINFO, sizeof(info), &info);
    nlmsg_set_proto(msg.get(), NETLINK_ROUTE);
    return msg;
}

void keep_object(struct nl_object *object, void *arg)
{
    nl_object_get(object);
    *static_cast<struct nl_object **>(arg) = object;
}

struct ObjectPut {
    void operator()(struct nl_object *object) const noexcept { nl_object_put(object); }
};
using Object = std::unique_ptr<struct nl_object, ObjectPut>;

// The entry parsed by libnl as a neighbour cache would parse it; its message
// also goes into the used-time table.
Object parse(const Entry &entry, neigh::UsedTimes *times = nullptr)
{
    Msg msg = message_of(entry);
    if (times != nullptr)
        times->add(nlmsg_hdr(msg.get()));
    struct nl_object *object = nullptr;
    EXPECT_EQ(nl_msg_parse(msg.get(), keep_object, &object), 0);
    return Object(object);
}

// A link cache holding interfaces by index and name, as a dump would fill it.
nl::Cache fake_links(std::initializer_list<std::pair<int, const char *>> links)
{
    struct nl_cache *cache = nullptr;
    EXPECT_EQ(nl_cache_alloc_name("route/link", &cache), 0);
    for (auto [ifindex, name] : links) {
        struct rtnl_link *link = rtnl_link_alloc();
        rtnl_link_set_ifindex(link, ifindex);
        rtnl_link_set_name(link, name);
        nl_cache_add(cache, reinterpret_cast<struct nl_object *>(link));
        rtnl_link_put(link);
    }
    return nl::Cache(cache);
}

uint32_t ticks_per_second()
{
    return static_cast<uint32_t>(sysconf(_SC_CLK_TCK));
}

class LinkCheckArp : public testing::Test {
protected:
    void SetUp() override { nt::clear_log(); }

    void check(struct nl_object *object)
    {
        neigh::ListingScope scope(times);
        link_check_arp(object, &data);
    }

    nl::Cache links = fake_links({{2, "eth0"}, {7, "a-name-of-15-ch"}});
    std::vector<nlapi_arp> arps = std::vector<nlapi_arp>(4);
    nlapi_arp_data data{links.get(), arps.data(), 0, 3, 0};
    neigh::UsedTimes times;
};

TEST_F(LinkCheckArp, StoresIpv4AndIpv6EntriesWithTheirInterfaceStateAndAddress)
{
    Entry v4;
    Entry v6;
    v6.family = AF_INET6;
    v6.ifindex = 7;
    v6.dst = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22};
    v6.lladdr = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    v6.state = NUD_REACHABLE | NUD_STALE;
    check(parse(v4, &times).get());
    check(parse(v6, &times).get());
    EXPECT_EQ(data.count, 2);
    EXPECT_EQ(data.overflow, 0);

    EXPECT_STREQ(arps[0].ifname, "eth0");
    EXPECT_EQ(arps[0].state, static_cast<uint32_t>(NUD_PERMANENT));
    EXPECT_STREQ(arps[0].lladdr, "02:00:00:00:00:02");
    EXPECT_STREQ(arps[0].used, "0");
    EXPECT_EQ(arps[0].ip.version, 1u);
    EXPECT_EQ(std::memcmp(arps[0].ip.addr, v4.dst.data(), 4), 0);

    EXPECT_STREQ(arps[1].ifname, "a-name-of-15-ch");
    EXPECT_EQ(arps[1].state, static_cast<uint32_t>(NUD_REACHABLE | NUD_STALE));
    EXPECT_STREQ(arps[1].lladdr, "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(arps[1].ip.version, 2u);
    EXPECT_EQ(std::memcmp(arps[1].ip.addr, v6.dst.data(), 16), 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// The record shows the kernel's used time in whole minutes.
TEST_F(LinkCheckArp, UsedIsTheKernelsUsedTimeInMinutesRoundedDown)
{
    const uint32_t hz = ticks_per_second();
    struct Case {
        uint32_t ticks;
        const char *used;
    };
    const Case cases[] = {
        {0, "0"},
        {59 * hz + hz - 1, "0"},
        {60 * hz, "1"},
        {119 * hz, "1"},
        {120 * hz, "2"},
        {4294967295u, nullptr}, // the largest the kernel can report
    };
    for (const Case &c : cases) {
        data.count = 0;
        Entry entry;
        entry.used_ticks = c.ticks;
        neigh::UsedTimes own;
        Object object = parse(entry, &own);
        {
            neigh::ListingScope scope(own);
            link_check_arp(object.get(), &data);
        }
        const std::string expected = c.used ? c.used : std::to_string(4294967295u / hz / 60);
        EXPECT_EQ(std::string(arps[0].used), expected) << c.ticks << " ticks";
        EXPECT_LE(std::strlen(arps[0].used), 8u);
        EXPECT_EQ(data.count, 1);
    }
}

// Entries that cannot be shown are passed over: the next one takes their slot.
TEST_F(LinkCheckArp, EntriesWithoutAddressStateOrKnownInterfaceArePassedOver)
{
    Entry no_dst;
    no_dst.dst.clear();
    check(parse(no_dst, &times).get());
    EXPECT_EQ(data.count, 0);

    // An object that never got a state (a parsed message always has one).
    nl::Neigh stateless(rtnl_neigh_alloc());
    struct nl_addr *dst = nl_addr_build(AF_INET, "\x0a\x00\x00\x05", 4);
    rtnl_neigh_set_dst(stateless.get(), dst);
    nl_addr_put(dst);
    rtnl_neigh_set_ifindex(stateless.get(), 2);
    check(reinterpret_cast<struct nl_object *>(stateless.get()));
    EXPECT_EQ(data.count, 0);
    EXPECT_EQ(arps[0].ip.version, 1u) << "the passed-over entry leaves what it wrote";

    Entry unknown_interface;
    unknown_interface.ifindex = 99;
    check(parse(unknown_interface, &times).get());
    EXPECT_EQ(data.count, 0);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("link_check_arp", 84,
                                       "PTR_IS_NULL: rtnl_link_i2name(data->link_cache, ifindex, (char "
                                       "*)data->arps[idx].ifname, sizeof(data->arps[idx].ifname))")));

    Entry good;
    good.dst = {10, 0, 0, 9};
    check(parse(good, &times).get());
    EXPECT_EQ(data.count, 1);
    EXPECT_STREQ(arps[0].ifname, "eth0");
    EXPECT_EQ(arps[0].ip.addr[3], 9);
}

TEST_F(LinkCheckArp, FullArrayIsMarkedAndNotWritten)
{
    data.count = 3;
    arps[3].ifname[0] = 'x';
    check(parse(Entry{}, &times).get());
    check(parse(Entry{}, &times).get());
    EXPECT_EQ(data.count, 3);
    EXPECT_EQ(data.overflow, 1);
    EXPECT_EQ(arps[3].ifname[0], 'x');
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(LinkCheckArp, NullArgumentsAreReported)
{
    Object object = parse(Entry{}, &times);
    link_check_arp(nullptr, &data);
    link_check_arp(object.get(), nullptr);
    EXPECT_EQ(data.count, 0);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("link_check_arp", 55, "PTR_IS_NULL: link_obj"),
                                            nt::report("link_check_arp", 56, "PTR_IS_NULL: arg")));
}

// ------------------------------------------------------------ real kernel

// Seconds the kernel reports for the entry, as `ip -s neigh` shows them.
int ip_used_seconds(const std::string &dst)
{
    for (const auto &entry : nt::json("ip -j -s neigh show nud all"))
        if (entry.value("dst", "") == dst)
            return entry.value("used", -1);
    return -1;
}

// Interfaces created afterwards in the VRF get no automatic IPv6 addresses, so
// no DAD, router or MLD traffic adds neighbour entries behind a test's back.
void no_automatic_neighbours(const std::string &vrf)
{
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.default.addr_gen_mode=1"));
}

class KernelNeighbours : public testing::Test {
protected:
    void SetUp() override
    {
        no_automatic_neighbours("1");
        nt::must("ip link add nva type veth peer name nvb && ip link set nva up && ip link set nvb up");
        nt::must("ip neigh add 10.9.0.2 dev nva lladdr 02:00:00:00:09:02 nud permanent");
        nt::must("ip neigh add 2001:db8::2 dev nva lladdr 02:00:00:00:09:03 nud permanent");
        nt::clear_log();
    }
};

// The used time is the kernel's own, both from the listing's dump and, for an
// object of some other cache, asked of the kernel for that one entry.
TEST_F(KernelNeighbours, UsedTimeIsTheKernelsInSeconds)
{
    sleep(2);
    struct nl_sock *sock = nl_socket_alloc();
    ASSERT_EQ(nl_connect(sock, NETLINK_ROUTE), 0);
    neigh::UsedTimes dumped;
    dumped.watch(sock);
    struct nl_cache *cache = nullptr;
    ASSERT_EQ(rtnl_neigh_alloc_cache(sock, &cache), 0);
    neigh::UsedTimes::unwatch(sock);
    const int ip_v4 = ip_used_seconds("10.9.0.2");
    const int ip_v6 = ip_used_seconds("2001:db8::2");
    ASSERT_GE(ip_v4, 2);
    ASSERT_GE(ip_v6, 2);

    int seen = 0;
    for (struct nl_object *object = nl_cache_get_first(cache); object; object = nl_cache_get_next(object)) {
        auto *entry = reinterpret_cast<struct rtnl_neigh *>(object);
        char text[64];
        const std::string dst = nl_addr2str(rtnl_neigh_get_dst(entry), text, sizeof(text));
        const int ip_used = dst == "10.9.0.2" ? ip_v4 : dst == "2001:db8::2" ? ip_v6 : -1;
        if (ip_used < 0)
            continue;
        ++seen;
        const std::optional<uint32_t> ticks = dumped.ticks_of(entry);
        ASSERT_TRUE(ticks.has_value()) << dst;
        EXPECT_NEAR(static_cast<int>(*ticks / ticks_per_second()), ip_used, 1) << dst;
        {
            neigh::ListingScope scope(dumped);
            EXPECT_EQ(rtnl_link_get_used_time(entry), *ticks / ticks_per_second()) << dst;
        }
        nt::CallProbe probe;
        EXPECT_NEAR(static_cast<int>(rtnl_link_get_used_time(entry)), ip_used, 1) << dst << " asked alone";
        probe.expect_unchanged();
    }
    EXPECT_EQ(seen, 2);
    nl_cache_put(cache);
    nl_socket_free(sock);

    // An entry the kernel no longer has has no used time.
    nt::must("ip neigh del 10.9.0.2 dev nva");
    nl::Neigh gone(rtnl_neigh_alloc());
    struct nl_addr *dst = nl_addr_build(AF_INET, "\x0a\x09\x00\x02", 4);
    rtnl_neigh_set_dst(gone.get(), dst);
    nl_addr_put(dst);
    rtnl_neigh_set_ifindex(gone.get(), std::stoi(nt::must("cat /sys/class/net/nva/ifindex")));
    EXPECT_EQ(rtnl_link_get_used_time(gone.get()), 0u);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// A VRF's step that starts two positions before the array's end stores two
// records, logs the overflow once, tags only the positions inside the array,
// and still counts every entry.
TEST_F(KernelNeighbours, StepNearTheArraysEndStoresWhatFitsAndCountsAll)
{
    nt::add_vrf("red");
    no_automatic_neighbours("red");
    nt::must("ip link set nvb netns red && ip -n red link set nvb up");
    std::string batch;
    for (int i = 1; i <= 5; ++i)
        batch += "neigh add 10.8.0." + std::to_string(i) + " dev nvb lladdr 02:00:00:00:08:0" + std::to_string(i) +
                 " nud permanent\n";
    nt::must("printf '" + batch + "' | ip -n red -batch -");
    const int expected = static_cast<int>(nt::json(nt::in_vrf("red", "ip -j neigh show nud all")).size());
    ASSERT_EQ(expected, 5);

    auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_arps_from_vrf(arps.get(), NLAPI_ARPS_SIZE - 2, "red"), expected);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_arps> nlapi arp buffer is overflow")));
    EXPECT_STREQ(arps[NLAPI_ARPS_SIZE - 3].vrf, "");
    for (int i = NLAPI_ARPS_SIZE - 2; i < NLAPI_ARPS_SIZE; ++i) {
        EXPECT_STREQ(arps[i].ifname, "nvb");
        EXPECT_STREQ(arps[i].vrf, "red");
    }

    // At the last position exactly one record fits.
    auto last = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    EXPECT_EQ(nlapi_get_arps(last.get(), NLAPI_ARPS_SIZE - 1), 2);
    EXPECT_STREQ(last[NLAPI_ARPS_SIZE - 1].ifname, "nva");
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_arps> nlapi arp buffer is overflow")));
}

} // namespace
