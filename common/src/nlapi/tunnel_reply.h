// The tunnel queries' answers taken apart: the L2TP session and tunnel
// answers into one reply record, and the WireGuard device answer into the
// caller's device record with its peer and allowed-IP lists. Each parser
// reads a message only within the bytes it is given, whatever length its
// header claims.
#ifndef NLAPI_TUNNEL_REPLY_H
#define NLAPI_TUNNEL_REPLY_H

#include "nlapi.h"

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>

// ------------------------------------------------------------------- L2TP

// An endpoint address of an L2TP answer.
struct l2tp_addr {
    uint16_t bytelen; // 4 or 16
    int16_t bitlen;   // -1: no prefix length
    uint16_t family;  // AF_INET or AF_INET6; 0 while no address was seen
    uint8_t data[32]; // network byte order, from the first byte
};

struct l2tp_reply_stats {
    uint64_t rx_packets;
    uint64_t rx_bytes;
    uint64_t rx_errors;
    uint64_t rx_oos_packets;
    uint64_t rx_oos_discards;
    uint64_t tx_packets;
    uint64_t tx_bytes;
    uint64_t tx_errors;
};

// What the session and the tunnel answers say, the later answer adding to
// (and, for the three presence flags, replacing) what the earlier one set.
struct l2tp_reply {
    uint32_t tunnel_id;
    uint32_t peer_tunnel_id;
    uint32_t session_id;
    uint32_t peer_session_id;
    uint32_t offset;
    uint32_t encap;
    uint16_t local_udp_port;
    uint16_t peer_udp_port;
    int32_t cookie_len; // valid bytes of cookie
    uint8_t cookie[8];
    int32_t peer_cookie_len;
    uint8_t peer_cookie[8];
    l2tp_addr local_ip;
    l2tp_addr peer_ip;
    uint16_t pw_type;
    uint16_t mtu;
    unsigned udp_csum : 1;
    unsigned recv_seq : 1;
    unsigned send_seq : 1;
    unsigned data_seq : 2;
    uint32_t reorder_timeout;
    const char *ifname; // inside the answer buffer: valid while it lives
    uint8_t l2spec_type;
    uint8_t l2spec_len;
    l2tp_reply_stats stats;
};

// The largest attribute types the parser indexes.
constexpr int l2tp_reply_attr_max = 34;
constexpr int l2tp_reply_stats_attr_max = 8;

// Adds one answer, of which `held` bytes were received, to the reply: 0;
// -EBADMSG for an error answer (the reply unchanged); -1 for a message too
// short for the netlink and generic netlink headers.
int l2tp_reply_parse(const nlmsghdr *answer, size_t held, l2tp_reply *reply) noexcept;

// Copies an endpoint into the caller's address record (version and address
// bytes only): 0, or -1 with nothing written for an address of another family.
int l2tp_addr_copy_out(const l2tp_addr &addr, network_ip_address *out) noexcept;

// --------------------------------------------------------------- WireGuard

// The allocator of the peer and allowed-IP records: calloc's form.
using WgAlloc = void *(*)(size_t count, size_t size);

// Fills the zeroed device record from the device answer, of which `held`
// bytes were received: the device's fields and the peers of the answer in
// order, each with every allowed IP it lists. Stops at the first peer or
// allowed-IP entry that fails its policy ("nla_parse_nested failed") or a
// record that cannot be allocated ("<get_response> malloc failed" for an
// allowed IP); the peers read before stay listed. Copies no private or
// preshared key.
void wg_reply_parse(const nlmsghdr *answer, size_t held, nlapi_wg_device *dev, WgAlloc alloc) noexcept;

#endif
