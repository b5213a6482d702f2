// Waiting until a deadline with a call that takes whole milliseconds (poll,
// epoll_wait): the time left is rounded up, never down. A wait cut to whole
// milliseconds ends up to a millisecond before its deadline, and a caller
// that then sees the deadline not yet reached either gives up early or
// spins. Header only: the library, the tools, the tests and the benchmarks
// share it, and nothing of it is exported from libnlapi.so.
#ifndef NLAPI_DEADLINE_H
#define NLAPI_DEADLINE_H

#include <algorithm>
#include <chrono>
#include <climits>

namespace nlapi_time {

// A wait of `wait` as a time-out in whole milliseconds: rounded up, 0 for
// none or less, at most INT_MAX.
template <class Rep, class Period>
constexpr int timeout_ms(std::chrono::duration<Rep, Period> wait) noexcept
{
    // Both ends are decided first: past them the conversion could overflow.
    if (wait <= wait.zero())
        return 0;
    if (std::chrono::duration<double, std::milli>(wait).count() >= INT_MAX)
        return INT_MAX;
    const long long ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// The time left until `deadline` on its own clock as such a time-out: 0 once
// the deadline is reached, so a loop that waits while this is positive never
// stops before it.
template <class Clock, class Duration>
int milliseconds_left(std::chrono::time_point<Clock, Duration> deadline) noexcept
{
    return timeout_ms(deadline - Clock::now());
}

} // namespace nlapi_time

#endif
