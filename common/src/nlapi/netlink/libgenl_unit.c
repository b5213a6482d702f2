/* iproute2's lib/libgenl.c, compiled as part of libnlapi (see libnetlink_unit.c). */
struct rtnl_handle;
struct nlmsghdr;
__attribute__((visibility("hidden"))) int iproute2_rtnl_talk_alloc(struct rtnl_handle *rtnl,
								   struct nlmsghdr *n,
								   struct nlmsghdr **answer);
#define rtnl_talk iproute2_rtnl_talk_alloc

#include <linux/genetlink.h>
#include "libgenl.c"
