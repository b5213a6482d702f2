// nlapi-exporter: serves the network state of every VRF in Prometheus's text
// exposition format.
#include "descriptor_limit.h"
#include "http_server.h"
#include "l2tp_helpers.h"
#include "log.h"
#include "options.h"
#include "scraper.h"
#include "web_settings.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <pthread.h>
#include <syslog.h>

namespace {

using namespace exporter;

std::string joined_names(const std::vector<const CollectorInfo *> &collectors)
{
    std::string names;
    for (const CollectorInfo *collector : collectors)
        names += (names.empty() ? "" : " ") + collector->name;
    return names.empty() ? "(none)" : names;
}

// The enabled collectors that have something to read; `enabled` keeps those.
std::vector<NamedCollector> make_collectors(std::vector<const CollectorInfo *> &enabled,
                                            const CollectorOptions &options)
{
    std::vector<NamedCollector> collectors;
    std::vector<const CollectorInfo *> running;
    for (const CollectorInfo *info : enabled) {
        std::unique_ptr<Collector> collector = info->make(options);
        if (!collector) {
            log_message(LogLevel::info, "collector " + info->name + " has nothing to read: not run");
            continue;
        }
        collectors.push_back({info->name, std::move(collector), info->alongside});
        running.push_back(info);
    }
    enabled = running;
    return collectors;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == l2tp_helper_flag)
        return l2tp_helper_main(argc, argv);
    tools::raise_descriptor_limit(); // descriptors per VRF: as many as the hard limit allows
    Settings settings;
    switch (parse_command_line(argc, argv, settings)) {
    case CommandLine::exit_success:
        return EXIT_SUCCESS;
    case CommandLine::exit_failure:
        return EXIT_FAILURE;
    case CommandLine::run:
        break;
    }
    set_log_level(settings.log_level);
    // The library's lines go to the system log; connect now, so that the
    // descriptor is there from the start.
    openlog("nlapi-exporter", LOG_NDELAY | LOG_PID, LOG_DAEMON);
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread, the HTTP server's too, leaves these signals to sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        // A web configuration that does not read stops the exporter before
        // anything else starts.
        std::unique_ptr<WebConfigFile> web;
        if (!settings.web_config_file.empty())
            web = std::make_unique<WebConfigFile>(settings.web_config_file);
        std::vector<const CollectorInfo *> enabled = enabled_collectors(settings);
        Scraper scraper(make_collectors(enabled, settings.collector_options));
        // The server's descriptors first: the collectors take theirs beside them.
        make_room_for_connections(settings.max_connections);
        scraper.start();
        HttpServer server({settings.listen_address, settings.max_connections, settings.connection_timeout_seconds,
                           settings.max_unread_bytes, web.get()},
                          [&scraper] { return scraper.scrape(); });
        log_message(LogLevel::info, "enabled collectors: " + joined_names(enabled));
        log_message(LogLevel::info, "listening on " + server.address() + (web ? " (web configuration " +
                                        settings.web_config_file + ")" : ""));
        int signal = 0;
        sigwait(&stop_signals, &signal);
        log_message(LogLevel::info, std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        // The requests received are answered first, for as long as a
        // client is given to take an answer.
        if (!server.shutdown(std::chrono::seconds(settings.connection_timeout_seconds))) {
            log_message(LogLevel::warn, "stopped with requests still unanswered after " +
                                            std::to_string(settings.connection_timeout_seconds) + " s");
            // The scrape thread is still in the library: end without it.
            closelog();
            std::_Exit(EXIT_SUCCESS);
        }
    } catch (const std::exception &e) {
        log_message(LogLevel::error, e.what());
        return EXIT_FAILURE;
    }
    closelog();
    return EXIT_SUCCESS;
}
