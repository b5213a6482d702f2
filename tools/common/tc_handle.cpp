/*
 * Converts traffic-control handles between text and one packed 32-bit number, in two layouts: 16
 * bits of major over 16 of minor, and for u32 12 bits of table, 8 of bucket and 12 of node. Both
 * parsers send each field through number() with that field's largest value, so no field can spill
 * into its neighbour when shifted; one bad field empties the whole result.
 */
#include "tc_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace tools {
namespace {

// A number of up to `max` in base 16 (or in base 0: 0x.. hexadecimal,
// others decimal), all of the text; the empty text is 0 where allowed.
std::optional<uint32_t> number(const std::string &text, int base, uint64_t max, bool empty_is_zero)
{
    if (text.empty())
        return empty_is_zero ? std::optional<uint32_t>(0) : std::nullopt;
    // strtoull() accepts a sign and wraps negative numbers: "-ffffffffffffffff" would come back as
    // 1 and pass the check against max.
    if (text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return std::nullopt;
    // Overflow shows only in errno, which a successful call does not reset.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace

std::optional<uint32_t> parse_tc_handle(const std::string &text)
{
    if (text == "root")
        return 0xffffffffu;
    if (text == "ingress")
        return 0xfffffff1u;
    if (text == "none")
        return 0u;
    const size_t colon = text.find(':');
    // Without a colon the digits are the whole handle: "10010" is the same as "1:10".
    if (colon == std::string::npos)
        return number(text, 16, 0xffffffffu, false);
    const std::optional<uint32_t> major = number(text.substr(0, colon), 16, 0xffff, false);
    const std::optional<uint32_t> minor = number(text.substr(colon + 1), 16, 0xffff, true);
    if (!major || !minor)
        return std::nullopt;
    return *major << 16 | *minor;
}

std::optional<uint32_t> parse_filter_handle(const std::string &text)
{
    if (text.find(':') == std::string::npos)
        return number(text, 0, 0xffffffffu, false);
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    // getline() gives no empty part after a final colon: "800:" yields only "800", and the second
    // part is added here.
    if (text.back() == ':')
        parts.emplace_back();
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    parts.resize(3);
    const std::optional<uint32_t> table = number(parts[0], 16, 0xfff, true);
    const std::optional<uint32_t> bucket = number(parts[1], 16, 0xff, true);
    const std::optional<uint32_t> node = number(parts[2], 16, 0xfff, true);
    if (!table || !bucket || !node)
        return std::nullopt;
    // "800::800" becomes 0x800 << 20 | 0 << 12 | 0x800 = 0x80000800.
    return *table << 20 | *bucket << 12 | *node;
}

std::string tc_handle_text(uint32_t handle)
{
    if (handle == 0xffffffffu)
        return "root";
    if (handle == 0xfffffff1u)
        return "ingress";
    char text[16];
    if ((handle & 0xffff) == 0)
        std::snprintf(text, sizeof(text), "%x:", handle >> 16);
    else
        std::snprintf(text, sizeof(text), "%x:%x", handle >> 16, handle & 0xffff);
    return text;
}

std::string u32_handle_text(uint32_t handle)
{
    const uint32_t table = handle >> 20, bucket = (handle >> 12) & 0xff, node = handle & 0xfff;
    char text[32] = "";
    size_t at = 0;
    if (table != 0)
        at += static_cast<size_t>(std::snprintf(text + at, sizeof(text) - at, "%x:", table));
    // The node brings its own colon, so a zero bucket leaves two in a row: "800:" and ":800" make
    // "800::800".
    if (bucket != 0 || node != 0) {
        if (bucket != 0)
            at += static_cast<size_t>(std::snprintf(text + at, sizeof(text) - at, "%x", bucket));
        if (node != 0)
            std::snprintf(text + at, sizeof(text) - at, ":%x", node);
    }
    return text;
}

} // namespace tools
