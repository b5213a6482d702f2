/*
 * libnlapi: the router's netlink configuration and query library.
 *
 * C interface. Every record is owned by the caller; the library fills them in
 * place. Results are 0 for success and -1 for failure unless a function says
 * otherwise. Diagnostics go to the system log: log lines at LOG_DEBUG, check
 * reports at LOG_ERR.
 */
#ifndef NLAPI_H
#define NLAPI_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "config/kovr_config.h"
#include "network/network.h"

#ifdef __cplusplus
extern "C" {
#define NLAPI_NOEXCEPT noexcept
#else
#define NLAPI_NOEXCEPT
#endif

#define NLAPI_EXPORT __attribute__((visibility("default")))

struct nl_sock;
struct nl_cache;
struct nl_object;
struct rtnl_link;
struct ifaddrs;

/* ------------------------------------------------------------------ logging */

/* Log levels of the level-filtered functions; only NLAPI_LOG_LEVEL_ERRORS is enabled. */
#define NLAPI_LOG_LEVEL_DEBUG 4
#define NLAPI_LOG_LEVEL_INFO 5
#define NLAPI_LOG_LEVEL_ERRORS 6

NLAPI_EXPORT int nlapi_syslog_use_get(void) NLAPI_NOEXCEPT;
NLAPI_EXPORT void log_add(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
NLAPI_EXPORT int log_level_state_get(int level) NLAPI_NOEXCEPT;
NLAPI_EXPORT void log_add_vars_with_level(int level, int priority, const char *format, va_list args) NLAPI_NOEXCEPT
    __attribute__((format(printf, 3, 0)));
NLAPI_EXPORT int nlapi_log_level_state_get_dbgs(void) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_log_level_state_get_errors(void) NLAPI_NOEXCEPT;
NLAPI_EXPORT void nlapi_log_dbg(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
NLAPI_EXPORT void nlapi_log_inf(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
NLAPI_EXPORT void nlapi_log_err(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));

/* ---------------------------------------------------------- namespace cache */

#define NLAPI_CACHE_VRFS_SIZE 33
#define NLAPI_VRF_NAME_SIZE 32

/* One slot per VRF in use; slot 0 is the default VRF "1". */
typedef struct nlapi_cache {
    char vrfs[NLAPI_CACHE_VRFS_SIZE][NLAPI_VRF_NAME_SIZE]; /* empty name: free slot */
    int namespace_fd[NLAPI_CACHE_VRFS_SIZE];
    int netlink_fd[NLAPI_CACHE_VRFS_SIZE]; /* NETLINK_ROUTE, created inside the VRF */
    int ioctl_fd[NLAPI_CACHE_VRFS_SIZE];   /* AF_INET datagram, created inside the VRF */
} nlapi_cache;

/* Bit 0 of nlapi_cache_insert_namespace's flags: the entry is the default VRF (slot 0). */
#define NLAPI_CACHE_INSERT_DEFAULT 0x1u

/*
 * A VRF is opened on its first use and its slot keeps the namespace that the
 * name had then, for the life of the cache (by design: no lookup reopens it).
 * After a VRF is deleted and created again, callers clear the cache
 * (nlapi_cache_clear), initialise it again and initialise their handles again.
 */
NLAPI_EXPORT int nlapi_cache_init(nlapi_cache *ch) NLAPI_NOEXCEPT;
/* An empty VRF name is refused (the getters find "" in the default VRF's slot). */
NLAPI_EXPORT int nlapi_cache_insert_namespace(nlapi_cache *ch, const char *vrf, unsigned flags) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_cache_get_namespace_fd(nlapi_cache *ch, const char *vrf) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_cache_get_netlink_fd(nlapi_cache *ch, const char *vrf) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_cache_get_ioctl_fd(nlapi_cache *ch, const char *vrf) NLAPI_NOEXCEPT;
/* Closes every descriptor of the cache: 0; a null cache: -1 with EINVAL. */
NLAPI_EXPORT int nlapi_cache_clear(nlapi_cache *ch) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_set_namespace_fd(int fd) NLAPI_NOEXCEPT;

/* --------------------------------------------------------- interface handle */

#define NLAPI_IFNAME_SIZE 16

typedef struct nlapi_nliface {
    int fd;      /* netlink socket of the interface's VRF, from the cache */
    int ifindex; /* -1 when the interface does not exist or was not looked up */
    char ifname[NLAPI_IFNAME_SIZE];
    char vrf[NLAPI_VRF_NAME_SIZE];
    nlapi_cache *nlcache; /* not owned */
    int vrf_changed;      /* 1 once the interface was moved into another VRF */
} nlapi_nliface;

/* Bit 0 of nlapi_nliface_init's flags: do not look the index up. */
#define NLAPI_NLIFACE_NO_LOOKUP 0x1u

NLAPI_EXPORT int nlapi_nliface_init(nlapi_nliface *nliface, unsigned flags, const char *ifname, const char *vrf,
                                    nlapi_cache *nlcache) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_nliface_is_exist(nlapi_nliface *nliface) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_nliface_vrf_is_changed(nlapi_nliface *nliface) NLAPI_NOEXCEPT;
/*
 * Move the calling thread's network and mount namespace into the handle's VRF
 * and back to the default VRF. When the mount namespace cannot follow, the
 * thread is returned to the network namespace it was in and -1 is returned.
 */
NLAPI_EXPORT int nlapi_join_interface_vrf(nlapi_nliface *nliface) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_join_default_vrf(nlapi_nliface *nliface) NLAPI_NOEXCEPT;

/* --------------------------------------------------------- request exchange */

struct nlmsghdr;

/* Sends req->nlmsg_len bytes, asking for no acknowledgement (the kernel still answers an error). */
NLAPI_EXPORT int netlink_send_request(int fd, struct nlmsghdr *req) NLAPI_NOEXCEPT;
/*
 * Sends the request with NLM_F_ACK and takes the next datagram as its answer.
 * Answers already queued on the socket (left by netlink_send_request or by an
 * interrupted exchange) are discarded first, without waiting. A request whose
 * nlmsg_len is shorter than a netlink header or longer than 32 KiB is refused
 * unsent with "internal error" (the kernel would drop it silently).
 */
NLAPI_EXPORT int netlink_send_request_ack(int fd, struct nlmsghdr *req, char *errbuf, size_t errbuf_len) NLAPI_NOEXCEPT;

/* ---------------------------------------------------- interface configuration */

NLAPI_EXPORT int nlapi_interface_set_mtu(nlapi_nliface *nliface, uint32_t mtu) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_set_shutdown(nlapi_nliface *nliface, int shutdown) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_set_group(nlapi_nliface *nliface, uint32_t group) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_set_address(nlapi_nliface *nliface, const uint8_t *mac) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_set_name_alias(nlapi_nliface *nliface, const char *alias) NLAPI_NOEXCEPT;

/* Prefix lengths above 32 (IPv4) or 128 (IPv6) are refused unsent. */
NLAPI_EXPORT int nlapi_interface_ipv4_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_ipv6_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_ipv4_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_ipv6_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_addresses_clear(nlapi_nliface *nliface, int version) NLAPI_NOEXCEPT;

/*
 * Creates the VLAN PARENT.ID named by the handle: ID is one to four hexadecimal
 * digits and nothing else; any other suffix is sent as VLAN id 0xffff, which
 * the kernel refuses.
 */
NLAPI_EXPORT int nlapi_create_interface_sub(nlapi_nliface *nliface, const char *parent_vrf) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_create_interface_qinq(nlapi_nliface *nliface, const char *parent_vrf) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_remove_interface(nlapi_nliface *nliface) NLAPI_NOEXCEPT;

NLAPI_EXPORT int nlapi_interface_neightbl_set_base_reachable_time(nlapi_nliface *nliface, uint64_t time,
                                                                  int version) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_set_net_namespace(nlapi_nliface *nliface, const char *name) NLAPI_NOEXCEPT;

/* ------------------------------------------------- route socket and caches */

NLAPI_EXPORT int nlapi_route_connect(struct nl_sock **sock) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_link_alloc_cache(struct nl_sock *sock, struct nl_cache **link_cache) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_qdisc_alloc_cache(struct nl_sock *sock, struct nl_cache **qdisc_cache) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_class_alloc_cache(struct nl_sock *sock, int ifindex, struct nl_cache **class_cache) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_cls_alloc_cache(struct nl_sock *sock, int ifindex, uint32_t parent,
                                       struct nl_cache **cls_cache) NLAPI_NOEXCEPT;

/* -------------------------------------------------------- interface records */

#define NLAPI_IFACES_SIZE 32768

/* Traffic counters, in the order of the kernel's struct rtnl_link_stats64. */
typedef struct nlapi_if_netstat {
    uint64_t rx_packets;
    uint64_t tx_packets;
    uint64_t rx_bytes;
    uint64_t tx_bytes;
    uint64_t rx_errors;
    uint64_t tx_errors;
    uint64_t rx_dropped;
    uint64_t tx_dropped;
    uint64_t multicast;
    uint64_t collisions;
    uint64_t rx_length_errors;
    uint64_t rx_over_errors;
    uint64_t rx_crc_errors;
    uint64_t rx_frame_errors;
    uint64_t rx_fifo_errors;
    uint64_t rx_missed_errors;
    uint64_t tx_aborted_errors;
    uint64_t tx_carrier_errors;
    uint64_t tx_fifo_errors;
    uint64_t tx_heartbeat_errors;
    uint64_t tx_window_errors;
    uint64_t rx_compressed;
    uint64_t tx_compressed;
} nlapi_if_netstat;

typedef struct nlapi_iface {
    char name[20];
    char alias[256];
    char mac[27]; /* "aa:bb:cc:dd:ee:ff", empty without an address */
    char vrf[NLAPI_VRF_NAME_SIZE];
    uint32_t flags;
    uint32_t mtu;
    uint32_t local_addr; /* IPv4, network byte order; 0 when not found */
    uint32_t peer_addr;  /* IPv4, network byte order; 0 when not found */
    int ifindex;
    nlapi_if_netstat stats;
} nlapi_iface;

typedef struct nlapi_ifaces {
    nlapi_iface iface[NLAPI_IFACES_SIZE];
    int count; /* set by the caller before a listing; raised per record */
} nlapi_ifaces;

/* Fills the record from the link (alias cleared when the link has none); null pointers: a log line, nothing filled. */
NLAPI_EXPORT void fill_link_data(struct rtnl_link *link, nlapi_iface *iface) NLAPI_NOEXCEPT;
NLAPI_EXPORT void link_check_iface(struct nl_object *link_obj, void *arg) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_get_interface_by_name(const char *name, nlapi_iface *iface) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_get_peer_address_by_interface_name(const char *name, uint32_t *ip_addr) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_get_inet_address_by_interface_name(const char *name, uint32_t *ip_addr) NLAPI_NOEXCEPT;

/* -------------------------------------------------------- interface listing */

NLAPI_EXPORT int nlapi_get_interfaces(nlapi_ifaces *ifaces) NLAPI_NOEXCEPT;
/*
 * With a null vrf, every VRF of /var/run/netns/ in directory order. The walk
 * fails as a whole (-1, the records of the VRFs before kept) when one VRF
 * cannot be entered or read; that is by design, and callers that want every
 * readable VRF list them one by one. A missing /var/run/netns/ lists nothing
 * (0); any other failure to open it is -1.
 */
NLAPI_EXPORT int nlapi_get_interfaces_composition(nlapi_ifaces *ifaces, const char *vrf) NLAPI_NOEXCEPT;

/* ------------------------------------------------------------ neighbours */

#define NLAPI_ARPS_SIZE 32768

typedef struct nlapi_arp {
    char ifname[20];
    uint32_t state; /* NUD_* bits */
    char lladdr[27];
    char used[10]; /* used time in minutes, decimal */
    network_ip_address ip;
    char vrf[NLAPI_VRF_NAME_SIZE];
} nlapi_arp;

typedef struct nlapi_arp_data {
    struct nl_cache *link_cache;
    nlapi_arp *arps;
    int count;
    int size;
    int overflow;
} nlapi_arp_data;

NLAPI_EXPORT void link_check_arp(struct nl_object *link_obj, void *arg) NLAPI_NOEXCEPT;
/*
 * arps must hold NLAPI_ARPS_SIZE records, whatever the number of neighbours:
 * the list has no count of its own, and the walk writes up to its full
 * capacity (by design). With a null vrf, every VRF; the walk fails as a whole
 * when one VRF cannot be entered or read (as nlapi_get_interfaces_composition).
 */
NLAPI_EXPORT int nlapi_get_arps_composition(nlapi_arp *arps, const char *vrf) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_delete_neighbors(const nlapi_arp *arp, int cnt) NLAPI_NOEXCEPT;

/* -------------------------------------------------------- security zones */

#define NLAPI_ZONES_SIZE 256
#define NLAPI_ZONE_IFACES_SIZE 4094

typedef struct nlapi_zone {
    char name[64];
    uint32_t group;
    char ifaces[NLAPI_ZONE_IFACES_SIZE][32];
    int count;
} nlapi_zone;

typedef struct nlapi_zones {
    nlapi_zone zone[NLAPI_ZONES_SIZE];
    int count;
    int initialized; /* 1 once the group file was read */
} nlapi_zones;

/* An initialised record whose count is outside 0..NLAPI_ZONES_SIZE is refused (-1). */
NLAPI_EXPORT int nlapi_get_zones_composition_all(nlapi_zones *zones) NLAPI_NOEXCEPT;
/*
 * The current namespace, then every other VRF. The walk fails as a whole (-1)
 * when one VRF cannot be entered or read, by design (the names added so far
 * stay in the record).
 */
NLAPI_EXPORT int nlapi_get_zones_composition_from_all_namespaces(nlapi_zones *zones) NLAPI_NOEXCEPT;

/* ------------------------------------------------------- counter arithmetic */

/* result = a + b (or a - b), counter by counter modulo 2^64; a null block: null with EINVAL. */

NLAPI_EXPORT nlapi_if_netstat *nlapi_if_netstat_add(nlapi_if_netstat *result, const nlapi_if_netstat *a,
                                                    const nlapi_if_netstat *b) NLAPI_NOEXCEPT;
NLAPI_EXPORT nlapi_if_netstat *nlapi_if_netstat_sub(nlapi_if_netstat *result, const nlapi_if_netstat *a,
                                                    const nlapi_if_netstat *b) NLAPI_NOEXCEPT;

/* ----------------------------------------------------------- tunnel queries */

/*
 * The endpoints of the L2TP tunnel that carries the session interface
 * ifname: 0, or 1 on failure. An end the tunnel reports no address for
 * leaves its record as it was. The query keeps one generic netlink socket
 * for the life of the process, opened by the first call that succeeds and
 * answering from that call's namespace ever after. Callers serialise calls.
 */
NLAPI_EXPORT int nlapi_l2tp_query_iface(const char *ifname, network_ip_address *local,
                                        network_ip_address *peer) NLAPI_NOEXCEPT;

#define NLAPI_WG_KEY_LEN 32

typedef struct nlapi_wg_allowedip {
    uint16_t family; /* AF_INET or AF_INET6 */
    uint8_t ip[16];  /* network byte order: IPv4 in ip[0..3], IPv6 in ip[0..15] */
    uint8_t cidr;
    struct nlapi_wg_allowedip *next_allowedip;
} nlapi_wg_allowedip;

typedef struct nlapi_wg_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
} nlapi_wg_timespec;

typedef struct nlapi_wg_peer {
    uint32_t flags;                          /* not filled */
    uint8_t public_key[NLAPI_WG_KEY_LEN];
    uint8_t preshared_key[NLAPI_WG_KEY_LEN]; /* never filled */
    uint8_t endpoint[28];                    /* not filled (room for a struct sockaddr_in6) */
    nlapi_wg_timespec last_handshake_time;   /* all zero: no handshake yet */
    uint64_t rx_bytes;
    uint64_t tx_bytes;
    uint16_t persistent_keepalive_interval; /* not filled */
    uint16_t peer_attr11;
    nlapi_wg_allowedip *first_allowedip; /* null when the peer has none */
    nlapi_wg_allowedip *last_allowedip;
    struct nlapi_wg_peer *next_peer; /* in the kernel's order; null for the last */
} nlapi_wg_peer;

typedef struct nlapi_wg_device {
    char ifname[NLAPI_IFNAME_SIZE];
    uint32_t ifindex;
    uint32_t flags;                       /* not filled */
    uint8_t public_key[NLAPI_WG_KEY_LEN];
    uint8_t private_key[NLAPI_WG_KEY_LEN]; /* never filled */
    uint32_t fwmark;                      /* not filled */
    uint16_t listen_port;
    nlapi_wg_peer *first_peer; /* null when no peer was read */
    nlapi_wg_peer *last_peer;
} nlapi_wg_device;

/*
 * The WireGuard interface ifname of the calling thread's namespace: 0 when
 * the kernel answered (dev zeroed, then filled with what the answer's first
 * message holds: the peer list may be incomplete), 1 when the socket could
 * not be opened or the family resolved (dev untouched) or the request failed
 * (dev zeroed). The peer and allowed-IP records come from malloc: free them
 * with nlapi_wg_device_free (or each with free). dev must hold no list.
 */
NLAPI_EXPORT int nlapi_wireguard_get_iface(const char *ifname, nlapi_wg_device *dev) NLAPI_NOEXCEPT;
/* Frees the peer and allowed-IP records of dev and clears its list; dev itself stays the caller's. */
NLAPI_EXPORT void nlapi_wg_device_free(nlapi_wg_device *dev) NLAPI_NOEXCEPT;

/* -------------------------------------------------------------- switchports */

#define NLAPI_SWITCHPORTS_SIZE 20
/* The VLAN bit sets hold VLANs 1 to 4094: VLAN v is bit v - 1. */
#define NLAPI_SWITCHPORT_VLAN_BITS 4094

/* A switch port or port channel and its VLANs. */
typedef struct nlapi_switchport {
    Kovrconfig_iface_desc desc; /* the interface's name as the configuration library parses it */
    uint32_t in_use;            /* 1 once filled */
    uint8_t in_use_flag;        /* 1 once filled */
    uint32_t pvid;              /* the VLAN that carries the PVID flag; left as it was when none does */
    Kovrconfig_bf_base tagged;  /* VLANs without the untagged flag */
    Kovrconfig_bf_base untagged;
} nlapi_switchport;

typedef struct nlapi_switchports {
    nlapi_switchport port[NLAPI_SWITCHPORTS_SIZE];
    int count; /* set by the caller (normally to 0) before the call; raised per record */
} nlapi_switchports;

/*
 * The VLAN membership of the switch ports and port channels of the bridge in
 * the calling thread's namespace, appended to the list; bonded members of a
 * listed port channel get a copy of its VLANs. 0, or -1.
 */
NLAPI_EXPORT int nlapi_switchport_get_cfg(nlapi_switchports *switchports) NLAPI_NOEXCEPT;

/* ------------------------------------------------------------ QoS counters */

/*
 * Counters of one qdisc or class (handle: major in the upper 16 bits, minor in
 * the lower) of an interface of the calling thread's namespace. The counters
 * are written only on success; `reserved` is not read.
 */
NLAPI_EXPORT int nlapi_get_qdisc_stat(const char *dev, uint64_t *bytes, uint64_t *packets, uint64_t *drops,
                                      uint32_t reserved, uint32_t handle) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_get_class_stat(const char *dev, uint64_t *bytes, uint64_t *packets, uint64_t *drops,
                                      uint32_t reserved, uint32_t handle) NLAPI_NOEXCEPT;

/* ------------------------------------------------------------ QoS report */

#define NLAPI_QOS_SIZE 32768
#define NLAPI_QOS_POLICY_SIZE 1024
#define NLAPI_QOS_CLASS_SIZE 3072
#define NLAPI_QOS_ACL_SIZE 24576
#define NLAPI_QOS_ACL_RULE_SIZE 1533
#define NLAPI_QOS_DSCP_SIZE 24576
#define NLAPI_QOS_MPLS_EXP_SIZE 24576
#define NLAPI_QOS_PROTOCOL_NHRP_SIZE 3072
#define NLAPI_QOS_APP_SIZE 3072
#define NLAPI_QOS_POLICER_SIZE 3072

/* One traffic-control object and its counters. */
typedef struct nlapi_qos_stat {
    uint32_t reserved1; /* the caller's; never read or written */
    uint32_t handle;    /* qdisc handle (policy), class id (class) or classifier handle */
    uint32_t reserved2; /* the caller's; never read or written */
    uint32_t parent;    /* classifiers: the qdisc or class they are attached to */
    uint64_t bytes;
    uint64_t packets;
    uint64_t drops; /* not written for policers */
    uint64_t overlimits;
    uint64_t rate_bps; /* bits per second (the kernel's bytes per second times 8) */
    uint64_t rate_pps;
} nlapi_qos_stat;

/* One access list: its rules, each a classifier. */
typedef struct nlapi_qos_acl {
    nlapi_qos_stat *rule[NLAPI_QOS_ACL_RULE_SIZE];
    int rule_count;
} nlapi_qos_acl;

/* One interface entry of the report. */
typedef struct nlapi_qos {
    uint32_t done; /* 1 once read; an entry holding 1 is skipped */
    char vrf[NLAPI_VRF_NAME_SIZE];
    char ifname[20];
    nlapi_qos_stat *policy[NLAPI_QOS_POLICY_SIZE]; /* qdiscs */
    int policy_count;
    nlapi_qos_stat *qos_class[NLAPI_QOS_CLASS_SIZE];
    int qos_class_count;
    nlapi_qos_acl *acl[NLAPI_QOS_ACL_SIZE];
    int acl_count;
    nlapi_qos_stat *dscp[NLAPI_QOS_DSCP_SIZE];
    int dscp_count;
    nlapi_qos_stat *mpls_exp[NLAPI_QOS_MPLS_EXP_SIZE];
    int mpls_exp_count;
    nlapi_qos_stat *protocol_nhrp[NLAPI_QOS_PROTOCOL_NHRP_SIZE];
    int protocol_nhrp_count;
    nlapi_qos_stat *app[NLAPI_QOS_APP_SIZE];
    int app_count;
    nlapi_qos_stat *policer[NLAPI_QOS_POLICER_SIZE];
    int policer_count;
} nlapi_qos;

/* The report: the caller fills names, handles and counts and sets `done` and
 * `done_count` to 0; one call fills the counters in every VRF. */
typedef struct nlapi_all_qos {
    nlapi_qos *qos[NLAPI_QOS_SIZE];
    int count;
    int done_count; /* entries read */
} nlapi_all_qos;

/*
 * The current namespace, then every other VRF. The walk fails as a whole when
 * one VRF cannot be entered or read, by design (the counters written so far
 * stay in the report).
 */
NLAPI_EXPORT int nlapi_get_qos_statistic_from_all_namespaces(nlapi_all_qos *all_qos) NLAPI_NOEXCEPT;

/* ----------------------------------------------------- interface address list */

/* The calling thread's namespace's addresses, as the C library's getifaddrs gives them; a null ifap: -1, EINVAL. */
NLAPI_EXPORT int nlapi_getifaddrs(struct ifaddrs **ifap) NLAPI_NOEXCEPT;
NLAPI_EXPORT void nlapi_freeifaddrs(struct ifaddrs *ifa) NLAPI_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
