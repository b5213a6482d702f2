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

Scraper::Scraper(std::vector<NamedCollector> collectors)
{
    bool any_alongside = false;
    for (NamedCollector &named : collectors) {
        any_alongside = any_alongside || named.alongside;
        entries_.push_back({std::move(named), {}, 0, false, {}});
    }
    if (any_alongside)
        alongside_ = std::thread(&Scraper::run_alongside, this);
}

Scraper::~Scraper()
{
    if (!alongside_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(alongside_mutex_);
        alongside_stop_ = true;
    }
    alongside_cv_.notify_all();
    alongside_.join();
}

void Scraper::run(Entry &entry, ScrapeState &state)
{
    const auto start = Clock::now();
    entry.out.clear_samples();
    Scrape scrape(state, entry.out, entry.named.name);
    entry.success = false;
    try {
        entry.success = entry.named.collector->collect(scrape);
    } catch (const std::exception &e) {
        scrape.collector_failed(e.what());
    }
    entry.why = entry.success ? "" : scrape.collector_why();
    entry.seconds = seconds_since(start);
}

void Scraper::run_alongside()
{
    std::unique_lock<std::mutex> lock(alongside_mutex_);
    for (;;) {
        alongside_cv_.wait(lock, [this] { return alongside_state_ != nullptr || alongside_stop_; });
        if (alongside_stop_)
            return;
        ScrapeState &state = *alongside_state_;
        lock.unlock();
        for (Entry &entry : entries_)
            if (entry.named.alongside)
                run(entry, state);
        lock.lock();
        alongside_state_ = nullptr;
        alongside_cv_.notify_all();
    }
}

void Scraper::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry &entry : entries_)
        entry.named.collector->start();
}

std::string Scraper::scrape()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto start = Clock::now();
    std::string vrf_list_failure;
    ScrapeState state(list_vrfs(vrf_list_failure));
    log_vrf_list(vrf_list_failure);
    if (alongside_.joinable()) {
        const std::lock_guard<std::mutex> alongside_lock(alongside_mutex_);
        alongside_state_ = &state;
    }
    alongside_cv_.notify_all();
    for (Entry &entry : entries_)
        if (!entry.named.alongside)
            run(entry, state);
    {
        std::unique_lock<std::mutex> alongside_lock(alongside_mutex_);
        alongside_cv_.wait(alongside_lock, [this] { return alongside_state_ == nullptr; });
    }
    log_changes(state);

    out_.clear_samples();
    Family &collector_duration = out_.family("nlapi_scrape_collector_duration_seconds",
                                             "Time a collector took in this scrape.", MetricType::gauge);
    // A VRF that could not be read is its own failure (nlapi_scrape_vrf_success),
    // not every collector's.
    Family &collector_success =
        out_.family("nlapi_scrape_collector_success",
                    "Whether a collector worked (1) or failed as a whole (0); a VRF it could not read shows in "
                    "nlapi_scrape_vrf_success.",
                    MetricType::gauge);
    for (const Entry &entry : entries_) {
        const Labels labels{{"collector", entry.named.name}};
        collector_duration.add(labels, entry.seconds);
        collector_success.add(labels, uint64_t{entry.why.empty() ? 1u : 0u});
    }
    out_.family("nlapi_scrape_vrf_list_success",
                "Whether the VRFs named under /var/run/netns/ could be listed (1) or not (0).", MetricType::gauge)
        .add(Labels{}, uint64_t{vrf_list_failure.empty() ? 1u : 0u});
    Family &vrf_success = out_.family("nlapi_scrape_vrf_success",
                                      "Whether every collector could read the VRF (1) or not (0).", MetricType::gauge);
    for (const std::string &vrf : state.vrfs())
        vrf_success.add(Labels{{"vrf", vrf}}, uint64_t{state.vrf_succeeded(vrf) ? 1u : 0u});
    out_.family("nlapi_exporter_build_info", "The exporter's version; the value is always 1.", MetricType::gauge)
        .add(Labels{{"version", NLAPI_EXPORTER_VERSION}}, uint64_t{1});
    out_.family("nlapi_scrape_duration_seconds", "Time this scrape took.", MetricType::gauge)
        .add(Labels{}, seconds_since(start));

    // In the collectors' order, then the scrape's own.
    size_t size = out_.rendered_size();
    for (const Entry &entry : entries_)
        size += entry.out.rendered_size();
    std::string text;
    text.reserve(size);
    for (const Entry &entry : entries_)
        entry.out.render(text);
    out_.render(text);
    return text;
}

// A warn line when the VRFs cannot be listed any more, an info line when
// they can again.
void Scraper::log_vrf_list(const std::string &why)
{
    if (why == vrf_list_failure_)
        return;
    if (!why.empty())
        log_message(LogLevel::warn, "cannot list the VRFs: " + why + "; only VRF 1 is read");
    else
        log_message(LogLevel::info, "the VRFs can be listed again");
    vrf_list_failure_ = why;
}

// A warn line when a VRF or a collector starts failing, an info line when it
// works again; nothing while its state stays.
void Scraper::log_changes(const ScrapeState &state)
{
    std::map<std::string, std::string> failing_vrfs;
    for (const auto &[vrf, failure] : state.failed_vrfs()) {
        failing_vrfs[vrf] = failure.why();
        if (failing_vrfs_.count(vrf) != 0)
            continue;
        std::string collectors;
        for (const auto &[collector, why] : failure.whys)
            collectors += (collectors.empty() ? "" : ", ") + collector;
        log_message(LogLevel::warn, "cannot read VRF " + vrf + " (" + collectors + "): " + failure.why());
    }
    for (const auto &[vrf, why] : failing_vrfs_)
        if (failing_vrfs.count(vrf) == 0 &&
            std::find(state.vrfs().begin(), state.vrfs().end(), vrf) != state.vrfs().end())
            log_message(LogLevel::info, "VRF " + vrf + " can be read again");
    failing_vrfs_ = std::move(failing_vrfs);

    std::map<std::string, std::string> failed_collectors;
    for (const Entry &entry : entries_)
        if (!entry.success && !entry.why.empty())
            failed_collectors[entry.named.name] = entry.why;
    for (const auto &[collector, why] : failed_collectors)
        if (failing_collectors_.count(collector) == 0)
            log_message(LogLevel::warn, "collector " + collector + " failed: " + why);
    for (const auto &[collector, why] : failing_collectors_)
        if (failed_collectors.count(collector) == 0)
            log_message(LogLevel::info, "collector " + collector + " works again");
    failing_collectors_ = failed_collectors;
}

} // namespace exporter
