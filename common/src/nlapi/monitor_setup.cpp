// The event monitor's set-up: the epoll set behind the caller's descriptor,
// and each VRF it follows, with one netlink socket created inside the VRF's
// namespace and subscribed to the kinds asked for.
#include "check.h"
#include "monitor_internal.h"

#include "helpers/kovr_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <new>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <syslog.h>

namespace monitor {
namespace {

bool ns_id_of(int fd, NsId &id)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

enum class Opened { netns, not_netns, failed };

// The VRF's namespace through the helper library: a network namespace's
// descriptor in `fd`, or what else the name is now (`why`).
Opened open_vrf_netns(const char *vrf, FdOwner &fd, NsId &id, Failure &why)
{
    fd.reset(lh_netns_fd_get(vrf));
    if (!fd.valid()) {
        const int err = errno;
        why.set(err, "cannot open %s%s: %s", netns_dir, vrf, strerror(err));
        return err == ENOENT ? Opened::not_netns : Opened::failed;
    }
    struct statfs fs {};
    if (fstatfs(fd.get(), &fs) != 0 || !ns_id_of(fd.get(), id)) {
        const int err = errno;
        why.set(err, "cannot read %s%s: %s", netns_dir, vrf, strerror(err));
        fd.reset();
        return Opened::failed;
    }
    if (fs.f_type != NSFS_MAGIC || ioctl(fd.get(), NS_GET_NSTYPE) != CLONE_NEWNET) {
        why.set(EINVAL, "%s: %s", strerror(EINVAL),
                fs.f_type != NSFS_MAGIC ? "not a namespace" : "another kind of namespace, not a network one");
        fd.reset();
        return Opened::not_netns;
    }
    return Opened::netns;
}

constexpr int thread_not_returned = -2;

// A netlink route socket created inside the namespace of netns. The thread
// enters it for the socket call alone and returns to the namespace it was
// in; a thread that is in that namespace already is not moved at all. -1 on
// failure (`why`), thread_not_returned when the thread could not go back.
int socket_in_netns(int netns, const NsId &target, Failure &why)
{
    FdOwner home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    NsId here;
    if (!home.valid() || !ns_id_of(home.get(), here)) {
        why.set(errno, "cannot open the thread's network namespace: %s", strerror(errno));
        return -1;
    }
    const bool move = !(here == target);
    if (move && setns(netns, CLONE_NEWNET) != 0) {
        why.set(errno, "cannot enter it: %s", strerror(errno));
        return -1;
    }
    FdOwner sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    const int socket_errno = errno;
    if (move && setns(home.get(), CLONE_NEWNET) != 0) {
        why.set(errno, "cannot return to the thread's network namespace: %s", strerror(errno));
        log_add(LOG_DEBUG, "<%s> %s", __func__, why.reason);
        return thread_not_returned;
    }
    if (!sock.valid()) {
        why.set(socket_errno, "cannot create its socket: %s", strerror(socket_errno));
        return -1;
    }
    return sock.release();
}

// The receive buffer, then the bind with the multicast groups of the kinds:
// all of them below 32, joined at once in the bind's mask (the kernel walks
// every listener of the protocol at each join, machine-wide: one join per
// socket instead of one per group).
bool subscribe(int sock, unsigned kinds, uint32_t rcvbuf, Failure &why)
{
    int size = static_cast<int>(std::min<uint32_t>(rcvbuf, INT32_MAX / 2));
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        why.set(errno, "cannot set its receive buffer: %s", strerror(errno));
        return false;
    }
    struct Group {
        unsigned kind;
        unsigned group;
    };
    static constexpr Group groups[] = {{NLAPI_MONITOR_LINK, RTNLGRP_LINK},
                                       {NLAPI_MONITOR_ADDR, RTNLGRP_IPV4_IFADDR},
                                       {NLAPI_MONITOR_ADDR, RTNLGRP_IPV6_IFADDR},
                                       {NLAPI_MONITOR_NEIGH, RTNLGRP_NEIGH}};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    for (const Group &g : groups) {
        static_assert(RTNLGRP_LINK < 32 && RTNLGRP_IPV4_IFADDR < 32 && RTNLGRP_IPV6_IFADDR < 32 && RTNLGRP_NEIGH < 32);
        if ((kinds & g.kind) != 0)
            local.nl_groups |= 1u << (g.group - 1);
    }
    if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        why.set(errno, "cannot bind its socket to its groups: %s", strerror(errno));
        return false;
    }
    return true;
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

bool is_vrf_name(const char *name)
{
    const size_t length = strnlen(name, NLAPI_VRF_NAME_SIZE);
    return length > 0 && length < NLAPI_VRF_NAME_SIZE && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

void set_name(char (&field)[NLAPI_VRF_NAME_SIZE], const char *name)
{
    const size_t n = strnlen(name, NLAPI_VRF_NAME_SIZE - 1);
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, name, n);
}

bool Rooms::allocate(size_t size)
{
    size_t grown = first_room;
    while (grown < size && grown < last_room)
        grown *= 2;
    const int fit = static_cast<int>(std::clamp<size_t>(rooms_bytes / grown, 1, recv_batch));
    std::unique_ptr<uint8_t[]> more(new (std::nothrow) uint8_t[static_cast<size_t>(fit) * grown]);
    if (!more)
        return false;
    bytes = std::move(more);
    room = grown;
    count = fit;
    for (int i = 0; i < count; ++i) {
        iovs[i] = {bytes.get() + static_cast<size_t>(i) * room, room};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &senders[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(senders[i]);
    }
    return true;
}

} // namespace monitor

using monitor::Follow;
using monitor::NsId;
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
    if (!rooms.allocate(monitor::first_room)) {
        log_add(LOG_DEBUG, "<%s> out of memory", func);
        return false;
    }
    staged.reserve(monitor::recv_batch * 4);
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
    if (lh_netns_is_default(name) != 0 || !monitor::is_vrf_name(name))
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
    NsId ns;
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
        const int sock = monitor::socket_in_netns(netns.get(), ns, why);
        thread_moved |= sock == monitor::thread_not_returned;
        vrf->sock.reset(std::max(sock, -1));
        if (!vrf->sock.valid() || !monitor::subscribe(vrf->sock.get(), kinds, rcvbuf, why))
            return Follow::failed;
        sockaddr_nl local{};
        socklen_t local_size = sizeof(local);
        if (getsockname(vrf->sock.get(), reinterpret_cast<sockaddr *>(&local), &local_size) != 0) {
            why.set(errno, "cannot read its socket's port: %s", strerror(errno));
            return Follow::failed;
        }
        vrf->port = local.nl_pid;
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
    NsId ns;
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
