// How `nlapi wg` writes what `wg show` writes: keys in base64, the latest
// handshake as an age, transfer in binary units, allowed IPs as prefixes.
// Plain functions of their inputs (the current time included), so that each
// text can be checked on its own.
#ifndef NLAPI_TOOL_TUNNEL_TEXT_H
#define NLAPI_TOOL_TUNNEL_TEXT_H

#include <nlapi.h>

#include "../common/base64.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace tunnel_text {

using tools::base64;

// A public key in base64; "" for a record without one (all zero).
inline std::string key(const uint8_t (&bytes)[NLAPI_WG_KEY_LEN])
{
    for (uint8_t byte : bytes)
        if (byte != 0)
            return base64(bytes, NLAPI_WG_KEY_LEN);
    return "";
}

// "1 minute, 3 seconds": years of 365 days, then days, hours, minutes and
// seconds, each only when not 0.
inline std::string duration(uint64_t seconds)
{
    struct Unit {
        uint64_t seconds;
        const char *name;
    };
    static constexpr Unit units[] = {{365 * 24 * 3600, "year"}, {24 * 3600, "day"}, {3600, "hour"},
                                     {60, "minute"},            {1, "second"}};
    std::string out;
    for (const Unit &unit : units) {
        const uint64_t count = seconds / unit.seconds;
        seconds %= unit.seconds;
        if (count == 0)
            continue;
        out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s");
    }
    return out;
}

// The latest handshake at `now`: "Now", "1 minute, 3 seconds ago", or the
// warning wg gives for a time in the future.
inline std::string handshake_age(int64_t handshake, int64_t now)
{
    if (now == handshake)
        return "Now";
    if (now < handshake)
        return "(System clock wound backward; connection problems may ensue.)";
    return duration(static_cast<uint64_t>(now - handshake)) + " ago";
}

// "512 B", "1.50 KiB", ... "2.00 TiB".
inline std::string bytes(uint64_t count)
{
    static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (count < 1024)
        return std::to_string(count) + " B";
    double value = static_cast<double>(count) / 1024;
    size_t unit = 0;
    for (uint64_t limit = 1024ull * 1024; unit + 1 < 4 && count >= limit; limit *= 1024) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f %s", value, units[unit]);
    return text;
}

// "192.0.2.0/24", "2001:db8::/32".
inline std::string allowed_ip(const nlapi_wg_allowedip &ip)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (ip.family == AF_INET || ip.family == AF_INET6)
        inet_ntop(ip.family, ip.ip, text, sizeof(text));
    return std::string(text) + "/" + std::to_string(ip.cidr);
}

} // namespace tunnel_text

#endif
