#include "scraper.h"

#include "log.h"
#include "vrfs.h"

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
    for (NamedCollector &named : collectors_) {
        const auto collector_start = Clock::now();
        bool success = false;
        try {
            success = named.collector->collect(scrape);
        } catch (const std::exception &e) {
            log_message(LogLevel::error, "collector " + named.name + " failed: " + e.what());
        }
        outcomes.push_back({seconds_since(collector_start), success});
    }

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

} // namespace exporter
