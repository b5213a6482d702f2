/*
 * iproute2's lib/libnetlink.c, compiled as part of libnlapi.
 *
 * iproute2 6.1's rtnl_talk() allocates its answer; libnlapi exports the form
 * that copies the first answer into the caller's buffer under that name (see
 * netlink_compat.c), so the allocating one is renamed here and kept hidden.
 */
struct rtnl_handle;
struct nlmsghdr;
__attribute__((visibility("hidden"))) int iproute2_rtnl_talk_alloc(struct rtnl_handle *rtnl,
								   struct nlmsghdr *n,
								   struct nlmsghdr **answer);
#define rtnl_talk iproute2_rtnl_talk_alloc

#include "libnetlink.c"

/*
 * rtnl_echo_talk() prints through iproute2's JSON writer, which is not linked
 * in; the library never asks for JSON output, so these do nothing.
 */
__attribute__((visibility("hidden"))) void new_json_obj(int json) { (void)json; }
__attribute__((visibility("hidden"))) void delete_json_obj(void) {}
__attribute__((visibility("hidden"))) void open_json_object(const char *str) { (void)str; }
__attribute__((visibility("hidden"))) void close_json_object(void) {}
