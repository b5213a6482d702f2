// Counter arithmetic: sums and differences modulo 2^64, counter by counter,
// in separate blocks and in place.
#include "netstat_fields.h"
#include "nlapi.h"
#include "testsupport.h"

#include <cerrno>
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
