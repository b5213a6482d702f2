#include "neighbour_table.h"

#include <cstring>

namespace exporter {

void NeighbourTable::apply(const nlapi_event &event)
{
    const std::string vrf(event.vrf, strnlen(event.vrf, sizeof(event.vrf)));
    switch (event.kind) {
    case NLAPI_EVENT_LINK:
        apply_link(vrfs_[vrf], event);
        break;
    case NLAPI_EVENT_NEIGH:
        apply_neighbour(vrfs_[vrf], event);
        break;
    case NLAPI_EVENT_VRF:
        // A VRF made (or followed at last): its state follows.
        if (event.action == NLAPI_EVENT_DEL)
            vrfs_.erase(vrf);
        else
            vrfs_[vrf] = Kept{};
        break;
    case NLAPI_EVENT_RESYNC:
        // Its events were lost: its state comes again, then SYNCED.
        vrfs_[vrf] = Kept{};
        break;
    case NLAPI_EVENT_NOT_FOLLOWED: {
        const nlapi_event_failure &failure = event.data.failure;
        vrfs_[vrf] = Kept{};
        vrfs_[vrf].not_followed = std::string(failure.reason, strnlen(failure.reason, sizeof(failure.reason)));
        break;
    }
    case NLAPI_EVENT_SYNCED: {
        Kept &kept = vrfs_[vrf];
        kept.synced = true;
        kept.not_followed.clear();
        break;
    }
    default:
        break; // kinds of a later library
    }
}

void NeighbourTable::apply_link(Kept &kept, const nlapi_event &event)
{
    const nlapi_event_link &link = event.data.link;
    if (event.action == NLAPI_EVENT_DEL) {
        // The link's entries go with it, whether or not their own deletions come.
        kept.names.erase(link.ifindex);
        for (auto it = kept.states.lower_bound({link.ifindex, {}});
             it != kept.states.end() && it->first.first == link.ifindex;)
            it = kept.states.erase(it);
        return;
    }
    kept.names[link.ifindex] = std::string(link.ifname, strnlen(link.ifname, sizeof(link.ifname)));
}

void NeighbourTable::apply_neighbour(Kept &kept, const nlapi_event &event)
{
    const nlapi_event_neigh &neigh = event.data.neigh;
    Key key{neigh.ifindex, {}};
    key.second[0] = static_cast<uint8_t>(neigh.dst.version);
    std::memcpy(key.second.data() + 1, neigh.dst.addr, key.second.size() - 1);
    if (event.action == NLAPI_EVENT_DEL)
        kept.states.erase(key);
    else
        kept.states[key] = neigh.state;
}

NeighbourTable::Vrf NeighbourTable::vrf_state(const std::string &vrf) const
{
    const auto it = vrfs_.find(vrf);
    if (it == vrfs_.end())
        return Vrf::syncing;
    if (it->second.synced)
        return Vrf::synced;
    return it->second.not_followed.empty() ? Vrf::syncing : Vrf::not_followed;
}

std::string NeighbourTable::why(const std::string &vrf) const
{
    const auto it = vrfs_.find(vrf);
    return it == vrfs_.end() ? "" : it->second.not_followed;
}

void NeighbourTable::count(const std::string &vrf, decltype(VrfNeighbours::counts) &counts) const
{
    const auto it = vrfs_.find(vrf);
    if (it == vrfs_.end())
        return;
    const Kept &kept = it->second;
    for (const auto &[key, state] : kept.states) {
        const auto name = kept.names.find(key.first);
        if (name != kept.names.end() && !name->second.empty())
            ++counts[{name->second, state}];
    }
}

} // namespace exporter
