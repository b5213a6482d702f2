// The event monitor: one netlink socket per followed VRF, created inside the
// VRF's namespace and subscribed to the kinds asked for; an inotify watch on
// /var/run/netns/ for VRFs that come and go (on /var/run/ while the directory
// does not exist); a timer for names that are not namespaces yet; all of them
// behind one epoll descriptor, the caller's to poll.
//
// A VRF appears as a file first and becomes a namespace a moment later (`ip
// netns add` creates the file, then bind-mounts the new namespace onto it,
// and a mount makes no inotify event): a created name is tried at once and,
// while it is no namespace, again after 1, 2, 4 ... ms, at most every second,
// until it is one or its file goes.
#include "check.h"
#include "fd_owner.h"
#include "last_error.h"
#include "monitor_internal.h"
#include "nlapi.h"

#include "helpers/kovr_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <new>
#include <sched.h>
#include <string>
#include <utility>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <vector>

namespace {

constexpr const char netns_dir[] = "/var/run/netns/";
constexpr const char netns_parent[] = "/var/run/";
constexpr const char netns_dir_name[] = "netns";
constexpr const char default_vrf[] = "1";

constexpr uint32_t default_rcvbuf = 8u << 20;
constexpr int recv_batch = 16;                // datagrams per recvmmsg
constexpr size_t datagram_room = 16384;       // a notification is at most a few KiB
constexpr int epoll_batch = 64;
constexpr unsigned first_retry_ms = 1;
constexpr unsigned last_retry_ms = 1000;     // a name that is no namespace (yet)
// A namespace that could not be followed is logged each time it is tried:
// at most once a second at first, then ever more rarely.
constexpr unsigned first_failed_retry_ms = 1000;
constexpr unsigned last_failed_retry_ms = 60000;
constexpr uint32_t dir_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

uint64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// A VRF other than the default is one path component under /var/run/netns/, shorter than its field.
bool is_vrf_name(const char *name)
{
    const size_t length = strnlen(name, NLAPI_VRF_NAME_SIZE);
    return length > 0 && length < NLAPI_VRF_NAME_SIZE && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

// A network namespace is known by the device and inode of its nsfs file.
struct NsId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NsId &other) const = default;
};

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
// descriptor in `fd`, or what else the name is now.
Opened open_vrf_netns(const char *vrf, FdOwner &fd, NsId &id)
{
    fd.reset(lh_netns_fd_get(vrf));
    if (!fd.valid())
        return errno == ENOENT ? Opened::not_netns : Opened::failed;
    struct statfs fs {};
    if (fstatfs(fd.get(), &fs) != 0 || fs.f_type != NSFS_MAGIC || ioctl(fd.get(), NS_GET_NSTYPE) != CLONE_NEWNET ||
        !ns_id_of(fd.get(), id)) {
        fd.reset();
        return Opened::not_netns;
    }
    return Opened::netns;
}

constexpr int thread_not_returned = -2;

// A netlink route socket created inside the namespace of netns. The thread
// enters it for the socket call alone and returns to the namespace it was
// in; a thread that is in that namespace already is not moved at all. -1 on
// failure, thread_not_returned when the thread could not go back.
int socket_in_netns(int netns, const NsId &target)
{
    FdOwner home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    NsId here;
    if (!home.valid() || !ns_id_of(home.get(), here)) {
        log_add(LOG_DEBUG, "<%s> cannot open the thread's network namespace: %s", __func__, strerror(errno));
        return -1;
    }
    const bool move = !(here == target);
    if (move && setns(netns, CLONE_NEWNET) != 0) {
        log_add(LOG_DEBUG, "<%s> setns failed: %s", __func__, strerror(errno));
        return -1;
    }
    FdOwner sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    const int socket_errno = errno;
    if (move && setns(home.get(), CLONE_NEWNET) != 0) {
        log_add(LOG_DEBUG, "<%s> cannot return to the thread's network namespace: %s", __func__, strerror(errno));
        return thread_not_returned;
    }
    if (!sock.valid()) {
        log_add(LOG_DEBUG, "<%s> can't create socket: %s", __func__, strerror(socket_errno));
        return -1;
    }
    return sock.release();
}

// The multicast groups of the kinds, the receive buffer, the bind.
bool subscribe(int sock, unsigned kinds, uint32_t rcvbuf)
{
    int size = static_cast<int>(std::min<uint32_t>(rcvbuf, INT32_MAX / 2));
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        log_add(LOG_DEBUG, "<%s> cannot set the receive buffer: %s", __func__, strerror(errno));
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        log_add(LOG_DEBUG, "<%s> bind failed: %s", __func__, strerror(errno));
        return false;
    }
    struct Group {
        unsigned kind;
        int group;
    };
    static constexpr Group groups[] = {{NLAPI_MONITOR_LINK, RTNLGRP_LINK},
                                       {NLAPI_MONITOR_ADDR, RTNLGRP_IPV4_IFADDR},
                                       {NLAPI_MONITOR_ADDR, RTNLGRP_IPV6_IFADDR},
                                       {NLAPI_MONITOR_NEIGH, RTNLGRP_NEIGH}};
    for (const Group &g : groups) {
        if ((kinds & g.kind) != 0 &&
            setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g.group, sizeof(g.group)) != 0) {
            log_add(LOG_DEBUG, "<%s> cannot join group %d: %s", __func__, g.group, strerror(errno));
            return false;
        }
    }
    return true;
}

void set_name(char (&field)[NLAPI_VRF_NAME_SIZE], const char *name)
{
    const size_t n = strnlen(name, NLAPI_VRF_NAME_SIZE - 1);
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, name, n);
}

// What an epoll entry stands for.
enum class SourceType { vrf, directory, timer };

struct Source {
    SourceType type;
};

struct Vrf : Source {
    Vrf() : Source{SourceType::vrf} {}
    char name[NLAPI_VRF_NAME_SIZE] = {};
    NsId ns;
    FdOwner sock; // none when no kind needs a socket (VRF events alone)
};

// A name under /var/run/netns/ that is not a namespace (yet), tried again when due.
struct Pending {
    char name[NLAPI_VRF_NAME_SIZE] = {};
    uint64_t due_ms = 0;
    unsigned delay_ms = first_retry_ms;
};

} // namespace

struct nlapi_monitor {
    unsigned kinds = 0;
    bool every_vrf = true;
    char only[NLAPI_VRF_NAME_SIZE] = {}; // the one VRF of a restricted monitor
    uint32_t rcvbuf = default_rcvbuf;

    FdOwner epoll;
    FdOwner inotify; // none for a monitor of the default VRF alone
    FdOwner timer;
    int dir_watch = -1;
    int parent_watch = -1;
    Source directory_source{SourceType::directory};
    Source timer_source{SourceType::timer};

    std::vector<std::unique_ptr<Vrf>> vrfs;
    std::vector<Pending> pending;

    // Events read from the sockets and not handed out yet, from staged_next on.
    std::vector<nlapi_event> staged;
    size_t staged_next = 0;
    // What the last epoll_wait returned, taken one by one from ready_next on.
    epoll_event ready[epoll_batch] = {};
    int ready_count = 0;
    int ready_next = 0;

    std::unique_ptr<uint8_t[]> room; // recv_batch datagrams of datagram_room bytes
    mmsghdr msgs[recv_batch] = {};
    iovec iovs[recv_batch] = {};
    sockaddr_nl senders[recv_batch] = {};

    uint64_t events = 0;
    uint64_t overruns = 0;
    bool thread_moved = false; // a return from a VRF failed: the next read says so

    // ------------------------------------------------------------------ set-up

    bool set_up(const char *func)
    {
        epoll.reset(epoll_create1(EPOLL_CLOEXEC));
        timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!epoll.valid() || !timer.valid()) {
            log_add(LOG_DEBUG, "<%s> cannot create the monitor's descriptors: %s", func, strerror(errno));
            return false;
        }
        if (!watch(timer.get(), &timer_source, func))
            return false;
        room.reset(new (std::nothrow) uint8_t[recv_batch * datagram_room]);
        if (!room) {
            log_add(LOG_DEBUG, "<%s> out of memory", func);
            return false;
        }
        for (int i = 0; i < recv_batch; ++i) {
            iovs[i] = {room.get() + i * datagram_room, datagram_room};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &senders[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(senders[i]);
        }
        staged.reserve(recv_batch * 4);
        return true;
    }

    bool watch(int fd, Source *source, const char *func)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = source;
        if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            log_add(LOG_DEBUG, "<%s> epoll_ctl failed: %s", func, strerror(errno));
            return false;
        }
        return true;
    }

    bool needs_sockets() const { return (kinds & (NLAPI_MONITOR_LINK | NLAPI_MONITOR_ADDR | NLAPI_MONITOR_NEIGH)) != 0; }

    bool wants(const char *name) const
    {
        if (lh_netns_is_default(name) != 0 || !is_vrf_name(name))
            return false;
        return every_vrf || std::strcmp(name, only) == 0;
    }

    // The directory watch, or the parent's while the directory does not exist.
    bool start_directory_watch(const char *func)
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

    bool watch_directory(const char *func)
    {
        dir_watch = inotify_add_watch(inotify.get(), netns_dir, dir_events | IN_ONLYDIR);
        if (dir_watch >= 0) {
            if (parent_watch >= 0)
                inotify_rm_watch(inotify.get(), parent_watch);
            parent_watch = -1;
            return true;
        }
        if (errno != ENOENT) {
            log_add(LOG_DEBUG, "<%s> cannot watch %s: %s", func, netns_dir, strerror(errno));
            return false;
        }
        if (parent_watch < 0)
            parent_watch = inotify_add_watch(inotify.get(), netns_parent, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (parent_watch < 0) {
            log_add(LOG_DEBUG, "<%s> cannot watch %s: %s", func, netns_parent, strerror(errno));
            return false;
        }
        // Made between the two calls: watch it now.
        dir_watch = inotify_add_watch(inotify.get(), netns_dir, dir_events | IN_ONLYDIR);
        return true;
    }

    // ------------------------------------------------------------------- VRFs

    Vrf *find_vrf(const char *name)
    {
        for (auto &vrf : vrfs)
            if (std::strcmp(vrf->name, name) == 0)
                return vrf.get();
        return nullptr;
    }

    bool is_followed(const NsId &ns) const
    {
        return std::any_of(vrfs.begin(), vrfs.end(), [&](const auto &vrf) { return vrf->ns == ns; });
    }

    Pending *find_pending(const char *name)
    {
        for (Pending &p : pending)
            if (std::strcmp(p.name, name) == 0)
                return &p;
        return nullptr;
    }

    void stage_vrf_event(const char *name, uint32_t kind, uint32_t action)
    {
        nlapi_event event{};
        event.kind = kind;
        event.action = action;
        set_name(event.vrf, name);
        staged.push_back(event);
    }

    enum class Follow { followed, not_netns, failed };

    // Follows the VRF when its name is a namespace now (a second name of a
    // followed namespace is taken as followed).
    Follow follow(const char *name, bool announce, const char *func)
    {
        FdOwner netns;
        NsId ns;
        const Opened opened = open_vrf_netns(name, netns, ns);
        if (opened == Opened::not_netns)
            return Follow::not_netns;
        if (opened == Opened::failed) {
            log_add(LOG_DEBUG, "<%s> lh_netns_fd_get failed for namespace '%s': %s", func, name, strerror(errno));
            return Follow::failed;
        }
        if (is_followed(ns))
            return Follow::followed;
        auto vrf = std::make_unique<Vrf>();
        set_name(vrf->name, name);
        vrf->ns = ns;
        if (needs_sockets()) {
            const int sock = socket_in_netns(netns.get(), ns);
            thread_moved |= sock == thread_not_returned;
            vrf->sock.reset(std::max(sock, -1));
            if (!vrf->sock.valid() || !subscribe(vrf->sock.get(), kinds, rcvbuf) ||
                !watch(vrf->sock.get(), vrf.get(), func)) {
                log_add(LOG_DEBUG, "<%s> cannot follow VRF '%s'", func, name);
                return Follow::failed;
            }
        }
        vrfs.push_back(std::move(vrf));
        if (announce && (kinds & NLAPI_MONITOR_VRF) != 0)
            stage_vrf_event(name, NLAPI_EVENT_VRF, NLAPI_EVENT_NEW);
        return Follow::followed;
    }

    // A name under the directory: followed now, or tried again later.
    void consider(const char *name, bool announce, const char *func)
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
            set_name(p->name, name);
            if (result == Follow::failed)
                p->delay_ms = first_failed_retry_ms;
        } else if (result == Follow::failed) {
            p->delay_ms = std::clamp(p->delay_ms * 2, first_failed_retry_ms, last_failed_retry_ms);
        } else {
            p->delay_ms = std::min(p->delay_ms * 2, last_retry_ms);
        }
        p->due_ms = now_ms() + p->delay_ms;
        arm_timer();
        // A VRF that cannot be followed now is tried again later (its lines logged): the call goes on.
        if (result == Follow::failed)
            last_error_carry_on();
    }

    void drop_pending(const char *name)
    {
        std::erase_if(pending, [&](const Pending &p) { return std::strcmp(p.name, name) == 0; });
    }

    void arm_timer()
    {
        itimerspec spec{};
        if (!pending.empty()) {
            uint64_t due = UINT64_MAX;
            for (const Pending &p : pending)
                due = std::min(due, p.due_ms);
            const uint64_t now = now_ms();
            const uint64_t wait = due > now ? due - now : 0;
            // A zero value would disarm the timer: a due name is tried within a millisecond.
            const uint64_t ns = std::max<uint64_t>(wait * 1000000, 1000);
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        timerfd_settime(timer.get(), 0, &spec, nullptr);
    }

    // Stops following the VRF: what its socket still holds is delivered first.
    void unfollow(Vrf *vrf)
    {
        if (vrf->sock.valid()) {
            while (read_socket(*vrf) > 0) {
            }
            epoll_ctl(epoll.get(), EPOLL_CTL_DEL, vrf->sock.get(), nullptr);
        }
        for (int i = ready_next; i < ready_count; ++i)
            if (ready[i].data.ptr == static_cast<Source *>(vrf))
                ready[i].data.ptr = nullptr;
        if ((kinds & NLAPI_MONITOR_VRF) != 0)
            stage_vrf_event(vrf->name, NLAPI_EVENT_VRF, NLAPI_EVENT_DEL);
        std::erase_if(vrfs, [&](const auto &each) { return each.get() == vrf; });
    }

    void name_gone(const char *name)
    {
        drop_pending(name);
        if (Vrf *vrf = find_vrf(name); vrf != nullptr && lh_netns_is_default(name) == 0)
            unfollow(vrf);
        arm_timer();
    }

    // The directory as it is now against what is followed: after an inotify
    // overflow, and when the directory (re)appears.
    void rescan(bool announce, const char *func)
    {
        std::vector<std::string> names;
        if (DIR *dir = opendir(netns_dir); dir != nullptr) {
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
            FdOwner netns;
            NsId ns;
            if (!listed(vrf->name) || open_vrf_netns(vrf->name, netns, ns) != Opened::netns || !(ns == vrf->ns))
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
    void read_directory(const char *func)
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

    void directory_event(const inotify_event &ev, const char *func)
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
    void retry_pending(const char *func)
    {
        uint64_t expirations = 0;
        if (::read(timer.get(), &expirations, sizeof(expirations)) < 0 && errno != EAGAIN) {
            log_add(LOG_DEBUG, "<%s> cannot read the timer: %s", func, strerror(errno));
            last_error_carry_on(); // the names are tried all the same
        }
        const uint64_t now = now_ms();
        std::vector<std::string> due;
        for (const Pending &p : pending)
            if (p.due_ms <= now)
                due.emplace_back(p.name);
        for (const std::string &name : due)
            consider(name.c_str(), true, func);
        arm_timer();
    }

    // ------------------------------------------------------------------ sockets

    // Reads what one VRF's socket holds (a batch of datagrams) into staged: the
    // number of datagrams read, 0 when none waited.
    int read_socket(Vrf &vrf)
    {
        for (int i = 0; i < recv_batch; ++i)
            msgs[i].msg_hdr.msg_namelen = sizeof(senders[i]);
        const int n = recvmmsg(vrf.sock.get(), msgs, recv_batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            const int recv_errno = errno;
            if (recv_errno == ENOBUFS)
                overrun(vrf);
            return recv_errno == ENOBUFS || recv_errno == EINTR ? 1 : 0;
        }
        bool lost = false;
        for (int i = 0; i < n; ++i) {
            const msghdr &hdr = msgs[i].msg_hdr;
            const uint32_t sender = hdr.msg_namelen >= sizeof(sockaddr_nl) ? senders[i].nl_pid : UINT32_MAX;
            lost |= monitor::events_from_datagram(room.get() + i * datagram_room, msgs[i].msg_len, sender,
                                                  hdr.msg_flags, kinds, vrf.name, staged) ==
                    monitor::Datagram::truncated;
        }
        if (lost)
            stage_resync(vrf);
        return n;
    }

    // The kernel dropped notifications of this VRF: what its socket still
    // holds dates from before the resync and is discarded (the caller lists
    // the VRF again), then one resync event tells it so.
    void overrun(Vrf &vrf)
    {
        for (;;) {
            const ssize_t n = recv(vrf.sock.get(), room.get(), 0, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && errno != ENOBUFS && errno != EINTR)
                break;
        }
        stage_resync(vrf);
    }

    void stage_resync(Vrf &vrf)
    {
        ++overruns;
        stage_vrf_event(vrf.name, NLAPI_EVENT_RESYNC, 0);
    }

    // ------------------------------------------------------------------- reads

    // Stages the next events: false when nothing is ready (or epoll failed: `failed` set).
    bool stage_more(const char *func, bool &failed)
    {
        for (;;) {
            if (ready_next >= ready_count) {
                ready_next = 0;
                ready_count = epoll_wait(epoll.get(), ready, epoll_batch, 0);
                if (ready_count < 0) {
                    ready_count = 0;
                    if (errno == EINTR)
                        return false;
                    log_add(LOG_DEBUG, "<%s> epoll_wait failed: %s", func, strerror(errno));
                    failed = true;
                    return false;
                }
                if (ready_count == 0)
                    return false;
            }
            auto *source = static_cast<Source *>(ready[ready_next++].data.ptr);
            if (source == nullptr)
                continue; // a VRF no longer followed
            switch (source->type) {
            case SourceType::directory:
                read_directory(func);
                break;
            case SourceType::timer:
                retry_pending(func);
                break;
            case SourceType::vrf:
                // One batch per ready VRF in turn; one with more stays ready for the next epoll_wait.
                read_socket(*static_cast<Vrf *>(source));
                break;
            }
            if (staged_next < staged.size())
                return true;
        }
    }

    int read(nlapi_event *out, unsigned size, unsigned &count, const char *func)
    {
        count = 0;
        bool failed = false;
        while (count < size) {
            if (staged_next < staged.size()) {
                const size_t n = std::min<size_t>(size - count, staged.size() - staged_next);
                std::copy_n(staged.begin() + static_cast<std::ptrdiff_t>(staged_next), n, out + count);
                staged_next += n;
                count += static_cast<unsigned>(n);
                continue;
            }
            staged.clear();
            staged_next = 0;
            if (!stage_more(func, failed))
                break;
        }
        events += count;
        if (std::exchange(thread_moved, false)) {
            log_add(LOG_DEBUG, "<%s> the thread was left in another network namespace", func);
            failed = true;
        }
        return failed ? -1 : 0;
    }
};

namespace {

struct MonitorDeleter {
    void operator()(nlapi_monitor *monitor) const noexcept { delete monitor; }
};
using MonitorOwner = std::unique_ptr<nlapi_monitor, MonitorDeleter>;

bool start(nlapi_monitor &mon, const char *func)
{
    if (!mon.set_up(func))
        return false;
    if (!mon.every_vrf && lh_netns_is_default(mon.only) == 0) {
        if (!mon.start_directory_watch(func))
            return false;
        if (mon.follow(mon.only, false, func) != nlapi_monitor::Follow::followed || mon.vrfs.empty()) {
            log_add(LOG_DEBUG, "<%s> VRF '%s' is not a network namespace", func, mon.only);
            return false;
        }
        return true;
    }
    if (mon.follow(default_vrf, false, func) != nlapi_monitor::Follow::followed)
        return false;
    if (!mon.every_vrf)
        return true;
    // The watch first, then the names already there: none made in between is missed.
    if (!mon.start_directory_watch(func))
        return false;
    mon.rescan(false, func);
    return true;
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
    if ((kinds & ~NLAPI_MONITOR_ALL) != 0) {
        log_add(LOG_DEBUG, "<%s> unknown kinds 0x%x", __func__, kinds & ~NLAPI_MONITOR_ALL);
        return -1;
    }
    // "" would be the default VRF to the helper library: too close to the null of every VRF to take.
    if (vrf != nullptr && (vrf[0] == '\0' || (lh_netns_is_default(vrf) == 0 && !is_vrf_name(vrf)))) {
        log_add(LOG_DEBUG, "<%s> '%.*s' is not a VRF name", __func__, NLAPI_VRF_NAME_SIZE - 1, vrf);
        return -1;
    }
    try {
        MonitorOwner mon(new nlapi_monitor);
        mon->kinds = kinds;
        mon->every_vrf = vrf == nullptr;
        set_name(mon->only, vrf == nullptr ? "" : (lh_netns_is_default(vrf) != 0 ? default_vrf : vrf));
        mon->rcvbuf = rcvbuf == 0 ? default_rcvbuf : rcvbuf;
        if (!start(*mon, __func__) || mon->thread_moved)
            return -1;
        // Events staged while starting (none are announced) are not the caller's.
        mon->staged.clear();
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
    stats->pending = static_cast<uint32_t>(monitor->pending.size());
    return 0;
}

void nlapi_monitor_close(nlapi_monitor *monitor) noexcept
{
    const LastErrorScope last_error_scope;
    delete monitor;
}

} // extern "C"
