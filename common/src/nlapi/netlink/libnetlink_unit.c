/* iproute2's lib/libnetlink.c, compiled as part of libnlapi. */
#include "iproute2_rename.h"

#include "libnetlink.c"

/*
 * rtnl_echo_talk() prints through iproute2's JSON writer, which is not linked
 * in; the library never asks for JSON output, so these do nothing.
 */
__attribute__((visibility("hidden"))) void new_json_obj(int json) { (void)json; }
__attribute__((visibility("hidden"))) void delete_json_obj(void) {}
__attribute__((visibility("hidden"))) void open_json_object(const char *str) { (void)str; }
__attribute__((visibility("hidden"))) void close_json_object(void) {}
