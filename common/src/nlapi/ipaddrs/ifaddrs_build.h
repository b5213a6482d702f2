// The socket-free half of the address list: judging a received datagram and
// building the struct ifaddrs block from the kept datagrams. Fed by
// __netlink_request in the library and by byte buffers in the fuzz target.
#ifndef NLAPI_IPADDRS_IFADDRS_BUILD_H
#define NLAPI_IPADDRS_IFADDRS_BUILD_H

#include "getifaddrs.h"

#include <cstddef>
#include <cstdint>

namespace ifaddrs_build {

// What one datagram means for the request in h.
enum class Datagram {
    failed,  // a truncated datagram or an error reply: errno is set
    ignored, // from another sender, or holding nothing for this request
    kept,    // holds messages of this request: keep it
    done,    // holds messages of this request, the last one NLMSG_DONE: keep it, the request is over
};

// Judges a datagram of `size` bytes from port id `sender` received with `msg_flags`; a datagram
// to keep has its link and address messages added to the handle's counts (while it is still in
// the cache, right after its arrival).
Datagram judge_datagram(netlink_handle &h, uint32_t sender, int msg_flags, const nlmsghdr *nlh, size_t size);

// Builds the list from the handle's kept datagrams and counts: 0 with the head at *ifap (null
// when the dumps hold neither links nor addresses), -EAGAIN when an index finds no link entry,
// -1 with errno ENOMEM.
int build_ifaddrs(const netlink_handle &h, struct ifaddrs **ifap);

// Sets the map up for `max` links, its table in the `cell_count` cells given when they are
// enough, else on the heap: 0, or -1 with errno ENOMEM. link_map_release frees a table on the
// heap (given the same cells).
int link_map_init(ifaddrs_link_map *map, int max, ifaddrs_link_cell *cells = nullptr, uint32_t cell_count = 0);
void link_map_release(ifaddrs_link_map *map, const ifaddrs_link_cell *cells = nullptr);

} // namespace ifaddrs_build

#endif
