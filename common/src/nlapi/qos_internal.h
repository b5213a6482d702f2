// Internal steps of the QoS report, reachable from the unit tests.
#ifndef NLAPI_QOS_INTERNAL_H
#define NLAPI_QOS_INTERNAL_H

#include "nlapi.h"

#include <netlink/route/tc.h>

#include <array>
#include <cstdint>
#include <optional>

struct nl_cache;
struct nlmsghdr;
struct rtnl_cls;

namespace qos {

// The statistics of one traffic-control object, indexed by libnl's ids
// (RTNL_TC_BYTES, RTNL_TC_PACKETS, ...).
using TcCounters = std::array<uint64_t, RTNL_TC_STATS_MAX + 1>;

// Where the kernel keeps a filter's counters, as an RTM_NEWTFILTER message
// shows them: under its first action (order 1, which every matched packet
// passes first; the action list inside the filter's options), at the filter
// itself (a police of the old form, without an action list), or nowhere.
struct FilterCounters {
    enum class Source { first_action, filter, none };
    Source source = Source::none;
    TcCounters first_action{}; // when source is first_action
};
FilterCounters filter_counters(struct nlmsghdr *hdr);

} // namespace qos

// One pass of the report in the namespace the thread is in: the entries of
// that namespace (vrf names it as the walk knows it; "" for the first) not
// read yet. 0, or -1.
int nlapi_get_qos_statistic_all(nlapi_all_qos *all_qos, const char *vrf) noexcept;

extern "C" {
// A classifier of the cache by its handle: the first whose handle equals the
// given one, with a reference the caller releases with rtnl_cls_put, or null.
// libnl-route 3.7 lacks it.
struct rtnl_cls *rtnl_cls_get_by_handle(struct nl_cache *cache, uint32_t handle) noexcept;
}

#endif
