// The library's reasons on standard error, also where no syslog daemon listens.
//
// The library writes its log lines with vsyslog and its check reports with
// syslog, and never calls openlog. The tool defines both functions itself: the
// dynamic linker binds the library's calls to the executable's definitions
// (they are exported from it, see CMakeLists.txt), which keep the formatted
// text for cli::fail() and then hand the message on to the C library's own
// function, so the system log still receives it where there is one.
//
// Why not openlog(LOG_PERROR): the lines would reach standard error at once,
// before the tool's own sentence saying what failed, with no way to tell the
// lines of one VRF of a listing from those of the next, and a listing that
// succeeds would still print the notes of the library.
// The definitions below replace the C library's, which a fortified build would inline.
#undef _FORTIFY_SOURCE
#include "cli.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <syslog.h>

namespace cli {
namespace {

std::vector<std::string> &captured()
{
    static std::vector<std::string> lines;
    return lines;
}

void capture(const char *format, va_list args)
{
    if (format == nullptr)
        return;
    char text[1024];
    const int length = std::vsnprintf(text, sizeof(text), format, args); // %m reads errno, as syslog does
    if (length < 0)
        return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    captured().push_back(std::move(line));
}

using VsyslogFn = void (*)(int, const char *, va_list);

VsyslogFn system_vsyslog()
{
    static const auto next = reinterpret_cast<VsyslogFn>(dlsym(RTLD_NEXT, "vsyslog"));
    return next;
}

void log_and_capture(int priority, const char *format, va_list args)
{
    const int error = errno;
    va_list copy;
    va_copy(copy, args);
    capture(format, copy);
    va_end(copy);
    errno = error;
    if (VsyslogFn next = system_vsyslog())
        next(priority, format, args);
    errno = error;
}

} // namespace

std::vector<std::string> library_lines()
{
    return captured();
}

void discard_library_lines()
{
    captured().clear();
}

} // namespace cli

extern "C" {

void vsyslog(int priority, const char *format, va_list args)
{
    cli::log_and_capture(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    cli::log_and_capture(priority, format, args);
    va_end(args);
}

// What a library built with _FORTIFY_SOURCE calls instead.
void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
    cli::log_and_capture(priority, format, args);
}

void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    cli::log_and_capture(priority, format, args);
    va_end(args);
}

} // extern "C"
