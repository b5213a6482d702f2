// The tunnel queries' own state and steps, for the tests that stand in for
// the kernel: the process-wide L2TP handle, and the WireGuard query on a
// handle that is already open.
#ifndef NLAPI_TUNNEL_INTERNAL_H
#define NLAPI_TUNNEL_INTERNAL_H

#include "netlink_compat.h"
#include "tunnel_reply.h"

#include <cstddef>

// The L2TP query's process-wide handle and family number: the family is
// negative until a call resolved it; the handle is open from then on, in the
// namespace of that call. family_name is the generic netlink family that a
// call resolves ("l2tp").
struct L2tpState {
    const char *family_name;
    int family;
    rtnl_handle handle;
};
L2tpState &l2tp_state() noexcept;

// The WireGuard answer buffer's size.
constexpr size_t wg_answer_size = 8096;

// Everything of nlapi_wireguard_get_iface after the handle was opened and
// before it is closed, with the answer received into `answer`
// (wg_answer_size bytes), which holds nothing of the answer afterwards.
int wireguard_get_iface_on(rtnl_handle *handle, const char *ifname, nlapi_wg_device *dev,
                           unsigned char *answer) noexcept;

#endif
