// The event monitor's parts, one job to a file:
//   monitor_setup.cpp      a VRF followed: its namespace, a socket made inside
//                          it and subscribed to the kinds asked for; the epoll
//                          set that holds every source
//   monitor_directory.cpp  the names under /var/run/netns/: the inotify watch,
//                          the names not followed yet and the timer that
//                          tries them again
//   monitor_read.cpp       the reads: datagrams of the VRFs' sockets into
//                          events, overruns, the caller's batches
//   monitor_sync.cpp       the initial state: each VRF's dumps, their ends,
//                          its "synced" event
//   monitor.cpp            the exported calls
//   monitor_message.cpp    the decoder of the kernel's messages
//
// A VRF appears as a file first and becomes a namespace a moment later (`ip
// netns add` creates the file, then bind-mounts the new namespace onto it,
// and a mount makes no inotify event): a created name is tried at once and,
// while it is no namespace, again after 1, 2, 4 ... ms, at most every second,
// until it is one or its file goes.
#ifndef NLAPI_MONITOR_INTERNAL_H
#define NLAPI_MONITOR_INTERNAL_H

#include "fd_owner.h"
#include "monitor_message.h"
#include "namespace_switch.h"
#include "netlink_exchange.h"
#include "nlapi.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include <linux/netlink.h>

namespace monitor {

inline constexpr const char default_vrf[] = "1";
inline constexpr uint32_t default_rcvbuf = 8u << 20;

void set_name(char (&field)[NLAPI_VRF_NAME_SIZE], const char *name);

// CLOCK_MONOTONIC in nanoseconds: the timer's own clock, so that a due time set
// with it never passes early.
uint64_t now_ns();

// What an epoll entry stands for.
enum class SourceType { vrf, directory, timer };

struct Source {
    SourceType type;
};

// Where a VRF is in delivering its current state (the initial-state option).
struct Sync {
    enum class State : uint8_t { none, waiting, dumping };
    State state = State::none;
    uint8_t step = 0;        // the dump running (an index of the dump steps)
    uint8_t refused = 0;     // dumps the kernel refused in a row
    uint8_t interrupted = 0; // dumps interrupted in a row
    uint32_t seq = 0;        // the running dump's sequence number; 0: none
    int failed = 0;          // the errno that ended its dumps: it is given up (0: none)
};

struct Vrf : Source {
    Vrf() : Source{SourceType::vrf} {}
    char name[NLAPI_VRF_NAME_SIZE] = {};
    nsx::NamespaceId ns;
    FdOwner sock;      // none when no kind needs a socket (VRF events alone)
    uint32_t port = 0; // the socket's netlink port
    Sync sync;
    bool going = false; // being unfollowed: what its socket holds is read, no dump begins
};

// Why a VRF is not followed: errno and the system's text with what failed.
struct Failure {
    int error = 0;
    char reason[NLAPI_VRF_REASON_SIZE] = {};

    void set(int err, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
};

enum class Follow { followed, not_netns, failed };

// A name under /var/run/netns/ that is not followed (yet), tried again when due.
struct Pending {
    char name[NLAPI_VRF_NAME_SIZE] = {};
    uint64_t seen_ns = 0;  // when it was first tried
    uint64_t due_ns = 0;   // when it is tried next
    uint64_t delay_ns = 0; // the wait before that
    Follow last = Follow::not_netns;
    bool announced = false; // its NLAPI_EVENT_NOT_FOLLOWED was staged
    Failure failure;        // why, when announced
};

// A rescan of the directory that could not read it, tried again when due.
struct RescanRetry {
    uint64_t due_ns = 0; // 0: none waits
    uint64_t delay_ns = 0;
    int error = 0; // the errno it failed with (logged when it changes)
};

constexpr int epoll_batch = 64;

} // namespace monitor

struct nlapi_monitor {
    unsigned kinds = 0;
    bool every_vrf = true;
    char only[NLAPI_VRF_NAME_SIZE] = {}; // the one VRF of a restricted monitor
    uint32_t rcvbuf = monitor::default_rcvbuf;

    FdOwner epoll;
    FdOwner inotify; // none for a monitor of the default VRF alone
    FdOwner timer;
    int dir_watch = -1;
    int parent_watch = -1;
    monitor::Source directory_source{monitor::SourceType::directory};
    monitor::Source timer_source{monitor::SourceType::timer};

    std::vector<std::unique_ptr<monitor::Vrf>> vrfs;
    std::unordered_map<std::string, monitor::Vrf *> vrf_by_name; // of vrfs
    std::map<std::string, monitor::Pending, std::less<>> pending; // by name
    monitor::RescanRetry rescan_retry;

    // Events read from the sockets and not handed out yet, from staged_next on.
    std::vector<nlapi_event> staged;
    size_t staged_next = 0;
    // What the last epoll_wait returned, taken one by one from ready_next on.
    epoll_event ready[monitor::epoll_batch] = {};
    int ready_count = 0;
    int ready_next = 0;
    // Every source that the last epoll_wait of this read returned was a VRF
    // socket read empty, none of them dumping: nothing was left waiting when
    // the last was read, and the read ends there without asking epoll again.
    bool round_drained = false;

    nlx::Rooms rooms; // what a VRF socket's datagrams are read into
    uint32_t next_seq = 0; // of the dumps
    int syncing = 0;       // VRFs whose dumps are running
    int waiting = 0;       // VRFs waiting for their turn to dump
    int to_give_up = 0;    // VRFs whose dumps failed, to be given up

    uint64_t events = 0;
    uint64_t overruns = 0;
    uint64_t not_followed = 0; // NLAPI_EVENT_NOT_FOLLOWED staged
    bool thread_moved = false; // a return from a VRF failed: the next read says so
    // The calling thread's network namespace during a call (invalid: not
    // asked yet in this call).
    nsx::NamespaceId thread_netns;

    // ------------------------------------------- set-up (monitor_setup.cpp)
    bool set_up(const char *func);
    // Adds fd to the epoll set for `source`: false with errno.
    bool watch(int fd, monitor::Source *source);
    bool needs_sockets() const;
    bool wants(const char *name) const;
    monitor::Vrf *find_vrf(const char *name);
    // Follows the VRF when its name is a namespace now and everything it
    // needs can be had; else why not into `why`. announce: stage its VRF event.
    monitor::Follow follow(const char *name, bool announce, monitor::Failure &why);
    // Whether the VRF's name is still a namespace, the one followed.
    bool still_names(const monitor::Vrf &vrf) const;
    // Stops following the VRF: what its socket still holds is delivered first.
    void unfollow(monitor::Vrf *vrf);
    // The VRF out of the epoll set and of the monitor's lists.
    void forget(monitor::Vrf *vrf);
    void stage_vrf_event(const char *name, uint32_t kind, uint32_t action);
    void stage_not_followed(const char *name, const monitor::Failure &why);

    // ------------------------------ the directory (monitor_directory.cpp)
    bool start_directory_watch(const char *func);
    bool watch_directory(const char *func);
    monitor::Pending *find_pending(const char *name);
    // A name under the directory: followed now, or tried again later.
    void consider(const char *name, bool announce, const char *func);
    void wait_more(monitor::Pending &p, monitor::Follow result, const monitor::Failure &why, const char *func);
    void drop_pending(const char *name);
    // A descriptor came free: the names that failed are tried at once.
    void retry_failed_now();
    void arm_timer();
    void name_gone(const char *name);
    // The directory as it is now against what is followed: false when it
    // cannot be read (logged; read again later, what is followed kept).
    bool rescan(bool announce, const char *func);
    void rescan_later(int error, const char *func);
    void read_directory(const char *func);
    void directory_event(const struct inotify_event &ev, const char *func);
    void retry_pending(const char *func);
    // A followed VRF that cannot stay followed: announced as not followed,
    // tried again later like a name that failed.
    void give_up(monitor::Vrf *vrf, const monitor::Failure &why, const char *func);

    // --------------------------------------- initial state (monitor_sync.cpp)
    bool initial_state() const { return (kinds & NLAPI_MONITOR_INITIAL_STATE) != 0; }
    // The VRF's current state is to be delivered (again): now, or in its turn.
    void want_state(monitor::Vrf &vrf);
    void set_sync(monitor::Vrf &vrf, monitor::Sync::State state);
    void start_waiting();
    // The dump of the first step from `step` on that the kinds ask for, or
    // the VRF's SYNCED when none is left.
    void dump_from(monitor::Vrf &vrf, unsigned step);
    void send_dump(monitor::Vrf &vrf);
    // After a read of the VRF's socket: what its dump's end asks for.
    void after_read(monitor::Vrf &vrf, const monitor::DumpWatch &watch);
    // The VRF's state cannot be read (error): settle() gives it up.
    void end_dumps(monitor::Vrf &vrf, int error);
    // The VRFs whose dumps ended in failure are announced as not followed
    // and taken up again later (give_up, monitor_directory.cpp).
    void settle(const char *func);

    // --------------------------------------------- reads (monitor_read.cpp)
    // Reads what one VRF's socket holds (a batch of datagrams) into staged: the
    // number of datagrams read, 0 when none waited.
    int read_socket(monitor::Vrf &vrf, monitor::DumpWatch *watch = nullptr);
    void overrun(monitor::Vrf &vrf);
    void stage_resync(monitor::Vrf &vrf);
    bool stage_more(const char *func, bool &failed);
    int read(nlapi_event *out, unsigned size, unsigned &count, const char *func);
};

#endif
