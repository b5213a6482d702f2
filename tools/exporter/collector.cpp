#include "collector.h"
#include "link_dump.h"

#include <netlink/route/link.h>

#include <algorithm>
#include <cstring>

namespace exporter {
namespace {

std::vector<CollectorInfo> &registry()
{
    static std::vector<CollectorInfo> collectors;
    return collectors;
}

} // namespace

bool links_of_kind(const Scrape &scrape, const std::string &vrf, LinkFilter wanted, std::vector<std::string> &names)
{
    names.clear();
    if (const std::vector<Scrape::Link> *links = scrape.links(vrf)) {
        for (const Scrape::Link &link : *links)
            if (wanted(link))
                names.push_back(link.name);
        return true;
    }
    return tools::for_each_link([&](struct rtnl_link *link) {
        const char *type = rtnl_link_get_type(link);
        const char *name = rtnl_link_get_name(link);
        const Scrape::Link candidate{name != nullptr ? name : "", type != nullptr ? type : ""};
        if (wanted(candidate))
            names.push_back(candidate.name);
    });
}

bool VrfCollector::collect(Scrape &scrape)
{
    begin(scrape.out());
    bool every_vrf = true;
    for (const std::string &vrf : scrape.vrfs()) {
        switch (collect_vrf(vrf, scrape)) {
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
