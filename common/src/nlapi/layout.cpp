// The record layouts callers are built against: pinned here so that a change
// that moves a field fails the build.
#include "ipaddrs/getifaddrs.h"
#include "nlapi.h"
#include "tunnel_reply.h"

#include <cstddef>

// Compile-time checks only: each assertion compares a record's field offset or total size with a
// fixed number, and nothing here runs. Offsets catch a field that moves or changes places, while a
// size catches growth at the end, which no offset would show. The numbers hold together across
// records: the 36 bytes pinned here for an address are also the step between address fields in the
// neighbour and event records further down. Several records hold 8-byte pointers, so the figures
// fit a 64-bit build. Changing a number to make the build pass changes what already built callers
// read, so they must be rebuilt with it.
static_assert(sizeof(network_ip_address) == 36);
// The prefix length sits directly behind the 36 address bytes, so the two records share their
// beginning and the prefix adds 4 bytes.
static_assert(sizeof(network_ip_prefix) == 40 && offsetof(network_ip_prefix, prefix_len) == 36);

// Four parallel arrays of 33 slots: 32 bytes a slot in the first, 4 bytes in each of the three
// descriptor arrays. The offsets come to 0, 1056, 1188 and 1320, and the size to 1452, so a
// different slot count would shift every array after the first.
static_assert(offsetof(nlapi_cache, vrfs) == 0);
static_assert(offsetof(nlapi_cache, namespace_fd) == 33 * 32);
static_assert(offsetof(nlapi_cache, netlink_fd) == 33 * 32 + 33 * 4);
static_assert(offsetof(nlapi_cache, ioctl_fd) == 33 * 32 + 2 * 33 * 4);
static_assert(sizeof(nlapi_cache) == 33 * 32 + 3 * 33 * 4);

static_assert(offsetof(nlapi_failure, error) == 0);
static_assert(offsetof(nlapi_failure, check) == 4);
static_assert(offsetof(nlapi_failure, step) == 8);
static_assert(offsetof(nlapi_failure, text) == 72);
static_assert(offsetof(nlapi_failure, kernel) == 328);
static_assert(offsetof(nlapi_failure, attribute) == 584);
static_assert(offsetof(nlapi_failure, missing_attribute) == 712);
static_assert(sizeof(nlapi_failure) == 840);

static_assert(offsetof(nlapi_vrf, name) == 0);
static_assert(offsetof(nlapi_vrf, is_netns) == 256);
static_assert(offsetof(nlapi_vrf, error) == 260);
static_assert(offsetof(nlapi_vrf, reason) == 264);
static_assert(sizeof(nlapi_vrf) == 392);

// The name has 16 bytes (8 to 24) and the VRF name 32 (24 to 56), which puts nlcache on an 8-byte
// boundary without a gap.
static_assert(offsetof(nlapi_nliface, fd) == 0);
static_assert(offsetof(nlapi_nliface, ifindex) == 4);
static_assert(offsetof(nlapi_nliface, ifname) == 8);
static_assert(offsetof(nlapi_nliface, vrf) == 24);
static_assert(offsetof(nlapi_nliface, nlcache) == 56);
static_assert(offsetof(nlapi_nliface, vrf_changed) == 64);
// The last field starts at 64, so the final 8 bytes hold it and whatever padding follows.
static_assert(sizeof(nlapi_nliface) == 72);

// Twenty-three counters of 8 bytes, 184 in all. Since all are equally wide, two swapped counters
// would leave the size unchanged; multicast (index 8) and tx_compressed (index 22, the last) are
// therefore pinned as markers.
static_assert(sizeof(nlapi_if_netstat) == 23 * 8);
static_assert(offsetof(nlapi_if_netstat, multicast) == 8 * 8);
static_assert(offsetof(nlapi_if_netstat, tx_compressed) == 22 * 8);

static_assert(offsetof(nlapi_iface, name) == 0);
static_assert(offsetof(nlapi_iface, alias) == 20);
static_assert(offsetof(nlapi_iface, mac) == 276);
// The byte fields are packed without alignment: 27 bytes of mac from 276 end at 303, an odd
// offset. The fields from flags on are back on 4-byte boundaries.
static_assert(offsetof(nlapi_iface, vrf) == 303);
static_assert(offsetof(nlapi_iface, flags) == 336);
static_assert(offsetof(nlapi_iface, mtu) == 340);
static_assert(offsetof(nlapi_iface, local_addr) == 344);
static_assert(offsetof(nlapi_iface, peer_addr) == 348);
static_assert(offsetof(nlapi_iface, ifindex) == 352);
// The statistics need 8-byte alignment, so they start at 360 and not at 356, right behind a 4-byte
// ifindex. With their 184 bytes the record ends at 544, so another counter would also change this
// record's size and the stride of the nlapi_ifaces array.
static_assert(offsetof(nlapi_iface, stats) == 360);
static_assert(sizeof(nlapi_iface) == 544);
// The count follows the full fixed array, so its place depends on NLAPI_IFACES_SIZE: raising that
// constant moves the count for callers even though no entry changes.
static_assert(offsetof(nlapi_ifaces, count) == NLAPI_IFACES_SIZE * sizeof(nlapi_iface));

static_assert(offsetof(nlapi_arp, ifname) == 0);
static_assert(offsetof(nlapi_arp, state) == 20);
// The link-layer address has the same 27 bytes (24 to 51) as mac in nlapi_iface.
static_assert(offsetof(nlapi_arp, lladdr) == 24);
static_assert(offsetof(nlapi_arp, used) == 51);
static_assert(offsetof(nlapi_arp, ip) == 64);
// 64 plus the 36 bytes of an address gives 100, and 32 more for the VRF name give the record size
// of 132.
static_assert(offsetof(nlapi_arp, vrf) == 100);
static_assert(sizeof(nlapi_arp) == 132);

// Only offsets are pinned for this record, not its total size, so a field added after overflow
// would pass these checks.
static_assert(offsetof(nlapi_arp_data, link_cache) == 0);
static_assert(offsetof(nlapi_arp_data, arps) == 8);
static_assert(offsetof(nlapi_arp_data, count) == 16);
static_assert(offsetof(nlapi_arp_data, size) == 20);
static_assert(offsetof(nlapi_arp_data, overflow) == 24);

static_assert(offsetof(nlapi_zone, name) == 0);
static_assert(offsetof(nlapi_zone, group) == 64);
static_assert(offsetof(nlapi_zone, ifaces) == 68);
// Each interface name takes 32 bytes here, not the 16 or 20 found in other records. The count
// moves with NLAPI_ZONE_IFACES_SIZE, and through the size of a zone so does everything behind the
// array in nlapi_zones.
static_assert(offsetof(nlapi_zone, count) == 68 + NLAPI_ZONE_IFACES_SIZE * 32);
static_assert(offsetof(nlapi_zones, count) == NLAPI_ZONES_SIZE * sizeof(nlapi_zone));
static_assert(offsetof(nlapi_zones, initialized) == offsetof(nlapi_zones, count) + 4);

static_assert(sizeof(Kovrconfig_iface_desc) == 12);
static_assert(offsetof(Kovrconfig_iface_desc, number) == 4 && offsetof(Kovrconfig_iface_desc, sub) == 8);
// Behind the 2 leading bytes are 512 bytes of bits, room for 4096 of them. The switch port record
// below embeds this size twice.
static_assert(sizeof(Kovrconfig_bf_base) == 514 && offsetof(Kovrconfig_bf_base, bits) == 2);
static_assert(offsetof(nlapi_switchport, desc) == 0);
static_assert(offsetof(nlapi_switchport, in_use) == 12);
static_assert(offsetof(nlapi_switchport, in_use_flag) == 16);
static_assert(offsetof(nlapi_switchport, pvid) == 20);
static_assert(offsetof(nlapi_switchport, tagged) == 24);
// 24 + 514 = 538 is only a 2-byte boundary, so the second bit field can follow the first without
// padding only while its type needs no stricter alignment. The record then ends at 1052, a
// multiple of 4.
static_assert(offsetof(nlapi_switchport, untagged) == 24 + 514);
static_assert(sizeof(nlapi_switchport) == 24 + 2 * 514);
static_assert(offsetof(nlapi_switchports, count) == NLAPI_SWITCHPORTS_SIZE * sizeof(nlapi_switchport));
// The total shows that exactly 4 bytes follow the array: the count, with no padding after it.
static_assert(sizeof(nlapi_switchports) == NLAPI_SWITCHPORTS_SIZE * sizeof(nlapi_switchport) + 4);

// The reserved words are pinned like the others because they hold handle and parent at 4 and 12;
// removing one would shift all that follows.
static_assert(offsetof(nlapi_qos_stat, reserved1) == 0);
static_assert(offsetof(nlapi_qos_stat, handle) == 4);
static_assert(offsetof(nlapi_qos_stat, reserved2) == 8);
static_assert(offsetof(nlapi_qos_stat, parent) == 12);
static_assert(offsetof(nlapi_qos_stat, bytes) == 16);
static_assert(offsetof(nlapi_qos_stat, packets) == 24);
static_assert(offsetof(nlapi_qos_stat, drops) == 32);
static_assert(offsetof(nlapi_qos_stat, overlimits) == 40);
static_assert(offsetof(nlapi_qos_stat, rate_bps) == 48);
static_assert(offsetof(nlapi_qos_stat, rate_pps) == 56);
static_assert(sizeof(nlapi_qos_stat) == 64);

static_assert(offsetof(nlapi_qos_acl, rule) == 0);
static_assert(offsetof(nlapi_qos_acl, rule_count) == 1533 * 8);
// The rule array takes 12264 bytes. The count gets 8 more, since the record is padded to the
// alignment of its pointers.
static_assert(sizeof(nlapi_qos_acl) == 1533 * 8 + 8);

// An entry: the three names, then each group's array of slot pointers with
// its count (each count padded to the next pointer).
static_assert(offsetof(nlapi_qos, done) == 0);
static_assert(offsetof(nlapi_qos, vrf) == 4);
static_assert(offsetof(nlapi_qos, ifname) == 36);
static_assert(offsetof(nlapi_qos, policy) == 56);
// From here on each offset is built from the one before it, so a changed array length fails at its
// own group and not in every later line. The policy array ends at 56 + 8192 = 8248, where its
// count lies, and the next group starts at 8256.
static_assert(offsetof(nlapi_qos, policy_count) == 56 + 1024 * 8);
static_assert(offsetof(nlapi_qos, qos_class) == offsetof(nlapi_qos, policy_count) + 8);
static_assert(offsetof(nlapi_qos, qos_class_count) == offsetof(nlapi_qos, qos_class) + 3072 * 8);
static_assert(offsetof(nlapi_qos, acl) == offsetof(nlapi_qos, qos_class_count) + 8);
static_assert(offsetof(nlapi_qos, acl_count) == offsetof(nlapi_qos, acl) + 24576 * 8);
static_assert(offsetof(nlapi_qos, dscp) == offsetof(nlapi_qos, acl_count) + 8);
static_assert(offsetof(nlapi_qos, dscp_count) == offsetof(nlapi_qos, dscp) + 24576 * 8);
static_assert(offsetof(nlapi_qos, mpls_exp) == offsetof(nlapi_qos, dscp_count) + 8);
static_assert(offsetof(nlapi_qos, mpls_exp_count) == offsetof(nlapi_qos, mpls_exp) + 24576 * 8);
static_assert(offsetof(nlapi_qos, protocol_nhrp) == offsetof(nlapi_qos, mpls_exp_count) + 8);
static_assert(offsetof(nlapi_qos, protocol_nhrp_count) == offsetof(nlapi_qos, protocol_nhrp) + 3072 * 8);
static_assert(offsetof(nlapi_qos, app) == offsetof(nlapi_qos, protocol_nhrp_count) + 8);
static_assert(offsetof(nlapi_qos, app_count) == offsetof(nlapi_qos, app) + 3072 * 8);
static_assert(offsetof(nlapi_qos, policer) == offsetof(nlapi_qos, app_count) + 8);
static_assert(offsetof(nlapi_qos, policer_count) == offsetof(nlapi_qos, policer) + 3072 * 8);
static_assert(sizeof(nlapi_qos) == offsetof(nlapi_qos, policer_count) + 8);
// The absolute total backs up the chained offsets: 56 bytes of head, 87040 pointers of 8 bytes
// (696320) and eight padded counts (64) make 696440.
static_assert(sizeof(nlapi_qos) == 696440);

static_assert(offsetof(nlapi_all_qos, qos) == 0);
static_assert(offsetof(nlapi_all_qos, count) == 32768 * 8);
// Unlike in nlapi_qos, the two counters share the last 8 bytes, so no padding is needed behind the
// first.
static_assert(offsetof(nlapi_all_qos, done_count) == 32768 * 8 + 4);
static_assert(sizeof(nlapi_all_qos) == 32768 * 8 + 8);

static_assert(offsetof(nlapi_wg_device, ifname) == 0);
static_assert(offsetof(nlapi_wg_device, ifindex) == 16);
static_assert(offsetof(nlapi_wg_device, flags) == 20);
// Both keys take 32 bytes, the length of a WireGuard key: 24 to 56 and 56 to 88.
static_assert(offsetof(nlapi_wg_device, public_key) == 24);
static_assert(offsetof(nlapi_wg_device, private_key) == 56);
static_assert(offsetof(nlapi_wg_device, fwmark) == 88);
static_assert(offsetof(nlapi_wg_device, listen_port) == 92);
static_assert(offsetof(nlapi_wg_device, first_peer) == 96);
static_assert(offsetof(nlapi_wg_device, last_peer) == 104);
static_assert(sizeof(nlapi_wg_device) == 112);

static_assert(offsetof(nlapi_wg_peer, flags) == 0);
static_assert(offsetof(nlapi_wg_peer, public_key) == 4);
static_assert(offsetof(nlapi_wg_peer, preshared_key) == 36);
// The 28 bytes are the size of a sockaddr_in6, the larger of the two IP socket addresses. They end
// at 96, already the 8-byte boundary that the handshake time needs.
static_assert(offsetof(nlapi_wg_peer, endpoint) == 68 && sizeof(nlapi_wg_peer::endpoint) == 28);
static_assert(offsetof(nlapi_wg_peer, last_handshake_time) == 96 && sizeof(nlapi_wg_timespec) == 16);
static_assert(offsetof(nlapi_wg_timespec, tv_nsec) == 8);
static_assert(offsetof(nlapi_wg_peer, rx_bytes) == 112);
static_assert(offsetof(nlapi_wg_peer, tx_bytes) == 120);
static_assert(offsetof(nlapi_wg_peer, persistent_keepalive_interval) == 128);
// The keepalive interval has just 2 bytes (128 to 130). The pointers resume at 136, the next
// 8-byte boundary after this field.
static_assert(offsetof(nlapi_wg_peer, peer_attr11) == 130);
static_assert(offsetof(nlapi_wg_peer, first_allowedip) == 136);
static_assert(offsetof(nlapi_wg_peer, last_allowedip) == 144);
static_assert(offsetof(nlapi_wg_peer, next_peer) == 152);
static_assert(sizeof(nlapi_wg_peer) == 160);

static_assert(offsetof(nlapi_wg_allowedip, family) == 0);
// Sixteen bytes hold an IPv6 address, and an IPv4 one fits in the same space. The field starts at
// 2, so code must not assume it is aligned for wider access.
static_assert(offsetof(nlapi_wg_allowedip, ip) == 2 && sizeof(nlapi_wg_allowedip::ip) == 16);
static_assert(offsetof(nlapi_wg_allowedip, cidr) == 18);
static_assert(offsetof(nlapi_wg_allowedip, next_allowedip) == 24);
static_assert(sizeof(nlapi_wg_allowedip) == 32);

// The L2TP query's internal reply record and its address holder.
static_assert(offsetof(l2tp_addr, bytelen) == 0);
static_assert(offsetof(l2tp_addr, bitlen) == 2);
static_assert(offsetof(l2tp_addr, family) == 4);
// The data starts at 6, directly after three 2-byte fields, and has room for 32 bytes.
static_assert(offsetof(l2tp_addr, data) == 6 && sizeof(l2tp_addr::data) == 32);

static_assert(offsetof(l2tp_reply, tunnel_id) == 0);
static_assert(offsetof(l2tp_reply, peer_tunnel_id) == 4);
static_assert(offsetof(l2tp_reply, session_id) == 8);
static_assert(offsetof(l2tp_reply, peer_session_id) == 12);
static_assert(offsetof(l2tp_reply, offset) == 16);
static_assert(offsetof(l2tp_reply, encap) == 20);
static_assert(offsetof(l2tp_reply, local_udp_port) == 24);
static_assert(offsetof(l2tp_reply, peer_udp_port) == 26);
static_assert(offsetof(l2tp_reply, cookie_len) == 28);
static_assert(offsetof(l2tp_reply, cookie) == 32 && sizeof(l2tp_reply::cookie) == 8);
static_assert(offsetof(l2tp_reply, peer_cookie_len) == 40);
static_assert(offsetof(l2tp_reply, peer_cookie) == 44 && sizeof(l2tp_reply::peer_cookie) == 8);
// From here to the statistics only the order is checked, apart from the adjacent l2spec pair. The
// fields may shift when an address holder changes size, but they may not change places.
static_assert(offsetof(l2tp_reply, local_ip) < offsetof(l2tp_reply, peer_ip));
static_assert(offsetof(l2tp_reply, peer_ip) < offsetof(l2tp_reply, pw_type));
static_assert(offsetof(l2tp_reply, pw_type) < offsetof(l2tp_reply, mtu));
static_assert(offsetof(l2tp_reply, mtu) < offsetof(l2tp_reply, reorder_timeout));
static_assert(offsetof(l2tp_reply, reorder_timeout) < offsetof(l2tp_reply, ifname));
static_assert(offsetof(l2tp_reply, ifname) < offsetof(l2tp_reply, l2spec_type));
static_assert(offsetof(l2tp_reply, l2spec_type) + 1 == offsetof(l2tp_reply, l2spec_len));
static_assert(offsetof(l2tp_reply, l2spec_len) < offsetof(l2tp_reply, stats));
static_assert(sizeof(l2tp_reply_stats) == 8 * 8 && offsetof(l2tp_reply_stats, tx_errors) == 7 * 8);

// The address list's handle, which callers that drive its steps allocate.
static_assert(offsetof(netlink_handle, nlm_list) == 16);
// As callers allocate this handle themselves, its size matters as much as its offsets: a grown
// record would reach past the 48 bytes they set aside.
static_assert(offsetof(netlink_handle, ifa_data_size) == 40);
static_assert(sizeof(netlink_handle) == 48);

// The event monitor's records.
static_assert(offsetof(nlapi_event_link, ifindex) == 0);
static_assert(offsetof(nlapi_event_link, flags) == 4);
static_assert(offsetof(nlapi_event_link, mtu) == 8);
static_assert(offsetof(nlapi_event_link, master) == 12);
static_assert(offsetof(nlapi_event_link, ifname) == 16);
static_assert(offsetof(nlapi_event_link, kind) == 32);
static_assert(offsetof(nlapi_event_link, operstate) == 48);
static_assert(offsetof(nlapi_event_link, lladdr_len) == 49);
static_assert(offsetof(nlapi_event_link, group) == 52);
static_assert(offsetof(nlapi_event_link, lladdr) == 56);
static_assert(offsetof(nlapi_event_link, alias) == 88);
static_assert(sizeof(nlapi_event_link) == 344);

static_assert(offsetof(nlapi_event_addr, ifindex) == 0);
static_assert(offsetof(nlapi_event_addr, family) == 4);
static_assert(offsetof(nlapi_event_addr, prefixlen) == 5);
static_assert(offsetof(nlapi_event_addr, scope) == 6);
static_assert(offsetof(nlapi_event_addr, flags) == 8);
static_assert(offsetof(nlapi_event_addr, local) == 12);
// The three addresses lie 36 bytes apart (12, 48, 84), and the label fills the last 16 bytes from
// 120 to 136.
static_assert(offsetof(nlapi_event_addr, peer) == 48);
static_assert(offsetof(nlapi_event_addr, broadcast) == 84);
static_assert(offsetof(nlapi_event_addr, label) == 120);
static_assert(sizeof(nlapi_event_addr) == 136);

static_assert(offsetof(nlapi_event_neigh, ifindex) == 0);
static_assert(offsetof(nlapi_event_neigh, state) == 4);
static_assert(offsetof(nlapi_event_neigh, lladdr_len) == 6);
static_assert(offsetof(nlapi_event_neigh, dst) == 8);
// The destination takes 36 bytes from 8, and the link-layer address has 32, more than the 27 in
// nlapi_arp; lladdr_len goes with it.
static_assert(offsetof(nlapi_event_neigh, lladdr) == 44);
static_assert(sizeof(nlapi_event_neigh) == 76);

static_assert(offsetof(nlapi_event, kind) == 0);
static_assert(offsetof(nlapi_event, action) == 4);
static_assert(offsetof(nlapi_event, vrf) == 8);
static_assert(offsetof(nlapi_event, data) == 40);
static_assert(sizeof(nlapi_event::data) == NLAPI_EVENT_DATA_SIZE && NLAPI_EVENT_DATA_SIZE == 472);
static_assert(sizeof(nlapi_event) == 512); // for good: facts to come take the union's spare room

static_assert(offsetof(nlapi_monitor_stats, events) == 0);
static_assert(offsetof(nlapi_monitor_stats, overruns) == 8);
static_assert(offsetof(nlapi_monitor_stats, vrfs) == 16);
static_assert(offsetof(nlapi_monitor_stats, pending) == 20);
static_assert(offsetof(nlapi_monitor_stats, unfollowed) == 24);
static_assert(offsetof(nlapi_monitor_stats, not_followed) == 32);
static_assert(offsetof(nlapi_monitor_stats, reserved) == 40);
static_assert(sizeof(nlapi_monitor_stats) == 64);

static_assert(offsetof(nlapi_event_failure, error) == 0);
static_assert(offsetof(nlapi_event_failure, reason) == 4);
static_assert(sizeof(nlapi_event_failure) == 132);
