/* libnetwork.so: IP and MAC address records of the platform. */
#ifndef NETWORK_H
#define NETWORK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define NETWORK_NOEXCEPT noexcept
#else
#define NETWORK_NOEXCEPT
#endif

#define NETWORK_EXPORT __attribute__((visibility("default")))

#define NETWORK_IP_VERSION_4 1u
#define NETWORK_IP_VERSION_6 2u

/* An IP address in network byte order: IPv4 in addr[0..3], IPv6 in addr[0..15]. */
typedef struct network_ip_address {
    uint32_t version; /* 1 = IPv4, 2 = IPv6 */
    uint8_t addr[32]; /* the bytes past the address are not read */
} network_ip_address;

/* An IP address followed by its prefix length. */
typedef struct network_ip_prefix {
    uint32_t version;     /* 1 = IPv4, 2 = IPv6 */
    uint8_t addr[32];     /* as in network_ip_address */
    uint32_t prefix_len;  /* 0 to 32 (IPv4) or 128 (IPv6) */
} network_ip_prefix;

/* Non-zero for a unicast MAC address (6 bytes) that is not all zero. */
NETWORK_EXPORT int network_mac_address_is_valid(const uint8_t *mac) NETWORK_NOEXCEPT;
/* Non-zero when the record holds an IPv4 or an IPv6 address. */
NETWORK_EXPORT int network_ip_address_is_ip(const network_ip_address *ip) NETWORK_NOEXCEPT;
/* The address bytes (4 for version 1, 16 otherwise), or null. */
NETWORK_EXPORT const void *network_ip_address_val_get(const network_ip_address *ip) NETWORK_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
