// The system-log writer, the level-filtered log functions and the check reports.
#include "check.h"
#include "last_error.h"
#include "nlapi.h"

#include "helpers/kovr_helpers.h"

#include <cstdio>
#include <ctime>
#include <syslog.h>

namespace {

// Compares the whole priority value, so one combined with a facility, such as LOG_USER | LOG_ERR
// (8 + 3 = 11), gets the default prefix, as do LOG_NOTICE, LOG_CRIT and LOG_ALERT.
const char *console_prefix(int priority)
{
    switch (priority) {
    case LOG_EMERG:
        return "EMERG: ";
    case LOG_ERR:
        return "ERROR: ";
    case LOG_WARNING:
        return "WARNING: ";
    case LOG_INFO:
        return "INFO: ";
    case LOG_DEBUG:
        return "DEBUG: ";
    default:
        return "DEFAULT: ";
    }
}

// A pid of -1 would print as 18446744073709551615.
unsigned long long self_pid()
{
    // Widened with its sign, printed unsigned: that is the report format.
    return static_cast<unsigned long long>(static_cast<int64_t>(lh_process_self_pid_get()));
}

// A check report of function func with its fixed id: straight to syslog at
// LOG_ERR (without the writer's tzset), and into the calling thread's record.
void report(const char *func, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
void report(const char *func, int line, const char *format, ...)
{
    char text[last_error::line_limit + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    last_error_add_check(func, line, text);
    syslog(LOG_ERR, "%s", text);
}

} // namespace

// Puts the line into the thread's record before writing it out. The priority plays no part in
// that: inside an exported call even a LOG_INFO line marks the call failed until
// last_error_carry_on is called.
void log_vadd(int priority, const char *format, va_list args) noexcept
{
    va_list kept;
    va_copy(kept, args);
    last_error_vadd(format, kept);
    va_end(kept);
    log_vwrite(nlapi_syslog_use_get(), priority, format, args);
}

// Only writes and leaves the thread's record alone, which is log_vadd's part. It uses up args, so
// a caller that needs them again must copy them first.
void log_vwrite(int use_syslog, int priority, const char *format, va_list args) noexcept
{
    if (use_syslog != 0) {
        // Takes the time zone from TZ again, so that a change in the environment is seen before
        // the line is logged.
        tzset();
        vsyslog(priority, format, args);
        return;
    }
    std::fputs(console_prefix(priority), stdout);
    std::vprintf(format, args);
    // The newline is added here, so formats come without one.
    std::putchar('\n');
}

int check_ptr_is_null(const char *func, int line, const char *expr, const void *ptr) noexcept
{
    if (ptr != nullptr)
        return 0;
    report(func, line, "<%s(%llu):%s:%d> PTR_IS_NULL: %s", lh_process_self_name_get(), self_pid(), func, line, expr);
    return 1;
}

int check_is_lt(const char *func, int line, const char *expr, int64_t a, int64_t b) noexcept
{
    if (!(a < b))
        return 0;
    report(func, line, "<%s(%llu):%s:%d> IS_LT check failed: %s (%lld < %lld) !!!", lh_process_self_name_get(),
           self_pid(), func, line, expr, static_cast<long long>(a), static_cast<long long>(b));
    return 1;
}

// Needed for values above INT64_MAX: the largest uint64_t against 1 passes here, but in
// check_is_lt it would turn into -1 and be reported.
int check_is_lt_unsigned(const char *func, int line, const char *expr, uint64_t a, uint64_t b) noexcept
{
    if (!(a < b))
        return 0;
    report_is_lt_unsigned(func, line, expr, a, b);
    return 1;
}

void report_is_lt_unsigned(const char *func, int line, const char *expr, uint64_t a, uint64_t b) noexcept
{
    report(func, line, "<%s(%llu):%s:%d> IS_LT check failed: %s (%llu < %llu) !!!", lh_process_self_name_get(),
           self_pid(), func, line, expr, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}

int check_is_eq(const char *func, int line, const char *expr, int64_t a, int64_t b) noexcept
{
    if (a != b)
        return 0;
    report(func, line, "<%s(%llu):%s:%d> IS_EQ check failed: %s (%lld == %lld) !!!", lh_process_self_name_get(),
           self_pid(), func, line, expr, static_cast<long long>(a), static_cast<long long>(b));
    return 1;
}

int check_is_le(const char *func, int line, const char *expr, int64_t a, int64_t b) noexcept
{
    if (!(a <= b))
        return 0;
    report(func, line, "<%s(%llu):%s:%d> IS_LE check failed: %s (%lld <= %lld) !!!", lh_process_self_name_get(),
           self_pid(), func, line, expr, static_cast<long long>(a), static_cast<long long>(b));
    return 1;
}

extern "C" {

int nlapi_syslog_use_get(void) noexcept
{
    return 1;
}

// Skips the level filter. Outside an exported call the line is written but not recorded.
void log_add(int priority, const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    log_vadd(priority, format, args);
    va_end(args);
}

// The one switch for all levels: only the errors level is on, and the filter and both getters
// below ask here.
int log_level_state_get(int level) noexcept
{
    return level == NLAPI_LOG_LEVEL_ERRORS ? 1 : 0;
}

// The level is tested before log_vadd, so a suppressed line is neither written nor recorded and
// cannot mark the call failed.
void log_add_vars_with_level(int level, int priority, const char *format, va_list args) noexcept
{
    if (log_level_state_get(level) == 1)
        log_vadd(priority, format, args);
}

int nlapi_log_level_state_get_dbgs(void) noexcept
{
    return log_level_state_get(NLAPI_LOG_LEVEL_DEBUG);
}

int nlapi_log_level_state_get_errors(void) noexcept
{
    return log_level_state_get(NLAPI_LOG_LEVEL_ERRORS);
}

// The level comes from the function's name and alone decides whether the line passes; the caller's
// priority is merely handed on. So nlapi_log_err with LOG_INFO is still written, at LOG_INFO.
#define NLAPI_LEVELLED_LOG(name, level)                                                                                \
    void name(int priority, const char *format, ...) noexcept                                                          \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        log_add_vars_with_level(level, priority, format, args);                                                        \
        va_end(args);                                                                                                  \
    }

NLAPI_LEVELLED_LOG(nlapi_log_dbg, NLAPI_LOG_LEVEL_DEBUG)
NLAPI_LEVELLED_LOG(nlapi_log_inf, NLAPI_LOG_LEVEL_INFO)
NLAPI_LEVELLED_LOG(nlapi_log_err, NLAPI_LOG_LEVEL_ERRORS)

#undef NLAPI_LEVELLED_LOG

} // extern "C"
