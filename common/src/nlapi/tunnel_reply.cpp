// The L2TP and WireGuard answers taken apart (see tunnel_reply.h).
#include "tunnel_reply.h"

#include "genl.h"
#include "last_error.h"

#include <netlink/attr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/l2tp.h>
#include <linux/wireguard.h>
#include <memory>
#include <netinet/in.h>
#include <syslog.h>

namespace {

// Both families put their attributes right after the generic netlink header.
constexpr size_t genl_headers_len = NLMSG_LENGTH(GENL_HDRLEN);

// The attributes after the headers of a message of which `held` bytes are
// there: their length (negative when the headers do not fit) and start.
long attrs_len(const nlmsghdr *msg, size_t held)
{
    return static_cast<long>(std::min<size_t>(msg->nlmsg_len, held)) - static_cast<long>(genl_headers_len);
}

template <typename Attr>
Attr *attrs_of(const nlmsghdr *msg)
{
    // The parsers of libnetlink and libnl take writable pointers and write nothing.
    return reinterpret_cast<Attr *>(reinterpret_cast<unsigned char *>(const_cast<nlmsghdr *>(msg)) +
                                    genl_headers_len);
}

// ------------------------------------------------------------------- L2TP

// Reads the first bytes of the payload as a Wire value into field; an
// attribute too short for it leaves the field as it was.
template <typename Wire, typename Field>
void store(const rtattr *rta, Field &field)
{
    Wire value;
    if (rta == nullptr || RTA_PAYLOAD(rta) < sizeof(value))
        return;
    std::memcpy(&value, RTA_DATA(rta), sizeof(value));
    field = static_cast<Field>(value);
}

void store_addr(const rtattr *rta, uint16_t family, uint16_t bytes, l2tp_addr &addr)
{
    if (rta == nullptr || RTA_PAYLOAD(rta) < bytes)
        return;
    addr.family = family;
    addr.bytelen = bytes;
    addr.bitlen = -1;
    std::memcpy(addr.data, RTA_DATA(rta), bytes);
}

// A cookie longer than its field is cut to the field.
void store_cookie(const rtattr *rta, uint8_t (&cookie)[8], int32_t &cookie_len)
{
    if (rta == nullptr)
        return;
    const size_t n = std::min<size_t>(RTA_PAYLOAD(rta), sizeof(cookie));
    std::memcpy(cookie, RTA_DATA(rta), n);
    cookie_len = static_cast<int32_t>(n);
}

void store_stats(const rtattr *nest, l2tp_reply_stats &stats)
{
    rtattr *tb[l2tp_reply_stats_attr_max + 1];
    index_rtattrs(tb, l2tp_reply_stats_attr_max, static_cast<rtattr *>(RTA_DATA(nest)),
                  static_cast<int>(RTA_PAYLOAD(nest)));
    store<uint64_t>(tb[L2TP_ATTR_TX_PACKETS], stats.tx_packets);
    store<uint64_t>(tb[L2TP_ATTR_TX_BYTES], stats.tx_bytes);
    store<uint64_t>(tb[L2TP_ATTR_TX_ERRORS], stats.tx_errors);
    store<uint64_t>(tb[L2TP_ATTR_RX_PACKETS], stats.rx_packets);
    store<uint64_t>(tb[L2TP_ATTR_RX_BYTES], stats.rx_bytes);
    store<uint64_t>(tb[L2TP_ATTR_RX_SEQ_DISCARDS], stats.rx_oos_discards);
    store<uint64_t>(tb[L2TP_ATTR_RX_OOS_PACKETS], stats.rx_oos_packets);
    store<uint64_t>(tb[L2TP_ATTR_RX_ERRORS], stats.rx_errors);
}

// The interface name, when its payload holds a terminated string.
void store_ifname(const rtattr *rta, const char *&ifname)
{
    if (rta != nullptr && std::memchr(RTA_DATA(rta), '\0', RTA_PAYLOAD(rta)) != nullptr)
        ifname = static_cast<const char *>(RTA_DATA(rta));
}

// ---------------------------------------------------------------- WireGuard

constexpr int device_attr_max = WGDEVICE_A_PEERS;
constexpr int peer_attr11 = 11; // beyond the attributes the kernel's interface publishes
constexpr int peer_attr_max = peer_attr11;
constexpr int allowedip_attr_max = WGALLOWEDIP_A_CIDR_MASK;
static_assert(device_attr_max == 8 && allowedip_attr_max == 3);

// Minimum payloads are libnl's for the typed entries; the others impose none.
constexpr nla_policy device_policy[device_attr_max + 1] = {
    {},                     // unused
    {NLA_U32, 0, 0},        // WGDEVICE_A_IFINDEX
    {NLA_NUL_STRING, 0, 0}, // WGDEVICE_A_IFNAME
    {NLA_UNSPEC, 0, 0},     // WGDEVICE_A_PRIVATE_KEY
    {NLA_UNSPEC, 0, 0},     // WGDEVICE_A_PUBLIC_KEY
    {NLA_U32, 0, 0},        // WGDEVICE_A_FLAGS
    {NLA_U16, 0, 0},        // WGDEVICE_A_LISTEN_PORT
    {NLA_U32, 0, 0},        // WGDEVICE_A_FWMARK
    {NLA_NESTED, 0, 0},     // WGDEVICE_A_PEERS
};
constexpr nla_policy peer_policy[peer_attr_max + 1] = {
    {},                 // unused
    {NLA_UNSPEC, 0, 0}, // WGPEER_A_PUBLIC_KEY
    {NLA_UNSPEC, 0, 0}, // WGPEER_A_PRESHARED_KEY
    {NLA_U32, 0, 0},    // WGPEER_A_FLAGS
    {NLA_UNSPEC, 0, 0}, // WGPEER_A_ENDPOINT
    {NLA_U16, 0, 0},    // WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL
    {NLA_UNSPEC, 0, 0}, // WGPEER_A_LAST_HANDSHAKE_TIME
    {NLA_U64, 0, 0},    // WGPEER_A_RX_BYTES
    {NLA_U64, 0, 0},    // WGPEER_A_TX_BYTES
    {NLA_NESTED, 0, 0}, // WGPEER_A_ALLOWEDIPS
    {NLA_U32, 0, 0},    // WGPEER_A_PROTOCOL_VERSION
    {NLA_U16, 0, 0},    // peer attribute 11
};
constexpr nla_policy allowedip_policy[allowedip_attr_max + 1] = {
    {},                 // unused
    {NLA_U16, 0, 0},    // WGALLOWEDIP_A_FAMILY
    {NLA_UNSPEC, 0, 0}, // WGALLOWEDIP_A_IPADDR
    {NLA_U8, 0, 0},     // WGALLOWEDIP_A_CIDR_MASK
};

void free_peer(nlapi_wg_peer *peer) noexcept
{
    for (nlapi_wg_allowedip *ip = peer->first_allowedip; ip != nullptr;) {
        nlapi_wg_allowedip *next = ip->next_allowedip;
        std::free(ip);
        ip = next;
    }
    std::free(peer);
}

struct PeerFree {
    void operator()(nlapi_wg_peer *peer) const noexcept { free_peer(peer); }
};
using PeerOwner = std::unique_ptr<nlapi_wg_peer, PeerFree>;

// A public key is copied only whole; private and preshared keys never.
void store_public_key(const nlattr *attr, uint8_t (&key)[NLAPI_WG_KEY_LEN])
{
    if (attr != nullptr && nla_len(attr) == NLAPI_WG_KEY_LEN)
        std::memcpy(key, nla_data(attr), NLAPI_WG_KEY_LEN);
}

void store_allowedip(nlattr *const (&tb)[allowedip_attr_max + 1], nlapi_wg_allowedip &ip)
{
    if (tb[WGALLOWEDIP_A_FAMILY] != nullptr)
        ip.family = nla_get_u16(tb[WGALLOWEDIP_A_FAMILY]);
    if (tb[WGALLOWEDIP_A_IPADDR] != nullptr)
        std::memcpy(ip.ip, nla_data(tb[WGALLOWEDIP_A_IPADDR]),
                    std::min<size_t>(static_cast<size_t>(nla_len(tb[WGALLOWEDIP_A_IPADDR])), sizeof(ip.ip)));
    if (tb[WGALLOWEDIP_A_CIDR_MASK] != nullptr)
        ip.cidr = nla_get_u8(tb[WGALLOWEDIP_A_CIDR_MASK]);
}

// Reads every entry of a peer's allowed-IP list onto the peer's list: false
// (logged) when an entry fails its policy or a record cannot be allocated.
bool read_allowedips(nlattr *list, nlapi_wg_peer &peer, WgAlloc alloc, const char *step)
{
    int rem = nla_len(list);
    for (auto *entry = static_cast<nlattr *>(nla_data(list)); nla_ok(entry, rem); entry = nla_next(entry, &rem)) {
        nlattr *tb[allowedip_attr_max + 1];
        if (nla_parse_nested(tb, allowedip_attr_max, entry, allowedip_policy) < 0) {
            log_add(LOG_DEBUG, "nla_parse_nested failed");
            return false;
        }
        auto *ip = static_cast<nlapi_wg_allowedip *>(alloc(1, sizeof(nlapi_wg_allowedip)));
        if (ip == nullptr) {
            log_add(LOG_DEBUG, "<%s> malloc failed", step);
            return false;
        }
        store_allowedip(tb, *ip);
        if (peer.first_allowedip == nullptr)
            peer.first_allowedip = ip;
        else
            peer.last_allowedip->next_allowedip = ip;
        peer.last_allowedip = ip;
    }
    return true;
}

void append_peer(nlapi_wg_device &dev, nlapi_wg_peer *peer)
{
    if (dev.first_peer == nullptr)
        dev.first_peer = peer;
    else
        dev.last_peer->next_peer = peer;
    dev.last_peer = peer;
}

// One entry of the device's peer list onto the device's list: false when the
// reading stops there.
bool get_response(nlattr *entry, nlapi_wg_device &dev, WgAlloc alloc)
{
    nlattr *tb[peer_attr_max + 1];
    if (nla_parse_nested(tb, peer_attr_max, entry, peer_policy) < 0) {
        log_add(LOG_DEBUG, "nla_parse_nested failed");
        return false;
    }
    PeerOwner peer(static_cast<nlapi_wg_peer *>(alloc(1, sizeof(nlapi_wg_peer))));
    if (!peer)
        return false;
    if (tb[WGPEER_A_TX_BYTES] != nullptr)
        peer->tx_bytes = nla_get_u64(tb[WGPEER_A_TX_BYTES]);
    if (tb[WGPEER_A_RX_BYTES] != nullptr)
        peer->rx_bytes = nla_get_u64(tb[WGPEER_A_RX_BYTES]);
    if (tb[peer_attr11] != nullptr)
        peer->peer_attr11 = nla_get_u16(tb[peer_attr11]);
    if (tb[WGPEER_A_LAST_HANDSHAKE_TIME] != nullptr)
        std::memcpy(&peer->last_handshake_time, nla_data(tb[WGPEER_A_LAST_HANDSHAKE_TIME]),
                    std::min<size_t>(static_cast<size_t>(nla_len(tb[WGPEER_A_LAST_HANDSHAKE_TIME])),
                                     sizeof(peer->last_handshake_time)));
    store_public_key(tb[WGPEER_A_PUBLIC_KEY], peer->public_key);
    if (tb[WGPEER_A_ALLOWEDIPS] != nullptr && !read_allowedips(tb[WGPEER_A_ALLOWEDIPS], *peer, alloc, __func__))
        return false;
    append_peer(dev, peer.release());
    return true;
}

} // namespace

int l2tp_reply_parse(const nlmsghdr *answer, size_t held, l2tp_reply *reply) noexcept
{
    if (held < sizeof(nlmsghdr))
        return -1;
    if (answer->nlmsg_type == NLMSG_ERROR)
        return -EBADMSG;
    const long len = attrs_len(answer, held);
    if (len < 0)
        return -1;
    rtattr *tb[l2tp_reply_attr_max + 1];
    index_rtattrs(tb, l2tp_reply_attr_max, attrs_of<rtattr>(answer), static_cast<int>(len));

    store<uint16_t>(tb[L2TP_ATTR_PW_TYPE], reply->pw_type);
    store<uint16_t>(tb[L2TP_ATTR_ENCAP_TYPE], reply->encap);
    store<uint16_t>(tb[L2TP_ATTR_OFFSET], reply->offset);
    uint16_t data_seq = reply->data_seq;
    store<uint16_t>(tb[L2TP_ATTR_DATA_SEQ], data_seq);
    reply->data_seq = data_seq & 3u;
    store<uint32_t>(tb[L2TP_ATTR_CONN_ID], reply->tunnel_id);
    store<uint32_t>(tb[L2TP_ATTR_PEER_CONN_ID], reply->peer_tunnel_id);
    store<uint32_t>(tb[L2TP_ATTR_SESSION_ID], reply->session_id);
    store<uint32_t>(tb[L2TP_ATTR_PEER_SESSION_ID], reply->peer_session_id);
    store<uint8_t>(tb[L2TP_ATTR_L2SPEC_TYPE], reply->l2spec_type);
    store<uint8_t>(tb[L2TP_ATTR_L2SPEC_LEN], reply->l2spec_len);
    reply->udp_csum = tb[L2TP_ATTR_UDP_CSUM] != nullptr;
    store_cookie(tb[L2TP_ATTR_COOKIE], reply->cookie, reply->cookie_len);
    store_cookie(tb[L2TP_ATTR_PEER_COOKIE], reply->peer_cookie, reply->peer_cookie_len);
    reply->recv_seq = tb[L2TP_ATTR_RECV_SEQ] != nullptr;
    reply->send_seq = tb[L2TP_ATTR_SEND_SEQ] != nullptr;
    store<uint64_t>(tb[L2TP_ATTR_RECV_TIMEOUT], reply->reorder_timeout); // the low 32 bits
    // The IPv6 addresses after the IPv4 ones: a reply with both kinds keeps the IPv6 one.
    store_addr(tb[L2TP_ATTR_IP_SADDR], AF_INET, 4, reply->local_ip);
    store_addr(tb[L2TP_ATTR_IP_DADDR], AF_INET, 4, reply->peer_ip);
    store_addr(tb[L2TP_ATTR_IP6_SADDR], AF_INET6, 16, reply->local_ip);
    store_addr(tb[L2TP_ATTR_IP6_DADDR], AF_INET6, 16, reply->peer_ip);
    store<uint16_t>(tb[L2TP_ATTR_UDP_SPORT], reply->local_udp_port);
    store<uint16_t>(tb[L2TP_ATTR_UDP_DPORT], reply->peer_udp_port);
    store<uint16_t>(tb[L2TP_ATTR_MTU], reply->mtu);
    store_ifname(tb[L2TP_ATTR_IFNAME], reply->ifname);
    if (tb[L2TP_ATTR_STATS] != nullptr)
        store_stats(tb[L2TP_ATTR_STATS], reply->stats);
    return 0;
}

int l2tp_addr_copy_out(const l2tp_addr &addr, network_ip_address *out) noexcept
{
    if (addr.family != AF_INET && addr.family != AF_INET6)
        return -1;
    out->version = addr.family == AF_INET ? NETWORK_IP_VERSION_4 : NETWORK_IP_VERSION_6;
    std::memcpy(out->addr, addr.data, std::min<size_t>(addr.bytelen, sizeof(out->addr)));
    return 0;
}

void wg_reply_parse(const nlmsghdr *answer, size_t held, nlapi_wg_device *dev, WgAlloc alloc) noexcept
{
    if (held < sizeof(nlmsghdr) || answer->nlmsg_type == NLMSG_ERROR)
        return;
    const long len = attrs_len(answer, held);
    if (len < 0)
        return;
    nlattr *tb[device_attr_max + 1];
    // A failed policy is not an error here: the attributes indexed before
    // the failing one are used.
    (void)nla_parse(tb, device_attr_max, attrs_of<nlattr>(answer), static_cast<int>(len), device_policy);
    if (tb[WGDEVICE_A_IFINDEX] != nullptr)
        dev->ifindex = nla_get_u32(tb[WGDEVICE_A_IFINDEX]);
    if (tb[WGDEVICE_A_LISTEN_PORT] != nullptr)
        dev->listen_port = nla_get_u16(tb[WGDEVICE_A_LISTEN_PORT]);
    if (tb[WGDEVICE_A_IFNAME] != nullptr)
        nla_strlcpy(dev->ifname, tb[WGDEVICE_A_IFNAME], sizeof(dev->ifname));
    store_public_key(tb[WGDEVICE_A_PUBLIC_KEY], dev->public_key);
    nlattr *peers = tb[WGDEVICE_A_PEERS];
    if (peers == nullptr)
        return;
    int rem = nla_len(peers);
    for (auto *entry = static_cast<nlattr *>(nla_data(peers)); nla_ok(entry, rem); entry = nla_next(entry, &rem))
        if (!get_response(entry, *dev, alloc))
            return;
}

extern "C" void nlapi_wg_device_free(nlapi_wg_device *dev) noexcept
{
    const LastErrorScope last_error_scope;
    if (dev == nullptr)
        return;
    for (nlapi_wg_peer *peer = dev->first_peer; peer != nullptr;) {
        nlapi_wg_peer *next = peer->next_peer;
        free_peer(peer);
        peer = next;
    }
    dev->first_peer = nullptr;
    dev->last_peer = nullptr;
}
