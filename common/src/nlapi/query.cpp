// Interface records and listings: one record per libnl link object, the
// list of every link of a namespace, of one VRF or of every VRF, and the two
// ioctl lookups of a point-to-point interface's IPv4 addresses.
#include "c_ext/c_ext.h"
#include "check.h"
#include "fd_owner.h"
#include "last_error.h"
#include "netstat_fields.h"
#include "nl_owner.h"
#include "nlapi.h"
#include "query_internal.h"
#include "text_tables.h"
#include "walk.h"

#include <netlink/route/link.h>
#include <netlink/route/link/ipgre.h>
#include <netlink/route/link/ipip.h>
#include <netlink/route/link/ipvti.h>
#include <netlink/route/link/sit.h>

#include <algorithm>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>

namespace {

// One of the two ioctl lookups of an interface's IPv4 address, with the
// report ids of its argument checks.
struct AddressLookup {
    const char *func;
    unsigned long request;
    int name_line;
    int addr_line;
};
constexpr AddressLookup peer_lookup{"nlapi_get_peer_address_by_interface_name", SIOCGIFDSTADDR, 410, 411};
constexpr AddressLookup inet_lookup{"nlapi_get_inet_address_by_interface_name", SIOCGIFADDR, 517, 518};

int lookup_address(const AddressLookup &lookup, const char *name, uint32_t *ip_addr)
{
    if (check_ptr_is_null(lookup.func, lookup.name_line, "name", name) ||
        check_ptr_is_null(lookup.func, lookup.addr_line, "ip_addr", ip_addr))
        return -1;
    // The kernel's name field holds 15 characters: a longer name names no interface.
    if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
        return -1;
    FdOwner sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return -1;
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ));
    if (ioctl(sock.get(), lookup.request, &ifr) != 0)
        return -1;
    const auto *addr = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
    *ip_addr = addr->sin_addr.s_addr;
    return 0;
}

bool name_has(const char *name, const char *word)
{
    return std::strstr(name, word) != nullptr;
}

void read_counters(struct rtnl_link *link, nlapi_if_netstat *stats)
{
    for (const netstat::Field &field : netstat::fields)
        stats->*field.member = rtnl_link_get_stat(link, field.stat);
}

// The text nl_addr2str writes for a plain link-layer address (of no family
// or the one libnl gives 6-byte ones, whose prefix length is its whole length)
// that fits the field whole: its bytes in lower-case hexadecimal, separated
// by colons.
// Written here without nl_addr2str's snprintf and strncat per byte, which
// were the listing's largest cost per link after libnl's own parsing; false
// for every other address, which nl_addr2str writes.
bool write_plain_link_layer_address(const struct nl_addr *addr, char *text, size_t size)
{
    const unsigned int len = nl_addr_get_len(addr);
    const int family = nl_addr_get_family(addr);
    if ((family != AF_UNSPEC && family != AF_LLC) || nl_addr_get_prefixlen(addr) != 8 * len)
        return false;
    return nltext::mac_text(static_cast<const unsigned char *>(nl_addr_get_binary_addr(addr)), len, text, size);
}

// Any other address as nl_addr2str writes it, cut to the field as it cuts a
// long hexadecimal one. nl_addr2str is not given the field itself: an IPv4 or
// IPv6 text that does not fit leaves its buffer unwritten (unterminated, or
// another link's text in a reused list), and with a prefix length after such
// a text it then reads past the buffer for its end.
void write_address_text_cut_to_field(const struct nl_addr *addr, char *text, size_t size)
{
    char whole[160]; // 32 bytes in hexadecimal with colons, or the longest IPv6 text, and a prefix
    nl_addr2str(addr, whole, sizeof(whole));
    strlcpy(text, whole, size);
}

void read_link_layer_address(struct rtnl_link *link, nlapi_iface *iface)
{
    struct nl_addr *addr = rtnl_link_get_addr(link);
    if (addr == nullptr || nl_addr_get_len(addr) == 0)
        iface->mac[0] = '\0';
    else if (!write_plain_link_layer_address(addr, iface->mac, sizeof(iface->mac)))
        write_address_text_cut_to_field(addr, iface->mac, sizeof(iface->mac));
}

// The own address of a point-to-point or WireGuard interface.
void read_inet_address(nlapi_iface *iface)
{
    if (nlapi_get_inet_address_by_interface_name(iface->name, &iface->local_addr) != 0) {
        log_add(LOG_DEBUG, "<%s> can not get inet IP address of interface '%s'", "fill_link_data", iface->name);
        last_error_carry_on(); // the record is filled without it
    }
}

// The peer first; without it the own address is not looked up either.
void read_point_to_point_addresses(nlapi_iface *iface)
{
    if (nlapi_get_peer_address_by_interface_name(iface->name, &iface->peer_addr) != 0) {
        log_add(LOG_DEBUG, "<%s> can not get peer IP address of interface '%s'", "fill_link_data", iface->name);
        last_error_carry_on();
        return;
    }
    read_inet_address(iface);
}

// An IP tunnel's two ends as libnl parsed them from the link's info data.
struct TunnelKind {
    int (*is_kind)(struct rtnl_link *);
    uint32_t (*local)(struct rtnl_link *);
    uint32_t (*remote)(struct rtnl_link *);
};
constexpr TunnelKind tunnel_kinds[] = {
    {rtnl_link_is_ipgre, rtnl_link_ipgre_get_local, rtnl_link_ipgre_get_remote},
    {rtnl_link_is_ipgretap, rtnl_link_ipgre_get_local, rtnl_link_ipgre_get_remote},
    {rtnl_link_is_ipip, rtnl_link_ipip_get_local, rtnl_link_ipip_get_remote},
    {rtnl_link_is_ipvti, rtnl_link_ipvti_get_local, rtnl_link_ipvti_get_remote},
    {rtnl_link_is_sit, rtnl_link_sit_get_local, rtnl_link_sit_get_remote},
};

// The name rules come first: a tunnel named like a PPP session takes its
// addresses from the ioctls.
void read_addresses(struct rtnl_link *link, nlapi_iface *iface)
{
    const char *name = iface->name;
    if (name_has(name, "pptp") || name_has(name, "pppoe") || name_has(name, "l2tp_")) {
        read_point_to_point_addresses(iface);
        return;
    }
    if (name_has(name, "wg")) {
        read_inet_address(iface);
        return;
    }
    for (const TunnelKind &kind : tunnel_kinds) {
        if (kind.is_kind(link)) {
            iface->local_addr = kind.local(link);
            iface->peer_addr = kind.remote(link);
            return;
        }
    }
}

// The records the listing appended from index `first` on: those the list
// holds (a caller's count outside the list's bounds tags nothing outside it).
void tag_records(nlapi_ifaces *ifaces, int first, const char *vrf)
{
    const int begin = std::clamp(first, 0, NLAPI_IFACES_SIZE);
    const int end = std::clamp(ifaces->count, 0, NLAPI_IFACES_SIZE);
    for (int i = begin; i < end; ++i)
        strlcpy(ifaces->iface[i].vrf, vrf, sizeof(ifaces->iface[i].vrf));
}

} // namespace

extern "C" {

void fill_link_data(struct rtnl_link *link, nlapi_iface *iface) noexcept
{
    const LastErrorScope last_error_scope;
    if (link == nullptr || iface == nullptr) {
        log_add(LOG_DEBUG, "<%s> null %s", __func__, link == nullptr ? "link" : "iface");
        return;
    }
    read_counters(link, &iface->stats);
    iface->local_addr = 0;
    iface->peer_addr = 0;
    const char *name = rtnl_link_get_name(link);
    strlcpy(iface->name, name != nullptr ? name : "", sizeof(iface->name));
    // Cleared for a link without one, so that a reused record shows no
    // alias of another interface.
    if (const char *alias = rtnl_link_get_ifalias(link))
        strlcpy(iface->alias, alias, sizeof(iface->alias));
    else
        std::memset(iface->alias, 0, sizeof(iface->alias));
    iface->mtu = rtnl_link_get_mtu(link);
    iface->ifindex = rtnl_link_get_ifindex(link);
    read_link_layer_address(link, iface);
    iface->flags = rtnl_link_get_flags(link);
    read_addresses(link, iface);
}

void link_check_iface(struct nl_object *link_obj, void *arg) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 194, "link_obj", link_obj) || check_ptr_is_null(__func__, 195, "arg", arg))
        return;
    auto *ifaces = static_cast<nlapi_ifaces *>(arg);
    // A count the caller left outside the list stores nothing either.
    if (ifaces->count < 0 || ifaces->count >= NLAPI_IFACES_SIZE) {
        log_add(LOG_DEBUG, "<%s> nlapi ifaces count = '%d' (max '%d')", __func__, ifaces->count, NLAPI_IFACES_SIZE);
        last_error_carry_on(); // the listing goes on, and counts the link
        return;
    }
    fill_link_data(reinterpret_cast<struct rtnl_link *>(link_obj), &ifaces->iface[ifaces->count]);
    ++ifaces->count;
}

int nlapi_get_interface_by_name(const char *name, nlapi_iface *iface) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 336, "name", name) || check_ptr_is_null(__func__, 337, "iface", iface))
        return -1;
    nl::Cache cache;
    nl::ClosingSocket sock;
    nl::fill(sock, [](struct nl_sock **out) { return nlapi_route_connect(out); });
    if (check_ptr_is_null(__func__, 353, "sock", sock.get()))
        return -1;
    const int rc = nl::fill(cache, [&](struct nl_cache **out) { return rtnl_link_alloc_cache(sock.get(), AF_INET, out); });
    if (rc != 0) {
        log_add(LOG_DEBUG, "<%s> Couldn't get interfaces cache (link)", __func__);
        return -1;
    }
    if (check_ptr_is_null(__func__, 362, "link_cache", cache.get()))
        return -1;
    if (nl_cache_is_empty(cache.get()))
        return -1;
    nl::Link link(rtnl_link_get_by_name(cache.get(), name));
    if (!link)
        return -1;
    fill_link_data(link.get(), iface);
    return 0;
}

int nlapi_get_peer_address_by_interface_name(const char *name, uint32_t *ip_addr) noexcept
{
    const LastErrorScope last_error_scope;
    return lookup_address(peer_lookup, name, ip_addr);
}

int nlapi_get_inet_address_by_interface_name(const char *name, uint32_t *ip_addr) noexcept
{
    const LastErrorScope last_error_scope;
    return lookup_address(inet_lookup, name, ip_addr);
}

int nlapi_get_interfaces(nlapi_ifaces *ifaces) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 212, "ifaces", ifaces))
        return -1;
    nl::Cache cache;
    nl::ClosingSocket sock;
    nl::fill(sock, [](struct nl_sock **out) { return nlapi_route_connect(out); });
    if (check_ptr_is_null(__func__, 228, "sock", sock.get()))
        return -1;
    if (nl::fill(cache, [&](struct nl_cache **out) { return nlapi_link_alloc_cache(sock.get(), out); }) != 0)
        return -1;
    if (nl_cache_is_empty(cache.get()))
        return -1;
    const int n = nl_cache_nitems(cache.get());
    if (n <= 0)
        return 0;
    nl_cache_foreach(cache.get(), link_check_iface, ifaces);
    return n;
}

int nlapi_get_interfaces_composition(nlapi_ifaces *ifaces, const char *vrf) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 299, "ifaces", ifaces))
        return -1;
    if (vrf != nullptr)
        return nlapi_get_interfaces_from_vrf(ifaces, vrf);
    return walk::composition_walk(__func__, "nlapi_get_interfaces_from_vrf",
                                  [ifaces](const char *name, int) { return nlapi_get_interfaces_from_vrf(ifaces, name); });
}

} // extern "C"

int nlapi_get_interfaces_from_vrf(nlapi_ifaces *ifaces, const char *vrf) noexcept
{
    if (check_ptr_is_null(__func__, 260, "ifaces", ifaces) || check_ptr_is_null(__func__, 261, "vrf", vrf))
        return -1;
    const int first = ifaces->count;
    auto list = [ifaces] {
        const int count_ifaces_in_current_namespace = nlapi_get_interfaces(ifaces);
        if (check_is_eq("nlapi_get_interfaces_from_vrf", 274, "count_ifaces_in_current_namespace",
                        count_ifaces_in_current_namespace, -1))
            return -1;
        return count_ifaces_in_current_namespace;
    };
    return walk::vrf_step(__func__, vrf, list, [&](int) { tag_records(ifaces, first, vrf); });
}
