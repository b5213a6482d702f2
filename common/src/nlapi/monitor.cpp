// The event monitor's exported calls: open, the descriptor to poll, reads,
// statistics and close (monitor_internal.h says where the rest lives).
#include "check.h"
#include "last_error.h"
#include "monitor_internal.h"
#include "nlapi.h"
#include "vrfs_internal.h"

#include "helpers/kovr_helpers.h"

#include <memory>
#include <new>
#include <syslog.h>

using monitor::default_vrf;
using monitor::Follow;

namespace {

struct MonitorDeleter {
    void operator()(nlapi_monitor *monitor) const noexcept { delete monitor; }
};
using MonitorOwner = std::unique_ptr<nlapi_monitor, MonitorDeleter>;

// Follows the one VRF the monitor cannot do without: false, logged, when it cannot.
bool follow_first(nlapi_monitor &mon, const char *vrf, const char *func)
{
    monitor::Failure why;
    const Follow result = mon.follow(vrf, false, why);
    if (result == Follow::not_netns)
        log_add(LOG_DEBUG, "<%s> VRF '%s' is not a network namespace", func, vrf);
    else if (result == Follow::failed)
        log_add(LOG_DEBUG, "<%s> cannot follow VRF '%s': %s", func, vrf, why.reason);
    return result == Follow::followed;
}

bool start(nlapi_monitor &mon, const char *func)
{
    if (!mon.set_up(func))
        return false;
    if (!mon.every_vrf && lh_netns_is_default(mon.only) == 0)
        return mon.start_directory_watch(func) && follow_first(mon, mon.only, func);
    if (!follow_first(mon, default_vrf, func))
        return false;
    if (!mon.every_vrf)
        return true;
    // The watch first, then the names already there: none made in between is missed.
    if (!mon.start_directory_watch(func))
        return false;
    return mon.rescan(false, func);
}

} // namespace

extern "C" {

int nlapi_monitor_open(nlapi_monitor **monitor, unsigned kinds, const char *vrf, uint32_t rcvbuf) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 30, "monitor", monitor))
        return -1;
    *monitor = nullptr;
    if (check_is_eq(__func__, 31, "kinds & NLAPI_MONITOR_ALL", kinds & NLAPI_MONITOR_ALL, 0))
        return -1;
    constexpr unsigned known = NLAPI_MONITOR_ALL | NLAPI_MONITOR_INITIAL_STATE;
    if ((kinds & ~known) != 0) {
        log_add(LOG_DEBUG, "<%s> unknown kinds 0x%x", __func__, kinds & ~known);
        return -1;
    }
    // "" would be the default VRF to the helper library: too close to the null of every VRF to take.
    if (vrf != nullptr && (vrf[0] == '\0' || (lh_netns_is_default(vrf) == 0 && !vrfs::is_vrf_name(vrf)))) {
        log_add(LOG_DEBUG, "<%s> '%.*s' is not a VRF name", __func__, NLAPI_VRF_NAME_SIZE - 1, vrf);
        return -1;
    }
    try {
        MonitorOwner mon(new nlapi_monitor);
        mon->kinds = kinds;
        mon->every_vrf = vrf == nullptr;
        monitor::set_name(mon->only, vrf == nullptr ? "" : (lh_netns_is_default(vrf) != 0 ? default_vrf : vrf));
        mon->rcvbuf = rcvbuf == 0 ? monitor::default_rcvbuf : rcvbuf;
        if (!start(*mon, __func__) || mon->thread_moved)
            return -1;
        // What was staged while starting (the VRFs it cannot follow) is the first read's.
        *monitor = mon.release();
        return 0;
    } catch (const std::bad_alloc &) {
        log_add(LOG_DEBUG, "<%s> out of memory", __func__);
        return -1;
    }
}

int nlapi_monitor_fd(const nlapi_monitor *monitor) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 50, "monitor", monitor))
        return -1;
    return monitor->epoll.get();
}

int nlapi_monitor_read(nlapi_monitor *monitor, nlapi_event *events, unsigned size, unsigned *count) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 60, "monitor", monitor) || check_ptr_is_null(__func__, 61, "events", events) ||
        check_ptr_is_null(__func__, 62, "count", count))
        return -1;
    try {
        return monitor->read(events, size, *count, __func__);
    } catch (const std::bad_alloc &) {
        log_add(LOG_DEBUG, "<%s> out of memory", __func__);
        return -1;
    }
}

int nlapi_monitor_get_stats(const nlapi_monitor *monitor, nlapi_monitor_stats *stats) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 80, "monitor", monitor) || check_ptr_is_null(__func__, 81, "stats", stats))
        return -1;
    *stats = nlapi_monitor_stats{};
    stats->events = monitor->events;
    stats->overruns = monitor->overruns;
    stats->vrfs = static_cast<uint32_t>(monitor->vrfs.size());
    for (const auto &[name, p] : monitor->pending)
        ++(p.announced ? stats->unfollowed : stats->pending);
    stats->not_followed = monitor->not_followed;
    stats->syncing = static_cast<uint32_t>(monitor->syncing + monitor->waiting);
    return 0;
}

void nlapi_monitor_close(nlapi_monitor *monitor) noexcept
{
    const LastErrorScope last_error_scope;
    delete monitor;
}

} // extern "C"
