// The event monitor's set-up: the epoll set behind the caller's descriptor,
// and each VRF it follows, with one netlink socket created inside the VRF's
// namespace and subscribed to the kinds asked for.
#include "check.h"
#include "monitor_internal.h"
#include "namespace_switch.h"
#include "netlink_exchange.h"
#include "vrfs_internal.h"

#include "helpers/kovr_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/rtnetlink.h>
#include <new>
#include <sched.h>
#include <sys/timerfd.h>
#include <syslog.h>

namespace monitor {
namespace {

enum class Opened { netns, not_netns, failed };

// What a name that cannot be opened or is no network namespace is to the
// monitor: tried again as a name that is no VRF now, or as one that failed.
Opened opened_as(const vrfs::State &state)
{
    // A file left by a VRF being made or deleted, a name gone or too long:
    // the name may be a VRF soon. Anything else (no descriptor, no
    // permission) is a VRF that failed.
    const bool no_vrf_now = !state.is_netns &&
        (state.error == ENOENT || state.error == EINVAL || state.error == ENAMETOOLONG);
    return no_vrf_now ? Opened::not_netns : Opened::failed;
}

// The VRF's namespace file, opened as the VRF list opens it: a network
// namespace's descriptor in `fd` with its identity, or what else the name is
// now (`why`).
Opened open_vrf_netns(const char *vrf, FdOwner &fd, nsx::NamespaceId &id, Failure &why)
{
    fd.reset(vrfs::open_entry(vrf));
    if (!fd.valid()) {
        vrfs::State state;
        state.error = errno;
        why.set(state.error, "cannot open %s%s: %s", vrfs::netns_dir, vrf, strerror(state.error));
        return opened_as(state);
    }
    const vrfs::State state = vrfs::state_of_fd(fd.get());
    id = state.is_netns ? nsx::NamespaceId::of_fd(fd.get()) : nsx::NamespaceId{};
    if (id.valid())
        return Opened::netns;
    const int error = state.is_netns ? errno : state.error;
    if (error == EINVAL) // no network namespace: the rule's own words
        why.set(error, "%s", state.reason);
    else
        why.set(error, "cannot read %s%s: %s", vrfs::netns_dir, vrf, strerror(error));
    fd.reset();
    return state.is_netns ? Opened::failed : opened_as(state);
}

// The text of the step of a VRF socket's set-up that failed.
const char *socket_step_failed(nlx::SocketStep step)
{
    switch (step) {
    case nlx::SocketStep::create:
        return "cannot create its socket";
    case nlx::SocketStep::receive_buffer:
        return "cannot set its receive buffer";
    case nlx::SocketStep::bind:
        return "cannot bind its socket to its groups";
    case nlx::SocketStep::port:
        break;
    }
    return "cannot read its socket's port";
}

// The VRF's socket, set up where the thread is: -1 on failure (`why`).
int open_vrf_socket(const nlx::SocketSetup &setup, uint32_t *port, Failure &why)
{
    nlx::SocketStep step = nlx::SocketStep::create;
    const int sock = nlx::open_socket(NETLINK_ROUTE, port, setup, &step);
    if (sock < 0)
        why.set(errno, "%s: %s", socket_step_failed(step), strerror(errno));
    return sock;
}

constexpr int thread_not_returned = -2;

// A netlink route socket made inside the namespace of netns and set up
// there. The thread enters it for that alone and returns to the namespace it
// was in; a thread that is in that namespace already (`here`) is not moved
// at all. -1 on failure (`why`), thread_not_returned when the thread could
// not go back.
int socket_in_netns(int netns, const nsx::NamespaceId &target, const nsx::NamespaceId &here,
                    const nlx::SocketSetup &setup, uint32_t *port, Failure &why)
{
    if (here == target)
        return open_vrf_socket(setup, port, why);
    nsx::Return back(nsx::Return::To::previous);
    if (!back.ready()) {
        why.set(errno, "cannot open the thread's network namespace: %s", strerror(errno));
        return -1;
    }
    if (nsx::join(netns, CLONE_NEWNET) != 0) {
        why.set(errno, "cannot enter it: %s", strerror(errno));
        return -1;
    }
    back.arm();
    FdOwner sock(open_vrf_socket(setup, port, why));
    if (back.back() != 0) {
        why.set(errno, "cannot return to the thread's network namespace: %s", strerror(errno));
        log_add(LOG_DEBUG, "<%s> %s", __func__, why.reason);
        return thread_not_returned;
    }
    return sock.release();
}

// The socket of a monitor of `kinds`: its receive buffer, and the multicast
// groups of the kinds, all of them below 32, joined at once in its bind.
nlx::SocketSetup socket_setup(unsigned kinds, uint32_t rcvbuf)
{
    struct Group {
        unsigned kind;
        unsigned group;
    };
    static constexpr Group groups[] = {{NLAPI_MONITOR_LINK, RTNLGRP_LINK},
                                       {NLAPI_MONITOR_ADDR, RTNLGRP_IPV4_IFADDR},
                                       {NLAPI_MONITOR_ADDR, RTNLGRP_IPV6_IFADDR},
                                       {NLAPI_MONITOR_NEIGH, RTNLGRP_NEIGH}};
    static_assert(RTNLGRP_LINK < 32 && RTNLGRP_IPV4_IFADDR < 32 && RTNLGRP_IPV6_IFADDR < 32 && RTNLGRP_NEIGH < 32);
    nlx::SocketSetup setup;
    setup.flags = SOCK_NONBLOCK;
    setup.rcvbuf = static_cast<int>(std::min<uint32_t>(rcvbuf, INT32_MAX / 2));
    for (const Group &g : groups)
        if ((kinds & g.kind) != 0)
            setup.groups |= 1u << (g.group - 1);
    return setup;
}

} // namespace

uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void Failure::set(int err, const char *format, ...) noexcept
{
    error = err;
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof(reason), format, args);
    va_end(args);
}

void set_name(char (&field)[NLAPI_VRF_NAME_SIZE], const char *name)
{
    const size_t n = strnlen(name, NLAPI_VRF_NAME_SIZE - 1);
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, name, n);
}

} // namespace monitor

using monitor::Follow;
using monitor::Vrf;

bool nlapi_monitor::set_up(const char *func)
{
    epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!epoll.valid() || !timer.valid()) {
        log_add(LOG_DEBUG, "<%s> cannot create the monitor's descriptors: %s", func, strerror(errno));
        return false;
    }
    if (!watch(timer.get(), &timer_source)) {
        log_add(LOG_DEBUG, "<%s> epoll_ctl failed: %s", func, strerror(errno));
        return false;
    }
    if (!rooms.allocate()) {
        log_add(LOG_DEBUG, "<%s> out of memory", func);
        return false;
    }
    staged.reserve(nlx::Rooms::max_batch * 4);
    return true;
}

bool nlapi_monitor::watch(int fd, monitor::Source *source)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = source;
    return epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool nlapi_monitor::needs_sockets() const
{
    return (kinds & (NLAPI_MONITOR_LINK | NLAPI_MONITOR_ADDR | NLAPI_MONITOR_NEIGH)) != 0;
}

bool nlapi_monitor::wants(const char *name) const
{
    if (lh_netns_is_default(name) != 0 || !vrfs::is_vrf_name(name))
        return false;
    return every_vrf || std::strcmp(name, only) == 0;
}

Vrf *nlapi_monitor::find_vrf(const char *name)
{
    const auto it = vrf_by_name.find(name);
    return it != vrf_by_name.end() ? it->second : nullptr;
}

void nlapi_monitor::stage_vrf_event(const char *name, uint32_t kind, uint32_t action)
{
    nlapi_event event{};
    event.kind = kind;
    event.action = action;
    monitor::set_name(event.vrf, name);
    staged.push_back(event);
}

void nlapi_monitor::stage_not_followed(const char *name, const monitor::Failure &why)
{
    nlapi_event event{};
    event.kind = NLAPI_EVENT_NOT_FOLLOWED;
    monitor::set_name(event.vrf, name);
    event.data.failure.error = why.error;
    std::memcpy(event.data.failure.reason, why.reason, sizeof(why.reason));
    staged.push_back(event);
    ++not_followed;
}

Follow nlapi_monitor::follow(const char *name, bool announce, monitor::Failure &why)
{
    FdOwner netns;
    nsx::NamespaceId ns;
    const monitor::Opened opened = monitor::open_vrf_netns(name, netns, ns, why);
    if (opened != monitor::Opened::netns)
        return opened == monitor::Opened::not_netns ? Follow::not_netns : Follow::failed;
    std::unique_ptr<Vrf> vrf;
    try {
        vrf = std::make_unique<Vrf>();
        // Room first, so that keeping the VRF cannot fail once its socket is made.
        if (vrfs.size() == vrfs.capacity())
            vrfs.reserve(std::max<size_t>(16, vrfs.size() * 2));
        vrf_by_name.reserve(vrfs.size() + 1);
        vrf_by_name.emplace(name, nullptr);
    } catch (const std::bad_alloc &) {
        why.set(ENOMEM, "cannot keep it: %s", strerror(ENOMEM));
        return Follow::failed;
    }
    // Until the VRF is kept, its name names none.
    struct Unnamed {
        nlapi_monitor &mon;
        const char *name;
        bool kept = false;
        ~Unnamed()
        {
            if (!kept)
                mon.vrf_by_name.erase(name);
        }
    } unnamed{*this, name};
    monitor::set_name(vrf->name, name);
    vrf->ns = ns;
    if (needs_sockets()) {
        // The thread's namespace, asked once per call (procfs is slow to ask):
        // nothing but a failed return moves the thread during a call.
        if (!thread_netns.valid())
            thread_netns = nsx::NamespaceId::of_thread();
        const int sock = monitor::socket_in_netns(netns.get(), ns, thread_netns, monitor::socket_setup(kinds, rcvbuf),
                                                  &vrf->port, why);
        if (sock == monitor::thread_not_returned) {
            thread_moved = true;
            thread_netns = {};
        }
        vrf->sock.reset(std::max(sock, -1));
        if (!vrf->sock.valid())
            return Follow::failed;
        if (!watch(vrf->sock.get(), vrf.get())) {
            why.set(errno, "cannot watch its socket: %s", strerror(errno));
            return Follow::failed;
        }
    }
    vrf_by_name[name] = vrf.get();
    unnamed.kept = true;
    vrfs.push_back(std::move(vrf));
    if (announce)
        stage_vrf_event(name, NLAPI_EVENT_VRF, NLAPI_EVENT_NEW);
    want_state(*vrfs.back());
    return Follow::followed;
}

bool nlapi_monitor::still_names(const Vrf &vrf) const
{
    FdOwner netns;
    nsx::NamespaceId ns;
    monitor::Failure why;
    return monitor::open_vrf_netns(vrf.name, netns, ns, why) == monitor::Opened::netns && ns == vrf.ns;
}

void nlapi_monitor::unfollow(Vrf *vrf)
{
    vrf->going = true;
    if (vrf->sock.valid()) {
        while (read_socket(*vrf) > 0) {
        }
    }
    if ((kinds & NLAPI_MONITOR_VRF) != 0)
        stage_vrf_event(vrf->name, NLAPI_EVENT_VRF, NLAPI_EVENT_DEL);
    const bool had_socket = vrf->sock.valid();
    forget(vrf);
    if (had_socket)
        retry_failed_now();
    start_waiting();
}

void nlapi_monitor::forget(Vrf *vrf)
{
    set_sync(*vrf, monitor::Sync::State::none);
    if (vrf->sock.valid())
        epoll_ctl(epoll.get(), EPOLL_CTL_DEL, vrf->sock.get(), nullptr);
    for (int i = ready_next; i < ready_count; ++i)
        if (ready[i].data.ptr == static_cast<monitor::Source *>(vrf))
            ready[i].data.ptr = nullptr;
    vrf_by_name.erase(vrf->name);
    std::erase_if(vrfs, [&](const auto &each) { return each.get() == vrf; });
}
