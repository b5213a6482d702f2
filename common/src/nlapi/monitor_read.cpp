// The event monitor's reads: each ready source in turn, a VRF's socket a
// batch of datagrams at a time, its messages decoded into events staged for
// the caller's array; an overrun or a datagram that did not fit becomes one
// resync event of its VRF.
#include "check.h"
#include "monitor_internal.h"
#include "monitor_message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <utility>

using monitor::Vrf;

int nlapi_monitor::read_socket(Vrf &vrf, monitor::DumpWatch *watch)
{
    const int n = nlx::receive_batch(vrf.sock.get(), rooms, MSG_DONTWAIT);
    if (n < 0) {
        // ENOBUFS: the buffer overran. Any other error the socket reports is
        // a notification the kernel could not deliver: lost alike.
        overrun(vrf);
        return 0;
    }
    bool lost = false;
    for (const nlx::Datagram &datagram : rooms) {
        if (datagram.truncated)
            lost = true; // the next ones fit (the rooms grow up to 1 MiB): this one is a resync
        else
            monitor::events_from_datagram(datagram.bytes, datagram.held, kinds, vrf.name, staged, watch);
    }
    if (lost)
        stage_resync(vrf);
    return n;
}

// The kernel dropped notifications of this VRF: what its socket still
// holds dates from before the resync and is discarded (the caller lists
// the VRF again), then one resync event tells it so. Nothing is left to
// read after it.
void nlapi_monitor::overrun(Vrf &vrf)
{
    nlx::drain(vrf.sock.get(), true);
    stage_resync(vrf);
}

// With the initial state, the VRF's state follows its resync again.
void nlapi_monitor::stage_resync(Vrf &vrf)
{
    ++overruns;
    stage_vrf_event(vrf.name, NLAPI_EVENT_RESYNC, 0);
    want_state(vrf);
}

// Stages the next events: false when nothing is ready (or epoll failed: `failed` set).
bool nlapi_monitor::stage_more(const char *func, bool &failed)
{
    settle(func);
    if (staged_next < staged.size())
        return true;
    for (;;) {
        if (ready_next >= ready_count) {
            if (std::exchange(round_drained, false))
                return false;
            ready_next = 0;
            ready_count = epoll_wait(epoll.get(), ready, monitor::epoll_batch, 0);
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
            round_drained = ready_count < monitor::epoll_batch;
        }
        auto *source = static_cast<monitor::Source *>(ready[ready_next++].data.ptr);
        if (source == nullptr)
            continue; // a VRF no longer followed
        switch (source->type) {
        case monitor::SourceType::directory:
            round_drained = false;
            read_directory(func);
            break;
        case monitor::SourceType::timer:
            round_drained = false;
            retry_pending(func);
            break;
        case monitor::SourceType::vrf: {
            // One batch per ready VRF in turn; one with more stays ready for the next epoll_wait.
            Vrf &vrf = *static_cast<Vrf *>(source);
            monitor::DumpWatch watch{vrf.port, vrf.sync.seq};
            const int datagrams = read_socket(vrf, &watch);
            after_read(vrf, watch);
            // Fewer datagrams than rooms: the socket was empty behind them.
            if (datagrams >= rooms.count() || vrf.sync.state != monitor::Sync::State::none)
                round_drained = false;
            break;
        }
        }
        settle(func);
        if (staged_next < staged.size())
            return true;
    }
}

int nlapi_monitor::read(nlapi_event *out, unsigned size, unsigned &count, const char *func)
{
    count = 0;
    thread_netns = {}; // a call of its own: the caller's thread may be elsewhere now
    round_drained = false; // a round of an earlier call is no news of now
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
