// Generic netlink for the tunnel queries: one request and its first answer on
// a libnetlink handle, and the controller's family lookup. Unlike libnetlink's
// own receive loop, nothing here ends the process: an answer that is not
// well formed fails the exchange.
#ifndef NLAPI_GENL_H
#define NLAPI_GENL_H

#include "netlink_compat.h"
#include "request.h"
#include "rtattr_index.h"

#include <cstddef>

// A generic netlink request record: netlink header, generic netlink header
// and attribute room, Size bytes in all, zeroed.
template <size_t Size>
class GenlRequest : public Request<genlmsghdr, Size> {
public:
    GenlRequest(uint16_t type, uint16_t flags, uint8_t cmd, uint8_t version) noexcept
        : Request<genlmsghdr, Size>(type, flags)
    {
        this->family()->cmd = cmd;
        this->family()->version = version;
    }
};

// Sends req with a fresh sequence number from the handle's counter and waits
// for the first message from the kernel that answers it, which it leaves at
// the start of answer, cut to room bytes. Datagrams from any other sender
// and messages answering other requests are passed over. Returns the number
// of the answer's bytes that answer holds (its length, or room when it was
// cut), at least a netlink header's. A kernel error answer fails with errno
// set to its code, after "RTNETLINK answers: TEXT" on the standard error
// stream; any other failure (send, receive, an answer that is not well
// formed) fails with its own text there. -1 on failure. answer may be req.
int genl_talk(rtnl_handle *rth, nlmsghdr *req, void *answer, size_t room) noexcept;

// The message type of the generic netlink family `name`, asked of the
// controller on rth: the family number (0 to 65535); -2 when the exchange
// failed ("Error talking to the kernel"); -1 when the controller's answer is
// not a family (its reason on the standard error stream).
int genl_family_lookup(rtnl_handle *rth, const char *name) noexcept;

#endif
