// What the event monitor makes of the kernel's datagrams: the parser is apart
// from the sockets so that the unit tests can hand it any bytes.
#ifndef NLAPI_MONITOR_MESSAGE_H
#define NLAPI_MONITOR_MESSAGE_H

#include "nlapi.h"

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <vector>

namespace monitor {

// One notification: true with `event` filled (its vrf included) when the
// message is one of the kinds asked for (NLAPI_MONITOR_* bits), false for
// any other message and for one too short for what it claims to be. The
// message's length has been checked against its datagram (NLMSG_OK).
bool event_from_message(const nlmsghdr *msg, unsigned kinds, const char *vrf, nlapi_event &event) noexcept;

// What one datagram gave.
enum class Datagram {
    events,    // zero or more events appended
    truncated, // larger than the room it was read into: its events are lost
    foreign,   // not sent by the kernel: passed over, nothing appended
};

// The dump a VRF's socket waits the answer of: the messages sent to its
// port (the kernel's answers to it, never a notification) with its sequence
// number are the dump's, those with another are of a dump given up and are
// passed over. The datagram's reading says when the dump ended.
struct DumpWatch {
    uint32_t port = 0; // the socket's netlink port; 0: no dump
    uint32_t seq = 0;
    bool ended = false;       // its NLMSG_DONE or NLMSG_ERROR came
    bool interrupted = false; // the kernel's tables changed meanwhile (NLM_F_DUMP_INTR)
    int error = 0;            // the errno it ended with (0: complete)
};

// The events of one datagram of `length` bytes from netlink port `sender`
// (0: the kernel), read with message flags `msg_flags`, appended to `out`; the
// dump answers among them are read as `dump` says (none: null).
Datagram events_from_datagram(const uint8_t *data, size_t length, uint32_t sender, int msg_flags, unsigned kinds,
                              const char *vrf, std::vector<nlapi_event> &out, DumpWatch *dump = nullptr);

} // namespace monitor

#endif
