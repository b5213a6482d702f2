// The event monitor's initial state: for a VRF it takes up (and again after
// each of its resyncs), one dump per kind asked for through the VRF's own
// socket, their messages read as "new" events among its notifications, then
// the VRF's SYNCED event. A few VRFs dump at a time, the others wait.
#include "monitor_internal.h"

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

struct Step {
    unsigned kind;
    uint16_t type;
    const char *what;
};
constexpr Step steps[] = {
    {NLAPI_MONITOR_LINK, RTM_GETLINK, "links"},
    {NLAPI_MONITOR_ADDR, RTM_GETADDR, "addresses"},
    {NLAPI_MONITOR_NEIGH, RTM_GETNEIGH, "neighbours"},
};

constexpr int max_syncing = 16;
constexpr int max_refused = 3;      // the kernel refused the dump (EBUSY, ENOBUFS ...)
constexpr int max_interrupted = 16; // the tables changed during the dump

} // namespace

using monitor::Sync;
using monitor::Vrf;

void nlapi_monitor::set_sync(Vrf &vrf, Sync::State state)
{
    syncing -= vrf.sync.state == Sync::State::dumping;
    waiting -= vrf.sync.state == Sync::State::waiting;
    vrf.sync.state = state;
    syncing += state == Sync::State::dumping;
    waiting += state == Sync::State::waiting;
}

void nlapi_monitor::want_state(Vrf &vrf)
{
    if (!initial_state() || vrf.going)
        return;
    if (!vrf.sock.valid()) {
        stage_vrf_event(vrf.name, NLAPI_EVENT_SYNCED, 0);
        return;
    }
    set_sync(vrf, Sync::State::waiting);
    vrf.sync.seq = 0; // answers of a dump running until now are passed over
    vrf.sync.refused = 0;
    vrf.sync.interrupted = 0;
    start_waiting();
}

void nlapi_monitor::start_waiting()
{
    for (size_t i = 0; i < vrfs.size() && waiting > 0 && syncing < max_syncing; ++i)
        if (vrfs[i]->sync.state == Sync::State::waiting) {
            set_sync(*vrfs[i], Sync::State::dumping);
            dump_from(*vrfs[i], 0);
        }
}

void nlapi_monitor::dump_from(Vrf &vrf, unsigned step)
{
    while (step < std::size(steps) && (kinds & steps[step].kind) == 0)
        ++step;
    if (step >= std::size(steps)) {
        vrf.sync.seq = 0;
        set_sync(vrf, Sync::State::none);
        stage_vrf_event(vrf.name, NLAPI_EVENT_SYNCED, 0);
        start_waiting();
        return;
    }
    vrf.sync.step = static_cast<uint8_t>(step);
    send_dump(vrf);
}

// The dump request of the VRF's step; a send that fails again and again
// ends its dumps.
void nlapi_monitor::send_dump(Vrf &vrf)
{
    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            ifaddrmsg addr;
            ndmsg neigh;
        } family;
    } request{};
    const uint16_t type = steps[vrf.sync.step].type;
    const size_t family_size = type == RTM_GETLINK   ? sizeof(request.family.link)
                               : type == RTM_GETADDR ? sizeof(request.family.addr)
                                                     : sizeof(request.family.neigh);
    request.header.nlmsg_len = NLMSG_LENGTH(family_size);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    for (;;) {
        // 0 stands for no dump: the sequence numbers of the dumps skip it.
        next_seq = next_seq + 1 == 0 ? 1 : next_seq + 1;
        request.header.nlmsg_seq = next_seq;
        vrf.sync.seq = next_seq;
        if (send(vrf.sock.get(), &request, request.header.nlmsg_len, MSG_DONTWAIT) >= 0)
            return;
        if (errno != EINTR && ++vrf.sync.refused >= max_refused) {
            end_dumps(vrf, errno);
            return;
        }
    }
}

void nlapi_monitor::end_dumps(Vrf &vrf, int error)
{
    vrf.sync.seq = 0;
    vrf.sync.failed = error;
    set_sync(vrf, Sync::State::none);
    ++to_give_up;
}

void nlapi_monitor::after_read(Vrf &vrf, const monitor::DumpWatch &watch)
{
    if (vrf.sync.state != Sync::State::dumping || !watch.ended || watch.seq != vrf.sync.seq)
        return;
    if (watch.error != 0) {
        if (++vrf.sync.refused >= max_refused)
            end_dumps(vrf, watch.error);
        else
            send_dump(vrf);
    } else if (watch.interrupted) {
        if (++vrf.sync.interrupted >= max_interrupted)
            end_dumps(vrf, EBUSY);
        else
            send_dump(vrf);
    } else {
        vrf.sync.refused = 0;
        vrf.sync.interrupted = 0;
        dump_from(vrf, vrf.sync.step + 1u);
    }
}

void nlapi_monitor::settle(const char *func)
{
    if (to_give_up == 0)
        return;
    to_give_up = 0;
    std::vector<Vrf *> ended;
    for (const auto &vrf : vrfs)
        if (vrf->sync.failed != 0)
            ended.push_back(vrf.get());
    for (Vrf *vrf : ended) {
        const int error = vrf->sync.failed;
        const char *what = steps[vrf->sync.step].what;
        monitor::Failure why;
        if (vrf->sync.interrupted >= max_interrupted)
            why.set(error, "its %s kept changing: %d dumps in a row were interrupted", what, max_interrupted);
        else
            why.set(error, "cannot dump its %s: %s", what, strerror(error));
        give_up(vrf, why, func);
    }
}
