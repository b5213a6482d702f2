// One scrape: every enabled collector over every VRF, then the scrape's own
// metrics, as exposition text. The collectors run one after the other, the
// interfaces collector first (the others read the links it dumped), but
// those marked to run alongside (they read nothing the others leave) run at
// the same time on a thread of their own, as node exporter runs its
// collectors at once.
#ifndef NLAPI_EXPORTER_SCRAPER_H
#define NLAPI_EXPORTER_SCRAPER_H

#include "collector.h"
#include "exposition.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace exporter {

struct NamedCollector {
    std::string name;
    std::unique_ptr<Collector> collector;
    bool alongside = false;
};

class Scraper {
public:
    explicit Scraper(std::vector<NamedCollector> collectors);
    ~Scraper();
    Scraper(const Scraper &) = delete;
    Scraper &operator=(const Scraper &) = delete;

    // Scrapes are serialised: the collectors keep their buffers between
    // scrapes. The library's queries move the calling threads through the
    // VRFs and back to the default one.
    std::string scrape();
    // Once at start, before the first scrape: each collector's start().
    void start();

private:
    struct Entry {
        NamedCollector named;
        Exposition out; // its families
        double seconds = 0;
        bool success = false;
        std::string why; // when it failed as a whole
    };
    void run(Entry &entry, ScrapeState &state);
    void run_alongside();
    void log_changes(const ScrapeState &state);
    void log_vrf_list(const std::string &why);

    std::mutex mutex_;
    std::vector<Entry> entries_;
    Exposition out_; // the scrape's own families

    // The thread of the collectors that run alongside, and the scrape it
    // works on (null while it waits).
    std::thread alongside_;
    std::mutex alongside_mutex_;
    std::condition_variable alongside_cv_;
    ScrapeState *alongside_state_ = nullptr;
    bool alongside_stop_ = false;

    // What failed in the scrape before, with the reason logged then: VRFs
    // and collectors.
    std::map<std::string, std::string> failing_vrfs_;
    std::map<std::string, std::string> failing_collectors_;
    std::string vrf_list_failure_; // why the VRFs could not be listed; "" when they could
};

} // namespace exporter

#endif
