// One scrape: every enabled collector over every VRF, then the scrape's own
// metrics, as exposition text.
#ifndef NLAPI_EXPORTER_SCRAPER_H
#define NLAPI_EXPORTER_SCRAPER_H

#include "collector.h"
#include "exposition.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace exporter {

struct NamedCollector {
    std::string name;
    std::unique_ptr<Collector> collector;
};

class Scraper {
public:
    explicit Scraper(std::vector<NamedCollector> collectors);
    // Scrapes are serialised: the library's queries move the calling thread
    // through the VRFs, and the collectors keep their buffers between scrapes.
    std::string scrape();

private:
    void log_changes(const Scrape &scrape, const std::map<std::string, std::string> &failed_collectors);

    std::mutex mutex_;
    std::vector<NamedCollector> collectors_;
    Exposition out_;
    // What failed in the scrape before, with the reason logged then: VRFs
    // and collectors.
    std::map<std::string, std::string> failing_vrfs_;
    std::map<std::string, std::string> failing_collectors_;
};

} // namespace exporter

#endif
