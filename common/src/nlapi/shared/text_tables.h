// The small tables and copies that the library and the tools write text
// with, one of each: the names of neighbour states and operational states as
// iproute2 writes them, a link-layer address as text, a name copied into a
// fixed field. Header-only (nlapi_shared's include directory).
#ifndef NLAPI_TEXT_TABLES_H
#define NLAPI_TEXT_TABLES_H

#include <linux/neighbour.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nltext {

// The neighbour states (NUD_* bits) by name, in iproute2's order and case
// (NUD_NONE, no bit, is "NONE").
struct NudName {
    uint16_t bit;
    const char *name;
};
inline constexpr NudName nud_names[] = {
    {NUD_INCOMPLETE, "INCOMPLETE"}, {NUD_REACHABLE, "REACHABLE"}, {NUD_STALE, "STALE"},
    {NUD_DELAY, "DELAY"},           {NUD_PROBE, "PROBE"},         {NUD_FAILED, "FAILED"},
    {NUD_NOARP, "NOARP"},           {NUD_PERMANENT, "PERMANENT"},
};
inline constexpr const char nud_none_name[] = "NONE";

// An operational state (IF_OPER_*) by name, as iproute2 writes it; a value
// past the table is "UNKNOWN".
inline constexpr const char *oper_state_names[] = {"UNKNOWN", "NOTPRESENT", "DOWN",   "LOWERLAYERDOWN",
                                                   "TESTING", "DORMANT",    "UP"};
inline const char *oper_state_name(unsigned state) noexcept
{
    return state < sizeof(oper_state_names) / sizeof(oper_state_names[0]) ? oper_state_names[state]
                                                                           : oper_state_names[0];
}

// A link-layer address as text: its bytes in lower-case hexadecimal,
// separated by colons ("02:00:00:00:00:01"), into `size` bytes with the
// terminator; false, with nothing written, when it does not fit.
inline bool mac_text(const unsigned char *bytes, size_t len, char *text, size_t size) noexcept
{
    if (size == 0 || (len == 0 ? 1 : 3 * len) > size)
        return false;
    static constexpr char digits[] = "0123456789abcdef";
    char *out = text;
    for (size_t i = 0; i < len; ++i) {
        if (i != 0)
            *out++ = ':';
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0x0f];
    }
    *out = '\0';
    return true;
}

// A name into a fixed field of N bytes: at most N - 1 of its bytes, the rest
// of the field zero (always terminated, no byte of an earlier name left).
template <size_t N>
void copy_bounded(char (&field)[N], const char *name) noexcept
{
    static_assert(N > 0);
    std::memset(field, 0, N);
    std::memcpy(field, name, strnlen(name, N - 1));
}

} // namespace nltext

#endif
