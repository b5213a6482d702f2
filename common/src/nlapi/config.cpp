// Interface configuration: link attributes, addresses, VLAN creation and
// removal, neighbour timing and moving an interface into another VRF. Each
// call builds one request in a fixed-size record on its stack and sends it on
// the netlink socket of the interface's VRF.
#include "cache_internal.h"
#include "check.h"
#include "last_error.h"
#include "netlink_walk.h"
#include "nlapi.h"
#include "request.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/if_link.h>
#include <linux/if_vlan.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <sys/socket.h>
#include <syslog.h>

namespace {

// ------------------------------------------------------------- handle checks

// The opening checks of most calls: the handle, then its index. 1 when one failed.
bool handle_unusable(const char *func, const nlapi_nliface *nliface, int nliface_line, int ifindex_line)
{
    return check_ptr_is_null(func, nliface_line, "nliface", nliface) ||
           check_is_lt(func, ifindex_line, "nliface->ifindex", nliface->ifindex, 0);
}

size_t ifname_length(const nlapi_nliface *nliface)
{
    return strnlen(nliface->ifname, sizeof(nliface->ifname));
}

// ------------------------------------------------------------- link setters

// The one shape of the link setters: an RTM_NEWLINK of Size bytes for the
// handle's interface, with the IFF_ bits given and whatever fill() appends.
template <size_t Size, typename Fill>
int set_link(const char *func, const nlapi_nliface *nliface, unsigned flags, unsigned change, Fill fill)
{
    Request<ifinfomsg, Size> req(RTM_NEWLINK, NLM_F_REQUEST);
    req.family()->ifi_family = AF_UNSPEC;
    req.family()->ifi_index = nliface->ifindex;
    req.family()->ifi_flags = flags;
    req.family()->ifi_change = change;
    if (fill(req) != 0)
        return request_not_completed(func);
    return req.send(func, nliface->fd);
}

// Fills nothing: the request is complete with its header.
constexpr auto no_attribute = [](auto &) { return 0; };

// ---------------------------------------------------------------- addresses

// What tells the four single-family address calls apart.
struct AddressCall {
    uint16_t type;
    uint16_t flags;
    bool skipped_when_moved; // does nothing once the interface left the handle's VRF
    int nliface_line;
    int prefix_line;
    int ifindex_line;
    int bound_line; // the broadcast attribute's bound check (IPv4 only)
};

constexpr uint16_t create_flags = NLM_F_REQUEST | NLM_F_EXCL | NLM_F_CREATE;
constexpr AddressCall ipv4_add{RTM_NEWADDR, create_flags, false, 339, 340, 341, 373};
constexpr AddressCall ipv4_del{RTM_DELADDR, NLM_F_REQUEST, true, 449, 450, 451, 477};
constexpr AddressCall ipv6_add{RTM_NEWADDR, create_flags, false, 295, 296, 297, 0};
constexpr AddressCall ipv6_del{RTM_DELADDR, NLM_F_REQUEST, true, 412, 413, 414, 0};

using In4Address = unsigned char[4];
using In6Address = unsigned char[16];

// -1 when a check failed, 1 when the call is to do nothing, 0 to go on.
int address_call_gate(const char *func, const AddressCall &call, const nlapi_nliface *nliface,
                      const network_ip_prefix *prefix)
{
    if (check_ptr_is_null(func, call.nliface_line, "nliface", nliface) ||
        check_ptr_is_null(func, call.prefix_line, "prefix", prefix) ||
        check_is_lt(func, call.ifindex_line, "nliface->ifindex", nliface->ifindex, 0))
        return -1;
    return call.skipped_when_moved && nliface->vrf_changed != 0 ? 1 : 0;
}

// The address with its low 32 - prefix_len bits set; prefix lengths of 32
// and more leave it unchanged, and a negative one (as a signed number) is 0.
uint32_t ipv4_broadcast(const unsigned char *addr, uint32_t prefix_len)
{
    uint32_t host_order;
    std::memcpy(&host_order, addr, sizeof(host_order));
    host_order = ntohl(host_order);
    const int first_host_bit = static_cast<int>(prefix_len) < 0 ? 0 : static_cast<int>(prefix_len);
    for (int i = 31; i >= first_host_bit; --i)
        host_order |= 1u << (31 - i);
    return htonl(host_order);
}

// A /31 (a point-to-point link, RFC 3021) or a /32 has no broadcast address:
// its "broadcast" would be the peer's address or the address itself, which
// the kernel would then take for a broadcast one (a unicast connect() to the
// /31 peer fails with EACCES). Their additions carry none, as `ip address add
// ... brd +` sends none; a deletion matches an address without it either way.
constexpr uint32_t ipv4_longest_prefix_with_broadcast = 30;

bool has_broadcast(const AddressCall &call, uint32_t prefix_len)
{
    return call.type != RTM_NEWADDR || prefix_len <= ipv4_longest_prefix_with_broadcast;
}

template <size_t Size>
void fill_address_header(Request<ifaddrmsg, Size> &req, int family, uint32_t prefix_len, int ifindex)
{
    req.family()->ifa_family = static_cast<unsigned char>(family);
    req.family()->ifa_prefixlen = static_cast<unsigned char>(prefix_len & 0xff);
    req.family()->ifa_index = static_cast<uint32_t>(ifindex);
}

// The kernel's prefix length field is one byte: a longer prefix would be
// sent as its low 8 bits (IPv4 256 as /0, IPv6 384 as /128) and installed.
bool prefix_too_long(const char *func, uint32_t prefix_len, uint32_t max_len)
{
    if (prefix_len <= max_len)
        return false;
    log_add(LOG_DEBUG, "<%s> invalid prefix length %u (at most %u)", func, static_cast<unsigned>(prefix_len),
            static_cast<unsigned>(max_len));
    return true;
}

constexpr uint32_t ipv4_max_prefix_len = 32;
constexpr uint32_t ipv6_max_prefix_len = 128;

int ipv4_address_request(const char *func, const AddressCall &call, const nlapi_nliface *nliface,
                         const network_ip_prefix *prefix)
{
    const int gate = address_call_gate(func, call, nliface, prefix);
    if (gate != 0)
        return gate < 0 ? -1 : 0;
    if (prefix_too_long(func, prefix->prefix_len, ipv4_max_prefix_len))
        return -1;
    Request<ifaddrmsg, 40> req(call.type, call.flags);
    fill_address_header(req, AF_INET, prefix->prefix_len, nliface->ifindex);
    req.place_direct<sizeof(In4Address)>(IFA_LOCAL, prefix->addr);
    if (has_broadcast(call, prefix->prefix_len) &&
        req.add(func, call.bound_line, IFA_BROADCAST, ipv4_broadcast(prefix->addr, prefix->prefix_len)) != 0)
        return request_not_completed(func);
    return req.send(func, nliface->fd);
}

// The IPv6 request of the additions and deletions: the address and its prefix length.
using Ipv6AddressRequest = Request<ifaddrmsg, 44>;

void build_ipv6_address_request(Ipv6AddressRequest &req, const unsigned char *addr, uint32_t prefix_len, int ifindex)
{
    fill_address_header(req, AF_INET6, prefix_len, ifindex);
    req.place_direct<sizeof(In6Address)>(IFA_LOCAL, addr);
}

int ipv6_address_request(const char *func, const AddressCall &call, const nlapi_nliface *nliface,
                         const network_ip_prefix *prefix)
{
    const int gate = address_call_gate(func, call, nliface, prefix);
    if (gate != 0)
        return gate < 0 ? -1 : 0;
    if (prefix_too_long(func, prefix->prefix_len, ipv6_max_prefix_len))
        return -1;
    Ipv6AddressRequest req(call.type, call.flags);
    build_ipv6_address_request(req, prefix->addr, prefix->prefix_len, nliface->ifindex);
    return req.send(func, nliface->fd);
}

// Sends a request whose refusal with `gone` means that there is nothing
// (more) to remove: 0 when acknowledged, 1 for that refusal, -1 otherwise
// (logged).
int send_removal(const char *func, int fd, nlmsghdr *req, int gone)
{
    char errbuf[request_errbuf_size];
    if (netlink_send_request_ack(fd, req, errbuf, sizeof(errbuf)) == 0)
        return 0;
    if (errno == gone) {
        last_error_carry_on(); // nothing (more) to remove is what the call wants
        return 1;
    }
    log_add(LOG_DEBUG, "<%s> netlink_send_request_ack failed: %s", func, errbuf);
    return -1;
}

// The flags byte the address-clearing request has always carried.
constexpr unsigned char clear_request_flags = 0x10;

// The kernel deletes only the first IPv4 address of the interface for a
// deletion that names none: repeat it until none is left.
int clear_ipv4_addresses(const char *func, const nlapi_nliface *nliface)
{
    Request<ifaddrmsg, 24> req(RTM_DELADDR, NLM_F_REQUEST);
    req.family()->ifa_family = AF_INET;
    req.family()->ifa_flags = clear_request_flags;
    req.family()->ifa_index = static_cast<uint32_t>(nliface->ifindex);
    int sent;
    while ((sent = send_removal(func, nliface->fd, req.header(), EADDRNOTAVAIL)) == 0) {
    }
    return sent < 0 ? -1 : 0;
}

// IPv6 addresses of one interface, gathered from an address dump: at most
// `capacity` of them per dump, `seen` counts them all.
struct Ipv6Addresses {
    static constexpr int capacity = 64;
    int ifindex;
    int count;
    int seen;
    struct {
        In6Address addr;
        unsigned char prefix_len;
    } entry[capacity];
};

void gather_ipv6_address(const nlmsghdr *msg, void *context)
{
    auto *found = static_cast<Ipv6Addresses *>(context);
    if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(msg));
    if (ifa->ifa_family != AF_INET6 || static_cast<int>(ifa->ifa_index) != found->ifindex)
        return;
    // IFA_LOCAL, when there is one, is the local address; IFA_ADDRESS is then the peer's.
    const rtattr *local = nullptr;
    const rtattr *address = nullptr;
    nlwalk::for_each_attribute(msg, sizeof(ifaddrmsg), [&](const rtattr *rta) {
        if (RTA_PAYLOAD(rta) < sizeof(In6Address))
            return;
        if (rta->rta_type == IFA_LOCAL)
            local = rta;
        else if (rta->rta_type == IFA_ADDRESS)
            address = rta;
    });
    const rtattr *chosen = local != nullptr ? local : address;
    if (chosen == nullptr)
        return;
    if (found->count < Ipv6Addresses::capacity) {
        std::memcpy(found->entry[found->count].addr, RTA_DATA(chosen), sizeof(In6Address));
        found->entry[found->count].prefix_len = ifa->ifa_prefixlen;
        ++found->count;
    }
    ++found->seen;
}

// A dump started again gathers afresh.
void forget_ipv6_addresses(void *context)
{
    auto *found = static_cast<Ipv6Addresses *>(context);
    found->count = 0;
    found->seen = 0;
}

// One round: dump the interface's IPv6 addresses and delete those gathered.
// 0 when the interface had no more than were deleted, 1 when another round
// is needed, -1 on failure (logged).
int clear_ipv6_round(const char *func, const nlapi_nliface *nliface)
{
    Ipv6Addresses found{};
    found.ifindex = nliface->ifindex;
    Request<ifaddrmsg, 24> dump(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    dump.family()->ifa_family = AF_INET6;
    bool interrupted = false;
    const nlx::DumpVisitor gather{gather_ipv6_address, forget_ipv6_addresses, &found};
    if (request_dump(nliface->fd, dump.header(), gather, &interrupted) != 0) {
        log_add(LOG_DEBUG, "<%s> address dump failed: %s", func, strerror(errno));
        return -1;
    }
    for (int i = 0; i < found.count; ++i) {
        Ipv6AddressRequest req(RTM_DELADDR, NLM_F_REQUEST);
        build_ipv6_address_request(req, found.entry[i].addr, found.entry[i].prefix_len, nliface->ifindex);
        // An address that went away meanwhile is as good as deleted.
        if (send_removal(func, nliface->fd, req.header(), EADDRNOTAVAIL) < 0)
            return -1;
    }
    return found.seen > found.count || interrupted ? 1 : 0;
}

int clear_ipv6_addresses(const char *func, const nlapi_nliface *nliface)
{
    int round;
    while ((round = clear_ipv6_round(func, nliface)) == 1) {
    }
    return round;
}

// ---------------------------------------------------------- VLAN creation

// The position of the last dot of the name, examined from its end down to
// position 1; 0 when there is none.
size_t last_dot(const char *name, size_t n)
{
    for (size_t i = n; i > 1; --i)
        if (name[i - 1] == '.')
            return i - 1;
    return 0;
}

// The VLAN id after the dot: one to four hexadecimal digits and nothing
// else. Any other suffix (empty, too long for 16 bits, or with a character
// that is no hexadecimal digit) gives 0xffff, which the kernel refuses.
uint16_t vlan_id_after(const char *name, size_t dot)
{
    constexpr uint16_t refused_id = 0xffff;
    constexpr size_t max_digits = 4;
    const char *suffix = name + dot + 1;
    const size_t digits = std::strspn(suffix, "0123456789abcdefABCDEF");
    if (digits == 0 || digits > max_digits || suffix[digits] != '\0')
        return refused_id;
    return static_cast<uint16_t>(std::strtoul(suffix, nullptr, 16));
}

// The RTM_NEWLINK that creates a VLAN device named by the first n bytes of
// name on the parent, in the namespace netns_fd: 0, or -1 when an attribute
// was refused.
int build_vlan_request(const char *func, Request<ifinfomsg, 136> &req, const char *name, size_t n, int parent_index,
                       int netns_fd, uint16_t vlan_id)
{
    req.family()->ifi_family = AF_UNSPEC;
    req.family()->ifi_flags = IFF_UP | IFF_MULTICAST;
    req.family()->ifi_change = IFF_UP | IFF_MULTICAST;
    req.place_direct(IFLA_LINK, parent_index);
    const uint32_t ns_fd = static_cast<uint32_t>(netns_fd);
    const ifla_vlan_flags flags{VLAN_FLAG_LOOSE_BINDING, VLAN_FLAG_LOOSE_BINDING};
    static constexpr char kind[] = "vlan";
    if (req.add(func, 220, IFLA_IFNAME, name, n) != 0 || req.add(func, 221, IFLA_NET_NS_FD, ns_fd) != 0)
        return -1;
    rtattr *linkinfo = req.nest_begin(func, 223, IFLA_LINKINFO);
    if (linkinfo == nullptr || req.add(func, 224, IFLA_INFO_KIND, kind, sizeof(kind)) != 0)
        return -1;
    rtattr *data = req.nest_begin(func, 226, IFLA_INFO_DATA);
    if (data == nullptr || req.add(func, 227, IFLA_VLAN_ID, vlan_id) != 0 ||
        req.add(func, 228, IFLA_VLAN_FLAGS, flags) != 0)
        return -1;
    req.nest_end(data);
    req.nest_end(linkinfo);
    return 0;
}

// Copies a VRF name into the handle's field, zero-padded and always
// terminated (a longer name is refused by the cache later on).
void copy_vrf_name(char (&field)[NLAPI_VRF_NAME_SIZE], const char *name)
{
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, name, strnlen(name, sizeof(field) - 1));
}

// Hands over to the IPv4 or the IPv6 form by the version (1 or 2); any other
// version logs "<func> invalid ip address version" and fails.
template <class Ipv4, class Ipv6>
int by_ip_version(const char *func, uint32_t version, Ipv4 &&ipv4, Ipv6 &&ipv6)
{
    switch (version) {
    case NETWORK_IP_VERSION_4:
        return ipv4();
    case NETWORK_IP_VERSION_6:
        return ipv6();
    default:
        log_add(LOG_DEBUG, "<%s> invalid ip address version", func);
        return -1;
    }
}

} // namespace

extern "C" {

// ------------------------------------------------------------- link setters

int nlapi_interface_set_mtu(nlapi_nliface *nliface, uint32_t mtu) noexcept
{
    const LastErrorScope last_error_scope;
    if (handle_unusable(__func__, nliface, 551, 552))
        return -1;
    return set_link<40>(__func__, nliface, 0, 0, [mtu](auto &req) {
        req.place_direct(IFLA_MTU, mtu);
        return 0;
    });
}

int nlapi_interface_set_shutdown(nlapi_nliface *nliface, int shutdown) noexcept
{
    const LastErrorScope last_error_scope;
    if (handle_unusable(__func__, nliface, 580, 581))
        return -1;
    return set_link<32>(__func__, nliface, shutdown == 0 ? IFF_UP : 0, IFF_UP, no_attribute);
}

int nlapi_interface_set_group(nlapi_nliface *nliface, uint32_t group) noexcept
{
    const LastErrorScope last_error_scope;
    if (handle_unusable(__func__, nliface, 608, 609))
        return -1;
    return set_link<40>(__func__, nliface, 0, 0, [group](auto &req) {
        req.place_direct(IFLA_GROUP, group);
        return 0;
    });
}

int nlapi_interface_set_address(nlapi_nliface *nliface, const uint8_t *mac) noexcept
{
    const LastErrorScope last_error_scope;
    if (handle_unusable(__func__, nliface, 637, 638) || check_ptr_is_null(__func__, 639, "mac", mac) ||
        check_is_eq(__func__, 640, "network_mac_address_is_valid(mac)", network_mac_address_is_valid(mac), 0))
        return -1;
    return set_link<44>(__func__, nliface, 0, 0, [mac](auto &req) {
        req.template place_direct<6>(IFLA_ADDRESS, mac);
        return 0;
    });
}

int nlapi_interface_set_name_alias(nlapi_nliface *nliface, const char *alias) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 668, "nliface", nliface) || check_ptr_is_null(__func__, 669, "alias", alias) ||
        check_is_lt(__func__, 670, "nliface->ifindex", nliface->ifindex, 0))
        return -1;
    return set_link<84>(__func__, nliface, 0, 0, [alias, func = __func__](auto &req) {
        return req.add(func, 678, IFLA_IFALIAS, alias, std::strlen(alias));
    });
}

// ---------------------------------------------------------------- addresses

int nlapi_interface_ipv4_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) noexcept
{
    const LastErrorScope last_error_scope;
    return ipv4_address_request(__func__, ipv4_add, nliface, prefix);
}

int nlapi_interface_ipv4_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) noexcept
{
    const LastErrorScope last_error_scope;
    return ipv4_address_request(__func__, ipv4_del, nliface, prefix);
}

int nlapi_interface_ipv6_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) noexcept
{
    const LastErrorScope last_error_scope;
    return ipv6_address_request(__func__, ipv6_add, nliface, prefix);
}

int nlapi_interface_ipv6_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) noexcept
{
    const LastErrorScope last_error_scope;
    return ipv6_address_request(__func__, ipv6_del, nliface, prefix);
}

int nlapi_interface_address_add(nlapi_nliface *nliface, const network_ip_prefix *prefix) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 394, "nliface", nliface) || check_ptr_is_null(__func__, 395, "prefix", prefix) ||
        check_is_lt(__func__, 396, "nliface->ifindex", nliface->ifindex, 0))
        return -1;
    return by_ip_version(
        __func__, prefix->version, [&] { return nlapi_interface_ipv4_address_add(nliface, prefix); },
        [&] { return nlapi_interface_ipv6_address_add(nliface, prefix); });
}

int nlapi_interface_address_del(nlapi_nliface *nliface, const network_ip_prefix *prefix) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 497, "nliface", nliface) || check_ptr_is_null(__func__, 498, "prefix", prefix) ||
        check_is_lt(__func__, 499, "nliface->ifindex", nliface->ifindex, 0))
        return -1;
    if (nliface->vrf_changed != 0)
        return 0;
    return by_ip_version(
        __func__, prefix->version, [&] { return nlapi_interface_ipv4_address_del(nliface, prefix); },
        [&] { return nlapi_interface_ipv6_address_del(nliface, prefix); });
}

int nlapi_interface_addresses_clear(nlapi_nliface *nliface, int version) noexcept
{
    const LastErrorScope last_error_scope;
    if (handle_unusable(__func__, nliface, 517, 518))
        return -1;
    if (nliface->vrf_changed != 0)
        return 0;
    const char *func = __func__; // inside the lambdas __func__ names the lambda
    return by_ip_version(
        func, static_cast<uint32_t>(version), [&] { return clear_ipv4_addresses(func, nliface); },
        [&] { return clear_ipv6_addresses(func, nliface); });
}

// ------------------------------------------------------- creation, removal

int nlapi_create_interface_sub(nlapi_nliface *nliface, const char *parent_vrf) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 173, "nliface", nliface) ||
        check_ptr_is_null(__func__, 174, "parent_vrf", parent_vrf))
        return -1;
    if (nliface->ifindex != -1) {
        log_add(LOG_DEBUG, "<%s> can't create '%.*s': interface is exist", __func__,
                static_cast<int>(ifname_length(nliface)), nliface->ifname);
        return -1;
    }
    const size_t n = ifname_length(nliface);
    char name[NLAPI_IFNAME_SIZE + 1] = {};
    std::memcpy(name, nliface->ifname, n);
    const size_t dot = last_dot(name, n);
    const uint16_t vlan_id = vlan_id_after(name, dot);

    nlapi_cache *nlcache = nliface->nlcache;
    int parent_index = -1;
    if (get_ifindex_by_ifname(nlcache, name, dot, parent_vrf, &parent_index) != 0) {
        log_add(LOG_DEBUG, "<%s> get_ifindex_by_ifname failed for parent interface", __func__);
        return -1;
    }
    const int netns_fd = nlapi_cache_get_namespace_fd(nlcache, nliface->vrf);
    if (netns_fd == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_namespace_fd failed", __func__);
        return -1;
    }
    Request<ifinfomsg, 136> req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_EXCL | NLM_F_CREATE);
    if (build_vlan_request(__func__, req, name, n, parent_index, netns_fd, vlan_id) != 0)
        return request_not_completed(__func__);
    const int parent_fd = nlapi_cache_get_netlink_fd(nlcache, parent_vrf);
    if (parent_fd == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_netlink_fd failed", __func__);
        return -1;
    }
    if (req.send(__func__, parent_fd) != 0)
        return -1;
    if (get_ifindex_by_ifname(nlcache, name, n, nliface->vrf, &nliface->ifindex) != 0) {
        log_add(LOG_DEBUG, "<%s> get_ifindex_by_ifname failed", __func__);
        return -1;
    }
    return check_is_lt(__func__, 258, "nliface->ifindex", nliface->ifindex, 0) ? -1 : 0;
}

int nlapi_create_interface_qinq(nlapi_nliface *nliface, const char *parent_vrf) noexcept
{
    const LastErrorScope last_error_scope;
    return nlapi_create_interface_sub(nliface, parent_vrf);
}

int nlapi_remove_interface(nlapi_nliface *nliface) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 270, "nliface", nliface))
        return -1;
    if (nliface->ifindex == -1) {
        log_add(LOG_DEBUG, "<%s> can't remove '%.*s': interface does not exist", __func__,
                static_cast<int>(ifname_length(nliface)), nliface->ifname);
        return -1;
    }
    Request<ifinfomsg, 32> req(RTM_DELLINK, NLM_F_REQUEST);
    req.family()->ifi_family = AF_UNSPEC;
    req.family()->ifi_index = nliface->ifindex;
    // Not existing from here on, whatever the kernel answers.
    nliface->ifindex = -1;
    return req.send(__func__, nliface->fd);
}

// ------------------------------------------------ neighbour timing, move

int nlapi_interface_neightbl_set_base_reachable_time(nlapi_nliface *nliface, uint64_t time, int version) noexcept
{
    const LastErrorScope last_error_scope;
    if (handle_unusable(__func__, nliface, 698, 699))
        return -1;
    Request<ndtmsg, 60> req(RTM_SETNEIGHTBL, NLM_F_REQUEST | NLM_F_REPLACE);
    static constexpr char arp_table[] = "arp_cache";
    static constexpr char nd_table[] = "ndisc_cache";
    switch (version) {
    case NETWORK_IP_VERSION_4:
        req.family()->ndtm_family = AF_INET;
        req.place_direct(NDTA_NAME, arp_table);
        break;
    case NETWORK_IP_VERSION_6:
        req.family()->ndtm_family = AF_INET6;
        req.place_direct(NDTA_NAME, nd_table);
        break;
    default:
        log_add(LOG_DEBUG, "<%s> invalid ip version", __func__);
        return -1;
    }
    const uint32_t ifindex = static_cast<uint32_t>(nliface->ifindex);
    rtattr *parms = req.nest_begin(__func__, 722, NDTA_PARMS);
    if (parms == nullptr || req.add(__func__, 723, NDTPA_IFINDEX, ifindex) != 0 ||
        req.add(__func__, 724, NDTPA_BASE_REACHABLE_TIME, time) != 0)
        return request_not_completed(__func__);
    req.nest_end(parms);
    return req.send(__func__, nliface->fd);
}

int nlapi_interface_set_net_namespace(nlapi_nliface *nliface, const char *name) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 745, "nliface", nliface) || check_ptr_is_null(__func__, 746, "name", name) ||
        check_is_lt(__func__, 747, "nliface->ifindex", nliface->ifindex, 0))
        return -1;
    // The handle names the target VRF from here on, also when a later step fails.
    copy_vrf_name(nliface->vrf, name);
    nlapi_cache *nlcache = nliface->nlcache;
    const int netns_fd = nlapi_cache_get_namespace_fd(nlcache, name);
    if (netns_fd == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_namespace_fd failed", __func__);
        return -1;
    }
    if (set_link<40>(__func__, nliface, 0, 0, [netns_fd](auto &req) {
            req.place_direct(IFLA_NET_NS_FD, static_cast<uint32_t>(netns_fd));
            return 0;
        }) != 0)
        return -1;
    if (get_ifindex_by_ifname(nlcache, nliface->ifname, ifname_length(nliface), name, &nliface->ifindex) != 0) {
        log_add(LOG_DEBUG, "<%s> get_ifindex_by_ifname failed", __func__);
        return -1;
    }
    if (check_is_lt(__func__, 784, "nliface->ifindex", nliface->ifindex, 0))
        return -1;
    const int fd = nlapi_cache_get_netlink_fd(nlcache, name);
    if (fd == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_netlink_fd failed", __func__);
        return -1;
    }
    nliface->fd = fd;
    nliface->vrf_changed = 1;
    return 0;
}

} // extern "C"
