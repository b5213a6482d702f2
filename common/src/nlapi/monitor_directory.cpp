// The event monitor's view of /var/run/netns/: an inotify watch on the
// directory (on /var/run/ while it does not exist) for VRFs that come and go,
// and the names that are not followed yet, tried again on a timer.
#include "check.h"
#include "last_error.h"
#include "monitor_internal.h"
#include "vrfs_internal.h"

#include "helpers/kovr_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char netns_parent[] = "/var/run/";
constexpr const char netns_dir_name[] = "netns";

constexpr uint64_t ms = 1000000; // in nanoseconds
// A name that is no namespace yet is tried again after 1, 2, 4 ... ms, at
// most every second; one that has been no namespace for a second is
// announced as not followed (it is tried on all the same).
constexpr uint64_t first_retry_ns = 1 * ms;
constexpr uint64_t last_retry_ns = 1000 * ms;
constexpr uint64_t grace_ns = 1000 * ms;
// A name that failed (no descriptor, no memory, no permission) is tried
// again after 100, 200 ... ms, at most every 2 s, and at once when a
// descriptor comes free.
constexpr uint64_t first_failed_retry_ns = 100 * ms;
constexpr uint64_t last_failed_retry_ns = 2000 * ms;
constexpr uint32_t dir_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

using monitor::Follow;
using monitor::Pending;

bool nlapi_monitor::start_directory_watch(const char *func)
{
    inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.valid()) {
        log_add(LOG_DEBUG, "<%s> inotify_init1 failed: %s", func, strerror(errno));
        return false;
    }
    if (!watch(inotify.get(), &directory_source)) {
        log_add(LOG_DEBUG, "<%s> epoll_ctl failed: %s", func, strerror(errno));
        return false;
    }
    return watch_directory(func);
}

// The directory watch, or the parent's while the directory does not exist.
bool nlapi_monitor::watch_directory(const char *func)
{
    dir_watch = inotify_add_watch(inotify.get(), vrfs::netns_dir, dir_events | IN_ONLYDIR);
    if (dir_watch >= 0) {
        if (parent_watch >= 0)
            inotify_rm_watch(inotify.get(), parent_watch);
        parent_watch = -1;
        return true;
    }
    if (errno != ENOENT) {
        log_add(LOG_DEBUG, "<%s> cannot watch %s: %s", func, vrfs::netns_dir, strerror(errno));
        return false;
    }
    if (parent_watch < 0)
        parent_watch = inotify_add_watch(inotify.get(), netns_parent, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (parent_watch < 0) {
        log_add(LOG_DEBUG, "<%s> cannot watch %s: %s", func, netns_parent, strerror(errno));
        return false;
    }
    // Made between the two calls: watch it now.
    dir_watch = inotify_add_watch(inotify.get(), vrfs::netns_dir, dir_events | IN_ONLYDIR);
    return true;
}

Pending *nlapi_monitor::find_pending(const char *name)
{
    const auto it = pending.find(std::string_view(name));
    return it != pending.end() ? &it->second : nullptr;
}

void nlapi_monitor::consider(const char *name, bool announce, const char *func)
{
    if (!wants(name) || find_vrf(name) != nullptr)
        return;
    Pending *p = find_pending(name);
    // A VRF announced as not followed is announced when it is, whatever the kinds.
    const bool say_new = (announce && (kinds & NLAPI_MONITOR_VRF) != 0) || (p != nullptr && p->announced);
    monitor::Failure why;
    const Follow result = follow(name, say_new, why);
    if (result == Follow::followed) {
        const bool had_failed = p != nullptr && p->last == Follow::failed;
        if (p != nullptr)
            drop_pending(name);
        if (had_failed)
            retry_failed_now(); // what held it back may have gone for the others too
        return;
    }
    if (p == nullptr) {
        p = &pending[name];
        monitor::set_name(p->name, name);
        p->seen_ns = monitor::now_ns();
    }
    wait_more(*p, result, why, func);
}

// The name waits: its next try, and its announcement when it is due.
void nlapi_monitor::wait_more(Pending &p, Follow result, const monitor::Failure &why, const char *func)
{
    const uint64_t now = monitor::now_ns();
    const bool failed = result == Follow::failed;
    if (failed != (p.last == Follow::failed) || p.delay_ns == 0)
        p.delay_ns = failed ? first_failed_retry_ns : first_retry_ns;
    else
        p.delay_ns = std::min(p.delay_ns * 2, failed ? last_failed_retry_ns : last_retry_ns);
    p.last = result;
    p.due_ns = now + p.delay_ns;
    const bool due = failed || now - p.seen_ns >= grace_ns;
    if (due && (!p.announced || p.failure.error != why.error)) {
        log_add(LOG_DEBUG, "<%s> cannot follow VRF '%s': %s", func, p.name, why.reason);
        if (!p.announced)
            stage_not_followed(p.name, why);
        p.announced = true;
        p.failure = why;
        // The VRF is announced and tried again later: the call goes on.
        last_error_carry_on();
    }
    // (The timer is armed by the caller, once for all the names it tried.)
}

void nlapi_monitor::give_up(monitor::Vrf *vrf, const monitor::Failure &why, const char *func)
{
    Pending &p = pending[vrf->name];
    monitor::set_name(p.name, vrf->name);
    p.seen_ns = monitor::now_ns();
    forget(vrf);
    wait_more(p, Follow::failed, why, func);
    arm_timer();
    start_waiting();
}

void nlapi_monitor::retry_failed_now()
{
    bool any = false;
    for (auto &[name, p] : pending)
        if (p.last == Follow::failed) {
            p.due_ns = 0;
            any = true;
        }
    if (any)
        arm_timer();
}

void nlapi_monitor::drop_pending(const char *name)
{
    if (const auto it = pending.find(std::string_view(name)); it != pending.end())
        pending.erase(it);
}

// The timer runs on the monotonic clock to the earliest due time (of the
// names and of a rescan), absolute: it never fires before one is due.
void nlapi_monitor::arm_timer()
{
    itimerspec when{};
    if (!pending.empty() || rescan_retry.due_ns != 0) {
        uint64_t due = rescan_retry.due_ns != 0 ? rescan_retry.due_ns : UINT64_MAX;
        for (const auto &[name, p] : pending)
            due = std::min(due, p.due_ns);
        // Zero would disarm the timer: a name due already is tried at once.
        due = std::max<uint64_t>(due, 1);
        when.it_value.tv_sec = static_cast<time_t>(due / 1000000000u);
        when.it_value.tv_nsec = static_cast<long>(due % 1000000000u);
    }
    timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void nlapi_monitor::name_gone(const char *name)
{
    // A name announced as not followed: its going is told whatever the kinds.
    if (const Pending *p = find_pending(name); p != nullptr && p->announced)
        stage_vrf_event(name, NLAPI_EVENT_VRF, NLAPI_EVENT_DEL);
    drop_pending(name);
    if (monitor::Vrf *vrf = find_vrf(name); vrf != nullptr && lh_netns_is_default(name) == 0)
        unfollow(vrf);
}

// After an inotify overflow, and when the directory (re)appears or goes.
bool nlapi_monitor::rescan(bool announce, const char *func)
{
    std::vector<std::string> names;
    if (const vrfs::DirHandle dir = vrfs::open_netns_dir(); dir) {
        names = vrfs::sorted_entries(dir.get());
    } else if (errno != ENOENT) {
        // What is followed stays followed: the directory is read again later.
        rescan_later(errno, func);
        // During the reads the read goes on; the open fails.
        if (announce)
            last_error_carry_on();
        return false;
    }
    rescan_retry = {};
    std::erase_if(names, [&](const std::string &name) { return !wants(name.c_str()); });
    auto listed = [&](const char *name) {
        return std::binary_search(names.begin(), names.end(), std::string_view(name),
                                  [](std::string_view a, std::string_view b) { return vrfs::natural_less(a, b); });
    };
    std::vector<std::string> gone;
    for (const auto &vrf : vrfs) {
        if (lh_netns_is_default(vrf->name) != 0)
            continue;
        if (!listed(vrf->name) || !still_names(*vrf))
            gone.emplace_back(vrf->name);
    }
    for (const auto &[name, p] : pending)
        if (!listed(p.name))
            gone.emplace_back(name);
    for (const std::string &name : gone)
        name_gone(name.c_str());
    for (const std::string &name : names)
        consider(name.c_str(), announce, func);
    arm_timer();
    return true;
}

// The directory could not be read: logged (once for each cause), read again
// after 100, 200 ... ms, at most every 2 s.
void nlapi_monitor::rescan_later(int error, const char *func)
{
    if (error != rescan_retry.error)
        log_add(LOG_DEBUG, "<%s> cannot open %s: %s", func, vrfs::netns_dir, strerror(error));
    rescan_retry.error = error;
    rescan_retry.delay_ns = rescan_retry.delay_ns == 0 ? first_failed_retry_ns
                                                       : std::min(rescan_retry.delay_ns * 2, last_failed_retry_ns);
    rescan_retry.due_ns = monitor::now_ns() + rescan_retry.delay_ns;
    arm_timer();
}

// What inotify reported since the last read.
void nlapi_monitor::read_directory(const char *func)
{
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(inotify.get(), buffer, sizeof(buffer));
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (at > n)
                break;
            directory_event(*ev, func);
        }
        arm_timer();
    }
}

void nlapi_monitor::directory_event(const inotify_event &ev, const char *func)
{
    const char *name = ev.len > 0 ? ev.name : "";
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        rescan(true, func);
    } else if (ev.wd == parent_watch && parent_watch >= 0) {
        if (std::strcmp(name, netns_dir_name) == 0 && watch_directory(func) && dir_watch >= 0)
            rescan(true, func);
    } else if (ev.wd == dir_watch && dir_watch >= 0) {
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
            // The directory went: so did its VRFs. Wait for a new one.
            if ((ev.mask & IN_IGNORED) == 0)
                inotify_rm_watch(inotify.get(), dir_watch);
            dir_watch = -1;
            rescan(true, func);
            if (watch_directory(func) && dir_watch >= 0)
                rescan(true, func);
        } else if ((ev.mask & IN_ISDIR) != 0) {
            return;
        } else if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            consider(name, true, func);
        } else if ((ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            name_gone(name);
        }
    }
}

// Names whose time has come are tried again.
void nlapi_monitor::retry_pending(const char *func)
{
    uint64_t expirations = 0;
    if (::read(timer.get(), &expirations, sizeof(expirations)) < 0 && errno != EAGAIN) {
        log_add(LOG_DEBUG, "<%s> cannot read the timer: %s", func, strerror(errno));
        last_error_carry_on(); // the names are tried all the same
    }
    const uint64_t now = monitor::now_ns();
    if (rescan_retry.due_ns != 0 && rescan_retry.due_ns <= now)
        rescan(true, func);
    std::vector<std::string> due;
    for (const auto &[name, p] : pending)
        if (p.due_ns <= now)
            due.emplace_back(name);
    for (const std::string &name : due)
        consider(name.c_str(), true, func);
    arm_timer();
}
