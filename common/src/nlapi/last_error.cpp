// The per-thread record behind nlapi_last_error (see last_error.h).
#include "last_error.h"

#include "nlapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using last_error::line_limit;
using last_error::text_limit;

// Room in front of the lines for the mark "(N earlier lines dropped)".
constexpr size_t mark_room = 48;

// Lines joined by '\n', without a trailing one, at text + mark_room; always
// terminated. Trivial, so that a thread's record costs no initialisation.
struct Record {
    unsigned depth;    // exported calls under way on the thread
    bool failed;       // the outermost call has failed (so far)
    unsigned dropped;  // oldest lines dropped for room
    size_t used;       // bytes of lines
    int entry_errno;   // the caller's errno when the outermost call began
    bool errno_is_result; // the call's errno on success is its own
    bool cause_noted;  // the failure's cause is in `failure`
    int kernel_code;   // the code of a refusal met since the failure began (or the call), 0
    nlapi_failure failure; // the failure in fields: its cause and the kernel's words
    char text[mark_room + text_limit + 1];
};

constinit thread_local Record record{};

char *lines()
{
    return record.text + mark_room;
}

void clear()
{
    record.failed = false;
    record.dropped = 0;
    record.used = 0;
    record.cause_noted = false;
    record.kernel_code = 0;
    record.failure = nlapi_failure{};
    lines()[0] = '\0';
}

// A line of a failure: the first one after a success (or after lines the
// call went on past) begins the failure's fields afresh.
void mark_failed()
{
    if (!record.failed) {
        record.cause_noted = false;
        record.failure = nlapi_failure{};
    }
    record.failed = true;
}

void copy_field(char *field, size_t size, const char *text, size_t n)
{
    n = n < size - 1 ? n : size - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// The cause: the failure's first line of a function's own, with the errno it
// was written with, or the code of the kernel's refusal when errno was 0.
void note_cause(const char *step, size_t step_len, const char *text, int check, int error)
{
    nlapi_failure &failure = record.failure;
    if (record.cause_noted)
        return;
    record.cause_noted = true;
    copy_field(failure.step, sizeof(failure.step), step, step_len);
    copy_field(failure.text, sizeof(failure.text), text, std::strlen(text));
    failure.check = check;
    // errno as the step wrote its line; where that says nothing, the kernel's refusal.
    if (error != 0)
        failure.error = error;
    else if (failure.error == 0)
        failure.error = record.kernel_code;
}

// The cause of a log line "<function> text".
void note_line_cause(const char *line, int error)
{
    const char *close = line[0] == '<' ? std::strstr(line, "> ") : nullptr;
    if (close == nullptr)
        note_cause("", 0, line, 0, error);
    else
        note_cause(line + 1, static_cast<size_t>(close - line - 1), close + 2, 0, error);
}

// Drops the oldest line.
void drop_oldest()
{
    char *start = lines();
    char *newline = static_cast<char *>(std::memchr(start, '\n', record.used));
    const size_t cut = newline == nullptr ? record.used : static_cast<size_t>(newline - start) + 1;
    std::memmove(start, start + cut, record.used - cut);
    record.used -= cut;
    start[record.used] = '\0';
    ++record.dropped;
}

void append(const char *line, size_t n)
{
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        --n;
    n = n < line_limit ? n : line_limit;
    for (;;) {
        const size_t needed = (record.used > 0 ? 1 : 0) + n;
        if (record.used + needed <= text_limit)
            break;
        drop_oldest();
    }
    char *end = lines() + record.used;
    if (record.used > 0)
        *end++ = '\n';
    std::memcpy(end, line, n);
    end[n] = '\0';
    record.used += (record.used > 0 ? 1 : 0) + n;
}

} // namespace

LastErrorScope::LastErrorScope() noexcept
{
    if (record.depth++ != 0)
        return;
    clear();
    record.entry_errno = errno;
    record.errno_is_result = false;
    errno = 0;
}

LastErrorScope::~LastErrorScope()
{
    if (--record.depth != 0)
        return;
    if (record.failed)
        return;
    clear();
    if (errno == 0 && !record.errno_is_result)
        errno = record.entry_errno;
}

void last_error_vadd(const char *format, va_list args) noexcept
{
    if (record.depth == 0)
        return;
    const int saved_errno = errno;
    char line[line_limit + 1];
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    if (n >= 0)
        append(line, std::strlen(line));
    mark_failed();
    if (n >= 0)
        note_line_cause(line, saved_errno);
    errno = saved_errno;
}

void last_error_add_check(const char *func, int line, const char *report) noexcept
{
    if (record.depth == 0)
        return;
    const int saved_errno = errno;
    append(report, std::strlen(report));
    mark_failed();
    // "<process(pid):function:line> REST": the text is the rest.
    const char *close = std::strstr(report, "> ");
    note_cause(func, std::strlen(func), close != nullptr ? close + 2 : report, line, 0);
    errno = saved_errno;
}

void last_error_add_kernel(const KernelText &text, const char *line) noexcept
{
    if (record.depth == 0)
        return;
    append(line, std::strlen(line));
    mark_failed();
    nlapi_failure &failure = record.failure;
    if (failure.kernel[0] != '\0' || failure.attribute[0] != '\0' || failure.missing_attribute[0] != '\0')
        return; // the first refusal's words stand
    std::memcpy(failure.kernel, text.message, sizeof(failure.kernel));
    std::memcpy(failure.attribute, text.attribute, sizeof(failure.attribute));
    std::memcpy(failure.missing_attribute, text.missing_attribute, sizeof(failure.missing_attribute));
    if (!record.cause_noted)
        failure.error = text.code;
}

void last_error_note_kernel_code(int code) noexcept
{
    if (record.depth != 0 && record.kernel_code == 0)
        record.kernel_code = code;
}

void last_error_errno_is_result() noexcept
{
    // Only the outermost call's own result: inside another call it is that call's errno.
    if (record.depth == 1)
        record.errno_is_result = true;
}

void last_error_carry_on() noexcept
{
    record.failed = false;
    record.kernel_code = 0;
}

extern "C" int nlapi_last_failure(nlapi_failure *failure) noexcept
{
    if (failure == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *failure = record.failure;
    return 0;
}

extern "C" const char *nlapi_last_error(void) noexcept
{
    if (record.dropped == 0)
        return lines();
    char mark[mark_room];
    const int n = std::snprintf(mark, sizeof(mark), "(%u earlier line%s dropped)%s", record.dropped,
                                record.dropped == 1 ? "" : "s", record.used > 0 ? "\n" : "");
    const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
    char *start = lines() - length;
    std::memcpy(start, mark, length);
    return start;
}
