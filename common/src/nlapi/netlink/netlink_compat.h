/*
 * iproute2's libnetlink as libnlapi exports it. Two things differ from
 * iproute2 6.1's own header: rtnl_talk() copies the first answer into the
 * caller's buffer (the allocating form is not exported), and the link dump
 * requests take the message type (rtnl_wilddump_request and
 * rtnl_wilddump_req_filter). libgenl's generic netlink family lookup comes
 * with it.
 *
 * They behave as in iproute2: a handle belongs to one thread at a time, the
 * reasons of a failure go to standard error ("RTNETLINK answers: ..."), and a
 * reply that is not well formed ends the process (exit 1), as in ip.
 */
#ifndef NLAPI_NETLINK_COMPAT_H
#define NLAPI_NETLINK_COMPAT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#define NLAPI_COMPAT_NOEXCEPT noexcept
#else
#define NLAPI_COMPAT_NOEXCEPT
#endif

#define rtnl_talk iproute2_rtnl_talk_alloc
#include <libnetlink.h>
#undef rtnl_talk
#include <linux/genetlink.h>
#include <libgenl.h>

/*
 * Sends n and waits for the first reply that carries its sequence number,
 * copying at most maxlen bytes of it into answer (which may be n itself).
 * With a null answer, asks for an acknowledgement. 0, or negative on any
 * failure, a kernel error reply included.
 */
__attribute__((visibility("default"))) int rtnl_talk(struct rtnl_handle *rtnl, struct nlmsghdr *n,
                                                     struct nlmsghdr *answer, size_t maxlen) NLAPI_COMPAT_NOEXCEPT;
/* A dump request of the given type for every object of the family. */
__attribute__((visibility("default"))) int rtnl_wilddump_request(struct rtnl_handle *rth, int family,
                                                                 int type) NLAPI_COMPAT_NOEXCEPT;
/* The same with an IFLA_EXT_MASK filter (RTEXT_FILTER_*). */
__attribute__((visibility("default"))) int rtnl_wilddump_req_filter(struct rtnl_handle *rth, int family, int type,
                                                                    __u32 filt_mask) NLAPI_COMPAT_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
