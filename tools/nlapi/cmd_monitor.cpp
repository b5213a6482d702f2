// nlapi monitor [link|addr|neigh|vrf]...: every event of every VRF (or of the
// VRF of --vrf) as it comes, one line each in the manner of `ip -o monitor`,
// or one JSON object per line with -j (event_lines.h); the events read
// together are written together, at once. It ends on SIGINT or SIGTERM (exit
// status 0), and once standard output has no reader left (`nlapi monitor |
// head -1`).
#include "cli.h"
#include "event_lines.h"
#include "fd_owner.h"
#include "vrf_scope.h"

#include <nlapi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/epoll.h>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Bound by declare_monitor and read by run_monitor. It stays empty when no word is given, which
// parse_kinds takes as a request for every kind.
std::vector<std::string> kind_words;

void declare_monitor(cli::Declare &d)
{
    d.optional_list("KIND", kind_words);
}

struct KindWord {
    const char *word;
    unsigned kind;
};
// Each word stands for one NLAPI_MONITOR_ bit. A kind must not be 0, because parse_kinds uses 0 to
// mean that no row matched.
constexpr KindWord kind_table[] = {{"link", NLAPI_MONITOR_LINK},
                                   {"addr", NLAPI_MONITOR_ADDR},
                                   {"neigh", NLAPI_MONITOR_NEIGH},
                                   {"vrf", NLAPI_MONITOR_VRF}};

// The kinds the words name (none: every kind); false for a word that names none.
bool parse_kinds(const std::vector<std::string> &words, unsigned &kinds)
{
    // Starts from nothing when words are given, so that only the named kinds are set. "link addr"
    // gives NLAPI_MONITOR_LINK | NLAPI_MONITOR_ADDR, and a repeated word changes nothing.
    kinds = words.empty() ? NLAPI_MONITOR_ALL : 0;
    for (const std::string &word : words) {
        unsigned kind = 0;
        for (const KindWord &k : kind_table)
            if (word == k.word)
                kind = k.kind;
        // The first unknown word ends the parse after its message. The caller must then ignore
        // kinds, which may already hold the bits of earlier words.
        if (kind == 0) {
            cli::bad_argument("unknown event kind '%s': link, addr, neigh or vrf", word.c_str());
            return false;
        }
        kinds |= kind;
    }
    return true;
}

// -------------------------------------------------------------------- loop

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// SIGINT and SIGTERM blocked but while the loop waits (ppoll), where they
// end the wait; the mask and the handlers as they were afterwards.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        ok_ = sigprocmask(SIG_BLOCK, &set_, &old_mask_) == 0;
        waiting_mask_ = old_mask_;
        sigdelset(&waiting_mask_, SIGINT);
        sigdelset(&waiting_mask_, SIGTERM);
        struct sigaction action {};
        action.sa_handler = request_stop;
        sigemptyset(&action.sa_mask);
        ok_ = ok_ && sigaction(SIGINT, &action, &old_int_) == 0 && sigaction(SIGTERM, &action, &old_term_) == 0;
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    bool ok() const { return ok_; }
    // The mask while waiting: the signals let through.
    const sigset_t *waiting_mask() const { return &waiting_mask_; }

private:
    sigset_t set_{}, old_mask_{}, waiting_mask_{};
    struct sigaction old_int_ {}, old_term_ {};
    bool ok_ = false;
};

// What the loop waits for, in an epoll set of its own (a registration kept
// for the whole run, where a poll() would set up and tear down its waits at
// every call): the monitor's descriptor, and standard output, whose pipe
// reports an error (EPOLLERR) without being asked once its reader has gone
// (`nlapi monitor | head -1`). A file or /dev/null cannot be watched, and
// never loses its reader. The monitor's descriptor is watched edge-triggered:
// the loop reads until a read fills less than its array, which the library
// returns only once nothing it knew of waits any more, and whatever comes
// after that (a datagram, a timer, a VRF followed) wakes its epoll set, and so
// this one, anew. (Level-triggered, each wait would first ask the monitor's
// set again, in vain, before it slept.)
class Wakeups {
public:
    // The set is made before the monitor opens, which may take every
    // descriptor left for the VRFs it follows.
    Wakeups() : set_(epoll_create1(EPOLL_CLOEXEC)) {}
    // False with errno when the set could not be made.
    bool made() const { return set_.valid(); }
    // The monitor's descriptor and standard output into the set: false with errno.
    bool watch(int monitor_fd)
    {
        if (!add(monitor_fd, EPOLLIN | EPOLLET, events_tag))
            return false;
        if (!add(STDOUT_FILENO, 0, output_tag))
            output_gone_ = errno == EBADF; // closed already; EPERM: not one to watch
        return true;
    }
    // Waits with SIGINT and SIGTERM let through (EINTR when one came): 0,
    // or -1 with errno.
    int wait(const sigset_t *waiting_mask)
    {
        epoll_event ready[2];
        const int n = epoll_pwait(set_.get(), ready, 2, -1, waiting_mask);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.u32 == output_tag)
                output_gone_ = output_gone_ || (ready[i].events & (EPOLLERR | EPOLLHUP)) != 0;
            else
                events_ready_ = events_ready_ || (ready[i].events & EPOLLIN) != 0;
        }
        return n < 0 ? -1 : 0;
    }
    // What the last wait saw (taken: the next wait starts afresh).
    bool output_gone() const { return output_gone_; }
    bool take_events_ready() { return std::exchange(events_ready_, false); }

private:
    static constexpr uint32_t events_tag = 0, output_tag = 1;

    bool add(int fd, uint32_t events, uint32_t tag)
    {
        epoll_event e{};
        e.events = events;
        e.data.u32 = tag;
        return epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &e) == 0;
    }

    FdOwner set_;
    bool output_gone_ = false;
    bool events_ready_ = false;
};

// The VRFs the library could not follow: each is said on standard error,
// and so is its being followed once it is (its "new" event, which the
// listing shows only where VRF events are asked for).
class Unfollowed {
public:
    void note(const nlapi_event &e)
    {
        if (e.kind != NLAPI_EVENT_NOT_FOLLOWED && e.kind != NLAPI_EVENT_VRF)
            return;
        const std::string vrf(cli::event_vrf(e));
        if (e.kind == NLAPI_EVENT_NOT_FOLLOWED) {
            vrfs_.insert(vrf);
            std::fprintf(stderr, "nlapi: cannot follow VRF %s: %s; it is tried again\n", vrf.c_str(),
                         cli::field(e.data.failure.reason).c_str());
        } else if (e.kind == NLAPI_EVENT_VRF && vrfs_.erase(vrf) != 0 && e.action == NLAPI_EVENT_NEW) {
            std::fprintf(stderr, "nlapi: VRF %s is followed now\n", vrf.c_str());
        }
    }

private:
    std::set<std::string> vrfs_;
};

// The lines of the events read, appended to `lines`.
void add_lines(const nlapi_event *events, unsigned count, unsigned shown, cli::InterfaceNames &names,
               Unfollowed &unfollowed, std::string &lines)
{
    for (unsigned i = 0; i < count; ++i) {
        const nlapi_event &e = events[i];
        unfollowed.note(e);
        const bool is_shown = e.kind != NLAPI_EVENT_VRF || (shown & NLAPI_MONITOR_VRF);
        if (is_shown) {
            if (cli::options().json)
                cli::append_json_line(lines, e, names);
            else
                cli::append_text_line(lines, e, names);
            lines += '\n';
        }
        if (e.kind == NLAPI_EVENT_VRF)
            names.forget(cli::event_vrf(e));
    }
}

// Writes the lines, in one write; false when standard output is closed (a
// reader that went).
bool write_lines(std::string &lines)
{
    if (lines.empty())
        return true;
    // Straight to the descriptor: nothing else goes to standard output meanwhile.
    for (size_t at = 0; at < lines.size();) {
        const ssize_t n = write(STDOUT_FILENO, lines.data() + at, lines.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    lines.clear();
    return true;
}

int run_monitor()
{
    unsigned shown = 0;
    if (!parse_kinds(kind_words, shown))
        return cli::kUsage;
    const std::optional<std::string> &vrf = cli::options().vrf;
    if (vrf) {
        if (const std::string why = tools::vrf_problem(*vrf); !why.empty())
            return cli::fail("cannot follow VRF %s: %s", vrf->c_str(), why.c_str());
    }
    std::signal(SIGPIPE, SIG_IGN);
    const StopSignals stop;
    if (!stop.ok())
        return cli::fail("cannot take SIGINT and SIGTERM: %s", std::strerror(errno));
    Wakeups wakeups;
    if (!wakeups.made())
        return cli::fail("cannot wait for the events: %s", std::strerror(errno));
    // VRF events always: a VRF that goes takes its interface names along.
    nlapi_monitor *monitor = nullptr;
    if (nlapi_monitor_open(&monitor, shown | NLAPI_MONITOR_VRF, vrf ? vrf->c_str() : nullptr, 0) != 0)
        return cli::fail_call("cannot open the monitor");
    if (!wakeups.watch(nlapi_monitor_fd(monitor))) {
        const int error = errno;
        nlapi_monitor_close(monitor);
        return cli::fail("cannot wait for the events: %s", std::strerror(error));
    }
    cli::InterfaceNames names;
    Unfollowed unfollowed;
    nlapi_event events[64];
    std::string lines;
    int status = cli::kOk;
    for (bool running = true; running && !stop_requested && !wakeups.output_gone();) {
        if (wakeups.wait(stop.waiting_mask()) != 0) {
            if (errno == EINTR)
                continue;
            status = cli::fail("poll failed: %s", std::strerror(errno));
            break;
        }
        if (wakeups.output_gone())
            break;
        if (!wakeups.take_events_ready())
            continue;
        // A read that fills less than the array found nothing more waiting:
        // its lines go out at once, those of the events read together in one write.
        unsigned count = 0;
        do {
            const bool read = nlapi_monitor_read(monitor, events, std::size(events), &count) == 0;
            // The reason before the names are looked up, which may call the library.
            const cli::LibraryReason reason = read ? cli::LibraryReason{} : cli::library_reason();
            add_lines(events, count, shown, names, unfollowed, lines);
            running = write_lines(lines);
            if (!read) {
                status = cli::fail_with(reason, "", "cannot read the events");
                running = false;
            }
        } while (running && count == std::size(events));
    }
    nlapi_monitor_close(monitor);
    return status;
}

cli::Registrar monitor_object{
    {"monitor",
     "the events of every VRF as they come",
     {{"", "[link|addr|neigh|vrf]...",
       "links, addresses, neighbours and VRFs of every VRF (or of --vrf), one line each; every kind without a word",
       declare_monitor, run_monitor}}}};

} // namespace
