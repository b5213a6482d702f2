/*
 * The steps of nlapi_getifaddrs, exported for callers that drive the two
 * dumps themselves: a NETLINK_ROUTE socket of its own, the RTM_GETLINK and
 * RTM_GETADDR dumps kept as received datagrams, and the map from interface
 * index to link entry.
 */
#ifndef NLAPI_IPADDRS_GETIFADDRS_H
#define NLAPI_IPADDRS_GETIFADDRS_H

#include <stddef.h>
#include <stdint.h>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "nlapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One datagram of a dump, kept whole, as the kernel sent it. */
struct netlink_res {
    struct netlink_res *next;
    struct nlmsghdr *nlh; /* the datagram's first message */
    size_t size;          /* the datagram's length */
    uint32_t seq;         /* the sequence number of the request it answers */
};

/* The socket of one attempt and the datagrams received on it, in order, with the link and
   address messages they hold counted as they arrive. */
struct netlink_handle {
    int fd;        /* -1 when closed */
    uint32_t pid;  /* the port id the kernel gave the socket */
    uint32_t seq;  /* the sequence number of the current request */
    struct netlink_res *nlm_list; /* first datagram */
    struct netlink_res *end_ptr;  /* last datagram */
    int newlink;          /* RTM_NEWLINK messages kept */
    int newaddr;          /* RTM_NEWADDR messages kept */
    size_t ifa_data_size; /* the total size of the kept links' first IFLA_STATS payloads */
};

/* A link-layer address record with room for 24 address bytes: 36 bytes. */
struct sockaddr_ll_max {
    unsigned short sll_family;
    unsigned short sll_protocol;
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[24];
};

/* One address slot: 36 bytes, large enough for every address record. */
union ifaddrs_sockaddr {
    struct sockaddr sa;
    struct sockaddr_ll_max sl;
    struct sockaddr_in s4;
    struct sockaddr_in6 s6;
};

/* One entry of the list: the struct ifaddrs with its three address slots and its name. */
struct ifaddrs_storage {
    struct ifaddrs ifa;
    union ifaddrs_sockaddr addr;
    union ifaddrs_sockaddr netmask;
    union ifaddrs_sockaddr broadaddr; /* broadcast or point-to-point peer */
    char name[IF_NAMESIZE + 1];
};

/* One cell of the index map's open-addressing table; slot_plus_one 0 is empty. */
struct ifaddrs_link_cell {
    int index;
    int slot_plus_one;
};

/* Interface index to link entry: at most `max` links, slots given in order of first use. */
struct ifaddrs_link_map {
    struct ifaddrs_link_cell *table;
    uint32_t mask; /* table size - 1; the size is a power of two above 2 * max */
    int used;      /* slots given so far */
    int max;       /* link entries in the block */
};

/* One attempt: 0 with the list at *ifap (null for an empty namespace), -EAGAIN when the links
   changed between the two dumps, -1 with errno. */
NLAPI_EXPORT int getifaddrs_internal(struct ifaddrs **ifap) NLAPI_NOEXCEPT;
/* Opens and binds a NETLINK_ROUTE socket (close-on-exec) and reads its port id: 0, or -1 with errno. */
NLAPI_EXPORT int __netlink_open(struct netlink_handle *h) NLAPI_NOEXCEPT;
/* Sends a dump request of the given type with h->seq and keeps its reply datagrams: 0, or -1 with errno. */
NLAPI_EXPORT int __netlink_request(struct netlink_handle *h, int type) NLAPI_NOEXCEPT;
/* Frees the kept datagrams; errno is left as it was. */
NLAPI_EXPORT void __netlink_free_handle(struct netlink_handle *h) NLAPI_NOEXCEPT;
/* Closes the socket; errno is left as it was. */
NLAPI_EXPORT void __netlink_close(struct netlink_handle *h) NLAPI_NOEXCEPT;
/* The link entry of an interface index, given a new one on first use: the slot, or -1 when all
   `max` slots are taken by other indices. */
NLAPI_EXPORT int map_newlink(int index, struct ifaddrs_link_map *map) NLAPI_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
