// The route socket and the four cache wrappers: argument checks with their
// report ids, the failed connect, and the link cache's bounded retry of a
// dump the kernel interrupted (scripted here: the kernel will not do it on
// demand).
#include "interpose.h"
#include "nl_owner.h"
#include "nlapi.h"
#include "testsupport.h"

#include <cstdio>
#include <net/if.h>
#include <set>
#include <sstream>
#include <string>
#include <syslog.h>

#include <netlink/errno.h>
#include <netlink/route/class.h>
#include <netlink/route/classifier.h>
#include <netlink/route/link.h>
#include <netlink/route/qdisc.h>
#include <netlink/route/tc.h>

using nt::LogRecord;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

class Route : public testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        nt::clear_log();
        nl::fill(sock_, [](struct nl_sock **out) { return nlapi_route_connect(out); });
        ASSERT_NE(sock_, nullptr);
    }
    void TearDown() override { fake::reset(); }

    nl::ClosingSocket sock_;
};

TEST_F(Route, ConnectRefusesANullOutParameter)
{
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_route_connect(nullptr), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_route_connect", 41, "PTR_IS_NULL: sock")));
}

TEST_F(Route, ConnectGivesAConnectedSocket)
{
    struct nl_sock *sock = nullptr;
    ASSERT_EQ(nlapi_route_connect(&sock), 0);
    nl::ClosingSocket owner(sock);
    ASSERT_NE(sock, nullptr);
    EXPECT_GE(nl_socket_get_fd(sock), 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Route, FailedConnectFreesTheSocketAndLeavesNull)
{
    fake::nl_connect_result = -NLE_FAILURE;
    nt::CallProbe probe;
    struct nl_sock *sock = reinterpret_cast<struct nl_sock *>(0x1);
    EXPECT_EQ(nlapi_route_connect(&sock), -1);
    probe.expect_unchanged();
    EXPECT_EQ(sock, nullptr);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_route_connect> Could not connect to netlink socket")));
}

// Each wrapper's checks, in argument order, with their report ids.
TEST_F(Route, CacheWrappersCheckTheirArgumentsInOrder)
{
    struct nl_cache *cache = nullptr;
    EXPECT_EQ(nlapi_link_alloc_cache(nullptr, nullptr), -1);
    EXPECT_EQ(nlapi_link_alloc_cache(sock_.get(), nullptr), -1);
    EXPECT_EQ(nlapi_qdisc_alloc_cache(nullptr, nullptr), -1);
    EXPECT_EQ(nlapi_qdisc_alloc_cache(sock_.get(), nullptr), -1);
    EXPECT_EQ(nlapi_class_alloc_cache(nullptr, -1, nullptr), -1);
    EXPECT_EQ(nlapi_class_alloc_cache(nullptr, 0, &cache), -1);
    EXPECT_EQ(nlapi_class_alloc_cache(sock_.get(), 0, nullptr), -1);
    EXPECT_EQ(nlapi_cls_alloc_cache(nullptr, -1, 0, nullptr), -1);
    EXPECT_EQ(nlapi_cls_alloc_cache(nullptr, 0, 0, &cache), -1);
    EXPECT_EQ(nlapi_cls_alloc_cache(sock_.get(), 0, 0, nullptr), -1);
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(fake::link_cache_calls, 0);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_link_alloc_cache", 65, "PTR_IS_NULL: sock"),
                            nt::report("nlapi_link_alloc_cache", 66, "PTR_IS_NULL: link_cache"),
                            nt::report("nlapi_qdisc_alloc_cache", 102, "PTR_IS_NULL: sock"),
                            nt::report("nlapi_qdisc_alloc_cache", 103, "PTR_IS_NULL: qdisc_cache"),
                            nt::report("nlapi_class_alloc_cache", 125, "IS_LT check failed: ifindex (-1 < 0) !!!"),
                            nt::report("nlapi_class_alloc_cache", 126, "PTR_IS_NULL: sock"),
                            nt::report("nlapi_class_alloc_cache", 127, "PTR_IS_NULL: class_cache"),
                            nt::report("nlapi_cls_alloc_cache", 150, "IS_LT check failed: ifindex (-1 < 0) !!!"),
                            nt::report("nlapi_cls_alloc_cache", 151, "PTR_IS_NULL: sock"),
                            nt::report("nlapi_cls_alloc_cache", 152, "PTR_IS_NULL: cls_cache")));
}

// "DEV KIND HANDLE" of every traffic-control object of a libnl cache, as tc
// prints them ("1:10", "1:" for a minor of 0).
std::multiset<std::string> tc_objects(struct nl_cache *cache, struct nl_cache *links)
{
    std::multiset<std::string> out;
    for (struct nl_object *obj = nl_cache_get_first(cache); obj != nullptr; obj = nl_cache_get_next(obj)) {
        auto *tc = reinterpret_cast<struct rtnl_tc *>(obj);
        char dev[IFNAMSIZ] = "";
        rtnl_link_i2name(links, rtnl_tc_get_ifindex(tc), dev, sizeof(dev));
        const uint32_t handle = rtnl_tc_get_handle(tc);
        char text[16];
        if ((handle & 0xffff) == 0)
            std::snprintf(text, sizeof(text), "%x:", handle >> 16);
        else
            std::snprintf(text, sizeof(text), "%x:%x", handle >> 16, handle & 0xffff);
        out.insert(std::string(dev) + " " + (rtnl_tc_get_kind(tc) ? rtnl_tc_get_kind(tc) : "?") + " " + text);
    }
    return out;
}

// The same from tc's JSON qdisc listing.
std::multiset<std::string> tc_objects(const nlohmann::json &shown)
{
    std::multiset<std::string> out;
    for (const nlohmann::json &obj : shown)
        out.insert(obj.at("dev").get<std::string>() + " " + obj.at("kind").get<std::string>() + " " +
                   obj.at("handle").get<std::string>());
    return out;
}

// The same from tc's class listing of one device: tc 6.1 prints HTB classes
// as text even with -j ("class htb 1:10 root ...").
std::multiset<std::string> tc_classes(const std::string &dev)
{
    std::multiset<std::string> out;
    std::istringstream lines(nt::must("tc class show dev " + dev));
    std::string word, kind, handle;
    while (lines >> word)
        if (word == "class" && lines >> kind >> handle)
            out.insert(dev + " " + kind + " " + handle);
    return out;
}

// Caches filled from the test's own namespace, each compared with what ip
// and tc show; a classifier dump for index 0 names no device and is handed
// to libnl unchanged: empty, as tc's filter listing without a device.
TEST_F(Route, CachesAreFilledFromTheCurrentNamespace)
{
    nt::must("ip link add q0 type veth peer name q1 && ip link set q0 up && ip link set q1 up");
    nt::must("tc qdisc add dev q0 root handle 1: htb && tc class add dev q0 parent 1: classid 1:10 htb rate 1mbit");
    nt::must("tc filter add dev q0 parent 1: protocol ip u32 match ip dst 10.0.0.1/32 flowid 1:10");
    const int q0 = nt::json("ip -j link show q0")[0]["ifindex"].get<int>();
    nt::CallProbe probe;
    nl::Cache links, qdiscs, classes, no_device_filters, filters;
    ASSERT_EQ(nl::fill(links, [&](struct nl_cache **c) { return nlapi_link_alloc_cache(sock_.get(), c); }), 0);
    ASSERT_EQ(nl::fill(qdiscs, [&](struct nl_cache **c) { return nlapi_qdisc_alloc_cache(sock_.get(), c); }), 0);
    ASSERT_EQ(nl::fill(classes, [&](struct nl_cache **c) { return nlapi_class_alloc_cache(sock_.get(), q0, c); }), 0);
    ASSERT_EQ(nl::fill(no_device_filters,
                       [&](struct nl_cache **c) { return nlapi_cls_alloc_cache(sock_.get(), 0, 0, c); }),
              0);
    ASSERT_EQ(nl::fill(filters, [&](struct nl_cache **c) {
                  return nlapi_cls_alloc_cache(sock_.get(), q0, TC_HANDLE(1, 0), c);
              }),
              0);
    EXPECT_EQ(nl_cache_nitems(links.get()), static_cast<int>(nt::link_names("1").size())); // lo, q0, q1
    const std::multiset<std::string> qdiscs_shown = tc_objects(nt::json("tc -j qdisc show"));
    EXPECT_EQ(tc_objects(qdiscs.get(), links.get()), qdiscs_shown);
    EXPECT_EQ(qdiscs_shown.count("q0 htb 1:"), 1u);
    const std::multiset<std::string> classes_shown = tc_classes("q0");
    EXPECT_EQ(tc_objects(classes.get(), links.get()), classes_shown);
    EXPECT_EQ(classes_shown, (std::multiset<std::string>{"q0 htb 1:10"}));
    EXPECT_EQ(nl_cache_nitems(no_device_filters.get()), static_cast<int>(nt::json("tc -j filter show").size()));
    EXPECT_EQ(nl_cache_nitems(no_device_filters.get()), 0);
    // u32 shows its hash table and its node beside the filter, as tc does.
    EXPECT_EQ(nl_cache_nitems(filters.get()), static_cast<int>(nt::json("tc -j filter show dev q0 parent 1:").size()));
    links.reset();
    qdiscs.reset();
    classes.reset();
    no_device_filters.reset();
    filters.reset();
    probe.expect_unchanged();
    EXPECT_EQ(fake::link_cache_calls, 1);
    EXPECT_EQ(fake::usleep_calls, 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// libnl aborts on a class dump for index 0: it fails as a dump would.
TEST_F(Route, ClassCacheForIndexZeroFailsWithoutAborting)
{
    struct nl_cache *cache = nullptr;
    EXPECT_EQ(nlapi_class_alloc_cache(sock_.get(), 0, &cache), -1);
    EXPECT_EQ(cache, nullptr);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_class_alloc_cache> Couldn't get class cache (link)")));
}

// The first `interrupted` calls report an interrupted dump, the next ones
// are real.
void interrupt_first(int interrupted)
{
    fake::link_cache_script = [interrupted](struct nl_sock *, int, struct nl_cache **) {
        return fake::link_cache_calls <= interrupted ? -NLE_DUMP_INTR : 1;
    };
}

TEST_F(Route, LinkCacheRetriesAnInterruptedDumpUpToOneHundredCalls)
{
    interrupt_first(99);
    nl::Cache cache;
    EXPECT_EQ(nl::fill(cache, [&](struct nl_cache **c) { return nlapi_link_alloc_cache(sock_.get(), c); }), 0);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(nl_cache_nitems(cache.get()), 1);
    EXPECT_EQ(fake::link_cache_calls, 100);
    EXPECT_EQ(fake::usleep_calls, 99);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Route, LinkCacheGivesUpAfterOneHundredInterruptedCalls)
{
    interrupt_first(100);
    struct nl_cache *cache = nullptr;
    EXPECT_EQ(nlapi_link_alloc_cache(sock_.get(), &cache), -1);
    EXPECT_EQ(cache, nullptr);
    EXPECT_EQ(fake::link_cache_calls, 100);
    EXPECT_EQ(fake::usleep_calls, 100);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_link_alloc_cache> Couldn't get interfaces cache (link)")));
}

TEST_F(Route, LinkCacheFailsAtOnceOnAnyOtherError)
{
    for (int error : {-NLE_NOMEM, -NLE_FAILURE, -NLE_DUMP_INTR - 1, -1}) {
        fake::reset();
        fake::link_cache_script = [error](struct nl_sock *, int, struct nl_cache **) { return error; };
        struct nl_cache *cache = nullptr;
        EXPECT_EQ(nlapi_link_alloc_cache(sock_.get(), &cache), -1) << error;
        EXPECT_EQ(fake::link_cache_calls, 1) << error;
        EXPECT_EQ(fake::usleep_calls, 0) << error;
        EXPECT_THAT(nt::take_log(),
                    ElementsAre(nt::debug("<nlapi_link_alloc_cache> Couldn't get interfaces cache (link)")))
            << error;
    }
    // An interruption after which another error comes is that error: no further calls.
    fake::reset();
    fake::link_cache_script = [](struct nl_sock *, int, struct nl_cache **) {
        return fake::link_cache_calls < 3 ? -NLE_DUMP_INTR : -NLE_NOMEM;
    };
    struct nl_cache *cache = nullptr;
    EXPECT_EQ(nlapi_link_alloc_cache(sock_.get(), &cache), -1);
    EXPECT_EQ(fake::link_cache_calls, 3);
    EXPECT_EQ(fake::usleep_calls, 2);
    EXPECT_EQ(nt::take_log().size(), 1u);
}

TEST_F(Route, LinkCacheSuccessWithoutACacheIsReported)
{
    fake::link_cache_script = [](struct nl_sock *, int, struct nl_cache **out) {
        *out = nullptr;
        return 0;
    };
    struct nl_cache *cache = nullptr;
    EXPECT_EQ(nlapi_link_alloc_cache(sock_.get(), &cache), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_link_alloc_cache", 89, "PTR_IS_NULL: *link_cache"),
                                            nt::debug("<nlapi_link_alloc_cache> Unable to allocate netlink cache")));
}

// The kernel refuses the dumps of a socket that is not connected: each
// wrapper logs its own text (the qdisc one names the link cache) and leaves
// the socket to its caller.
TEST_F(Route, FailedDumpsLogEachWrappersText)
{
    nl::Socket unconnected(nl_socket_alloc());
    ASSERT_NE(unconnected, nullptr);
    struct nl_cache *cache = nullptr;
    EXPECT_EQ(nlapi_qdisc_alloc_cache(unconnected.get(), &cache), -1);
    EXPECT_EQ(nlapi_class_alloc_cache(unconnected.get(), 1, &cache), -1);
    EXPECT_EQ(nlapi_cls_alloc_cache(unconnected.get(), 1, 0, &cache), -1);
    EXPECT_EQ(cache, nullptr);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_qdisc_alloc_cache> Couldn't get interfaces cache (link)"),
                                            nt::debug("<nlapi_class_alloc_cache> Couldn't get class cache (link)"),
                                            nt::debug("<nlapi_cls_alloc_cache> Couldn't get cls cache (link)")));
}

} // namespace
