#include "http_scrape_share.h"

#include "gzip.h"
#include "log.h"

#include <exception>
#include <utility>

namespace exporter {

ScrapeShare::ScrapeShare(Scrape scrape, std::function<void()> wake)
    : scrape_(std::move(scrape)), wake_(std::move(wake)), thread_(&ScrapeShare::run, this)
{
}

ScrapeShare::~ScrapeShare()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wanted_cv_.notify_one();
    thread_.join();
}

uint64_t ScrapeShare::ticket(bool gzip)
{
    if (!running_) {
        start(++started_, gzip);
        return started_;
    }
    // The one running began before this request.
    next_wanted_ = true;
    next_gzip_ = next_gzip_ || gzip;
    return started_ + 1;
}

void ScrapeShare::start(uint64_t number, bool gzip)
{
    running_ = true;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = true;
        wanted_gzip_ = gzip;
        wanted_number_ = number;
    }
    wanted_cv_.notify_one();
}

std::optional<std::pair<uint64_t, ScrapeResult>> ScrapeShare::finished()
{
    std::optional<std::pair<uint64_t, ScrapeResult>> done;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done = std::exchange(result_, std::nullopt);
    }
    if (!done)
        return done;
    running_ = false;
    if (next_wanted_) {
        next_wanted_ = false;
        start(++started_, std::exchange(next_gzip_, false));
    }
    return done;
}

void ScrapeShare::run()
{
    for (;;) {
        uint64_t number = 0;
        bool gzip = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wanted_cv_.wait(lock, [this] { return wanted_ || stop_; });
            if (stop_)
                return;
            wanted_ = false;
            gzip = wanted_gzip_;
            number = wanted_number_;
        }
        ScrapeResult result;
        try {
            result.text = std::make_shared<const std::string>(scrape_());
            if (gzip)
                result.gzipped = std::make_shared<const std::string>(gzipped(*result.text));
        } catch (const std::exception &e) {
            if (!result.text)
                log_message(LogLevel::error, std::string("scrape failed: ") + e.what());
            else
                log_message(LogLevel::warn, std::string("answering without gzip: ") + e.what());
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            result_.emplace(number, std::move(result));
        }
        wake_();
    }
}

} // namespace exporter
