// The neighbour table kept from the monitor's events: a VRF answers once its
// state has come whole (SYNCED), its entries counted by interface name and
// state as its changes arrive; a resync, a VRF made again or one that cannot
// be followed drops what was kept of it until its state has come again.
#include "neighbour_table.h"

#include <gtest/gtest.h>

#include <linux/neighbour.h>

#include <cstring>

namespace {

using exporter::NeighbourTable;
using Counts = decltype(exporter::VrfNeighbours::counts);

nlapi_event vrf_event(uint32_t kind, const char *vrf, uint32_t action = 0)
{
    nlapi_event event{};
    event.kind = kind;
    event.action = action;
    std::strncpy(event.vrf, vrf, sizeof(event.vrf) - 1);
    return event;
}

nlapi_event link(const char *vrf, uint32_t action, int32_t ifindex, const char *name)
{
    nlapi_event event = vrf_event(NLAPI_EVENT_LINK, vrf, action);
    event.data.link.ifindex = ifindex;
    std::strncpy(event.data.link.ifname, name, sizeof(event.data.link.ifname) - 1);
    return event;
}

nlapi_event neighbour(const char *vrf, uint32_t action, int32_t ifindex, uint8_t host, uint16_t state,
                      uint32_t version = NETWORK_IP_VERSION_4)
{
    nlapi_event event = vrf_event(NLAPI_EVENT_NEIGH, vrf, action);
    event.data.neigh.ifindex = ifindex;
    event.data.neigh.state = state;
    event.data.neigh.dst.version = version;
    event.data.neigh.dst.addr[0] = 10;
    event.data.neigh.dst.addr[3] = host;
    return event;
}

Counts counted(const NeighbourTable &table, const char *vrf)
{
    Counts counts;
    table.count(vrf, counts);
    return counts;
}

TEST(NeighbourTable, EntriesCountedByNameAndStateOnceSyncedAndAsTheyChange)
{
    NeighbourTable table;
    EXPECT_EQ(table.vrf_state("red"), NeighbourTable::Vrf::syncing); // nothing heard of it yet
    for (const nlapi_event &event :
         {link("red", NLAPI_EVENT_NEW, 2, "r0"), link("red", NLAPI_EVENT_NEW, 3, "r1"),
          neighbour("red", NLAPI_EVENT_NEW, 2, 1, NUD_PERMANENT), neighbour("red", NLAPI_EVENT_NEW, 2, 2, NUD_STALE),
          neighbour("red", NLAPI_EVENT_NEW, 2, 1, NUD_PERMANENT, NETWORK_IP_VERSION_6), // another family: another entry
          neighbour("red", NLAPI_EVENT_NEW, 3, 1, NUD_NOARP), neighbour("red", NLAPI_EVENT_NEW, 9, 1, NUD_STALE)})
        table.apply(event);
    EXPECT_EQ(table.vrf_state("red"), NeighbourTable::Vrf::syncing);
    table.apply(vrf_event(NLAPI_EVENT_SYNCED, "red"));
    ASSERT_EQ(table.vrf_state("red"), NeighbourTable::Vrf::synced);
    // Index 9 names no link the table knows: passed over.
    EXPECT_EQ(counted(table, "red"), (Counts{{{"r0", NUD_PERMANENT}, 2}, {{"r0", NUD_STALE}, 1}, {{"r1", NUD_NOARP}, 1}}));

    // A state changed, an entry deleted, a link renamed, a link deleted with its entries.
    for (const nlapi_event &event :
         {neighbour("red", NLAPI_EVENT_NEW, 2, 2, NUD_REACHABLE), neighbour("red", NLAPI_EVENT_DEL, 2, 1, NUD_PERMANENT),
          link("red", NLAPI_EVENT_NEW, 2, "renamed"), link("red", NLAPI_EVENT_DEL, 3, "r1")})
        table.apply(event);
    EXPECT_EQ(counted(table, "red"), (Counts{{{"renamed", NUD_PERMANENT}, 1}, {{"renamed", NUD_REACHABLE}, 1}}));
    // Index 3 made again: none of the old link's entries come back with it.
    table.apply(link("red", NLAPI_EVENT_NEW, 3, "r1"));
    EXPECT_EQ(counted(table, "red").count({"r1", NUD_NOARP}), 0u);
}

TEST(NeighbourTable, ResyncNotFollowedAndVrfEventsDropTheVrfsStateUntilItComesAgain)
{
    NeighbourTable table;
    const auto synced_with_one_entry = [&](const char *vrf) {
        table.apply(link(vrf, NLAPI_EVENT_NEW, 2, "x0"));
        table.apply(neighbour(vrf, NLAPI_EVENT_NEW, 2, 1, NUD_PERMANENT));
        table.apply(vrf_event(NLAPI_EVENT_SYNCED, vrf));
    };
    synced_with_one_entry("red");
    synced_with_one_entry("blue");

    struct Case {
        nlapi_event event;
        NeighbourTable::Vrf after;
    };
    nlapi_event not_followed = vrf_event(NLAPI_EVENT_NOT_FOLLOWED, "red");
    not_followed.data.failure.error = 24;
    std::strcpy(not_followed.data.failure.reason, "cannot open /var/run/netns/red: Too many open files");
    const Case cases[] = {
        {vrf_event(NLAPI_EVENT_RESYNC, "red"), NeighbourTable::Vrf::syncing},
        {not_followed, NeighbourTable::Vrf::not_followed},
        {vrf_event(NLAPI_EVENT_VRF, "red", NLAPI_EVENT_NEW), NeighbourTable::Vrf::syncing},
        {vrf_event(NLAPI_EVENT_VRF, "red", NLAPI_EVENT_DEL), NeighbourTable::Vrf::syncing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "event kind " << c.event.kind << " action " << c.event.action);
        table.apply(c.event);
        EXPECT_EQ(table.vrf_state("red"), c.after);
        EXPECT_EQ(table.why("red"), c.after == NeighbourTable::Vrf::not_followed ? not_followed.data.failure.reason : "");
        // Its state again: only what came since counts.
        table.apply(neighbour("red", NLAPI_EVENT_NEW, 2, 5, NUD_STALE));
        table.apply(link("red", NLAPI_EVENT_NEW, 2, "x0"));
        table.apply(vrf_event(NLAPI_EVENT_SYNCED, "red"));
        EXPECT_EQ(table.vrf_state("red"), NeighbourTable::Vrf::synced);
        EXPECT_EQ(counted(table, "red"), (Counts{{{"x0", NUD_STALE}, 1}}));
        // The other VRF keeps its own.
        EXPECT_EQ(counted(table, "blue"), (Counts{{{"x0", NUD_PERMANENT}, 1}}));
        table.apply(neighbour("red", NLAPI_EVENT_DEL, 2, 5, NUD_STALE));
    }
}

} // namespace
