// Counter arithmetic: sums and differences modulo 2^64, counter by counter,
// in separate blocks and in place; and each counter of an interface record
// read from the kernel's counter of the same name.
#include "fake_netlink.h"
#include "netstat_fields.h"
#include "nl_owner.h"
#include "nlapi.h"
#include "testsupport.h"

#include <netlink/msg.h>
#include <netlink/route/link.h>

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t max64 = UINT64_MAX;

// One counter's case: a and b, and the expected sum and difference.
struct Case {
    uint64_t a, b, sum, difference;
};
// Wrap, carry between the halves and borrow, one case per counter so that
// the 23 are seen to be independent (a wrap in one changes no other).
constexpr Case cases[] = {
    {5, 7, 12, max64 - 1},                  // 5 - 7 wraps to 18446744073709551614
    {max64, 1, 0, max64 - 1},               // max + 1 wraps to 0
    {4294967295u, 1, 4294967296u, 4294967294u}, // the carry reaches the upper half
    {4294967296u, 1, 4294967297u, 4294967295u}, // the borrow takes from the upper half
    {0, 0, 0, 0},
    {0, 1, 1, max64},
    {max64, max64, max64 - 1, 0},
    {1ull << 63, 1ull << 63, 0, 0},
    {123456789012345ull, 987654321ull, 123457776666666ull, 123455801358024ull},
};

uint64_t &counter(nlapi_if_netstat &block, size_t i)
{
    return block.*netstat::fields[i].member;
}

struct Blocks {
    nlapi_if_netstat a{}, b{}, sum{}, difference{};
};

Blocks make_blocks()
{
    Blocks blocks;
    for (size_t i = 0; i < netstat::fields.size(); ++i) {
        const Case &c = cases[i % std::size(cases)];
        counter(blocks.a, i) = c.a;
        counter(blocks.b, i) = c.b;
        counter(blocks.sum, i) = c.sum;
        counter(blocks.difference, i) = c.difference;
    }
    return blocks;
}

void expect_counters(const nlapi_if_netstat &got, const nlapi_if_netstat &want, const char *what)
{
    for (size_t i = 0; i < netstat::fields.size(); ++i)
        EXPECT_EQ(counter(const_cast<nlapi_if_netstat &>(got), i), counter(const_cast<nlapi_if_netstat &>(want), i))
            << what << ", counter " << i;
}

TEST(Netstat, AddAndSubWorkCounterByCounterModulo2To64)
{
    Blocks blocks = make_blocks();
    nlapi_if_netstat result;
    std::memset(&result, 0xa5, sizeof(result));
    EXPECT_EQ(nlapi_if_netstat_add(&result, &blocks.a, &blocks.b), &result);
    expect_counters(result, blocks.sum, "a + b");
    EXPECT_EQ(nlapi_if_netstat_sub(&result, &blocks.a, &blocks.b), &result);
    expect_counters(result, blocks.difference, "a - b");
    EXPECT_EQ(result.rx_packets, 18446744073709551614ull);
}

TEST(Netstat, ResultMayBeEitherOperand)
{
    Blocks blocks = make_blocks();
    nlapi_if_netstat total = blocks.a;
    EXPECT_EQ(nlapi_if_netstat_add(&total, &total, &blocks.b), &total);
    expect_counters(total, blocks.sum, "total += b");

    nlapi_if_netstat b = blocks.b;
    EXPECT_EQ(nlapi_if_netstat_sub(&b, &blocks.a, &b), &b);
    expect_counters(b, blocks.difference, "b = a - b");

    nlapi_if_netstat a = blocks.a;
    EXPECT_EQ(nlapi_if_netstat_add(&a, &blocks.b, &a), &a);
    expect_counters(a, blocks.sum, "a = b + a");

    // a - a is zero everywhere, a + a doubles.
    nlapi_if_netstat same = blocks.a;
    nlapi_if_netstat_sub(&same, &same, &same);
    expect_counters(same, nlapi_if_netstat{}, "a - a");
}

// The blocks around the result stay as they were: nothing is written outside it.
TEST(Netstat, WritesNothingOutsideTheResult)
{
    Blocks blocks = make_blocks();
    nlapi_if_netstat around[3];
    std::memset(around, 0x5a, sizeof(around));
    nlapi_if_netstat_add(&around[1], &blocks.a, &blocks.b);
    const auto *bytes = reinterpret_cast<const unsigned char *>(around);
    for (size_t i = 0; i < sizeof(nlapi_if_netstat); ++i) {
        ASSERT_EQ(bytes[i], 0x5a) << i;
        ASSERT_EQ(bytes[2 * sizeof(nlapi_if_netstat) + i], 0x5a) << i;
    }
    expect_counters(around[1], blocks.sum, "middle block");
}

// The kernel's counters (IFLA_STATS64), each with a value of its own, read
// into an interface record: every counter holds the kernel's counter of the
// same name, and a sum doubles each by name. The pairs come from the names
// alone, not from the code's table, so a row bound to another counter shows.
TEST(Netstat, EachCounterIsTheKernelsOfTheSameName)
{
    rtnl_link_stats64 kernel{};
    auto *kernel_counters = reinterpret_cast<unsigned char *>(&kernel);
    for (size_t at = 0; at + sizeof(uint64_t) <= sizeof(kernel); at += sizeof(uint64_t)) {
        const uint64_t value = 1000 + at;
        std::memcpy(kernel_counters + at, &value, sizeof(value));
    }
    ifinfomsg ifi{};
    ifi.ifi_index = 7;
    nt::Bytes message = nt::message(RTM_NEWLINK, 0, {nt::bytes_of(ifi), nt::attr(IFLA_IFNAME, nt::bytes_of_text("t0", true)),
                                                     nt::attr(IFLA_STATS64, nt::bytes_of(kernel))});
    std::unique_ptr<struct nl_msg, decltype(&nlmsg_free)> msg(nlmsg_convert(reinterpret_cast<nlmsghdr *>(message.data())),
                                                              nlmsg_free);
    ASSERT_NE(msg, nullptr);
    nlmsg_set_proto(msg.get(), NETLINK_ROUTE);
    nl::Link link;
    ASSERT_EQ(nl_msg_parse(
                  msg.get(),
                  [](struct nl_object *object, void *arg) {
                      nl_object_get(object);
                      static_cast<nl::Link *>(arg)->reset(reinterpret_cast<struct rtnl_link *>(object));
                  },
                  &link),
              0);
    ASSERT_NE(link, nullptr);
    nlapi_iface iface{};
    fill_link_data(link.get(), &iface);
    nlapi_if_netstat doubled{};
    nlapi_if_netstat_add(&doubled, &iface.stats, &iface.stats);

    struct SameName {
        const char *name;
        uint64_t nlapi_if_netstat::*ours;
        size_t kernels; // offset in rtnl_link_stats64
    };
#define NLAPI_SAME_NAME(name) {#name, &nlapi_if_netstat::name, offsetof(rtnl_link_stats64, name)}
    const SameName counters[] = {
        NLAPI_SAME_NAME(rx_packets),        NLAPI_SAME_NAME(tx_packets),          NLAPI_SAME_NAME(rx_bytes),
        NLAPI_SAME_NAME(tx_bytes),          NLAPI_SAME_NAME(rx_errors),           NLAPI_SAME_NAME(tx_errors),
        NLAPI_SAME_NAME(rx_dropped),        NLAPI_SAME_NAME(tx_dropped),          NLAPI_SAME_NAME(multicast),
        NLAPI_SAME_NAME(collisions),        NLAPI_SAME_NAME(rx_length_errors),    NLAPI_SAME_NAME(rx_over_errors),
        NLAPI_SAME_NAME(rx_crc_errors),     NLAPI_SAME_NAME(rx_frame_errors),     NLAPI_SAME_NAME(rx_fifo_errors),
        NLAPI_SAME_NAME(rx_missed_errors),  NLAPI_SAME_NAME(tx_aborted_errors),   NLAPI_SAME_NAME(tx_carrier_errors),
        NLAPI_SAME_NAME(tx_fifo_errors),    NLAPI_SAME_NAME(tx_heartbeat_errors), NLAPI_SAME_NAME(tx_window_errors),
        NLAPI_SAME_NAME(rx_compressed),     NLAPI_SAME_NAME(tx_compressed),
    };
#undef NLAPI_SAME_NAME
    static_assert(std::size(counters) * sizeof(uint64_t) == sizeof(nlapi_if_netstat), "every counter once");
    for (const SameName &c : counters) {
        uint64_t expected;
        std::memcpy(&expected, kernel_counters + c.kernels, sizeof(expected));
        EXPECT_EQ(iface.stats.*c.ours, expected) << c.name;
        EXPECT_EQ(doubled.*c.ours, 2 * expected) << c.name;
    }
}

// A null block of either function is refused: null, EINVAL, one log line,
// and the other blocks as they were.
TEST(Netstat, NullBlocksAreRefused)
{
    nt::clear_log();
    Blocks blocks = make_blocks();
    nlapi_if_netstat result = blocks.a;
    using Fn = nlapi_if_netstat *(*)(nlapi_if_netstat *, const nlapi_if_netstat *, const nlapi_if_netstat *);
    const struct {
        const char *name;
        Fn fn;
    } functions[] = {{"nlapi_if_netstat_add", nlapi_if_netstat_add}, {"nlapi_if_netstat_sub", nlapi_if_netstat_sub}};
    for (const auto &f : functions) {
        SCOPED_TRACE(f.name);
        for (int null_one = 0; null_one < 3; ++null_one) {
            errno = 0;
            EXPECT_EQ(f.fn(null_one == 0 ? nullptr : &result, null_one == 1 ? nullptr : &blocks.a,
                           null_one == 2 ? nullptr : &blocks.b),
                      nullptr);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_THAT(nt::take_log(), testing::ElementsAre(nt::debug("<" + std::string(f.name) + "> null counter block")));
        }
    }
    expect_counters(result, blocks.a, "the result block is untouched");
}

} // namespace
