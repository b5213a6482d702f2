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
// message lies wholly inside its datagram.
bool event_from_message(const nlmsghdr *msg, unsigned kinds, const char *vrf, nlapi_event &event) noexcept;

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

// The events of one datagram of `length` bytes from the kernel, appended to
// `out`; the dump answers among them are read as `dump` says (none: null).
void events_from_datagram(const uint8_t *data, size_t length, unsigned kinds, const char *vrf,
                          std::vector<nlapi_event> &out, DumpWatch *dump = nullptr);

} // namespace monitor

#endif
