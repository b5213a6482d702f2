// Check reports and the log writer, shared by every family of functions.
#ifndef NLAPI_CHECK_H
#define NLAPI_CHECK_H

#include <cstdarg>
#include <cstdint>

// Each check takes the calling function's name, the report id that log
// watchers key on (a fixed number written at the call site) and the text of
// the checked expression. It writes one report at LOG_ERR and returns 1 when
// the condition holds (the check failed), 0 otherwise.
int check_ptr_is_null(const char *func, int line, const char *expr, const void *ptr) noexcept;
int check_is_lt(const char *func, int line, const char *expr, int64_t a, int64_t b) noexcept;
int check_is_lt_unsigned(const char *func, int line, const char *expr, uint64_t a, uint64_t b) noexcept;
// The unsigned IS_LT report itself, for a site whose failing condition is
// wider than a < b (a failed send reports the -1 that send returned).
void report_is_lt_unsigned(const char *func, int line, const char *expr, uint64_t a, uint64_t b) noexcept;
int check_is_eq(const char *func, int line, const char *expr, int64_t a, int64_t b) noexcept;
int check_is_le(const char *func, int line, const char *expr, int64_t a, int64_t b) noexcept;

// The writer behind log_add and log_add_vars_with_level.
void log_vadd(int priority, const char *format, va_list args) noexcept __attribute__((format(printf, 2, 0)));

// The writer's two forms: the system log (use_syslog non-zero) or the
// console, each line on standard output behind a prefix naming its priority.
void log_vwrite(int use_syslog, int priority, const char *format, va_list args) noexcept
    __attribute__((format(printf, 3, 0)));

#endif
