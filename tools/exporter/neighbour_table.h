// The neighbour entries of every VRF as a monitor's events tell them (the
// monitor opened with its initial state, for links, neighbours and VRFs):
// each VRF's state is whole once its SYNCED event has come, and stays so as
// its changes are applied; a resync, a VRF made again or one that cannot be
// followed drops what was kept of it until its state has come again.
#ifndef NLAPI_EXPORTER_NEIGHBOUR_TABLE_H
#define NLAPI_EXPORTER_NEIGHBOUR_TABLE_H

#include "collector.h"

#include <nlapi.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace exporter {

class NeighbourTable {
public:
    void apply(const nlapi_event &event);
    void clear() { vrfs_.clear(); }

    // What the table holds of one VRF.
    enum class Vrf {
        synced,        // its state is whole: counts() answers
        syncing,       // its state has not come whole yet (or it is unknown)
        not_followed,  // the monitor cannot follow it: why() says why
    };
    Vrf vrf_state(const std::string &vrf) const;
    // The reason of a VRF announced as not followed ("" otherwise).
    std::string why(const std::string &vrf) const;
    // The entries of a synced VRF counted by interface name and state (an
    // entry of an interface the table does not know is passed over, as the
    // library's listing passes it over).
    void count(const std::string &vrf, decltype(VrfNeighbours::counts) &counts) const;

private:
    // An entry: its interface, its address's version and the address's 16
    // bytes (an IPv4 one in the first 4, the others zero).
    using Key = std::pair<int32_t, std::array<uint8_t, 17>>;
    struct Kept {
        bool synced = false;
        std::string not_followed; // why, when the monitor cannot follow the VRF
        std::unordered_map<int32_t, std::string> names; // of its links, by index
        std::map<Key, uint16_t> states;                 // of its entries (NUD_* bits)
    };
    void apply_link(Kept &kept, const nlapi_event &event);
    void apply_neighbour(Kept &kept, const nlapi_event &event);

    std::unordered_map<std::string, Kept> vrfs_;
};

} // namespace exporter

#endif
