// The record layouts callers are built against: pinned here so that a change
// that moves a field fails the build.
#include "nlapi.h"

#include <cstddef>

static_assert(sizeof(network_ip_address) == 36);
static_assert(sizeof(network_ip_prefix) == 40 && offsetof(network_ip_prefix, prefix_len) == 36);

static_assert(offsetof(nlapi_cache, vrfs) == 0);
static_assert(offsetof(nlapi_cache, namespace_fd) == 33 * 32);
static_assert(offsetof(nlapi_cache, netlink_fd) == 33 * 32 + 33 * 4);
static_assert(offsetof(nlapi_cache, ioctl_fd) == 33 * 32 + 2 * 33 * 4);
static_assert(sizeof(nlapi_cache) == 33 * 32 + 3 * 33 * 4);

static_assert(offsetof(nlapi_nliface, fd) == 0);
static_assert(offsetof(nlapi_nliface, ifindex) == 4);
static_assert(offsetof(nlapi_nliface, ifname) == 8);
static_assert(offsetof(nlapi_nliface, vrf) == 24);
static_assert(offsetof(nlapi_nliface, nlcache) == 56);
static_assert(offsetof(nlapi_nliface, vrf_changed) == 64);
static_assert(sizeof(nlapi_nliface) == 72);

static_assert(sizeof(nlapi_if_netstat) == 23 * 8);
static_assert(offsetof(nlapi_if_netstat, multicast) == 8 * 8);
static_assert(offsetof(nlapi_if_netstat, tx_compressed) == 22 * 8);

static_assert(offsetof(nlapi_iface, name) == 0);
static_assert(offsetof(nlapi_iface, alias) == 20);
static_assert(offsetof(nlapi_iface, mac) == 276);
static_assert(offsetof(nlapi_iface, vrf) == 303);
static_assert(offsetof(nlapi_iface, flags) == 336);
static_assert(offsetof(nlapi_iface, mtu) == 340);
static_assert(offsetof(nlapi_iface, local_addr) == 344);
static_assert(offsetof(nlapi_iface, peer_addr) == 348);
static_assert(offsetof(nlapi_iface, ifindex) == 352);
static_assert(offsetof(nlapi_iface, stats) == 360);
static_assert(sizeof(nlapi_iface) == 544);
static_assert(offsetof(nlapi_ifaces, count) == NLAPI_IFACES_SIZE * sizeof(nlapi_iface));

static_assert(offsetof(nlapi_arp, ifname) == 0);
static_assert(offsetof(nlapi_arp, state) == 20);
static_assert(offsetof(nlapi_arp, lladdr) == 24);
static_assert(offsetof(nlapi_arp, used) == 51);
static_assert(offsetof(nlapi_arp, ip) == 64);
static_assert(offsetof(nlapi_arp, vrf) == 100);
static_assert(sizeof(nlapi_arp) == 132);

static_assert(offsetof(nlapi_arp_data, link_cache) == 0);
static_assert(offsetof(nlapi_arp_data, arps) == 8);
static_assert(offsetof(nlapi_arp_data, count) == 16);
static_assert(offsetof(nlapi_arp_data, size) == 20);
static_assert(offsetof(nlapi_arp_data, overflow) == 24);

static_assert(offsetof(nlapi_zone, name) == 0);
static_assert(offsetof(nlapi_zone, group) == 64);
static_assert(offsetof(nlapi_zone, ifaces) == 68);
static_assert(offsetof(nlapi_zone, count) == 68 + NLAPI_ZONE_IFACES_SIZE * 32);
static_assert(offsetof(nlapi_zones, count) == NLAPI_ZONES_SIZE * sizeof(nlapi_zone));
static_assert(offsetof(nlapi_zones, initialized) == offsetof(nlapi_zones, count) + 4);

static_assert(sizeof(Kovrconfig_iface_desc) == 12);
static_assert(offsetof(Kovrconfig_iface_desc, number) == 4 && offsetof(Kovrconfig_iface_desc, sub) == 8);
static_assert(sizeof(Kovrconfig_bf_base) == 514 && offsetof(Kovrconfig_bf_base, bits) == 2);
static_assert(offsetof(nlapi_switchport, desc) == 0);
static_assert(offsetof(nlapi_switchport, in_use) == 12);
static_assert(offsetof(nlapi_switchport, in_use_flag) == 16);
static_assert(offsetof(nlapi_switchport, pvid) == 20);
static_assert(offsetof(nlapi_switchport, tagged) == 24);
static_assert(offsetof(nlapi_switchport, untagged) == 24 + 514);
static_assert(sizeof(nlapi_switchport) == 24 + 2 * 514);
static_assert(offsetof(nlapi_switchports, count) == NLAPI_SWITCHPORTS_SIZE * sizeof(nlapi_switchport));
static_assert(sizeof(nlapi_switchports) == NLAPI_SWITCHPORTS_SIZE * sizeof(nlapi_switchport) + 4);
