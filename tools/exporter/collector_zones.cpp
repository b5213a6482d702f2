// Security-zone membership in every VRF: the interfaces of each named
// interface group of /etc/iproute2/group. The library's zone listing reads
// the group file and lists the first VRF ("1") once per scrape, into a
// record cleared of what the listing before wrote (the listing appends to
// each zone's names and never clears them). The other VRFs' members come from
// the groups of the links the interfaces collector dumped in this scrape,
// matched against that zone table as the listing matches them; without that
// dump (the interfaces collector off) the library lists each VRF itself.
#include "collector.h"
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
        // The first listing of the scrape reads the group file again.
        clear_record();
    }

    VrfRead collect_vrf(const std::string &vrf, Scrape &scrape) override
    {
        const std::vector<Scrape::Link> *links = scrape.links(vrf);
        if (zones_->initialized && links != nullptr) {
            add_members(vrf, *links);
            return VrfRead::done();
        }
        // Only this VRF's names: the zone table stays if it was read.
        clear_members();
        int result = -1;
        std::string why;
        const bool entered = in_vrf(vrf, [&] { result = nlapi_get_zones_composition_all(zones_.get()); }, why);
        note_written();
        if (!entered)
            return VrfRead::vrf_failed(why);
        if (result < 0) {
            // The listing reads the group file before anything of the VRF:
            // still unread, it is the file that failed, for every VRF alike.
            if (!zones_->initialized)
                return VrfRead::collector_failed(
                    with_library_reason("cannot read the security zones of /etc/iproute2/group"));
            return VrfRead::vrf_failed(with_library_reason("cannot list its links for the security zones"));
        }
        add_listed_members(vrf);
        return VrfRead::done();
    }

private:
    int zone_count() const { return std::clamp(zones_->count, 0, NLAPI_ZONES_SIZE); }

    // What the listings may have written: the zones and the names in each.
    void note_written()
    {
        written_zones_ = std::max(written_zones_, zone_count());
        for (int i = 0; i < zone_count(); ++i)
            written_names_[i] = std::max(written_names_[i], std::clamp(zones_->zone[i].count, 0, NLAPI_ZONE_IFACES_SIZE));
    }

    // Back to the state of a record cleared whole: everything the listings
    // since the last clearing wrote is zero again (the rest never was
    // written).
    void clear_record()
    {
        note_written();
        for (int i = 0; i < written_zones_; ++i) {
            nlapi_zone &zone = zones_->zone[i];
            std::memset(zone.ifaces, 0, static_cast<size_t>(written_names_[i]) * sizeof(zone.ifaces[0]));
            std::memset(zone.name, 0, sizeof(zone.name));
            zone.group = 0;
            zone.count = 0;
            written_names_[i] = 0;
        }
        written_zones_ = 0;
        zones_->count = 0;
        zones_->initialized = 0;
    }

    void clear_members()
    {
        note_written();
        for (int i = 0; i < zone_count(); ++i)
            zones_->zone[i].count = 0;
    }

    // A zone written twice in the group file (same name, same group) has
    // the same members: its series would repeat.
    template <typename EachMember>
    void for_each_zone(EachMember each_member)
    {
        std::set<std::pair<std::string, uint32_t>> seen;
        for (int i = 0; i < zone_count(); ++i) {
            const nlapi_zone &zone = zones_->zone[i];
            const std::string name = field(zone.name, sizeof(zone.name));
            if (seen.insert({name, zone.group}).second)
                each_member(zone, name);
        }
    }

    void add_listed_members(const std::string &vrf)
    {
        for_each_zone([&](const nlapi_zone &zone, const std::string &name) {
            for (int j = 0; j < std::clamp(zone.count, 0, NLAPI_ZONE_IFACES_SIZE); ++j)
                add(vrf, name, field(zone.ifaces[j], sizeof(zone.ifaces[j])));
        });
    }

    // As the listing would: each zone's links in dump order, as many as a
    // zone holds.
    void add_members(const std::string &vrf, const std::vector<Scrape::Link> &links)
    {
        for_each_zone([&](const nlapi_zone &zone, const std::string &name) {
            int members = 0;
            for (const Scrape::Link &link : links)
                if (link.group == zone.group && members < NLAPI_ZONE_IFACES_SIZE) {
                    add(vrf, name, link.name);
                    ++members;
                }
        });
    }

    void add(const std::string &vrf, const std::string &zone, const std::string &device)
    {
        family_->add(Labels{{"vrf", vrf}, {"zone", zone}, {"device", device}}, uint64_t{1});
    }

    std::unique_ptr<nlapi_zones, Free> zones_;
    int written_zones_ = 0;                        // zones the listings since the last clearing may have written
    int written_names_[NLAPI_ZONES_SIZE] = {};     // and names in each
    Family *family_ = nullptr;
};

CollectorRegistrar registrar{{"zones", "security-zone (named interface group) membership", true, {},
                              [](const CollectorOptions &) { return std::make_unique<ZonesCollector>(); }}};

} // namespace
} // namespace exporter
