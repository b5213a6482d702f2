#include "collector.h"
#include "link_dump.h"

#include <nlapi.h>

#include <netlink/route/link.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace exporter {
namespace {

// Until the HTTP server says how many it needs: room for the collectors' calls.
std::atomic<size_t> descriptors_kept{256};

std::vector<CollectorInfo> &registry()
{
    // Registrars in other source files run in no fixed order during static initialization; a local
    // static exists as soon as the first one needs it.
    static std::vector<CollectorInfo> collectors;
    return collectors;
}

} // namespace

void keep_descriptors(size_t count)
{
    descriptors_kept = count;
}

size_t kept_descriptors()
{
    return descriptors_kept;
}

std::string library_reason()
{
    std::string reason;
    for (const char *c = nlapi_last_error(); *c != '\0'; ++c) {
        // A line break at the very end adds nothing: "a\nb\n" becomes "a; b".
        if (*c == '\n') {
            if (c[1] != '\0')
                reason += "; ";
        } else {
            reason += *c == '\t' ? ' ' : *c;
        }
    }
    return reason;
}

std::string with_library_reason(const std::string &what)
{
    const std::string reason = library_reason();
    return what + (reason.empty() ? " (see the system log)" : ": " + reason);
}

bool links_of_kind(const Scrape &scrape, const std::string &vrf, LinkFilter wanted, std::vector<std::string> &names)
{
    names.clear();
    // An empty list still counts as dumped; only null leads to a new dump.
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

void ScrapeState::vrf_failed(const std::string &vrf, const std::string &collector, const std::string &why)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // emplace() keeps the first reason if the same collector reports the VRF again.
    failed_vrfs_[vrf].whys.emplace(collector, why);
}

bool ScrapeState::vrf_succeeded(const std::string &vrf) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failed_vrfs_.count(vrf) == 0;
}

std::map<std::string, ScrapeState::VrfFailure> ScrapeState::failed_vrfs() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failed_vrfs_;
}

const std::vector<ScrapeLink> *ScrapeState::links(const std::string &vrf) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = links_.find(vrf);
    // The pointer is used after the lock is released. Adding other VRFs does not move the map's
    // entries, but another keep_links() for this VRF would change the vector under its reader.
    return found == links_.end() ? nullptr : &found->second;
}

void ScrapeState::keep_links(const std::string &vrf, std::vector<ScrapeLink> links)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    links_[vrf] = std::move(links);
}

bool VrfCollector::collect(Scrape &scrape)
{
    begin(scrape.out());
    bool every_vrf = true;
    for (const std::string &vrf : scrape.vrfs()) {
        const VrfRead read = collect_vrf(vrf, scrape);
        switch (read.outcome) {
        case VrfRead::Outcome::done:
            break;
        case VrfRead::Outcome::vrf_failed:
            scrape.vrf_failed(vrf, read.why);
            every_vrf = false;
            break;
        case VrfRead::Outcome::collector_failed:
            scrape.collector_failed(read.why);
            // This early return needs its own end(), so that each begin() that returned is matched
            // once the VRFs are done with.
            end();
            return false;
        }
    }
    end();
    return every_vrf;
}

CollectorRegistrar::CollectorRegistrar(CollectorInfo info)
{
    auto &collectors = registry();
    // Inserting in place keeps the list sorted by name, whatever order the registrars run in.
    const auto at = std::lower_bound(collectors.begin(), collectors.end(), info.name,
                                     [](const CollectorInfo &c, const std::string &name) { return c.name < name; });
    collectors.insert(at, std::move(info));
}

const std::vector<CollectorInfo> &registered_collectors()
{
    return registry();
}

} // namespace exporter
