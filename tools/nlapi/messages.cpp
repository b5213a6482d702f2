// What the tool says: a failure in one sentence on standard error, with the
// library's reason and lines where a call of it failed, and JSON on standard
// output.
#include "cli.h"

#include <cstdarg>
#include <cstdio>

namespace cli {
namespace {

std::string format_text(const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    return text;
}

void print_failure(const std::string &sentence, const std::string &reason, const std::vector<std::string> &lines)
{
    std::fprintf(stderr, "nlapi: %s%s%s\n", sentence.c_str(), reason.empty() ? "" : ": ", reason.c_str());
    for (const std::string &line : lines)
        std::fprintf(stderr, "nlapi:   %s\n", line.c_str());
}

} // namespace

int fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, "", {});
    return kFailed;
}

int fail_call(const char *format, ...)
{
    const LibraryReason library = library_reason(); // before anything else can call the library
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, library.reason, library.lines);
    return kFailed;
}

int fail_with(const LibraryReason &library, const std::string &reason, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, reason.empty() ? library.reason : reason, library.lines);
    return kFailed;
}

int bad_argument(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, "", {});
    return kUsage;
}

void print_json(const nlohmann::ordered_json &value)
{
    std::fputs(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str(), stdout);
    std::fputc('\n', stdout);
}

} // namespace cli
