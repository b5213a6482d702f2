/*
 * Turns interface names into type-and-number descriptors through a prefix table, orders and
 * classifies those descriptors, and sets or clears bits in a fixed-size field. The functions keep
 * no state between calls and check their pointers for null before use.
 */
#include "kovr_config.h"

#include <cstddef>
#include <cstring>

// Three bytes of padding follow the one-byte sub and bring the size to 12; a changed layout stops
// the build.
static_assert(sizeof(Kovrconfig_iface_desc) == 12);
static_assert(offsetof(Kovrconfig_iface_desc, number) == 4 && offsetof(Kovrconfig_iface_desc, sub) == 8);
static_assert(sizeof(Kovrconfig_bf_base) == 514 && offsetof(Kovrconfig_bf_base, bits) == 2);

namespace {

struct NameForm {
    const char *prefix;
    uint32_t type;
};

// No prefix begins another, so at most one row matches a name and the order of rows is free.
constexpr NameForm name_forms[] = {
    {"swp", KOVRCONFIG_IFACE_TYPE_PORT},
    {"po", KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL},
    {"eth", KOVRCONFIG_IFACE_TYPE_ETH},
};

// The number that makes up all of `digits`: 1 to the maximum, no sign, no
// leading zero; 0 for anything else.
uint32_t interface_number(const char *digits)
{
    if (*digits < '1' || *digits > '9')
        return 0;
    uint32_t number = 0;
    for (const char *c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        number = number * 10 + static_cast<uint32_t>(*c - '0');
        // Checked after every digit, so the next multiplication starts from 4094 at most and gives
        // no more than 40949: a long digit string cannot wrap.
        if (number > KOVRCONFIG_IFACE_NUMBER_MAX)
            return 0;
    }
    return number;
}

constexpr unsigned storage_bits = 8 * KOVRCONFIG_BF_BASE_BYTES;

} // namespace

extern "C" {

int Kovrconfig_ifname_parse_desc_try(const char *ifname, Kovrconfig_iface_desc *desc) noexcept
{
    if (ifname == nullptr || desc == nullptr)
        return -1;
    for (const NameForm &form : name_forms) {
        const size_t prefix_len = std::strlen(form.prefix);
        if (std::strncmp(ifname, form.prefix, prefix_len) != 0)
            continue;
        const uint32_t number = interface_number(ifname + prefix_len);
        // "eth0", "swp01" and "swp1.100" all end here, before desc is written.
        if (number == 0)
            return -1;
        desc->type = form.type;
        desc->number = number;
        desc->sub = 0;
        return 0;
    }
    return -1;
}

int Kovrconfig_iface_desc_is_port(const Kovrconfig_iface_desc *desc) noexcept
{
    return desc != nullptr && desc->type == KOVRCONFIG_IFACE_TYPE_PORT;
}

int Kovrconfig_iface_desc_is_port_channel(const Kovrconfig_iface_desc *desc) noexcept
{
    return desc != nullptr && desc->type == KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL;
}

int Kovrconfig_iface_desc_cmp(const Kovrconfig_iface_desc *a, const Kovrconfig_iface_desc *b) noexcept
{
    if (a == nullptr || b == nullptr)
        return a == nullptr ? -1 : 1;
    if (a->type != b->type)
        return a->type < b->type ? -1 : 1;
    if (a->number != b->number)
        return a->number < b->number ? -1 : 1;
    return 0;
}

void Kovrconfig_bf_base_clear_all(Kovrconfig_bf_base *bf) noexcept
{
    if (bf != nullptr)
        std::memset(bf->bits, 0, sizeof(bf->bits));
}

void Kovrconfig_bf_base_set_bit(Kovrconfig_bf_base *bf, unsigned bit) noexcept
{
    // size is a 16-bit value that can exceed the 4096 bits stored, so both limits are tested.
    if (bf == nullptr || bit >= bf->size || bit >= storage_bits)
        return;
    // Bit 10 goes into bits[1] as the value 4.
    bf->bits[bit / 8] = static_cast<uint8_t>(bf->bits[bit / 8] | (1u << (bit % 8)));
}

} // extern "C"
