// The neighbour (ARP and IPv6 neighbour discovery) entries of every VRF,
// counted per interface and state, from the library's neighbour listing of
// one VRF at a time.
#include "collector.h"
#include "vrf_scope.h"
#include "vrfs.h"

#include <nlapi.h>

#include <linux/neighbour.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace exporter {
namespace {

struct StateName {
    uint32_t bit;
    const char *name;
};
constexpr StateName state_names[] = {
    {NUD_INCOMPLETE, "incomplete"}, {NUD_REACHABLE, "reachable"}, {NUD_STALE, "stale"},
    {NUD_DELAY, "delay"},           {NUD_PROBE, "probe"},         {NUD_FAILED, "failed"},
    {NUD_NOARP, "noarp"},           {NUD_PERMANENT, "permanent"},
};

// iproute2's names in lower case; a state of several bits names each.
std::string state_text(uint32_t state)
{
    if (state == NUD_NONE)
        return "none";
    std::string text;
    for (const StateName &entry : state_names) {
        if (state & entry.bit) {
            text += text.empty() ? "" : ",";
            text += entry.name;
            state &= ~entry.bit;
        }
    }
    if (state != 0) {
        char rest[16];
        std::snprintf(rest, sizeof(rest), "%s0x%x", text.empty() ? "" : ",", state);
        text += rest;
    }
    return text;
}

struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};

class NeighboursCollector : public VrfCollector {
public:
    NeighboursCollector()
        : arps_(static_cast<nlapi_arp *>(std::calloc(NLAPI_ARPS_SIZE, sizeof(nlapi_arp))))
    {
        if (!arps_)
            throw std::bad_alloc();
    }

protected:
    void begin(Exposition &out) override
    {
        family_ = &out.family("nlapi_neighbours", "Neighbour table entries (ARP and IPv6) by interface and state.",
                              MetricType::gauge);
    }

    VrfRead collect_vrf(const std::string &vrf, Scrape &) override
    {
        // Positions that hold no record keep an empty interface name only if
        // they were cleared: clear what the previous listing used.
        std::memset(arps_.get(), 0, static_cast<size_t>(used_) * sizeof(nlapi_arp));
        used_ = 0;
        // The listing enters the VRF itself: why it could not is said first.
        if (const std::string why = tools::vrf_problem(vrf); !why.empty())
            return VrfRead::vrf_failed(why);
        const int entries = nlapi_get_arps_composition(arps_.get(), vrf.c_str());
        if (entries < 0) {
            return_to_default_vrf(vrf);
            used_ = tagged_extent();
            return VrfRead::vrf_failed("cannot list its neighbours (see the system log)");
        }
        used_ = std::min(entries, NLAPI_ARPS_SIZE);
        std::map<std::pair<std::string, uint32_t>, uint64_t> counts;
        for (int i = 0; i < used_; ++i) {
            const nlapi_arp &arp = arps_.get()[i];
            if (arp.ifname[0] != '\0')
                ++counts[{std::string(arp.ifname, strnlen(arp.ifname, sizeof(arp.ifname))), arp.state}];
        }
        for (const auto &[key, count] : counts)
            family_->add(Labels{{"vrf", vrf}, {"device", key.first}, {"state", state_text(key.second)}}, count);
        return VrfRead::done();
    }

private:
    // A listing that failed after it had listed (on its way back to the
    // default VRF) has tagged every position it took with the VRF's name,
    // from the first one on.
    int tagged_extent() const
    {
        int n = 0;
        while (n < NLAPI_ARPS_SIZE && arps_.get()[n].vrf[0] != '\0')
            ++n;
        return n;
    }

    std::unique_ptr<nlapi_arp, Free> arps_; // NLAPI_ARPS_SIZE records, about 4 MB
    int used_ = 0;                          // positions the last listing may have written
    Family *family_ = nullptr;
};

CollectorRegistrar registrar{{"neighbours", "neighbour table entries per interface and state", true, {},
                              [](const CollectorOptions &) { return std::make_unique<NeighboursCollector>(); }}};

} // namespace
} // namespace exporter
