// The exporter's own log lines, on standard error in node exporter's logfmt
// style (`ts=... level=info msg="..."`), and the level that also filters the
// library's system-log lines.
#ifndef NLAPI_EXPORTER_LOG_H
#define NLAPI_EXPORTER_LOG_H

#include <optional>
#include <string_view>

namespace exporter {

enum class LogLevel { debug, info, warn, error };

// "debug", "info", "warn" or "error".
std::optional<LogLevel> parse_log_level(std::string_view name);

// Lines below the level are dropped, the library's system-log lines too
// (through the process's log mask: at "info" its debug lines are not sent).
void set_log_level(LogLevel level);

void log_message(LogLevel level, std::string_view message);

} // namespace exporter

#endif
