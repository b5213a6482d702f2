#include "log.h"

#include <atomic>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace exporter {
namespace {

std::atomic<LogLevel> current_level{LogLevel::info};

struct LevelName {
    LogLevel level;
    const char *name;
    int syslog_priority; // the least urgent priority the library may still send
};
constexpr LevelName level_names[] = {
    {LogLevel::debug, "debug", LOG_DEBUG},
    {LogLevel::info, "info", LOG_INFO},
    {LogLevel::warn, "warn", LOG_WARNING},
    {LogLevel::error, "error", LOG_ERR},
};

const LevelName &entry_of(LogLevel level)
{
    for (const LevelName &entry : level_names)
        if (entry.level == level)
            return entry;
    return level_names[0];
}

void append_quoted(std::string &out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '"';
}

std::string timestamp()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof(text) - n, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
    return text;
}

} // namespace

std::optional<LogLevel> parse_log_level(std::string_view name)
{
    for (const LevelName &entry : level_names)
        if (name == entry.name)
            return entry.level;
    return std::nullopt;
}

void set_log_level(LogLevel level)
{
    current_level = level;
    setlogmask(LOG_UPTO(entry_of(level).syslog_priority));
}

void log_message(LogLevel level, std::string_view message)
{
    if (level < current_level.load())
        return;
    std::string line = "ts=" + timestamp() + " level=" + entry_of(level).name + " msg=";
    append_quoted(line, message);
    line += '\n';
    // One write per line: lines of concurrent threads do not interleave.
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace exporter
