/*
 * Included first by the units that compile iproute2's sources: iproute2 6.1's
 * rtnl_talk() allocates its answer, while libnlapi exports, under that name,
 * the form that copies the first answer into the caller's buffer (see
 * netlink_compat.cpp). The allocating one is renamed and kept hidden.
 */
#ifndef NLAPI_IPROUTE2_RENAME_H
#define NLAPI_IPROUTE2_RENAME_H

struct rtnl_handle;
struct nlmsghdr;
__attribute__((visibility("hidden"))) int iproute2_rtnl_talk_alloc(struct rtnl_handle *rtnl, struct nlmsghdr *n,
                                                                   struct nlmsghdr **answer);
#define rtnl_talk iproute2_rtnl_talk_alloc

#endif
