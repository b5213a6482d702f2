// The calling thread's reason for its last failed call (nlapi_last_error):
// what the call wrote to the system log, and the kernel's own words.
//
// Every exported function of the library opens with the same line:
//
//     const LastErrorScope last_error_scope;
//
// The outermost one on the thread clears the thread's record and, when the
// call ends without having failed, clears it again; one made inside another
// exported call (a listing calling nlapi_link_alloc_cache) leaves the record
// to its caller. The outermost one also sets errno to 0 for the call, so that
// the errno a failure's cause is written with is the call's own, and gives
// the caller's errno back when the call succeeded without setting one. The logging functions that callers use for their own lines
// (log_add, nlapi_log_err ...) and nlapi_last_error itself do without it.
//
// A call has failed when it wrote a log line or a check report, or met a
// kernel refusal, that it did not carry on past: code that goes on after
// such a line (a listing that passes an entry over, a removal whose "already
// gone" is as good as done) says so with last_error_carry_on().
#ifndef NLAPI_LAST_ERROR_H
#define NLAPI_LAST_ERROR_H

#include "nlapi.h"

#include <cstdarg>
#include <cstddef>

class LastErrorScope {
public:
    LastErrorScope() noexcept;
    ~LastErrorScope();
    LastErrorScope(const LastErrorScope &) = delete;
    LastErrorScope &operator=(const LastErrorScope &) = delete;
};

// The kernel's own explanation of a refusal, in parts.
struct KernelText {
    int code = 0; // the refusal's error, positive
    char message[NLAPI_FAILURE_TEXT_SIZE] = "";
    char attribute[NLAPI_FAILURE_ATTRIBUTE_SIZE] = "";         // the offending one's path
    char missing_attribute[NLAPI_FAILURE_ATTRIBUTE_SIZE] = ""; // the one the request lacks
};

// Adds one log line "<function> text", formatted as syslog formats it (%m
// included), to the thread's record and marks the call failed; the first
// line of a failure is its cause (its step, its text and errno). Outside an
// exported call (a caller's own log_add) nothing is kept.
void last_error_vadd(const char *format, va_list args) noexcept __attribute__((format(printf, 1, 0)));
// The same for a check report of function `func` with its fixed id.
void last_error_add_check(const char *func, int line, const char *report) noexcept;
// Adds the kernel's own message (`line`, worded "kernel: ...", and its parts)
// and marks the call failed.
void last_error_add_kernel(const KernelText &text, const char *line) noexcept;
// The code of a kernel refusal that carried no text: the system error of the
// failure it causes, if it causes one.
void last_error_note_kernel_code(int code) noexcept;
// The errno the outermost call leaves on success is its result
// (netlink_send_request_ack leaves 0), not the caller's from before the call.
void last_error_errno_is_result() noexcept;
// What was written so far is no failure of the call: it goes on (the lines
// stay, as the context of a later failure).
void last_error_carry_on() noexcept;

// The record's bound: the newest lines that fit in this many bytes are
// kept, each cut at line_limit bytes.
namespace last_error {
inline constexpr size_t text_limit = 4096;
inline constexpr size_t line_limit = 1024;
} // namespace last_error

#endif
