// One scrape: every enabled collector over every VRF, then the scrape's own
// metrics, as exposition text.
#ifndef NLAPI_EXPORTER_SCRAPER_H
#define NLAPI_EXPORTER_SCRAPER_H

#include "collector.h"
#include "exposition.h"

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
    std::mutex mutex_;
    std::vector<NamedCollector> collectors_;
    Exposition out_;
};

} // namespace exporter

#endif
