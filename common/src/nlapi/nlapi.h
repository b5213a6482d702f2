/*
 * libnlapi: the router's netlink configuration and query library.
 *
 * C interface (C99 and C++); GUIDE.md beside the README walks through its uses.
 * Rules that hold unless a function says otherwise:
 * - Results are 0 for success and -1 for failure (the tunnel queries fail with 1).
 * - Every record is the caller's: the library fills it in place and keeps no pointer to it.
 * - Reasons go to the system log (the library never calls openlog): a log line at LOG_DEBUG per
 *   failure, a check report at LOG_ERR per failed check (mostly a refused argument). The linked-in
 *   iproute2 netlink functions and the tunnel queries also write to standard error. The calling
 *   thread reads the reason of its last failed call, with the kernel's own words, from
 *   nlapi_last_error() (a program without a syslog daemon too).
 * - Threads: nothing is locked and the library starts no threads. Each function's comment says
 *   which rule its callers' threads follow, in one of three lines:
 *     "Threads: any thread, overlapping calls allowed." Any thread, at the same time as any call
 *       (the records it is given are its caller's: one call at a time on each).
 *     "Threads: one thread at a time per cache." It uses a cache, or a handle built on one, with
 *       its sockets: nothing else may use that cache meanwhile. Calls on other caches may overlap.
 *     "Threads: callers serialise." It uses process-wide state (below) without a lock: its calls
 *       take turns. It may overlap with any other call unless its comment says otherwise.
 * - Process-wide state, all of it (besides the caller's records, a cache or a monitor, and each
 *   thread's own last error, nothing else is shared between threads or outlives a call):
 *   - The L2TP query's generic netlink handle (socket, port, sequence counter) and family number,
 *     unguarded. Every nlapi_l2tp_query_iface writes them, a failing one too: until a call
 *     resolves the family, each opens the socket, stores the family number the lookup gave
 *     (negative on failure) and closes it again; afterwards each takes the next sequence number
 *     and reads its answers from that one socket, bound to the first successful call's namespace.
 *   - The default VRF's network and mount namespace descriptors, opened when the platform's
 *     helper library loads (the namespaces the process started in) and only read afterwards:
 *     every cache's slot 0 and every return to the default VRF come from them. Never close them:
 *     a daemon that closes the descriptors it did not open loses the way back to the default VRF.
 *   - The C library's syslog connection, opened by the first log line (the library never calls
 *     openlog or closelog) and guarded by the C library; each log line also calls tzset (TZ).
 *   - libnetlink's exported variable rcvbuf, the receive buffer size of the sockets the tunnel
 *     queries and nlapi_switchport_get_cfg open: change it only while none of them runs.
 *   - The standard error stream, which the linked-in libnetlink functions and the tunnel queries
 *     write to (the C library guards it).
 * - Namespaces: switches move only the calling thread. Configuration calls never move it; the
 *   single-namespace queries read the namespace it is in; a call that leaves "the thread in the
 *   default VRF" does so unless that return itself failed (then logged, and the result is -1).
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

/* The output switch: always 1 (the system log).
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_syslog_use_get(void) NLAPI_NOEXCEPT;
/* Writes one formatted line to the system log at this syslog priority (0 to 7).
 * Threads: any thread, overlapping calls allowed. The syslog connection is the process's; the C
 * library guards it. */
NLAPI_EXPORT void log_add(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
/* 1 when the log level is enabled (only NLAPI_LOG_LEVEL_ERRORS is), else 0.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int log_level_state_get(int level) NLAPI_NOEXCEPT;
/* log_add with a va_list, written only when the level is enabled.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT void log_add_vars_with_level(int level, int priority, const char *format, va_list args) NLAPI_NOEXCEPT
    __attribute__((format(printf, 3, 0)));
/* log_level_state_get(NLAPI_LOG_LEVEL_DEBUG): 0.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_log_level_state_get_dbgs(void) NLAPI_NOEXCEPT;
/* log_level_state_get(NLAPI_LOG_LEVEL_ERRORS): 1.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_log_level_state_get_errors(void) NLAPI_NOEXCEPT;
/* For callers (the library never uses them): the debug and info forms write nothing, whatever the
 * priority; nlapi_log_err writes its line at the priority given.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT void nlapi_log_dbg(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
NLAPI_EXPORT void nlapi_log_inf(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));
NLAPI_EXPORT void nlapi_log_err(int priority, const char *format, ...) NLAPI_NOEXCEPT
    __attribute__((format(printf, 2, 3)));

/*
 * Why the calling thread's last call of the library failed, as text; "" after a call that
 * succeeded. Never null. nlapi_last_failure gives it taken apart, as fields.
 * Threads: any thread, overlapping calls allowed. Each thread has a record of its own and reads
 * the reason of its own last call, whatever other threads call meanwhile.
 *
 * Every call of the library (every function of this header but the logging ones above and this
 * one) empties the thread's record when it starts; a call that the library makes inside another
 * adds to what the outer one gathered. A call that fails leaves in it, one per line ('\n' between
 * lines, none after the last), oldest first:
 * - every log line and check report it wrote, as the system log receives them (the message,
 *   without syslog's own header), whatever the syslog mask (setlogmask) lets through;
 * - the kernel's own explanation where its refusal carried one (its extended acknowledgement), on
 *   a line of its own that is never written to the system log:
 *     "kernel: TEXT" (TEXT "refused" when the kernel only names an attribute),
 *   then " (attribute NAME)" when it names the request's offending attribute (a path of nests,
 *   "IFLA_LINKINFO/IFLA_INFO_DATA/attribute 1"; "the attribute at byte N" when it cannot be
 *   named) and " (missing attribute NAME)" when it names one the request lacks.
 * Lines that a call wrote and went on past (an entry a listing passes over, an address already
 * gone for a removal) are no failure: they stay only as the context of a later failure of the
 * same call. A call that fails without writing anything (a lookup that finds nothing, the address
 * list's errno failures) leaves "": its result and errno tell.
 * Bounded: the newest lines that fit in 4096 bytes are kept (each cut at 1024), the first line
 * then saying "(N earlier lines dropped)".
 * The text is the thread's, valid until the thread's next call of the library: read or copy it
 * first. The logging functions neither empty nor add to it, so a caller may log a line of its own
 * about the failure before it reads the reason.
 *
 * The kernel's text. Every netlink socket the library sends requests on asks for it (NETLINK_EXT_ACK): the
 * cache's sockets (a caller reading answers on them sees the attributes after the copy of its
 * request, flagged NLM_F_ACK_TLVS), nlapi_route_connect's socket (which also carries an error
 * callback of the library; libnl's results are unchanged), the tunnel queries' and the address
 * list's. It reaches the record from:
 * - the configuration calls and netlink_send_request_ack (on a socket that asked for it), and the
 *   address dump of nlapi_interface_addresses_clear;
 * - the queries over libnl (the cache functions, the listings, the zones, the QoS counters and
 *   report, nlapi_delete_neighbors) where the kernel refuses a request or the start of a dump;
 * - nlapi_l2tp_query_iface, nlapi_wireguard_get_iface and nlapi_getifaddrs.
 * It cannot reach it from nlapi_switchport_get_cfg and the linked-in libnetlink functions
 * (libnetlink reads their answers and drops the text), from an error the kernel puts in the last
 * message of a dump (libnl reads that message and keeps only the end of the dump), from
 * netlink_send_request (it reads no answer) or from the lookups made by ioctl (the index lookup
 * of nlapi_nliface_init, the address lookups). Strict checking (NETLINK_GET_STRICT_CHK) is not
 * asked for (GUIDE.md, "Errors", says why).
 */
NLAPI_EXPORT const char *nlapi_last_error(void) NLAPI_NOEXCEPT;

/* ------------------------------------------------------ the reason as fields */

#define NLAPI_FAILURE_STEP_SIZE 64
#define NLAPI_FAILURE_TEXT_SIZE 256
#define NLAPI_FAILURE_ATTRIBUTE_SIZE 128

/*
 * Why the calling thread's last call failed, as fields: what nlapi_last_error() says, taken
 * apart, so that no program parses the text. All zero ("" and 0) after a call that succeeded
 * and after one that failed without writing a reason (its result and errno tell).
 */
typedef struct nlapi_failure {
    int32_t error; /* the system's error (an errno value): errno as the step wrote its line, else
                      the code of the kernel's refusal; 0 when neither says one (a check report) */
    int32_t check; /* the check report's fixed id (its line number) when a check refused the call */
    char step[NLAPI_FAILURE_STEP_SIZE]; /* the function whose line is the cause, the first the call
                                           wrote (the innermost): "nlapi_cache_insert_namespace" */
    char text[NLAPI_FAILURE_TEXT_SIZE]; /* that line without its opening "<step> " (a check report:
                                           from "IS_LT check failed: ..."), cut to fit */
    char kernel[NLAPI_FAILURE_TEXT_SIZE]; /* the kernel's own words; "" when it said nothing */
    char attribute[NLAPI_FAILURE_ATTRIBUTE_SIZE]; /* the request's attribute the kernel names
                                                     ("IFLA_LINKINFO/IFLA_INFO_DATA/attribute 1") */
    char missing_attribute[NLAPI_FAILURE_ATTRIBUTE_SIZE]; /* one the kernel says the request lacks */
} nlapi_failure;

/*
 * The calling thread's last failure into *failure (cleared first): 0, or -1 for a null argument
 * (EINVAL). Like nlapi_last_error it neither empties nor adds to the thread's record.
 * Threads: any thread, overlapping calls allowed. Each thread reads its own last call's.
 */
NLAPI_EXPORT int nlapi_last_failure(nlapi_failure *failure) NLAPI_NOEXCEPT;

/* ---------------------------------------------------------- namespace cache */

#define NLAPI_CACHE_VRFS_SIZE 33 /* slots: the default VRF and 32 others */
#define NLAPI_VRF_NAME_SIZE 32   /* a VRF name's field: names of at most 31 bytes */

/* The caller's namespace cache, one per thread of work. Slot 0 is the default VRF "1"; the
 * descriptors are the cache's, open until nlapi_cache_clear (never close them yourself). */
typedef struct nlapi_cache {
    char vrfs[NLAPI_CACHE_VRFS_SIZE][NLAPI_VRF_NAME_SIZE]; /* empty name: free slot */
    int namespace_fd[NLAPI_CACHE_VRFS_SIZE];               /* the VRF's network namespace; -1 when free */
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

/* Empties every slot and opens the default VRF into slot 0: 0, or -1 (the record is then unusable).
 * It does not close what an earlier use left open: clear first. The thread ends in the default VRF.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_cache_init(nlapi_cache *ch) NLAPI_NOEXCEPT;
/*
 * Opens the VRF into the first free slot (flag bit 0: into slot 0): the slot index, or -1 with the
 * record unchanged. Refused: null arguments, an empty name (the getters find "" in the default
 * VRF's slot), names of 32 bytes or more, a full cache. It does not look for a slot the VRF has
 * (the getters call it on first use). The thread ends in the default VRF (flag bit 0: in that VRF).
 * Threads: one thread at a time per cache.
 */
NLAPI_EXPORT int nlapi_cache_insert_namespace(nlapi_cache *ch, const char *vrf, unsigned flags) NLAPI_NOEXCEPT;
/* The VRF's namespace descriptor, netlink socket or ioctl socket (the cache's: do not close it), or
 * -1. A VRF not cached yet is opened first: the thread enters it and ends in the default VRF.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_cache_get_namespace_fd(nlapi_cache *ch, const char *vrf) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_cache_get_netlink_fd(nlapi_cache *ch, const char *vrf) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_cache_get_ioctl_fd(nlapi_cache *ch, const char *vrf) NLAPI_NOEXCEPT;
/* Closes every descriptor of the cache: 0; a null cache: -1 with EINVAL. The slots are emptied (a
 * second clear closes nothing); the record and its handles must be initialised again before use.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_cache_clear(nlapi_cache *ch) NLAPI_NOEXCEPT;
/* setns(fd, 0): the calling thread joins the namespace of fd (of any kind): 0, or -1 (not moved).
 * Threads: any thread, overlapping calls allowed. (It moves the calling thread alone.) */
NLAPI_EXPORT int nlapi_set_namespace_fd(int fd) NLAPI_NOEXCEPT;

/* ----------------------------------------------------------------- VRF list */

#define NLAPI_VRF_ENTRY_NAME_SIZE 256 /* any name of /var/run/netns/, whole */
#define NLAPI_VRF_REASON_SIZE 128

/*
 * One VRF as the machine has it now. A VRF is "1" (the default VRF) or a regular file of
 * /var/run/netns/ that is a network namespace and is named by at most 31 bytes; every call that
 * takes a VRF name takes these.
 */
typedef struct nlapi_vrf {
    char name[NLAPI_VRF_ENTRY_NAME_SIZE];
    int32_t is_netns; /* 1: a network namespace the library enters by this name now; 0: not */
    int32_t error;    /* 0, or why not: ENOENT (gone), EINVAL (not a network namespace), ENAMETOOLONG
                         (a name of 32 bytes or more), or what opening it failed with (EACCES, EMFILE...) */
    char reason[NLAPI_VRF_REASON_SIZE]; /* "", or error's text with what was found:
                                           "Invalid argument: a mount namespace, not a network one" */
} nlapi_vrf;

/*
 * Lists the VRFs into vrfs[0] to vrfs[size - 1]: "1" first, then the entries of /var/run/netns/
 * whose directory type (d_type) is a regular file (the default VRF's own entry, if any, not
 * repeated; entries of any other type, unknown included, are not listed) in natural order (runs of
 * digits by their value: "2" before "10"; the rest byte by byte), the order `nlapi vrfs` shows,
 * each with whether it is a network namespace now and, when not, why. Returns the number of VRFs
 * (at least 1), which is more than size when the array was too small: grow it and call again
 * (vrfs may be null with size 0, to count). -1 for a negative size or a null array with a
 * positive size (EINVAL), or when /var/run/netns/ cannot be read (logged, errno); a machine
 * without /var/run/netns/ has the default VRF alone. Each listed entry is opened for a moment
 * (one descriptor at a time).
 * Every entry that the listings over every VRF visit is one this call lists, and they visit no
 * other; a listed entry with is_netns 0 is one they cannot enter, which ends them with -1.
 * Threads: any thread, overlapping calls allowed.
 */
NLAPI_EXPORT int nlapi_get_vrfs(nlapi_vrf *vrfs, int size) NLAPI_NOEXCEPT;
/* The state of one VRF name into *vrf_state, as nlapi_get_vrfs gives it (a name that is not a
 * single path component: EINVAL): 0, or -1 for a null argument (EINVAL).
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_get_vrf(const char *vrf, nlapi_vrf *vrf_state) NLAPI_NOEXCEPT;

/* --------------------------------------------------------- interface handle */

#define NLAPI_IFNAME_SIZE 16

/* An interface of one VRF as the configuration calls take it; owns nothing. The calls that create,
 * remove or move the interface keep it up to date. */
typedef struct nlapi_nliface {
    int fd;      /* netlink socket of the interface's VRF, from the cache */
    int ifindex; /* -1 when the interface does not exist or was not looked up */
    char ifname[NLAPI_IFNAME_SIZE]; /* at most 15 characters */
    char vrf[NLAPI_VRF_NAME_SIZE];  /* the VRF the interface is in */
    nlapi_cache *nlcache; /* not owned: it must outlive the handle */
    int vrf_changed;      /* 1 once the interface was moved into another VRF */
} nlapi_nliface;

/* Bit 0 of nlapi_nliface_init's flags: do not look the index up. */
#define NLAPI_NLIFACE_NO_LOOKUP 0x1u

/*
 * Fills the handle for interface ifname of VRF vrf: its VRF's netlink socket and, unless
 * NLAPI_NLIFACE_NO_LOOKUP, its index (-1 when there is no such interface, which is no failure): 0,
 * or -1 with the handle not to be used. Refused: null arguments, names of 16 bytes or more, VRF
 * names of 32 or more. A VRF's first use opens it in the cache (the thread ends in the default VRF).
 * Threads: one thread at a time per cache.
 */
NLAPI_EXPORT int nlapi_nliface_init(nlapi_nliface *nliface, unsigned flags, const char *ifname, const char *vrf,
                                    nlapi_cache *nlcache) NLAPI_NOEXCEPT;
/* 1 when the handle holds an index, 0 when it does not (ifindex -1); -1 for a null handle.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_nliface_is_exist(nlapi_nliface *nliface) NLAPI_NOEXCEPT;
/* 1 after the interface was moved into another VRF, 0 before; -1 for a null handle.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_nliface_vrf_is_changed(nlapi_nliface *nliface) NLAPI_NOEXCEPT;
/*
 * Move the calling thread's network and mount namespace into the handle's VRF
 * and back to the default VRF. When the mount namespace cannot follow, the
 * thread is returned to the network namespace it was in and -1 is returned.
 * Both do nothing for a handle of the default VRF. The VRF's mount namespace shows its /sys; the
 * first change of mount namespace gives the thread a working directory and umask of its own.
 * Threads: one thread at a time per cache. (They move the calling thread alone.)
 */
NLAPI_EXPORT int nlapi_join_interface_vrf(nlapi_nliface *nliface) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_join_default_vrf(nlapi_nliface *nliface) NLAPI_NOEXCEPT;

/* --------------------------------------------------------- request exchange */

struct nlmsghdr;

/* Sends req->nlmsg_len bytes, asking for no acknowledgement (the kernel still answers an error):
 * 0, or -1 (logged). Such an error answer stays queued until netlink_send_request_ack discards it.
 * Threads: any thread, overlapping calls allowed. One call at a time per fd (a cache's socket:
 * one thread at a time per cache). */
NLAPI_EXPORT int netlink_send_request(int fd, struct nlmsghdr *req) NLAPI_NOEXCEPT;
/*
 * Sends the request with NLM_F_ACK and takes the next datagram as its answer.
 * Answers already queued on the socket (left by netlink_send_request or by an
 * interrupted exchange) are discarded first, without waiting. A request whose
 * nlmsg_len is shorter than a netlink header or longer than 32 KiB is refused
 * unsent with "internal error" (the kernel would drop it silently).
 * 0 when acknowledged (ENOBUFS is retried, 100 sends at most); -1 with the reason in errbuf (null:
 * none; else at least 1 byte) and, for a kernel refusal, its code in errno. NLM_F_ACK stays set in
 * req.
 * Threads: any thread, overlapping calls allowed. One call at a time per fd, and no other reader
 * of fd meanwhile: it would take the answer (a cache's socket: one thread at a time per cache).
 */
NLAPI_EXPORT int netlink_send_request_ack(int fd, struct nlmsghdr *req, char *errbuf, size_t errbuf_len) NLAPI_NOEXCEPT;

/* ---------------------------------------------------- interface configuration */

/*
 * Each call sends one request for the handle's interface on its VRF's socket and waits for the
 * kernel's answer: 0, or -1 with the reason logged (a kernel refusal as "netlink_send_request_ack
 * failed: TEXT"). The handle must hold an index, unless a call says otherwise (a check report and
 * -1). None moves the thread; the handle's cache belongs to the calling thread during the call.
 */

/* The MTU.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_set_mtu(nlapi_nliface *nliface, uint32_t mtu) NLAPI_NOEXCEPT;
/* Non-zero shutdown: administratively down; 0: up (only IFF_UP changes).
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_set_shutdown(nlapi_nliface *nliface, int shutdown) NLAPI_NOEXCEPT;
/* The interface group (a security zone's number, see the zones below).
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_set_group(nlapi_nliface *nliface, uint32_t group) NLAPI_NOEXCEPT;
/* The MAC address: 6 bytes, refused unless network_mac_address_is_valid accepts them.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_set_address(nlapi_nliface *nliface, const uint8_t *mac) NLAPI_NOEXCEPT;
/* The alias (IFLA_IFALIAS), not the name: at most 48 bytes (longer: refused unsent); "" removes it.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_set_name_alias(nlapi_nliface *nliface, const char *alias) NLAPI_NOEXCEPT;

/* Prefix lengths above 32 (IPv4) or 128 (IPv6) are refused unsent.
 * Add or remove one address: prefix holds the version (1 IPv4, 2 IPv6; the ipv4_ and ipv6_ forms do
 * not read it, the others pick one by it), the address in network byte order and its prefix length.
 * An addition of an address the interface has is refused (EEXIST). IPv4 requests carry the prefix's
 * broadcast address, but the additions of a /31 (point to point) or /32, which have none, as
 * `ip address add ... brd +` sends them. The removals do nothing (0) once the handle's interface was
 * moved.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_ipv4_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_ipv6_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_ipv4_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_ipv6_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_interface_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) NLAPI_NOEXCEPT;
/* Removes every address of the family (version 1 IPv4, 2 IPv6; any other: -1) from the interface:
 * 0, also when it had none. Once the handle's interface was moved: 0 without a request.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_addresses_clear(nlapi_nliface *nliface, int version) NLAPI_NOEXCEPT;

/*
 * Creates the VLAN PARENT.ID named by the handle: ID is one to four hexadecimal
 * digits and nothing else; any other suffix is sent as VLAN id 0xffff, which
 * the kernel refuses.
 * PARENT is looked up in parent_vrf; the VLAN is created, up, beside it and moved into the handle's
 * VRF in the same request, and the handle then holds its index. The handle must hold none (initialise it
 * with NLAPI_NLIFACE_NO_LOOKUP). A failure after the request can leave the VLAN made.
 * Threads: one thread at a time per cache. (It uses the parent VRF's sockets of the same cache too.)
 */
NLAPI_EXPORT int nlapi_create_interface_sub(nlapi_nliface *nliface, const char *parent_vrf) NLAPI_NOEXCEPT;
/* The same call as nlapi_create_interface_sub (an 802.1Q VLAN; log lines name that function).
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_create_interface_qinq(nlapi_nliface *nliface, const char *parent_vrf) NLAPI_NOEXCEPT;
/* Deletes the handle's interface (a handle without an index: -1, a log line); the handle holds no
 * index afterwards, whatever the kernel said.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_remove_interface(nlapi_nliface *nliface) NLAPI_NOEXCEPT;

/* The base reachable time, in milliseconds, of the interface's ARP (version 1) or ND (2) table.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_neightbl_set_base_reachable_time(nlapi_nliface *nliface, uint64_t time,
                                                                  int version) NLAPI_NOEXCEPT;
/* Moves the interface into VRF name; the handle follows it (vrf, fd, ifindex; vrf_changed 1). On
 * failure the handle may be half moved (vrf already name's) and the interface moved or not:
 * initialise the handle again.
 * Threads: one thread at a time per cache. */
NLAPI_EXPORT int nlapi_interface_set_net_namespace(nlapi_nliface *nliface, const char *name) NLAPI_NOEXCEPT;

/* ------------------------------------------------- route socket and caches */

/* The query side's libnl entry, in the thread's current namespace (none moves it): 0, or -1 (logged).
 * The socket and the caches are the caller's: nl_close and nl_socket_free, nl_cache_put. */

/* A connected NETLINK_ROUTE libnl socket in *sock; null on failure.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_route_connect(struct nl_sock **sock) NLAPI_NOEXCEPT;
/* The link cache (AF_INET); a dump the kernel interrupted is tried again, 100 times at most.
 * Threads: any thread, overlapping calls allowed. One call at a time per socket (libnl locks
 * none). */
NLAPI_EXPORT int nlapi_link_alloc_cache(struct nl_sock *sock, struct nl_cache **link_cache) NLAPI_NOEXCEPT;
/* The qdisc cache of every interface.
 * Threads: any thread, overlapping calls allowed. One call at a time per socket. */
NLAPI_EXPORT int nlapi_qdisc_alloc_cache(struct nl_sock *sock, struct nl_cache **qdisc_cache) NLAPI_NOEXCEPT;
/* The classes of one interface (an index of 0 fails as a failed dump would).
 * Threads: any thread, overlapping calls allowed. One call at a time per socket. */
NLAPI_EXPORT int nlapi_class_alloc_cache(struct nl_sock *sock, int ifindex, struct nl_cache **class_cache) NLAPI_NOEXCEPT;
/* The classifiers attached to parent (a qdisc or class handle) of one interface.
 * Threads: any thread, overlapping calls allowed. One call at a time per socket. */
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

/* One interface. The addresses: an IP tunnel's two ends, or for interfaces named with pptp, pppoe
 * or l2tp_ their own and peer address, for those named with wg their own. */
typedef struct nlapi_iface {
    char name[20];   /* at most 19 characters */
    char alias[256]; /* empty when the interface has none */
    char mac[27]; /* "aa:bb:cc:dd:ee:ff", empty without an address */
    char vrf[NLAPI_VRF_NAME_SIZE]; /* written by the listing over VRFs only */
    uint32_t flags; /* IFF_* */
    uint32_t mtu;
    uint32_t local_addr; /* IPv4, network byte order; 0 when not found */
    uint32_t peer_addr;  /* IPv4, network byte order; 0 when not found */
    int ifindex;         /* in its VRF */
    nlapi_if_netstat stats;
} nlapi_iface;

/* The caller's interface list (17 MiB: allocate it). */
typedef struct nlapi_ifaces {
    nlapi_iface iface[NLAPI_IFACES_SIZE];
    int count; /* set by the caller before a listing; raised per record */
} nlapi_ifaces;

/* Fills the record from the link (alias cleared when the link has none); null pointers: a log line, nothing filled.
 * vrf is not written; the address ioctls of the interfaces named above ask the thread's namespace.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT void fill_link_data(struct rtnl_link *link, nlapi_iface *iface) NLAPI_NOEXCEPT;
/* nl_cache_foreach callback over a link cache, arg an nlapi_ifaces: appends the link at count. A
 * count outside 0 to NLAPI_IFACES_SIZE - 1 stores nothing (a log line per link).
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT void link_check_iface(struct nl_object *link_obj, void *arg) NLAPI_NOEXCEPT;
/* The interface of the thread's namespace named name, into *iface (vrf not written): 0, or -1
 * (not found: no log line). A socket of its own per call.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_get_interface_by_name(const char *name, nlapi_iface *iface) NLAPI_NOEXCEPT;
/* The IPv4 peer (SIOCGIFDSTADDR) or own address (SIOCGIFADDR) of an interface of the thread's
 * namespace, in network byte order: 0, or -1 without a log line. A socket of its own per call.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_get_peer_address_by_interface_name(const char *name, uint32_t *ip_addr) NLAPI_NOEXCEPT;
NLAPI_EXPORT int nlapi_get_inet_address_by_interface_name(const char *name, uint32_t *ip_addr) NLAPI_NOEXCEPT;

/* -------------------------------------------------------- interface listing */

/* Appends the links of the thread's namespace at ifaces->count (vrf not written): the number of
 * links (more than were stored when the list filled up), or -1 (also for an empty link cache).
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_get_interfaces(nlapi_ifaces *ifaces) NLAPI_NOEXCEPT;
/*
 * With a null vrf, every VRF of /var/run/netns/ (its regular files, the entries nlapi_get_vrfs
 * lists) in directory order. The walk fails as a whole (-1, the records of the VRFs before kept)
 * when one VRF cannot be entered (a stale file, another kind of namespace: nlapi_get_vrfs says
 * which and why) or read; that is by design, and callers that want every readable VRF list them
 * one by one (nlapi_get_vrfs names them). A missing /var/run/netns/ lists nothing (0); any other
 * failure to open it is -1.
 * With a vrf, that VRF alone. Appends at count, each record tagged with its VRF; the result is
 * the number of links (summed). No VRF is begun once 32768 were counted. The thread visits each
 * VRF and ends in the default VRF.
 * Threads: any thread, overlapping calls allowed. (The walk moves the calling thread alone.)
 */
NLAPI_EXPORT int nlapi_get_interfaces_composition(nlapi_ifaces *ifaces, const char *vrf) NLAPI_NOEXCEPT;

/* ------------------------------------------------------------ neighbours */

#define NLAPI_ARPS_SIZE 32768

/* One neighbour (ARP or neighbour discovery) entry. */
typedef struct nlapi_arp {
    char ifname[20];
    uint32_t state; /* NUD_* bits */
    char lladdr[27]; /* "aa:bb:cc:dd:ee:ff" */
    char used[10]; /* used time in minutes, decimal */
    network_ip_address ip;
    char vrf[NLAPI_VRF_NAME_SIZE]; /* written by the listing */
} nlapi_arp;

/* What link_check_arp is given: where it writes and how far. */
typedef struct nlapi_arp_data {
    struct nl_cache *link_cache; /* of the same namespace: the interface names */
    nlapi_arp *arps;
    int count;    /* position of the next record */
    int size;     /* positions arps holds */
    int overflow; /* set to 1 when an entry found arps full */
} nlapi_arp_data;

/* nl_cache_foreach callback over a neighbour cache, arg an nlapi_arp_data: writes the entry at count
 * and raises it. Entries without address, state or a known interface are passed over.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT void link_check_arp(struct nl_object *link_obj, void *arg) NLAPI_NOEXCEPT;
/*
 * arps must hold NLAPI_ARPS_SIZE records, whatever the number of neighbours:
 * the list has no count of its own, and the walk writes up to its full
 * capacity (by design). With a null vrf, every VRF; the walk fails as a whole
 * when one VRF cannot be entered or read (as nlapi_get_interfaces_composition).
 * With a vrf, that VRF alone, from position 0.
 * The result counts entries: each VRF's records start at the count of those before, and an entry
 * passed over leaves a position without a record (zero arps first: its ifname stays empty). The
 * thread ends in the default VRF.
 * Cost: the kernel keeps one neighbour table for every namespace, and a VRF's listing is one dump
 * of it, for which the kernel walks the entries of every namespace to find the VRF's own: some 10
 * to 15 ns per entry of the whole router, measured 0.1 ms a VRF among 100 VRFs of 30 entries each,
 * 0.4 to 0.55 ms among 1,000. Listing every VRF so costs the VRFs times the router's entries, and
 * grows with the square of the VRFs (about 0.5 s at 1,000 VRFs of 30 entries). A daemon that
 * watches every VRF's neighbours keeps them from the monitor's events (NLAPI_MONITOR_NEIGH)
 * rather than list every VRF again and again.
 * Threads: any thread, overlapping calls allowed. (The walk moves the calling thread alone.)
 */
NLAPI_EXPORT int nlapi_get_arps_composition(nlapi_arp *arps, const char *vrf) NLAPI_NOEXCEPT;
/* Deletes the neighbours of cnt records (by ip and ifname; vrf is not read) in the thread's
 * namespace: 0, or -1 at the first failure (those before stay deleted).
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_delete_neighbors(const nlapi_arp *arp, int cnt) NLAPI_NOEXCEPT;

/* -------------------------------------------------------- security zones */

#define NLAPI_ZONES_SIZE 256
#define NLAPI_ZONE_IFACES_SIZE 4094

/* One security zone: a named interface group of /etc/iproute2/group. */
typedef struct nlapi_zone {
    char name[64];
    uint32_t group; /* the interface group number */
    char ifaces[NLAPI_ZONE_IFACES_SIZE][32]; /* names of its interfaces, in the order found */
    int count;
} nlapi_zone;

/* The caller's zone record (32 MiB: allocate it, zeroed, for each query). */
typedef struct nlapi_zones {
    nlapi_zone zone[NLAPI_ZONES_SIZE]; /* in the group file's order */
    int count;
    int initialized; /* 1 once the group file was read */
} nlapi_zones;

/* An initialised record whose count is outside 0..NLAPI_ZONES_SIZE is refused (-1).
 * The thread's namespace: reads the group file on the record's first use (none: 0 zones; a line it
 * cannot read: -1), then appends each zone's interface names; a full zone takes no more (logged).
 * The number of zones, or -1.
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT int nlapi_get_zones_composition_all(nlapi_zones *zones) NLAPI_NOEXCEPT;
/*
 * The current namespace, then every other VRF (as nlapi_get_interfaces_composition visits them).
 * The walk fails as a whole (-1) when one VRF cannot be entered or read, by design (the names added
 * so far stay in the record).
 * Each zone lists the interfaces of every VRF, without their VRF. The thread ends in the default
 * VRF (without /var/run/netns/ it is not moved: the current namespace's zones stand).
 * Threads: any thread, overlapping calls allowed. (The walk moves the calling thread alone.)
 */
NLAPI_EXPORT int nlapi_get_zones_composition_from_all_namespaces(nlapi_zones *zones) NLAPI_NOEXCEPT;

/* ------------------------------------------------------- counter arithmetic */

/* result = a + b (or a - b), counter by counter modulo 2^64; a null block: null with EINVAL.
 * Returns result, which may be a or b (accumulating in place).
 * Threads: any thread, overlapping calls allowed. */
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
 * answering from that call's namespace ever after. The thread is not moved;
 * a null argument: 1 (logged).
 * Threads: callers serialise. Every call, a failing one too, writes the process-wide handle and
 * family (see the top of this header): one lock for the process around every call. It may overlap
 * with every other call, nlapi_wireguard_get_iface included.
 */
NLAPI_EXPORT int nlapi_l2tp_query_iface(const char *ifname, network_ip_address *local,
                                        network_ip_address *peer) NLAPI_NOEXCEPT;

#define NLAPI_WG_KEY_LEN 32

/* One allowed IP of a WireGuard peer (from malloc). */
typedef struct nlapi_wg_allowedip {
    uint16_t family; /* AF_INET or AF_INET6 */
    uint8_t ip[16];  /* network byte order: IPv4 in ip[0..3], IPv6 in ip[0..15] */
    uint8_t cidr;    /* prefix length */
    struct nlapi_wg_allowedip *next_allowedip; /* null for the last */
} nlapi_wg_allowedip;

/* A time as the kernel sends it: seconds and nanoseconds of the wall clock. */
typedef struct nlapi_wg_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
} nlapi_wg_timespec;

/* One peer of a WireGuard device (from malloc). */
typedef struct nlapi_wg_peer {
    uint32_t flags;                          /* not filled */
    uint8_t public_key[NLAPI_WG_KEY_LEN];
    uint8_t preshared_key[NLAPI_WG_KEY_LEN]; /* never filled */
    uint8_t endpoint[28];                    /* not filled (room for a struct sockaddr_in6) */
    nlapi_wg_timespec last_handshake_time;   /* all zero: no handshake yet */
    uint64_t rx_bytes;
    uint64_t tx_bytes;
    uint16_t persistent_keepalive_interval; /* not filled */
    uint16_t peer_attr11;                   /* the kernel's peer attribute 11, as it sends it */
    nlapi_wg_allowedip *first_allowedip; /* null when the peer has none */
    nlapi_wg_allowedip *last_allowedip;  /* the list's last (every allowed IP is listed) */
    struct nlapi_wg_peer *next_peer; /* in the kernel's order; null for the last */
} nlapi_wg_peer;

/* The caller's WireGuard device record; the lists it points to are the caller's to free. */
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
 * A null argument: 1 (logged).
 * Threads: callers serialise. Its calls take turns among themselves only (a lock of their own):
 * it may overlap with nlapi_l2tp_query_iface, whose handle is another, and with every other call.
 * (The contract keeps the right to a process-wide handle: GUIDE.md, "Tunnels".)
 */
NLAPI_EXPORT int nlapi_wireguard_get_iface(const char *ifname, nlapi_wg_device *dev) NLAPI_NOEXCEPT;
/* Frees the peer and allowed-IP records of dev and clears its list; dev itself stays the caller's.
 * A null dev is ignored.
 * Threads: any thread, overlapping calls allowed. */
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

/* The caller's list of switch ports and port channels. */
typedef struct nlapi_switchports {
    nlapi_switchport port[NLAPI_SWITCHPORTS_SIZE];
    int count; /* set by the caller (normally to 0) before the call; raised per record */
} nlapi_switchports;

/*
 * The VLAN membership of the switch ports and port channels of the bridge in
 * the calling thread's namespace, appended to the list; bonded members of a
 * listed port channel get a copy of its VLANs. 0, or -1.
 * -1 also when a 21st record is needed (the records filled stay). switchports must not be null.
 * A socket of its own per call.
 * Threads: any thread, overlapping calls allowed.
 */
NLAPI_EXPORT int nlapi_switchport_get_cfg(nlapi_switchports *switchports) NLAPI_NOEXCEPT;

/* ------------------------------------------------------------ QoS counters */

/*
 * Counters of one qdisc or class (handle: major in the upper 16 bits, minor in
 * the lower) of an interface of the calling thread's namespace. The counters
 * are written only on success; `reserved` is not read.
 * A missing interface, qdisc or class is a check report and -1. Each call dumps the links and the
 * qdiscs (or the interface's classes) on a socket of its own.
 * Threads: any thread, overlapping calls allowed.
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

/* One traffic-control object and its counters, written when the object is found (left as they
 * were when it is not). */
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

/* One interface entry of the report (680 KiB: allocate it). Each group is used up to its count, and
 * a count above the group's capacity reads as the capacity; a null slot below it fails the call. */
typedef struct nlapi_qos {
    uint32_t done; /* 1 once read; an entry holding 1 is skipped */
    char vrf[NLAPI_VRF_NAME_SIZE]; /* "1" (or "") for the default VRF */
    char ifname[20];
    nlapi_qos_stat *policy[NLAPI_QOS_POLICY_SIZE]; /* qdisc handles */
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
 * The current namespace, then every other VRF (as nlapi_get_interfaces_composition visits them).
 * The walk fails as a whole when one VRF cannot be entered or read, by design (the counters written
 * so far stay in the report).
 * Call it from the default VRF: the first pass reads the thread's namespace for the entries of
 * VRF "1". An entry whose interface is not in its VRF stays unread (done 0). The walk stops once
 * every entry is read (after the first pass: no switch); else it needs /var/run/netns/ (missing:
 * -1) and the thread ends in the default VRF.
 * In each VRF the classifiers of one parent on one interface are dumped once: every classifier
 * object of that parent (in any entry of that interface) is read from that one snapshot, so their
 * counters are of one moment; the first classifier of the dump with the object's handle counts.
 * Cost: per VRF one link and one qdisc dump, per interface entry with classes one class dump,
 * per parent one classifier dump; the entries are grouped by their VRF name once per call, so a VRF's
 * pass costs its own entries whatever the other VRFs hold. The records are large and the call
 * reads a slot only below its count: allocate them, and leave the unused slots unwritten.
 * Threads: any thread, overlapping calls allowed. (The walk moves the calling thread alone.)
 */
NLAPI_EXPORT int nlapi_get_qos_statistic_from_all_namespaces(nlapi_all_qos *all_qos) NLAPI_NOEXCEPT;

/* ------------------------------------------------------------ event monitor */

/*
 * A monitor follows the changes of links, addresses, neighbours and VRFs, in
 * one VRF or in every VRF (the default one, every namespace of
 * /var/run/netns/ at the time, and every VRF that appears later), behind one
 * descriptor the caller polls or puts into its own event loop:
 *
 *     nlapi_monitor *mon;
 *     nlapi_monitor_open(&mon, NLAPI_MONITOR_LINK | NLAPI_MONITOR_VRF, NULL, 0);
 *     poll nlapi_monitor_fd(mon) for POLLIN, then nlapi_monitor_read(mon, events, 64, &count)
 *     until count is 0; nlapi_monitor_close(mon) at the end.
 *
 * Why these names and records:
 * - nlapi_monitor is opaque and the library's (allocated by the open, freed
 *   by the close, as the address list is): it holds one socket per followed
 *   VRF, and their number changes while it runs, which no fixed caller
 *   record can hold. Open and close are its whole life, as with a file.
 * - The events are plain records the caller owns, one nlapi_event each: its
 *   kind, new or deleted, its VRF, and the facts of its kind in a union
 *   named `data` (C99 has no anonymous unions). Reads fill an array the
 *   caller passes, so a loop reuses one array for months without the heap.
 * - The facts are those the kernel's message carries, with the library's
 *   own record types: addresses as network_ip_address (version 0: absent),
 *   names in the sizes of the other records. Interfaces are named by index
 *   in address and neighbour events: the kernel's messages carry no name
 *   (an IPv4 address's label is its interface's name unless it was given
 *   another), and a name looked up later may belong to a link made since.
 * - An overrun cannot be undone, only made known: the VRF's events in
 *   between are lost, so the monitor delivers one NLAPI_EVENT_RESYNC for
 *   that VRF (the caller lists it again) and counts it. What the VRF's
 *   socket still held then is dropped with it: it dates from before the
 *   listing, and applied after it would undo the listing's newer state.
 *   A notification larger than the room it was read into, or one the kernel
 *   could not deliver (an error on the socket), is lost alike: a resync.
 * - No VRF goes unfollowed without a word: a VRF the monitor cannot follow
 *   gives an NLAPI_EVENT_NOT_FOLLOWED that names it and says why, and is
 *   counted; the monitor keeps trying, and says "new" once it follows it.
 *
 * What each kind follows (the kernel's RTM_NEWLINK of a changed link is
 * "new", as the kernel sends it):
 * - links: RTM_NEWLINK, RTM_DELLINK of the links themselves (the bridge's
 *   per-port messages of family AF_BRIDGE are passed over);
 * - addresses: RTM_NEWADDR, RTM_DELADDR of IPv4 and IPv6;
 * - neighbours: RTM_NEWNEIGH, RTM_DELNEIGH of IPv4 and IPv6 (the bridge's
 *   forwarding entries are passed over);
 * - VRFs: a VRF that became a namespace under /var/run/netns/ since the
 *   open ("new", its events follow) or whose entry was removed or renamed
 *   ("del": the monitor stops following it; its events queued before are
 *   delivered first; a rename is the old name's "del", then the new one's
 *   "new"). VRF events are delivered when NLAPI_MONITOR_VRF is asked for;
 *   a monitor of every VRF follows VRFs as they come and go either way.
 *   The VRFs present at the open give no event. A new VRF is followed from
 *   the read that sees it appear: what happened in it before its event is
 *   not delivered, so the caller lists it on its "new" event (with the
 *   initial state, its state follows that event).
 *
 * Initial state. With NLAPI_MONITOR_INITIAL_STATE among the kinds, for every VRF it follows (at
 * the open, every VRF followed later, and again after each of its resyncs) the monitor first
 * delivers that VRF's current links, addresses and neighbours of the kinds asked for, as "new"
 * events, read with one dump per kind through the VRF's own socket; then one NLAPI_EVENT_SYNCED
 * of that VRF; then its changes. Changes that happen while the dumps are read come in their
 * place among the dumps' events (each is newer than what came before it), so a table that
 * applies every event in order is the kernel's state once SYNCED has come, and stays so: no
 * separate listing, no gap. After an NLAPI_EVENT_RESYNC of a VRF, the VRF's state comes again
 * before its SYNCED: a daemon drops that VRF's entries at the resync (or marks them and drops
 * those that SYNCED finds unrefreshed). A dump the kernel reports interrupted (its tables changed
 * meanwhile) is read again; a VRF whose state cannot be read (the kernel refuses the dump three
 * times, or 16 dumps in a row are interrupted) is announced NOT_FOLLOWED and taken up again
 * later. A monitor of VRF events alone gives SYNCED at once. At most 16 VRFs have their dumps
 * running at a time; the others wait their turn, their changes delivered meanwhile.
 *
 * VRFs that cannot be followed. A name the monitor cannot follow (no
 * descriptor or no memory to be had, no permission to enter it, a name that
 * has been no network namespace for a second, the time `ip netns add` takes
 * to make one) gives one NLAPI_EVENT_NOT_FOLLOWED, whatever the kinds asked
 * for, at the open's first read for the names there at the open and at
 * once for later ones: data.failure holds errno (EMFILE, ENFILE, ENOMEM,
 * EACCES, EPERM ...; EINVAL for a name that is no network namespace) and
 * the system's text with what failed. The log has one line per such VRF,
 * and nlapi_monitor_get_stats counts them (unfollowed now, not_followed
 * since the open); the read that met it does not fail for it. The monitor
 * tries the name again, ever more rarely (every 2 s at most for a failure,
 * every second for a name that is no namespace), and at once when it frees
 * a descriptor or follows another name that had failed. When it follows
 * it, an NLAPI_EVENT_VRF "new" says so, again whatever the kinds asked for:
 * list that VRF then. When its name goes first, an NLAPI_EVENT_VRF "del".
 *
 * VRFs are names. A VRF is a name under /var/run/netns/ (or "1"), here as
 * in every call that takes one and in the listings of every VRF. Two names
 * of one namespace (a bind mount of one onto the other, or a name of the
 * default namespace) are two VRFs to the monitor: each followed with a
 * socket of its own, its events delivered under its own name, as a listing
 * of every VRF lists that namespace's links under each name. So a daemon
 * keyed by VRF name finds each name's events under that name, and deleting
 * either name leaves the other followed as before ("del" for the one
 * deleted only). One socket per VRF, created inside the VRF's namespace
 * (the thread enters it for that one call and returns at once to the
 * namespace it was in: no call leaves the thread moved). A VRF name is a
 * single path component under /var/run/netns/ of at most 31 bytes.
 *
 * Descriptors: one per VRF followed (its socket), three of the monitor's
 * own (the epoll set, the directory watch, the timer), and two more for a
 * moment while a VRF is being followed. A daemon that follows many VRFs
 * raises its soft limit (RLIMIT_NOFILE) to its hard one at start.
 *
 * Receive buffers: rcvbuf bytes per VRF socket (0: 8 MiB, enough for a
 * burst of some thousands of changes per VRF between two reads; raised past
 * the system's limit where the process may, CAP_NET_ADMIN).
 *
 * Results are 0 and -1, with the reason in the system log and in nlapi_last_error() as
 * everywhere. Without the initial state, the usual order: open the monitor, then list what is
 * there, then apply the events, so that no change falls between the listing and the events.
 * A monitor is to its calls what a cache is to the configuration calls:
 * calls on one monitor do not overlap; different monitors may.
 */

/* Kinds to follow, or'ed into nlapi_monitor_open's kinds. */
#define NLAPI_MONITOR_LINK 0x1u
#define NLAPI_MONITOR_ADDR 0x2u
#define NLAPI_MONITOR_NEIGH 0x4u
#define NLAPI_MONITOR_VRF 0x8u
#define NLAPI_MONITOR_ALL 0xfu
/* An option, or'ed into the kinds: each VRF's current state first (see "Initial state"). */
#define NLAPI_MONITOR_INITIAL_STATE 0x100u

/* nlapi_event.kind */
#define NLAPI_EVENT_LINK 1u
#define NLAPI_EVENT_ADDR 2u
#define NLAPI_EVENT_NEIGH 3u
#define NLAPI_EVENT_VRF 4u
#define NLAPI_EVENT_RESYNC 5u /* events of the VRF were lost: list it again */
#define NLAPI_EVENT_NOT_FOLLOWED 6u /* the VRF cannot be followed (data.failure): tried again */
#define NLAPI_EVENT_SYNCED 7u       /* the VRF's current state has been delivered (initial state) */

/* nlapi_event.action (0 for NLAPI_EVENT_RESYNC, NOT_FOLLOWED and SYNCED) */
#define NLAPI_EVENT_NEW 1u
#define NLAPI_EVENT_DEL 2u

#define NLAPI_LINK_KIND_SIZE 16
#define NLAPI_LLADDR_SIZE 32
#define NLAPI_EVENT_ALIAS_SIZE 256 /* an alias of up to 255 bytes, as the kernel keeps it */
#define NLAPI_EVENT_DATA_SIZE 472  /* nlapi_event.data, whatever its kind: room to grow */

typedef struct nlapi_event_link {
    int32_t ifindex;
    uint32_t flags;  /* IFF_* */
    uint32_t mtu;    /* 0 when the message carries none */
    int32_t master;  /* the master's index (bridge, bond, VRF device), 0 for none */
    char ifname[NLAPI_IFNAME_SIZE];
    char kind[NLAPI_LINK_KIND_SIZE]; /* "veth", "bridge", ...; "" when the kernel names none */
    uint8_t operstate;               /* IF_OPER_* (6 up, 2 down, 0 unknown) */
    uint8_t lladdr_len;              /* 0: no link-layer address */
    uint8_t reserved0[2];            /* 0 */
    uint32_t group;                  /* the interface group (0: "default") */
    uint8_t lladdr[NLAPI_LLADDR_SIZE]; /* the link-layer address, lladdr_len bytes */
    char alias[NLAPI_EVENT_ALIAS_SIZE]; /* "" when it has none */
} nlapi_event_link;

typedef struct nlapi_event_addr {
    int32_t ifindex;
    uint8_t family;    /* AF_INET or AF_INET6 */
    uint8_t prefixlen;
    uint8_t scope;     /* RT_SCOPE_*: 0 global, 253 link, 254 host */
    uint32_t flags;    /* IFA_F_* */
    network_ip_address local;     /* the interface's own address */
    network_ip_address peer;      /* a point-to-point peer; version 0 when none */
    network_ip_address broadcast; /* version 0 when none */
    char label[NLAPI_IFNAME_SIZE]; /* IPv4 only; "" when none */
} nlapi_event_addr;

typedef struct nlapi_event_neigh {
    int32_t ifindex;
    uint16_t state;     /* NUD_* bits */
    uint8_t lladdr_len; /* 0: no link-layer address */
    network_ip_address dst;
    uint8_t lladdr[NLAPI_LLADDR_SIZE];
} nlapi_event_neigh;

/* Why a VRF is not followed. */
typedef struct nlapi_event_failure {
    int32_t error; /* errno: EMFILE, ENOMEM, EACCES ...; EINVAL for a name that is no network namespace */
    char reason[NLAPI_VRF_REASON_SIZE]; /* the system's text with what failed:
                                           "cannot open /var/run/netns/blue: Too many open files" */
} nlapi_event_failure;

/*
 * One event. vrf: the VRF it happened in ("1" for the default); for kinds VRF, RESYNC,
 * NOT_FOLLOWED and SYNCED the VRF concerned, and data is used by NOT_FOLLOWED alone.
 * Growth: the records keep their sizes for good (an nlapi_event is 512 bytes whatever its kind,
 * its data 472, nlapi_monitor_stats 64). Facts to come take room that is zero today (the
 * library clears every byte of each record it fills, the union's spare room and every
 * reserved field included) and new kinds or actions get new numbers. So a program built against
 * this header reads the events of a later library as it reads these, passing over the kinds and
 * actions it does not know; and a program built against a later header, reading this library's
 * events, finds zero in every field this one leaves out.
 */
typedef struct nlapi_event {
    uint32_t kind;   /* NLAPI_EVENT_* */
    uint32_t action; /* NLAPI_EVENT_NEW or NLAPI_EVENT_DEL */
    char vrf[NLAPI_VRF_NAME_SIZE];
    union {
        nlapi_event_link link;
        nlapi_event_addr addr;
        nlapi_event_neigh neigh;
        nlapi_event_failure failure;
        uint8_t room[NLAPI_EVENT_DATA_SIZE]; /* the union's size: zero where its kind ends */
    } data;
} nlapi_event;

/* What a monitor has done since its open. */
typedef struct nlapi_monitor_stats {
    uint64_t events;       /* delivered by nlapi_monitor_read, resync events included */
    uint64_t overruns;     /* resync events: a VRF socket's buffer overran (or a message did not fit) */
    uint32_t vrfs;         /* VRFs followed now */
    uint32_t pending;      /* names under /var/run/netns/ waiting (a moment) to become namespaces */
    uint32_t unfollowed;   /* VRFs announced as not followed, not followed yet */
    uint32_t syncing;      /* VRFs whose initial state is yet to be delivered (initial state) */
    uint64_t not_followed; /* NLAPI_EVENT_NOT_FOLLOWED events since the open */
    uint64_t reserved[3];  /* 0 */
} nlapi_monitor_stats;

typedef struct nlapi_monitor nlapi_monitor;

/*
 * Opens a monitor of kinds (NLAPI_MONITOR_* bits, at least one) into *monitor: with a null vrf
 * every VRF, else that VRF alone (which must be a namespace now, and one it can follow; if it is
 * deleted the monitor gives its VRF event and follows it again once the name is a namespace
 * again). rcvbuf: bytes per VRF socket, 0 for the default. 0, or -1 with *monitor null and
 * nothing left open. A monitor of every VRF fails only when it cannot follow the default VRF or
 * watch /var/run/netns/; the other VRFs it cannot follow are announced by its first read.
 * Threads: any thread, overlapping calls allowed.
 */
NLAPI_EXPORT int nlapi_monitor_open(nlapi_monitor **monitor, unsigned kinds, const char *vrf,
                                    uint32_t rcvbuf) NLAPI_NOEXCEPT;
/* The descriptor to poll for POLLIN (an epoll descriptor: the monitor's, never close it), or
 * -1 for a null monitor. Readable while an event may wait; a read of 0 events is possible after
 * a wake-up whose messages held none of the kinds asked for.
 * Threads: one thread at a time per cache. The monitor counts as the cache. */
NLAPI_EXPORT int nlapi_monitor_fd(const nlapi_monitor *monitor) NLAPI_NOEXCEPT;
/*
 * Reads, without waiting, up to size events into events and sets *count to their number (0
 * when none waits): 0, or -1 (logged; *count says how many were stored before). Events of one
 * VRF come in the kernel's order; VRFs take turns. Following a VRF that has just appeared
 * happens here (the thread enters it for a moment).
 * Threads: one thread at a time per cache. The monitor counts as the cache.
 */
NLAPI_EXPORT int nlapi_monitor_read(nlapi_monitor *monitor, nlapi_event *events, unsigned size,
                                    unsigned *count) NLAPI_NOEXCEPT;
/* The monitor's counters into *stats: 0, or -1 for a null argument.
 * Threads: one thread at a time per cache. The monitor counts as the cache. */
NLAPI_EXPORT int nlapi_monitor_get_stats(const nlapi_monitor *monitor, nlapi_monitor_stats *stats) NLAPI_NOEXCEPT;
/* Closes every socket and descriptor of the monitor and frees it; a null monitor is ignored.
 * Threads: one thread at a time per cache. The monitor counts as the cache. */
NLAPI_EXPORT void nlapi_monitor_close(nlapi_monitor *monitor) NLAPI_NOEXCEPT;

/* ----------------------------------------------------- interface address list */

/* The calling thread's namespace's addresses, as the C library's getifaddrs gives them; a null ifap: -1, EINVAL.
 * Otherwise 0, or -1 with errno and *ifap null. A socket of its own per call; an attempt during
 * which the links changed starts again. Free the list with nlapi_freeifaddrs.
 * Threads: any thread, overlapping calls allowed. Its socket is close-on-exec: a program that
 * another thread starts meanwhile does not inherit it. */
NLAPI_EXPORT int nlapi_getifaddrs(struct ifaddrs **ifap) NLAPI_NOEXCEPT;
/* Frees a list of nlapi_getifaddrs (through the C library's freeifaddrs).
 * Threads: any thread, overlapping calls allowed. */
NLAPI_EXPORT void nlapi_freeifaddrs(struct ifaddrs *ifa) NLAPI_NOEXCEPT;

/* ---------------------------------------------------- version and layouts */

/*
 * The library's version, major.minor.patch, into each argument that is not null; 0.
 * What the numbers promise: a program built against the header of version M.N.x works with a
 * library of major version M and minor version N or later. A later minor version only adds
 * (functions, constants, event kinds, facts in room that is zero today: see nlapi_event's
 * growth); every record of this header keeps its size and its fields their places and sizes. A
 * new major version may change any of them, and a patch version changes none.
 * Threads: any thread, overlapping calls allowed.
 */
NLAPI_EXPORT int nlapi_version(unsigned *major, unsigned *minor, unsigned *patch) NLAPI_NOEXCEPT;

/*
 * How this library lays out a record of this header, so that a program that loads it at run
 * time (a language binding, a plug-in) can check that its own records are the library's before
 * it passes one. record: the record's name here ("nlapi_iface", "network_ip_address"). With a
 * null field, the record's size into *size (and 0 into *offset); with a field's name ("mtu"; a
 * member of an unnamed nested record or union after that field's name and a dot: "data.link"),
 * its offset in the record into *offset and its size into *size. offset may be null. Every record
 * of the header and every field of each is known.
 * 0; -1 with errno ENOENT for a record or field this library does not know (one of another
 * header: nothing is logged, the caller says what it missed), EINVAL for a null record or size.
 * Threads: any thread, overlapping calls allowed.
 */
NLAPI_EXPORT int nlapi_record_layout(const char *record, const char *field, size_t *offset,
                                     size_t *size) NLAPI_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
