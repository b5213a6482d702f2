/*
 * Validity checks on MAC and IP address records; the address getter relies on the version check,
 * so an unknown version yields null.
 */
#include "network.h"

#include <cstddef>

static_assert(sizeof(network_ip_address) == 36);
static_assert(offsetof(network_ip_address, addr) == 4);
static_assert(sizeof(network_ip_prefix) == 40);
static_assert(offsetof(network_ip_prefix, prefix_len) == 36);

extern "C" {

int network_mac_address_is_valid(const uint8_t *mac) noexcept
{
    // The lowest bit of the first byte marks group addresses, which refuses multicast and the
    // broadcast ff:ff:ff:ff:ff:ff alike.
    if (mac == nullptr || (mac[0] & 0x01) != 0)
        return 0;
    for (int i = 0; i < 6; ++i)
        if (mac[i] != 0)
            return 1;
    return 0;
}

int network_ip_address_is_ip(const network_ip_address *ip) noexcept
{
    return ip != nullptr && (ip->version == NETWORK_IP_VERSION_4 || ip->version == NETWORK_IP_VERSION_6);
}

const void *network_ip_address_val_get(const network_ip_address *ip) noexcept
{
    return network_ip_address_is_ip(ip) ? ip->addr : nullptr;
}

} // extern "C"
