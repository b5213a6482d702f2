/*
 * libKovrconfig.so: the platform's configuration library, as far as libnlapi
 * uses it: interface names parsed into interface descriptors, descriptors
 * compared and classified, and bit fields.
 */
#ifndef KOVR_CONFIG_H
#define KOVR_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KOVRCONFIG_NOEXCEPT noexcept
#else
#define KOVRCONFIG_NOEXCEPT
#endif

#define KOVRCONFIG_EXPORT __attribute__((visibility("default")))

/* What a descriptor names. */
#define KOVRCONFIG_IFACE_TYPE_ETH 1u          /* "eth<N>": known, neither a switch port nor a port channel */
#define KOVRCONFIG_IFACE_TYPE_PORT 2u         /* "swp<N>": a switch port */
#define KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL 3u /* "po<N>": a port channel */

/* Interface numbers run from 1 to this, written without leading zeros. */
#define KOVRCONFIG_IFACE_NUMBER_MAX 4094u

/* An interface as the configuration knows it. */
typedef struct Kovrconfig_iface_desc {
    uint32_t type;   /* KOVRCONFIG_IFACE_TYPE_* */
    uint32_t number; /* 1 .. KOVRCONFIG_IFACE_NUMBER_MAX */
    uint8_t sub;     /* always 0 */
} Kovrconfig_iface_desc;

#define KOVRCONFIG_BF_BASE_BYTES 512

/*
 * A bit field of `size` bits (the storage holds at most 8 * 512): bit i is
 * the value (1 << (i % 8)) of bits[i / 8].
 */
typedef struct Kovrconfig_bf_base {
    uint16_t size;
    uint8_t bits[KOVRCONFIG_BF_BASE_BYTES];
} Kovrconfig_bf_base;

/*
 * 0 with *desc filled when ifname is an interface the configuration knows
 * ("swp<N>", "po<N>" or "eth<N>"); -1, *desc untouched, for any other name.
 */
KOVRCONFIG_EXPORT int Kovrconfig_ifname_parse_desc_try(const char *ifname, Kovrconfig_iface_desc *desc) KOVRCONFIG_NOEXCEPT;
/* Non-zero when the descriptor names a switch port. */
KOVRCONFIG_EXPORT int Kovrconfig_iface_desc_is_port(const Kovrconfig_iface_desc *desc) KOVRCONFIG_NOEXCEPT;
/* Non-zero when the descriptor names a port channel. */
KOVRCONFIG_EXPORT int Kovrconfig_iface_desc_is_port_channel(const Kovrconfig_iface_desc *desc) KOVRCONFIG_NOEXCEPT;
/*
 * 0 when both descriptors name the same interface (same type and number);
 * otherwise negative or positive as a orders before or after b. A null
 * descriptor equals none.
 */
KOVRCONFIG_EXPORT int Kovrconfig_iface_desc_cmp(const Kovrconfig_iface_desc *a,
                                                const Kovrconfig_iface_desc *b) KOVRCONFIG_NOEXCEPT;
/* Clears every bit of the storage; `size` stays. */
KOVRCONFIG_EXPORT void Kovrconfig_bf_base_clear_all(Kovrconfig_bf_base *bf) KOVRCONFIG_NOEXCEPT;
/* Sets the bit; an index at or beyond `size` (or beyond the storage) leaves the field unchanged. */
KOVRCONFIG_EXPORT void Kovrconfig_bf_base_set_bit(Kovrconfig_bf_base *bf, unsigned bit) KOVRCONFIG_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
