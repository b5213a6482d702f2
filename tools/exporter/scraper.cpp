#include "scraper.h"

#include "log.h"
#include "vrfs.h"

#include <algorithm>
#include <chrono>
#include <exception>

#ifndef NLAPI_EXPORTER_VERSION
#error "the build defines NLAPI_EXPORTER_VERSION"
#endif

namespace exporter {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

Scraper::Scraper(std::vector<NamedCollector> collectors) : collectors_(std::move(collectors)) {}

std::string Scraper::scrape()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto start = Clock::now();
    out_.clear_samples();
    Scrape scrape(list_vrfs(), out_);
    struct Outcome {
        double seconds;
        bool success;
    };
    std::vector<Outcome> outcomes;
    std::map<std::string, std::string> failed_collectors;
    for (NamedCollector &named : collectors_) {
        const auto collector_start = Clock::now();
        scrape.begin_collector(named.name);
        bool success = false;
        try {
            success = named.collector->collect(scrape);
        } catch (const std::exception &e) {
            scrape.collector_failed(e.what());
        }
        if (!success && !scrape.collector_why().empty())
            failed_collectors[named.name] = scrape.collector_why();
        outcomes.push_back({seconds_since(collector_start), success});
    }
    log_changes(scrape, failed_collectors);

    Family &collector_duration = out_.family("nlapi_scrape_collector_duration_seconds",
                                             "Time a collector took in this scrape.", MetricType::gauge);
    Family &collector_success =
        out_.family("nlapi_scrape_collector_success", "Whether a collector read every VRF (1) or not (0).",
                    MetricType::gauge);
    for (size_t i = 0; i < collectors_.size(); ++i) {
        const Labels labels{{"collector", collectors_[i].name}};
        collector_duration.add(labels, outcomes[i].seconds);
        collector_success.add(labels, uint64_t{outcomes[i].success ? 1u : 0u});
    }
    Family &vrf_success = out_.family("nlapi_scrape_vrf_success",
                                      "Whether every collector could read the VRF (1) or not (0).", MetricType::gauge);
    for (const std::string &vrf : scrape.vrfs())
        vrf_success.add(Labels{{"vrf", vrf}}, uint64_t{scrape.vrf_succeeded(vrf) ? 1u : 0u});
    out_.family("nlapi_exporter_build_info", "The exporter's version; the value is always 1.", MetricType::gauge)
        .add(Labels{{"version", NLAPI_EXPORTER_VERSION}}, uint64_t{1});
    out_.family("nlapi_scrape_duration_seconds", "Time this scrape took.", MetricType::gauge)
        .add(Labels{}, seconds_since(start));
    return out_.render();
}

// A warn line when a VRF or a collector starts failing, an info line when it
// works again; nothing while its state stays.
void Scraper::log_changes(const Scrape &scrape, const std::map<std::string, std::string> &failed_collectors)
{
    std::map<std::string, std::string> failing_vrfs;
    for (const auto &[vrf, failure] : scrape.failed_vrfs()) {
        failing_vrfs[vrf] = failure.why;
        if (failing_vrfs_.count(vrf) != 0)
            continue;
        std::string collectors;
        for (const std::string &collector : failure.collectors)
            collectors += (collectors.empty() ? "" : ", ") + collector;
        log_message(LogLevel::warn, "cannot read VRF " + vrf + " (" + collectors + "): " + failure.why);
    }
    for (const auto &[vrf, why] : failing_vrfs_)
        if (failing_vrfs.count(vrf) == 0 &&
            std::find(scrape.vrfs().begin(), scrape.vrfs().end(), vrf) != scrape.vrfs().end())
            log_message(LogLevel::info, "VRF " + vrf + " can be read again");
    failing_vrfs_ = std::move(failing_vrfs);

    for (const auto &[collector, why] : failed_collectors)
        if (failing_collectors_.count(collector) == 0)
            log_message(LogLevel::warn, "collector " + collector + " failed: " + why);
    for (const auto &[collector, why] : failing_collectors_)
        if (failed_collectors.count(collector) == 0)
            log_message(LogLevel::info, "collector " + collector + " works again");
    failing_collectors_ = failed_collectors;
}

} // namespace exporter
