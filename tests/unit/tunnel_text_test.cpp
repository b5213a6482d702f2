// The texts `nlapi wg` writes as `wg show` does: base64 keys, handshake
// ages, transfer units, allowed IPs.
#include "../../tools/nlapi/tunnel_text.h"
#include "testsupport.h"

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// Compares texts produced by the tunnel_text functions with fixed expected strings. Each case
// carries a name, the produced text and the expected text, and one parameterized test compares the
// two. The conversions run while the parameter list at the end is built, so the test body only
// sees finished strings, and a crash in a conversion would come before any test starts.
struct TextCase {
    std::string name;
    std::string text;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase; without it, a parameter would be printed as raw bytes.
void PrintTo(const TextCase &c, std::ostream *out)
{
    *out << c.name;
}

class TunnelText : public testing::TestWithParam<TextCase> {};

TEST_P(TunnelText, AsWgWritesIt)
{
    EXPECT_EQ(GetParam().text, GetParam().expected);
}

std::string base64_of(const char *text)
{
    // strlen leaves the terminator out, so "f" is encoded as one byte and gives "Zg==".
    return tunnel_text::base64(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

nlapi_wg_allowedip allowed(int family, const char *text, uint8_t cidr)
{
    // Zeroed first because inet_pton writes only 4 address bytes for AF_INET, against 16 for
    // AF_INET6.
    nlapi_wg_allowedip ip{};
    ip.family = static_cast<uint16_t>(family);
    inet_pton(family, text, ip.ip);
    ip.cidr = cidr;
    return ip;
}

std::string key_of(uint8_t fill)
{
    uint8_t key[NLAPI_WG_KEY_LEN];
    std::memset(key, fill, sizeof(key));
    return tunnel_text::key(key);
}

// The 64-bit type matters: 5 * kKiB * kKiB * kKiB already exceeds 32 bits.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kDay = 24 * 3600;

// Sizes pick their unit before rounding: 1048575 / 1024 is 1023.999, hence "1024.00 KiB" and not
// "1.00 MiB". Durations count a year as 365 days and leave out units that are zero. The handshake
// time comes before the current time: 100 and 163 give 63 seconds. Case names become test names,
// so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Texts, TunnelText,
    testing::Values(
        TextCase{"Base64Empty", base64_of(""), ""}, TextCase{"Base64One", base64_of("f"), "Zg=="},
        TextCase{"Base64Two", base64_of("fo"), "Zm8="}, TextCase{"Base64Three", base64_of("foo"), "Zm9v"},
        TextCase{"Base64Six", base64_of("foobar"), "Zm9vYmFy"},
        TextCase{"KeyAllOnes", key_of(0xff), "//////////////////////////////////////////8="},
        TextCase{"NoKey", key_of(0), ""},
        TextCase{"OneSecond", tunnel_text::duration(1), "1 second"},
        TextCase{"MinuteAndSeconds", tunnel_text::duration(63), "1 minute, 3 seconds"},
        TextCase{"OneHour", tunnel_text::duration(3600), "1 hour"},
        TextCase{"EveryUnit", tunnel_text::duration(2 * 365 * kDay + 2 * kDay + 2 * 3600 + 2 * 60 + 2),
                 "2 years, 2 days, 2 hours, 2 minutes, 2 seconds"},
        TextCase{"YearDayAndSeconds", tunnel_text::duration(365 * kDay + kDay + 7), "1 year, 1 day, 7 seconds"},
        TextCase{"Ago", tunnel_text::handshake_age(100, 163), "1 minute, 3 seconds ago"},
        TextCase{"Now", tunnel_text::handshake_age(100, 100), "Now"},
        TextCase{"Future", tunnel_text::handshake_age(200, 100),
                 "(System clock wound backward; connection problems may ensue.)"},
        TextCase{"NoBytes", tunnel_text::bytes(0), "0 B"}, TextCase{"Bytes", tunnel_text::bytes(1023), "1023 B"},
        TextCase{"KiB", tunnel_text::bytes(kKiB), "1.00 KiB"},
        TextCase{"KiBFraction", tunnel_text::bytes(1536), "1.50 KiB"},
        TextCase{"KiBJustBelowMiB", tunnel_text::bytes(kKiB * kKiB - 1), "1024.00 KiB"},
        TextCase{"MiB", tunnel_text::bytes(kKiB * kKiB), "1.00 MiB"},
        TextCase{"GiB", tunnel_text::bytes(5 * kKiB * kKiB * kKiB), "5.00 GiB"},
        TextCase{"TiB", tunnel_text::bytes(2 * kKiB * kKiB * kKiB * kKiB), "2.00 TiB"},
        TextCase{"Largest", tunnel_text::bytes(UINT64_MAX), "16777216.00 TiB"},
        TextCase{"AllowedIpv4", tunnel_text::allowed_ip(allowed(AF_INET, "192.0.2.0", 24)), "192.0.2.0/24"},
        TextCase{"AllowedIpv6", tunnel_text::allowed_ip(allowed(AF_INET6, "2001:db8::1", 128)), "2001:db8::1/128"},
        TextCase{"AllowedIpOfNoFamily", tunnel_text::allowed_ip(nlapi_wg_allowedip{}), "?/0"}),
    [](const testing::TestParamInfo<TextCase> &case_info) { return case_info.param.name; });

} // namespace
