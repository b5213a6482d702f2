#include "collector.h"

#include <algorithm>

namespace exporter {
namespace {

std::vector<CollectorInfo> &registry()
{
    static std::vector<CollectorInfo> collectors;
    return collectors;
}

} // namespace

bool VrfCollector::collect(Scrape &scrape)
{
    begin(scrape.out());
    bool every_vrf = true;
    for (const std::string &vrf : scrape.vrfs()) {
        switch (collect_vrf(vrf, scrape.out())) {
        case VrfRead::done:
            break;
        case VrfRead::vrf_failed:
            scrape.vrf_failed(vrf);
            every_vrf = false;
            break;
        case VrfRead::collector_failed:
            return false;
        }
    }
    return every_vrf;
}

CollectorRegistrar::CollectorRegistrar(CollectorInfo info)
{
    auto &collectors = registry();
    const auto at = std::lower_bound(collectors.begin(), collectors.end(), info.name,
                                     [](const CollectorInfo &c, const std::string &name) { return c.name < name; });
    collectors.insert(at, std::move(info));
}

const std::vector<CollectorInfo> &registered_collectors()
{
    return registry();
}

} // namespace exporter
