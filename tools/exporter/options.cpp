#include "options.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#ifndef NLAPI_EXPORTER_VERSION
#error "the build defines NLAPI_EXPORTER_VERSION"
#endif

namespace exporter {
namespace {

constexpr const char program[] = "nlapi-exporter";

std::optional<unsigned> parse_unsigned(const std::string &text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// An option that takes a value; set() returns an error text, or "" when the
// value was taken.
struct ValueOption {
    std::string flag;
    std::string value_name;
    std::string help;
    std::function<std::string(Settings &, const std::string &)> set;
};

std::vector<ValueOption> value_options()
{
    std::vector<ValueOption> options{
        {"web.listen-address", "ADDR",
         std::string("Address to listen on for scrapes: HOST:PORT, [IPv6]:PORT, or :PORT for every address. Default: ") +
             default_listen_address + " (loopback only).",
         [](Settings &s, const std::string &v) {
             const size_t colon = v.rfind(':');
             const auto port = colon == std::string::npos ? std::nullopt : parse_unsigned(v.substr(colon + 1));
             if (!port || *port < 1 || *port > 65535)
                 return std::string("needs a port from 1 to 65535 (HOST:PORT, [IPv6]:PORT or :PORT)");
             s.listen_address = v;
             return std::string();
         }},
        {"web.max-connections", "N",
         "Connections held at once; when all are taken, a new one replaces one that gives nothing back for its "
         "slot: answered and closing, not reading its answer for a second, or the oldest that has not sent a whole "
         "request (never one accepted less than a second ago). Default: 512.",
         [](Settings &s, const std::string &v) {
             const auto n = parse_unsigned(v);
             if (!n || *n == 0)
                 return std::string("must be a whole number above 0");
             s.max_connections = *n;
             return std::string();
         }},
        {"web.connection-timeout", "DURATION",
         "A client has this long to send its whole request and again to take the answer; on SIGTERM the requests "
         "received have this long to be answered (10s, 1m, ...; whole seconds). Default: 10s.",
         [](Settings &s, const std::string &v) {
             const unsigned seconds = parse_duration_seconds(v);
             if (seconds == 0)
                 return std::string("must be a duration above 0 such as 10s or 1m");
             s.connection_timeout_seconds = seconds;
             return std::string();
         }},
        {"web.max-unread-bytes", "SIZE",
         "Bytes of answers held for clients that do not read them (a client pipelining requests without reading "
         "the answers, say); past them, the connections holding the oldest unread answers are closed (512KiB, "
         "32MiB, ...). Default: 32MiB.",
         [](Settings &s, const std::string &v) {
             const size_t bytes = parse_size_bytes(v);
             if (bytes == 0)
                 return std::string("must be a size above 0 such as 32MiB");
             s.max_unread_bytes = bytes;
             return std::string();
         }},
        {"web.config.file", "FILE",
         "The web configuration file of the Prometheus exporter toolkit: TLS (tls_server_config), basic "
         "authentication (basic_auth_users, bcrypt hashes), extra headers (http_server_config), rate_limit. Read "
         "again when it changes. Default: none (plain HTTP, no authentication).",
         [](Settings &s, const std::string &v) {
             if (v.empty())
                 return std::string("must name a file");
             s.web_config_file = v;
             return std::string();
         }},
        {"log.level", "LEVEL",
         "Only log messages of this severity or above: debug, info, warn, error (the library's system-log lines too). "
         "Default: info.",
         [](Settings &s, const std::string &v) {
             const auto level = parse_log_level(v);
             if (!level)
                 return std::string("must be one of debug, info, warn, error");
             s.log_level = *level;
             return std::string();
         }},
    };
    for (const CollectorInfo &collector : registered_collectors())
        for (const CollectorOption &option : collector.options)
            options.push_back({option.flag, option.value_name, option.help,
                               [flag = option.flag](Settings &s, const std::string &v) {
                                   s.collector_options[flag] = v;
                                   return std::string();
                               }});
    return options;
}

const CollectorInfo *find_collector(const std::string &name)
{
    for (const CollectorInfo &collector : registered_collectors())
        if (collector.name == name)
            return &collector;
    return nullptr;
}

void print_flag(const std::string &left, const std::string &help)
{
    if (left.size() < 34)
        std::printf("  %-34s %s\n", left.c_str(), help.c_str());
    else
        std::printf("  %s\n  %-34s %s\n", left.c_str(), "", help.c_str());
}

void print_help(const std::vector<ValueOption> &options)
{
    std::printf("usage: %s [<flags>]\n\n"
                "Serves the network state of every VRF (the default one, \"1\", and each namespace\n"
                "named under /var/run/netns/) in Prometheus's text format at /metrics.\n\nFlags:\n",
                program);
    print_flag("-h, --help", "Show this help and exit.");
    print_flag("    --version", "Show the version and exit.");
    for (const ValueOption &option : options)
        print_flag("    --" + option.flag + "=" + option.value_name, option.help);
    print_flag("    --collector.disable-defaults", "Start from no collector: only those named with --collector.NAME run.");
    for (const CollectorInfo &collector : registered_collectors())
        print_flag("    --[no-]collector." + collector.name,
                   "Enable the " + collector.name + " collector: " + collector.help + " (default: " +
                       (collector.enabled_by_default ? "enabled" : "disabled") + ").");
}

CommandLine mistake(const std::string &text)
{
    std::fprintf(stderr, "%s: error: %s, try --help\n", program, text.c_str());
    return CommandLine::exit_failure;
}

// "--collector.NAME" (enable = true) or "--no-collector.NAME" (false) of a
// registered collector.
bool collector_choice(const std::string &flag, Settings &settings)
{
    for (const auto &[prefix, enable] : {std::pair<std::string, bool>{"collector.", true}, {"no-collector.", false}}) {
        if (flag.compare(0, prefix.size(), prefix) == 0 && find_collector(flag.substr(prefix.size()))) {
            settings.collector_choices[flag.substr(prefix.size())] = enable;
            return true;
        }
    }
    return false;
}

} // namespace

unsigned parse_duration_seconds(const std::string &text)
{
    struct Unit {
        const char *suffix;
        uint64_t milliseconds;
    };
    constexpr Unit units[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"", 1000}};
    for (const Unit &unit : units) {
        const std::string suffix = unit.suffix;
        if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string number = text.substr(0, text.size() - suffix.size());
        const auto value = parse_unsigned(number);
        if (!value)
            continue;
        const uint64_t milliseconds = uint64_t{*value} * unit.milliseconds;
        const uint64_t seconds = (milliseconds + 999) / 1000;
        return seconds > 0xFFFF'FFFFu ? 0 : static_cast<unsigned>(seconds);
    }
    return 0;
}

size_t parse_size_bytes(const std::string &text)
{
    struct Unit {
        const char *suffix;
        uint64_t bytes;
    };
    constexpr Unit units[] = {{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}, {"KB", 1000},
                              {"MB", 1000'000},     {"GB", 1000'000'000}, {"B", 1},          {"", 1}};
    for (const Unit &unit : units) {
        const std::string suffix = unit.suffix;
        if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto value = parse_unsigned(text.substr(0, text.size() - suffix.size()));
        if (!value)
            continue;
        const uint64_t bytes = uint64_t{*value} * unit.bytes;
        return bytes > std::numeric_limits<size_t>::max() / 2 ? 0 : static_cast<size_t>(bytes);
    }
    return 0;
}

CommandLine parse_command_line(int argc, char **argv, Settings &settings)
{
    const std::vector<ValueOption> options = value_options();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            print_help(options);
            return CommandLine::exit_success;
        }
        if (arg == "--version") {
            std::printf("%s, version %s\n", program, NLAPI_EXPORTER_VERSION);
            return CommandLine::exit_success;
        }
        if (arg.compare(0, 2, "--") != 0)
            return mistake("unexpected argument '" + arg + "'");
        const size_t equals = arg.find('=');
        const std::string flag = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (equals == std::string::npos && flag == "collector.disable-defaults") {
            settings.disable_defaults = true;
            continue;
        }
        if (equals == std::string::npos && collector_choice(flag, settings))
            continue;
        const ValueOption *option = nullptr;
        for (const ValueOption &candidate : options)
            if (candidate.flag == flag)
                option = &candidate;
        if (option == nullptr)
            return mistake("unknown long flag '--" + flag + "'");
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return mistake("expected argument for flag '--" + flag + "'");
        }
        const std::string error = option->set(settings, value);
        if (!error.empty())
            return mistake("invalid value '" + value + "' for flag '--" + flag + "': " + error);
    }
    return CommandLine::run;
}

std::vector<const CollectorInfo *> enabled_collectors(const Settings &settings)
{
    std::vector<const CollectorInfo *> enabled;
    for (const CollectorInfo &collector : registered_collectors()) {
        const auto choice = settings.collector_choices.find(collector.name);
        const bool on = choice != settings.collector_choices.end() ? choice->second
                                                                   : !settings.disable_defaults && collector.enabled_by_default;
        if (on)
            enabled.push_back(&collector);
    }
    return enabled;
}

} // namespace exporter
