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
    lines()[0] = '\0';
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
    if (record.depth++ == 0)
        clear();
}

LastErrorScope::~LastErrorScope()
{
    if (--record.depth == 0 && !record.failed)
        clear();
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
    record.failed = true;
    errno = saved_errno;
}

void last_error_add_kernel(const char *line) noexcept
{
    if (record.depth == 0)
        return;
    append(line, std::strlen(line));
    record.failed = true;
}

void last_error_carry_on() noexcept
{
    record.failed = false;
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
