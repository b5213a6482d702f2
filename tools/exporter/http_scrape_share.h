// Scrape sharing: one thread builds scrapes, one at a time, and every request
// for /metrics is answered by the first scrape that begins after it came, so
// that the answer shows the state as it was when the request was made, and
// however many ask at once, only one scrape runs at a time. A scrape that a
// client taking gzip waits for is also compressed there, once for all of
// them, off the serving thread.
#ifndef NLAPI_EXPORTER_HTTP_SCRAPE_SHARE_H
#define NLAPI_EXPORTER_HTTP_SCRAPE_SHARE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace exporter {

struct ScrapeResult {
    std::shared_ptr<const std::string> text;    // null: the scrape failed
    std::shared_ptr<const std::string> gzipped; // null: not asked for, or the scrape failed
};

class ScrapeShare {
public:
    using Scrape = std::function<std::string()>; // an exception: the scrape failed

    // `wake` is called (on the scrape thread) when a scrape has finished.
    ScrapeShare(Scrape scrape, std::function<void()> wake);
    // Waits for the scrape in flight.
    ~ScrapeShare();
    ScrapeShare(const ScrapeShare &) = delete;
    ScrapeShare &operator=(const ScrapeShare &) = delete;

    // The scrape that will answer a request taken now: one started now, or
    // (while one runs, begun before the request) the next one. Called on
    // the serving thread, as finished() is.
    uint64_t ticket(bool gzip);
    // After a wake: the scrape that finished, with its number; the next one
    // starts when tickets wait for it.
    std::optional<std::pair<uint64_t, ScrapeResult>> finished();

private:
    void start(uint64_t number, bool gzip);
    void run();

    Scrape scrape_;
    std::function<void()> wake_;

    // The serving thread's own.
    uint64_t started_ = 0;
    bool running_ = false;
    bool next_wanted_ = false;
    bool next_gzip_ = false;

    // Between the threads.
    std::mutex mutex_;
    std::condition_variable wanted_cv_;
    bool wanted_ = false;
    bool wanted_gzip_ = false;
    bool stop_ = false;
    std::optional<std::pair<uint64_t, ScrapeResult>> result_;
    uint64_t wanted_number_ = 0;
    std::thread thread_;
};

} // namespace exporter

#endif
