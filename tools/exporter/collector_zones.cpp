// Security-zone membership in every VRF: the interfaces of each named
// interface group of /etc/iproute2/group, from the library's zone listing of
// the namespace the thread is in. The group file is read once per scrape.
#include "collector.h"
#include "log.h"
#include "vrfs.h"

#include <nlapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace exporter {
namespace {

struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};

std::string field(const char *text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

class ZonesCollector : public VrfCollector {
public:
    // About 33 MB of address space, of which a listing touches only the
    // names it writes.
    ZonesCollector() : zones_(static_cast<nlapi_zones *>(std::calloc(1, sizeof(nlapi_zones))))
    {
        if (!zones_)
            throw std::bad_alloc();
    }

protected:
    void begin(Exposition &out) override
    {
        family_ = &out.family("nlapi_zone_member", "The interface belongs to the security zone; the value is always 1.",
                              MetricType::gauge);
        // The first VRF's listing reads the group file again.
        zones_->count = 0;
        zones_->initialized = 0;
    }

    VrfRead collect_vrf(const std::string &vrf, Scrape &) override
    {
        // The listing appends to each zone's names: start each zone empty.
        for (int i = 0; i < std::clamp(zones_->count, 0, NLAPI_ZONES_SIZE); ++i)
            zones_->zone[i].count = 0;
        int result = -1;
        if (!in_vrf(vrf, [&] { result = nlapi_get_zones_composition_all(zones_.get()); }))
            return VrfRead::vrf_failed;
        if (result < 0) {
            // The listing reads the group file before anything of the VRF:
            // still unread, it is the file that failed, for every VRF alike.
            if (!zones_->initialized) {
                log_message(LogLevel::warn, "cannot read the security zones of /etc/iproute2/group (see the system log)");
                return VrfRead::collector_failed;
            }
            return VrfRead::vrf_failed;
        }
        add_members(vrf);
        return VrfRead::done;
    }

private:
    void add_members(const std::string &vrf)
    {
        // A zone written twice in the group file (same name, same group) has
        // the same members: its series would repeat.
        std::set<std::pair<std::string, uint32_t>> seen;
        for (int i = 0; i < std::clamp(zones_->count, 0, NLAPI_ZONES_SIZE); ++i) {
            const nlapi_zone &zone = zones_->zone[i];
            const std::string name = field(zone.name, sizeof(zone.name));
            if (!seen.insert({name, zone.group}).second)
                continue;
            for (int j = 0; j < std::clamp(zone.count, 0, NLAPI_ZONE_IFACES_SIZE); ++j)
                family_->add(Labels{{"vrf", vrf}, {"zone", name}, {"device", field(zone.ifaces[j], sizeof(zone.ifaces[j]))}},
                             uint64_t{1});
        }
    }

    std::unique_ptr<nlapi_zones, Free> zones_;
    Family *family_ = nullptr;
};

CollectorRegistrar registrar{{"zones", "security-zone (named interface group) membership", true, {},
                              [](const CollectorOptions &) { return std::make_unique<ZonesCollector>(); }}};

} // namespace
} // namespace exporter
