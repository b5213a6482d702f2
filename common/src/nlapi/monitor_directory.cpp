// The event monitor's view of /var/run/netns/: an inotify watch on the
// directory (on /var/run/ while it does not exist) for VRFs that come and go,
// and the names that are not followed yet, tried again on a timer.
#include "check.h"
#include "last_error.h"
#include "monitor_internal.h"

#include "helpers/kovr_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char netns_parent[] = "/var/run/";
constexpr const char netns_dir_name[] = "netns";

constexpr unsigned first_retry_ms = 1;
constexpr unsigned last_retry_ms = 1000; // a name that is no namespace (yet)
// A namespace that could not be followed is logged each time it is tried:
// at most once a second at first, then ever more rarely.
constexpr unsigned first_failed_retry_ms = 1000;
constexpr unsigned last_failed_retry_ms = 60000;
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
    if (!watch(inotify.get(), &directory_source, func))
        return false;
    return watch_directory(func);
}

// The directory watch, or the parent's while the directory does not exist.
bool nlapi_monitor::watch_directory(const char *func)
{
    dir_watch = inotify_add_watch(inotify.get(), monitor::netns_dir, dir_events | IN_ONLYDIR);
    if (dir_watch >= 0) {
        if (parent_watch >= 0)
            inotify_rm_watch(inotify.get(), parent_watch);
        parent_watch = -1;
        return true;
    }
    if (errno != ENOENT) {
        log_add(LOG_DEBUG, "<%s> cannot watch %s: %s", func, monitor::netns_dir, strerror(errno));
        return false;
    }
    if (parent_watch < 0)
        parent_watch = inotify_add_watch(inotify.get(), netns_parent, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (parent_watch < 0) {
        log_add(LOG_DEBUG, "<%s> cannot watch %s: %s", func, netns_parent, strerror(errno));
        return false;
    }
    // Made between the two calls: watch it now.
    dir_watch = inotify_add_watch(inotify.get(), monitor::netns_dir, dir_events | IN_ONLYDIR);
    return true;
}

Pending *nlapi_monitor::find_pending(const char *name)
{
    for (Pending &p : pending)
        if (std::strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

void nlapi_monitor::consider(const char *name, bool announce, const char *func)
{
    if (!wants(name) || find_vrf(name) != nullptr)
        return;
    const Follow result = follow(name, announce, func);
    Pending *p = find_pending(name);
    if (result == Follow::followed) {
        if (p != nullptr)
            drop_pending(name);
        return;
    }
    if (p == nullptr) {
        pending.emplace_back();
        p = &pending.back();
        monitor::set_name(p->name, name);
        p->delay_ms = result == Follow::failed ? first_failed_retry_ms : first_retry_ms;
    } else if (result == Follow::failed) {
        p->delay_ms = std::clamp(p->delay_ms * 2, first_failed_retry_ms, last_failed_retry_ms);
    } else {
        p->delay_ms = std::min(p->delay_ms * 2, last_retry_ms);
    }
    p->due_ms = monitor::now_ms() + p->delay_ms;
    arm_timer();
    // A VRF that cannot be followed now is tried again later (its lines logged): the call goes on.
    if (result == Follow::failed)
        last_error_carry_on();
}

void nlapi_monitor::drop_pending(const char *name)
{
    std::erase_if(pending, [&](const Pending &p) { return std::strcmp(p.name, name) == 0; });
}

void nlapi_monitor::arm_timer()
{
    itimerspec spec{};
    if (!pending.empty()) {
        uint64_t due = UINT64_MAX;
        for (const Pending &p : pending)
            due = std::min(due, p.due_ms);
        const uint64_t now = monitor::now_ms();
        const uint64_t wait = due > now ? due - now : 0;
        // A zero value would disarm the timer: a due name is tried within a millisecond.
        const uint64_t ns = std::max<uint64_t>(wait * 1000000, 1000);
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    timerfd_settime(timer.get(), 0, &spec, nullptr);
}

void nlapi_monitor::name_gone(const char *name)
{
    drop_pending(name);
    if (monitor::Vrf *vrf = find_vrf(name); vrf != nullptr && lh_netns_is_default(name) == 0)
        unfollow(vrf);
    arm_timer();
}

// After an inotify overflow, and when the directory (re)appears.
void nlapi_monitor::rescan(bool announce, const char *func)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(monitor::netns_dir); dir != nullptr) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_type == DT_REG && wants(entry->d_name))
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    auto listed = [&](const char *name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    std::vector<std::string> gone;
    for (const auto &vrf : vrfs) {
        if (lh_netns_is_default(vrf->name) != 0)
            continue;
        if (!listed(vrf->name) || !still_names(*vrf))
            gone.emplace_back(vrf->name);
    }
    for (const std::string &name : gone)
        name_gone(name.c_str());
    std::erase_if(pending, [&](const Pending &p) { return !listed(p.name); });
    for (const std::string &name : names)
        consider(name.c_str(), announce, func);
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
    const uint64_t now = monitor::now_ms();
    std::vector<std::string> due;
    for (const Pending &p : pending)
        if (p.due_ms <= now)
            due.emplace_back(p.name);
    for (const std::string &name : due)
        consider(name.c_str(), true, func);
    arm_timer();
}
