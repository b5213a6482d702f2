// The neighbour table (ARP and IPv6 neighbour discovery): listing one
// namespace, one VRF or every VRF, the entries' used times, and deleting
// entries of the calling thread's namespace.
#include "check.h"
#include "fd_owner.h"
#include "kernel_text.h"
#include "last_error.h"
#include "neigh_internal.h"
#include "nl_owner.h"
#include "nlapi.h"
#include "walk.h"

#include "c_ext/c_ext.h"
#include "network/network.h"

#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/socket.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// ------------------------------------------------------------- used times

// What tells one neighbour entry from another within a dump: family,
// interface, destination, link-layer address and (bridge entries) VLAN.
neigh::EntryKey entry_key(int family, int ifindex, const void *dst, size_t dst_len, const void *lladdr,
                      size_t lladdr_len, int vlan)
{
    // The key is raw bytes: family, interface and VLAN as ints, then each address behind a length
    // byte, which keeps the end of one address from being read as the start of the next. An IPv4
    // entry with a 6-byte link-layer address takes 12 + 1 + 4 + 1 + 6 = 24 bytes.
    std::string key;
    key.reserve(3 * sizeof(int) + 2 + dst_len + lladdr_len);
    key.append(reinterpret_cast<const char *>(&family), sizeof(family));
    key.append(reinterpret_cast<const char *>(&ifindex), sizeof(ifindex));
    key.append(reinterpret_cast<const char *>(&vlan), sizeof(vlan));
    for (auto [bytes, len] : {std::pair{dst, dst_len}, std::pair{lladdr, lladdr_len}}) {
        key.push_back(static_cast<char>(len));
        // An absent address comes in as a null pointer with length 0, so its length byte alone
        // goes into the key.
        if (len != 0)
            key.append(static_cast<const char *>(bytes), len);
    }
    return neigh::EntryKey{std::move(key)};
}

// Builds the key from libnl's parsed object. It must give the same bytes as the key add() builds
// from the raw message, or ticks_of() finds nothing: a field added to one side has to be added to
// the other.
neigh::EntryKey entry_key(struct rtnl_neigh *neigh)
{
    struct nl_addr *dst = rtnl_neigh_get_dst(neigh);
    struct nl_addr *lladdr = rtnl_neigh_get_lladdr(neigh);
    return entry_key(rtnl_neigh_get_family(neigh), rtnl_neigh_get_ifindex(neigh),
                     dst ? nl_addr_get_binary_addr(dst) : nullptr, dst ? nl_addr_get_len(dst) : 0,
                     lladdr ? nl_addr_get_binary_addr(lladdr) : nullptr, lladdr ? nl_addr_get_len(lladdr) : 0,
                     rtnl_neigh_get_vlan(neigh));
}

} // namespace

namespace neigh {

void UsedTimes::watch(struct nl_sock *sock)
{
    // The socket keeps a bare pointer to this table, so the table must outlive the last receive on
    // the socket or be taken off with unwatch() first.
    nl_socket_modify_cb(sock, NL_CB_MSG_IN, NL_CB_CUSTOM, collect, this);
}

void UsedTimes::unwatch(struct nl_sock *sock)
{
    nl_socket_modify_cb(sock, NL_CB_MSG_IN, NL_CB_DEFAULT, nullptr, nullptr);
}

int UsedTimes::collect(struct nl_msg *msg, void *arg)
{
    // Called from libnl's C code: nothing may escape. An entry the table could
    // not take is asked of the kernel alone when its used time is read.
    try {
        static_cast<UsedTimes *>(arg)->add(nlmsg_hdr(msg));
    } catch (...) {
    }
    // NL_OK lets libnl go on with the message, so the cache is still filled from what was looked
    // at here.
    return NL_OK;
}

// Files one answer's used time under its entry's key. Other message types, and answers without a
// complete NDA_CACHEINFO, are passed over without a report.
void UsedTimes::add(struct nlmsghdr *hdr)
{
    if (hdr->nlmsg_type != RTM_NEWNEIGH || !nlmsg_valid_hdr(hdr, sizeof(struct ndmsg)))
        return;
    // Indexed by attribute type, hence one slot more than the highest type. nlmsg_parse leaves a
    // null pointer for an attribute the message lacks.
    struct nlattr *tb[NDA_MAX + 1];
    if (nlmsg_parse(hdr, sizeof(struct ndmsg), tb, NDA_MAX, nullptr) < 0)
        return;
    // The parse is given no policy and so checks no payload sizes. This length test is what keeps
    // the copy below inside the attribute.
    if (tb[NDA_CACHEINFO] == nullptr || nla_len(tb[NDA_CACHEINFO]) < static_cast<int>(sizeof(nda_cacheinfo)))
        return;
    const auto *ndm = static_cast<const struct ndmsg *>(nlmsg_data(hdr));
    struct nda_cacheinfo info;
    std::memcpy(&info, nla_data(tb[NDA_CACHEINFO]), sizeof(info));
    // -1 stands for no VLAN, the value rtnl_neigh_get_vlan() gives for an object without one, so
    // both ways of building the key agree.
    const int vlan = tb[NDA_VLAN] ? nla_get_u16(tb[NDA_VLAN]) : -1;
    // Assignment rather than insertion: if the same entry arrives twice, the later answer's ticks
    // replace the earlier ones.
    ticks_[entry_key(ndm->ndm_family, ndm->ndm_ifindex, tb[NDA_DST] ? nla_data(tb[NDA_DST]) : nullptr,
                     tb[NDA_DST] ? static_cast<size_t>(nla_len(tb[NDA_DST])) : 0,
                     tb[NDA_LLADDR] ? nla_data(tb[NDA_LLADDR]) : nullptr,
                     tb[NDA_LLADDR] ? static_cast<size_t>(nla_len(tb[NDA_LLADDR])) : 0, vlan)] = info.ndm_used;
}

// Rebuilds the key from the object and looks it up. No value means the entry was not recorded,
// which is different from a recorded value of 0.
std::optional<uint32_t> UsedTimes::ticks_of(struct rtnl_neigh *neigh) const
{
    auto found = ticks_.find(entry_key(neigh));
    if (found == ticks_.end())
        return std::nullopt;
    return found->second;
}

namespace {
// The table of the listing that runs on this thread, while its callback walks
// the neighbour cache filled from that table's dump.
thread_local const UsedTimes *listing_used_times = nullptr;
} // namespace

// Remembers the table that was current before, so scopes can nest as long as they end in reverse
// order on the thread that made them. The table is held by address and must outlive the scope.
ListingScope::ListingScope(const UsedTimes &times) : previous_(listing_used_times)
{
    listing_used_times = &times;
}

ListingScope::~ListingScope()
{
    listing_used_times = previous_;
}

const UsedTimes *ListingScope::current()
{
    return listing_used_times;
}

} // namespace neigh

namespace {

struct MsgFree {
    void operator()(struct nl_msg *msg) const noexcept { nlmsg_free(msg); }
};

// One RTM_GETNEIGH for the entry alone, for a neighbour object that did not
// come from a listing's dump.
std::optional<uint32_t> ask_kernel_for_ticks(struct rtnl_neigh *neigh)
{
    // Without a destination there is nothing to ask the kernel for, so the function gives up
    // before it opens a socket.
    struct nl_addr *dst = rtnl_neigh_get_dst(neigh);
    if (dst == nullptr)
        return std::nullopt;
    nl::Socket sock(nl_socket_alloc());
    if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0)
        return std::nullopt;
    ask_for_kernel_text(sock.get());
    // The request is answered by one message. With automatic acknowledgement on, an ACK would be
    // requested as well and would need a receive of its own.
    nl_socket_disable_auto_ack(sock.get());
    // No NLM_F_DUMP flag: the kernel looks up the single entry named by family, interface and
    // NDA_DST instead of sending the whole table.
    std::unique_ptr<struct nl_msg, MsgFree> msg(nlmsg_alloc_simple(RTM_GETNEIGH, 0));
    struct ndmsg ndm {};
    ndm.ndm_family = static_cast<uint8_t>(rtnl_neigh_get_family(neigh));
    ndm.ndm_ifindex = rtnl_neigh_get_ifindex(neigh);
    if (!msg || nlmsg_append(msg.get(), &ndm, sizeof(ndm), NLMSG_ALIGNTO) < 0 ||
        nla_put_addr(msg.get(), NDA_DST, dst) < 0)
        return std::nullopt;
    neigh::UsedTimes times;
    // Set before sending, because the answer is picked up by this callback during the receive;
    // nothing else here reads it.
    times.watch(sock.get());
    if (nl_send_auto(sock.get(), msg.get()) < 0 || nl_recvmsgs_default(sock.get()) < 0) {
        // An entry the kernel no longer has reads as never used: no failure.
        last_error_carry_on();
        return std::nullopt;
    }
    // The answer is matched by the full key, link-layer address included, so it counts when it
    // describes the entry as the object holds it.
    return times.ticks_of(neigh);
}

// Whole seconds, rounded down: at 100 ticks per second 18550 ticks give 185. If sysconf gives no
// usable rate, 100 is assumed.
uint32_t ticks_to_seconds(uint32_t ticks)
{
    const long per_second = sysconf(_SC_CLK_TCK);
    return per_second > 0 ? static_cast<uint32_t>(ticks / static_cast<unsigned long>(per_second)) : ticks / 100;
}

// ---------------------------------------------------------------- listing

constexpr int arps_size = NLAPI_ARPS_SIZE;

// Leaves the record's address untouched for a family other than IPv4 or IPv6. The copy is limited
// to the field's size whatever length libnl reports.
void store_ip(struct nl_addr *dst, network_ip_address &ip)
{
    const int family = nl_addr_get_family(dst);
    if (family != AF_INET && family != AF_INET6)
        return;
    ip.version = family == AF_INET ? NETWORK_IP_VERSION_4 : NETWORK_IP_VERSION_6;
    std::memcpy(ip.addr, nl_addr_get_binary_addr(dst), std::min<size_t>(nl_addr_get_len(dst), sizeof(ip.addr)));
}

// The VRF's name in every position the step covered, up to the array's end.
void tag_positions(nlapi_arp *arps, int start, int count, const char *vrf)
{
    // count is the size of the neighbour table, which can exceed what was stored, so the end is
    // capped. With start two below arps_size and a count of 5, two records are tagged; with start
    // at or past arps_size, none. The sum is formed in long before it is capped to the int range.
    const int end = static_cast<int>(std::min<long>(static_cast<long>(start) + count, arps_size));
    for (int i = start; i < end; ++i)
        strlcpy(arps[i].vrf, vrf, sizeof(arps[i].vrf));
}

} // namespace

extern "C" {

// Tries the running listing's table first, which costs no system call, and falls back to a request
// of its own outside a listing or when the table lacks the entry. The result 0 can mean used just
// now, unknown to the kernel, or a failed lookup.
uint32_t rtnl_link_get_used_time(struct rtnl_neigh *neigh) noexcept
{
    if (neigh == nullptr)
        return 0;
    try {
        std::optional<uint32_t> ticks;
        if (const neigh::UsedTimes *listing = neigh::ListingScope::current())
            ticks = listing->ticks_of(neigh);
        if (!ticks)
            ticks = ask_kernel_for_ticks(neigh);
        return ticks ? ticks_to_seconds(*ticks) : 0;
    } catch (...) {
        return 0;
    }
}

// Called for each object of the neighbour cache; fills the slot at data->count. The count goes up
// at the very end, so an entry given up halfway leaves its partly written slot to be overwritten
// by the next one.
void link_check_arp(struct nl_object *link_obj, void *arg) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 55, "link_obj", link_obj) || check_ptr_is_null(__func__, 56, "arg", arg))
        return;
    auto *data = static_cast<nlapi_arp_data *>(arg);
    // Must come before the slot is addressed: count may already equal size at the first call when
    // start is at the array's end.
    if (data->count >= data->size) {
        data->overflow = 1;
        return;
    }
    auto *neigh = reinterpret_cast<struct rtnl_neigh *>(link_obj);
    nlapi_arp &arp = data->arps[data->count];
    if (check_ptr_is_null(__func__, 69,
                          "nl_addr2str(rtnl_neigh_get_lladdr(neigh), (char *)data->arps[idx].lladdr, "
                          "sizeof(data->arps[idx].lladdr))",
                          nl_addr2str(rtnl_neigh_get_lladdr(neigh), arp.lladdr, sizeof(arp.lladdr))))
        return;
    struct nl_addr *dst = rtnl_neigh_get_dst(neigh);
    if (dst == nullptr)
        return;
    store_ip(dst, arp.ip);
    const int state = rtnl_neigh_get_state(neigh);
    arp.state = static_cast<uint32_t>(state);
    // libnl gives -1 for an object that carries no state. The entry is skipped, although the
    // slot's state field has been written by then.
    if (state == -1)
        return;
    if (check_ptr_is_null(__func__, 84,
                          "rtnl_link_i2name(data->link_cache, ifindex, (char *)data->arps[idx].ifname, "
                          "sizeof(data->arps[idx].ifname))",
                          rtnl_link_i2name(data->link_cache, rtnl_neigh_get_ifindex(neigh), arp.ifname,
                                           sizeof(arp.ifname))))
        return;
    // The text holds whole minutes, rounded down: 185 seconds become "3", anything under 60
    // becomes "0".
    std::snprintf(arp.used, sizeof(arp.used), "%u", rtnl_link_get_used_time(neigh) / 60);
    ++data->count;
}

} // extern "C"

// Dumps neighbours and links over one socket into two caches, then walks the neighbours and uses
// the links to turn interface indexes into names. The used times are gathered during the first
// dump and read during the walk.
int nlapi_get_arps(nlapi_arp *arps, int start) noexcept
{
    try {
        // Released in this order on every path: socket, neighbour cache, link cache.
        nl::Cache link_cache;
        nl::Cache neigh_cache;
        nl::Socket sock;
        struct nl_sock *raw_sock = nullptr;
        nlapi_route_connect(&raw_sock);
        sock.reset(raw_sock);
        if (check_ptr_is_null(__func__, 110, "sock", sock.get()))
            return -1;
        neigh::UsedTimes used_times;
        used_times.watch(sock.get());
        const int neigh_rc =
            nl::fill(neigh_cache, [&](struct nl_cache **c) { return rtnl_neigh_alloc_cache(sock.get(), c); });
        // Done before the result is looked at, so the callback is gone on the failure path too and
        // the link dump below does not pass through the table.
        neigh::UsedTimes::unwatch(sock.get());
        if (neigh_rc != 0) {
            log_add(LOG_DEBUG, "<%s> Couldn't get interfaces cache (neigh)", __func__);
            return -1;
        }
        // Once, without the retry of nlapi_link_alloc_cache.
        const auto alloc_link_cache = [&](struct nl_cache **c) { return rtnl_link_alloc_cache(sock.get(), AF_INET, c); };
        if (nl::fill(link_cache, alloc_link_cache) != 0) {
            log_add(LOG_DEBUG, "<%s> Couldn't get interfaces cache (link)", __func__);
            return -1;
        }
        if (check_ptr_is_null(__func__, 126, "neigh_cache", neigh_cache.get()) ||
            check_ptr_is_null(__func__, 131, "link_cache", link_cache.get()))
            return -1;
        // Tested before the link cache: no neighbours is a valid, empty result, while neighbours
        // without any link to name them is a failure.
        if (nl_cache_is_empty(neigh_cache.get()))
            return 0;
        if (nl_cache_is_empty(link_cache.get()))
            return -1;
        const int count = nl_cache_nitems(neigh_cache.get());
        if (count <= 0)
            return 0;
        // Storing begins at start, and the limit is the size of the whole array, not the room left
        // after start.
        nlapi_arp_data data{link_cache.get(), arps, start, arps_size, 0};
        {
            // The inner block ends the scope as soon as the walk is over, while used_times still
            // exists.
            neigh::ListingScope scope(used_times);
            nl_cache_foreach(neigh_cache.get(), link_check_arp, &data);
        }
        if (data.overflow)
            log_add(LOG_DEBUG, "<%s> nlapi arp buffer is overflow", __func__);
        // Entries passed over (their reports) and a full list are no failure of the listing.
        last_error_carry_on();
        // The number of entries in the cache, not of records stored: skipped entries and those
        // beyond the array's end are included.
        return count;
    } catch (...) {
        log_add(LOG_DEBUG, "<%s> out of memory", __func__);
        return -1;
    }
}

int nlapi_get_arps_from_vrf(nlapi_arp *arps, int start, const char *vrf) noexcept
{
    if (check_ptr_is_null(__func__, 176, "arps", arps) || check_ptr_is_null(__func__, 177, "vrf", vrf))
        return -1;
    // Two steps are handed over: the listing, and the tagging, which takes the count it is given
    // as the length of the range to mark from start.
    return walk::vrf_step(
        __func__, vrf, [&] { return nlapi_get_arps(arps, start); },
        [&](int count) { tag_positions(arps, start, count, vrf); });
}

extern "C" int nlapi_get_arps_composition(nlapi_arp *arps, const char *vrf) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 218, "arps", arps))
        return -1;
    if (vrf != nullptr)
        return nlapi_get_arps_from_vrf(arps, 0, vrf);
    // Without a name, the total handed in with each VRF's name becomes that listing's start
    // position, so the results share one array.
    return walk::composition_walk(__func__, "nlapi_get_arps_from_vrf", [&](const char *name, int total) {
        return nlapi_get_arps_from_vrf(arps, total, name);
    });
}

// --------------------------------------------------------------- deletion

int nlapi_get_dst_from_arp(const nlapi_arp *arp, nl::Addr &dst) noexcept
{
    if (check_ptr_is_null(__func__, 259, "arp", arp))
        return -1;
    if (network_ip_address_is_ip(&arp->ip) == 0) {
        log_add(LOG_DEBUG, "<%s> invalid ip address", __func__);
        return -1;
    }
    const void *ip_addr = network_ip_address_val_get(&arp->ip);
    if (check_ptr_is_null(__func__, 268, "ip_addr", ip_addr))
        return -1;
    const bool is_v4 = arp->ip.version == NETWORK_IP_VERSION_4;
    // The address length follows from the version: 4 bytes for IPv4, 16 for IPv6. The address held
    // before is given up here, so the failures above leave dst as it was.
    dst.reset(nl_addr_build(is_v4 ? AF_INET : AF_INET6, ip_addr, is_v4 ? 4 : 16));
    if (check_ptr_is_null(__func__, 286, "*dst", dst.get())) {
        log_add(LOG_DEBUG, "<%s> failed to parse ip address", __func__);
        return -1;
    }
    return 0;
}

// Asks the kernel by ioctl for the index behind the name. The record must not be null, and
// *ifindex is written on success alone.
int nlapi_get_ifindex_from_arp(const nlapi_arp *arp, int fd, int *ifindex) noexcept
{
    if (check_is_eq(__func__, 299, "fd", fd, -1))
        return -1;
    // The record's field may hold a name without terminator: never read past it.
    const int len = static_cast<int>(strnlen(arp->ifname, sizeof(arp->ifname)));
    if (len >= IFNAMSIZ) {
        log_add(LOG_DEBUG, "<%s> interface name '%.*s' is too long", __func__, len, arp->ifname);
        return -1;
    }
    struct ifreq ifr {};
    // The extra byte is the terminator, which the length test above guarantees is there: a
    // 15-character name fills the 16 bytes of ifr_name exactly.
    std::memcpy(ifr.ifr_name, arp->ifname, static_cast<size_t>(len) + 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) == -1) {
        log_add(LOG_DEBUG, "<%s> cannot get interface index: %s", __func__, std::strerror(errno));
        return -1;
    }
    *ifindex = ifr.ifr_ifindex;
    return 0;
}

namespace {

// One record: its destination and interface set on the shared neighbour
// object, then the kernel's deletion. Log lines name nlapi_delete_neighbors.
int delete_one(const char *func, const nlapi_arp &arp, struct rtnl_neigh *neigh, nl::Addr &dst,
               struct nl_sock *sock, int unix_fd)
{
    if (nlapi_get_dst_from_arp(&arp, dst) != 0) {
        log_add(LOG_DEBUG, "<%s> nlapi_get_dst_from_arp failed", func);
        return -1;
    }
    int ifindex = 0;
    if (nlapi_get_ifindex_from_arp(&arp, unix_fd, &ifindex) != 0) {
        log_add(LOG_DEBUG, "<%s> nlapi_get_ifindex_from_arp failed", func);
        return -1;
    }
    // The object keeps the family of the first destination it was given and
    // would refuse a destination of the other family: each record brings its own.
    rtnl_neigh_set_family(neigh, nl_addr_get_family(dst.get()));
    // Needs the family set above, since libnl compares the two. It takes its own reference to the
    // address, so dst can be replaced for the next record.
    int rc = rtnl_neigh_set_dst(neigh, dst.get());
    if (rc != 0) {
        log_add(LOG_DEBUG, "<%s> rtnl_neigh_set_dst failed: err_code = %d - '%s'", func, rc, nl_geterror(rc));
        return -1;
    }
    rtnl_neigh_set_ifindex(neigh, ifindex);
    // The kernel finds the entry by destination and interface; the record's link-layer address and
    // state play no part.
    rc = rtnl_neigh_delete(sock, neigh, 0);
    if (rc != 0) {
        log_add(LOG_DEBUG, "<%s> rtnl_neigh_delete failed: err_code = %d - '%s'", func, rc, nl_geterror(rc));
        return -1;
    }
    return 0;
}

} // namespace

// Deletes the records in order and stops at the first failure. Entries deleted before that stay
// deleted, and -1 does not tell how many there were.
extern "C" int nlapi_delete_neighbors(const nlapi_arp *arp, int cnt) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 327, "arp", arp) || check_is_lt(__func__, 328, "cnt", cnt, 0))
        return -1;
    // An empty list succeeds without opening a socket, but arp must be non-null even then.
    if (cnt == 0)
        return 0;
    // Released in this order on every path: address, neighbour, route socket, AF_UNIX socket.
    FdOwner unix_fd;
    nl::Socket sock;
    nl::Neigh neigh(rtnl_neigh_alloc());
    if (check_ptr_is_null(__func__, 349, "neigh", neigh.get())) {
        log_add(LOG_DEBUG, "<%s> failed to allocate neighbor", __func__);
        return -1;
    }
    // A first address for dst to own; the first record's destination replaces it before anything
    // is sent.
    nl::Addr dst(nl_addr_alloc(32));
    if (check_ptr_is_null(__func__, 356, "dst", dst.get())) {
        log_add(LOG_DEBUG, "<%s> failed to allocate destination address", __func__);
        return -1;
    }
    struct nl_sock *raw_sock = nullptr;
    const int connect_rc = nlapi_route_connect(&raw_sock);
    // Ownership is taken before the result is tested, so a socket handed back along with an error
    // is still released.
    sock.reset(raw_sock);
    if (connect_rc < 0) {
        log_add(LOG_DEBUG, "<%s> nlapi_route_connect failed", __func__);
        return -1;
    }
    // Serves just as a descriptor for the SIOCGIFINDEX lookups, and nothing is sent on it. Opening
    // it once here spares a socket per record.
    unix_fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!unix_fd.valid()) {
        log_add(LOG_DEBUG, "<%s> cannot create unix socket: %s", __func__, std::strerror(errno));
        return -1;
    }
    for (int i = 0; i < cnt; ++i)
        if (delete_one(__func__, arp[i], neigh.get(), dst, sock.get(), unix_fd.get()) != 0)
            return -1;
    return 0;
}
