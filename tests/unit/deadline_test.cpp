// Deadlines as the whole-millisecond time-outs of poll and epoll_wait: the
// time left rounded up, so that a wait never ends before its deadline (a
// time-out cut down returned 599.5 ms into a 600-ms wait), 0 once it is
// reached, and never past what an int holds.
#include "deadline.h"
#include "testsupport.h"

#include <chrono>
#include <climits>
#include <poll.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that shows what the test sets.
struct SetClock {
    using duration = nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SetClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return current; }
    static inline time_point current{};
};

TEST(Deadline, TheTimeLeftIsRoundedUpToWholeMilliseconds)
{
    struct Case {
        nanoseconds left;
        int timeout;
    } cases[] = {
        {nanoseconds(-5'000'000), 0}, {nanoseconds(0), 0},          {nanoseconds(1), 1},
        {nanoseconds(999'999), 1},    {nanoseconds(1'000'000), 1},  {nanoseconds(1'000'001), 2},
        {nanoseconds(599'500'000), 600}, {milliseconds(600), 600},   {milliseconds(INT_MAX) + nanoseconds(1), INT_MAX},
    };
    SetClock::current = SetClock::time_point(std::chrono::hours(1000));
    for (const Case &c : cases) {
        EXPECT_EQ(nlapi_time::milliseconds_left(SetClock::now() + c.left), c.timeout) << c.left.count() << " ns";
        EXPECT_EQ(nlapi_time::timeout_ms(c.left), c.timeout) << c.left.count() << " ns";
    }
}

TEST(Deadline, WaitsOfEveryUnitFitAnInt)
{
    EXPECT_EQ(nlapi_time::timeout_ms(std::chrono::hours::max()), INT_MAX);
    EXPECT_EQ(nlapi_time::timeout_ms(std::chrono::seconds::min()), 0);
    EXPECT_EQ(nlapi_time::timeout_ms(std::chrono::duration<double>(0.0015)), 2);
    EXPECT_EQ(nlapi_time::timeout_ms(std::chrono::microseconds(2001)), 3);
}

// On the real clock a poll with that time-out never wakes before the deadline.
TEST(Deadline, APollWithTheTimeLeftEndsNoSoonerThanTheDeadline)
{
    for (int i = 0; i < 20; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(2500 + 37 * i);
        while (nlapi_time::milliseconds_left(deadline) > 0)
            ASSERT_EQ(poll(nullptr, 0, nlapi_time::milliseconds_left(deadline)), 0);
        EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    }
}

} // namespace
