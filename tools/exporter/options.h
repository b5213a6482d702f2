// The command line, in node exporter's style: --web.listen-address=ADDR (or
// "--web.listen-address ADDR"), --web.config.file=FILE, --collector.NAME / --no-collector.NAME,
// --collector.disable-defaults, --log.level=LEVEL, and the options that
// collectors add (--qos.report FILE, ...).
#ifndef NLAPI_EXPORTER_OPTIONS_H
#define NLAPI_EXPORTER_OPTIONS_H

#include "collector.h"
#include "log.h"

#include <map>
#include <string>
#include <vector>

namespace exporter {

// The exporter's own port: not one of those that Prometheus, its
// Alertmanager and Pushgateway, or the node exporter and the other exporters
// Debian ships use.
inline constexpr const char default_listen_address[] = "127.0.0.1:9847";

struct Settings {
    std::string listen_address = default_listen_address;
    unsigned max_connections = 512;
    unsigned connection_timeout_seconds = 10;
    size_t max_unread_bytes = 32 * 1024 * 1024;
    std::string web_config_file; // "": plain HTTP, no authentication
    LogLevel log_level = LogLevel::info;
    bool disable_defaults = false;
    std::map<std::string, bool> collector_choices; // --collector.NAME (true) and --no-collector.NAME (false)
    CollectorOptions collector_options;            // values of the collectors' own options
};

enum class CommandLine { run, exit_success, exit_failure };

// Parses argv into settings. --help and --version print to standard output
// and give exit_success; a mistake prints a message to standard error and
// gives exit_failure.
CommandLine parse_command_line(int argc, char **argv, Settings &settings);

// The collectors to run, in registration (name) order.
std::vector<const CollectorInfo *> enabled_collectors(const Settings &settings);

// "10", "10s", "1500ms", "2m", "1h" as whole seconds, rounded up; 0 when the
// text is none of these forms or the time is zero.
unsigned parse_duration_seconds(const std::string &text);

// "4194304", "512KiB", "32MiB", "1GiB" (also KB, MB, GB as powers of 1000)
// in bytes; 0 when the text is none of these forms.
size_t parse_size_bytes(const std::string &text);

} // namespace exporter

#endif
