// Keys as WireGuard's tools write them: standard base64, padded.
#ifndef NLAPI_TOOLS_BASE64_H
#define NLAPI_TOOLS_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

// Turns bytes into padded base64 by packing each three of them into one 24-bit number and writing
// that as four six-bit digits; no bytes give an empty string.
inline std::string base64(const uint8_t *bytes, size_t size)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t chunk = uint32_t{bytes[i]} << 16 | (i + 1 < size ? uint32_t{bytes[i + 1]} << 8 : 0u) |
                               (i + 2 < size ? uint32_t{bytes[i + 2]} : 0u);
        out += digits[chunk >> 18 & 63];
        out += digits[chunk >> 12 & 63];
        // A lone last byte 0xff gives "/w=="; two last bytes end in one '='.
        out += i + 1 < size ? digits[chunk >> 6 & 63] : '=';
        out += i + 2 < size ? digits[chunk & 63] : '=';
    }
    return out;
}

} // namespace tools

#endif
