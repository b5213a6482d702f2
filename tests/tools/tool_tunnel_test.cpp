// nlapi l2tp and nlapi wg show: what the tool prints, as text and as JSON,
// against ip's and wg's view of the same tunnels; no private or preshared key
// anywhere in its output; its failures and usage errors.
#include "testsupport.h"
#include "tool_runner.h"
#include "tunnel_setup.h"
#include "../../tools/nlapi/tunnel_text.h"

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using testing::HasSubstr;

namespace {

// Whether the text reads as wg writes an age: "Now", or counts of years, days,
// hours, minutes and seconds, largest first, then " ago".
bool is_age(const std::string &text)
{
    if (text == "Now")
        return true;
    const std::string suffix = " ago";
    // The length test rejects a bare " ago" and keeps the subtraction from wrapping on shorter
    // texts such as "ago".
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    static const std::vector<std::string> units{"year", "day", "hour", "minute", "second"};
    std::istringstream in(text.substr(0, text.size() - suffix.size()));
    size_t next_unit = 0;
    // Parts are split at commas and std::ws drops the blank after one: "2 minutes, 1 second" gives
    // "2 minutes" and "1 second".
    for (std::string part; std::getline(in >> std::ws, part, ',');) {
        std::istringstream words(part);
        unsigned long long count = 0;
        std::string unit;
        // Reading the unit must reach the end of the part, so a further word or a trailing blank
        // is refused, as is a count of 0.
        if (!(words >> count >> unit) || count == 0 || !words.eof())
            return false;
        // A count other than 1 needs the plural, whose "s" is dropped for the lookup. With 1 the
        // word is looked up as it stands, so "1 seconds" is found nowhere in the list.
        if (count != 1 && (unit.empty() || unit.back() != 's'))
            return false;
        if (count != 1)
            unit.pop_back();
        // The search starts behind the unit matched last, which forbids repeats and rising units:
        // in "1 second, 1 minute", second is index 4, the next search starts at 5, and minute is
        // not found.
        size_t at = next_unit;
        while (at < units.size() && units[at] != unit)
            ++at;
        if (at == units.size())
            return false;
        next_unit = at + 1;
    }
    // Still 0 when no part was read, as for a text of blanks before "ago".
    return next_unit != 0;
}

// Tests the checker itself, since the handshake test below relies on it for an age it cannot know
// beforehand.
TEST(ToolWireguardText, AgesAsWgWritesThem)
{
    for (const char *age : {"Now", "1 second ago", "2 minutes, 1 second ago", "1 year, 3 days ago"})
        EXPECT_TRUE(is_age(age)) << age;
    for (const char *age : {"", "ago", "1 seconds ago", "0 seconds ago", "1 second, 1 minute ago", "2 minute ago"})
        EXPECT_FALSE(is_age(age)) << age;
}

TEST(ToolL2tp, EndpointsOfTheTunnelInEachVrf)
{
    NLAPI_REQUIRE_L2TP();
    ASSERT_EQ(access(nt::nlapi_path().c_str(), X_OK), 0) << nt::nlapi_path();
    nt::add_vrf("red");
    // Both VRFs get a tunnel interface of the same name, so only the VRF the tool enters decides
    // which addresses it prints.
    nt::add_l2tp(nt::kL2tpUdp4);
    nt::add_l2tp(nt::kL2tpUdp6, "red");
    EXPECT_EQ(nt::nlapi_must("l2tp l2tpeth0"), "l2tpeth0 local 127.0.0.1 peer 127.0.0.2 vrf 1\n");
    EXPECT_EQ(nt::nlapi_must("l2tp l2tpeth0 --vrf red"), "l2tpeth0 local 2001:db8::1 peer 2001:db8::2 vrf red\n");
    const nlohmann::json shown = nt::json("ip netns exec red ip -j l2tp show tunnel tunnel_id 3");
    const nlohmann::json listed = nt::nlapi_json("-j --vrf red l2tp l2tpeth0");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    // The addresses are taken from ip's output, so the JSON must spell them as ip does.
    EXPECT_EQ(listed[0], nlohmann::json({{"vrf", "red"}, {"ifname", "l2tpeth0"}, {"local", shown[0]["local"]},
                                         {"peer", shown[0]["peer"]}}));
}

TEST(ToolL2tp, FailureAndUsage)
{
    NLAPI_REQUIRE_L2TP();
    nt::add_l2tp(nt::kL2tpUdp4);
    const nt::Output lo = nt::nlapi("l2tp lo");
    EXPECT_EQ(lo.status, 1);
    EXPECT_EQ(lo.out, "");
    // The reason is the library's: the system's error of the query that failed.
    EXPECT_EQ(lo.err, "nlapi: cannot read the L2TP tunnel of lo in VRF 1: No such device\n"
                      "nlapi:   failed to receive session request for lo\n"
                      "nlapi:   RTNETLINK answers: No such device\n");
    const nt::Output missing = nt::nlapi("l2tp");
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("nlapi: IFNAME is missing\n"));
    const nt::Output no_vrf = nt::nlapi("l2tp l2tpeth0 --vrf blue");
    EXPECT_EQ(no_vrf.status, 1);
    EXPECT_THAT(no_vrf.err, HasSubstr("nlapi: cannot enter VRF blue"));
}

// What `wg show` prints of a device without handshakes or transfer, with its VRF line.
std::string expected_text(const std::string &ifname, const std::string &vrf)
{
    // Row 0 describes the device (field 1 the public key, field 2 the port); the rows after it are
    // peers (field 0 the public key, field 3 the allowed IPs).
    const std::vector<std::vector<std::string>> dump = nt::wg_dump_fields(ifname, vrf);
    std::string text = "interface: " + ifname + "\n  vrf: " + vrf + "\n";
    // wg show leaves out the line of an unset key, and likewise that of port 0 below.
    if (dump[0][1] != "(none)")
        text += "  public key: " + dump[0][1] + "\n";
    if (dump[0][2] != "0")
        text += "  listening port: " + dump[0][2] + "\n";
    for (size_t i = 1; i < dump.size(); ++i) {
        std::string ips = dump[i][3];
        for (size_t at = ips.find(','); at != std::string::npos; at = ips.find(',', at + 2))
            ips.replace(at, 1, ", ");
        text += "\npeer: " + dump[i][0] + "\n  allowed ips: " + ips + "\n";
    }
    return text;
}

TEST(ToolWireguard, ShowsEveryVrfsDevicesAsWgDoesAndNoSecret)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_vrf("red");
    nt::add_link("wg0", "wireguard");
    nt::add_link("wg1", "wireguard", "red");
    // wgx gets neither key nor port, so it covers the output that leaves those lines out.
    nt::add_link("wgx", "wireguard", "red");
    nt::must("wg genpsk > /run/nlapi-wg-psk");
    const std::string device_key = nt::new_private_key("device");
    const std::string peer_key = nt::new_private_key("peer");
    // wg set reads private and preshared keys from files, so paths are passed here; the public
    // keys are given as text.
    nt::must("wg set wg0 listen-port 51820 private-key " + device_key + " peer " + nt::public_key_of(peer_key) +
             " preshared-key /run/nlapi-wg-psk allowed-ips 192.0.2.10/32,2001:db8::10/128 peer " +
             nt::new_public_key("other"));
    // The peer's private key also serves as wg1's own, so the search at the end covers a device
    // key in red too.
    nt::must(nt::in_vrf("red", "wg set wg1 listen-port 51821 private-key " + peer_key));

    const std::string everything = nt::nlapi_must("wg");
    // Devices are separated by a blank line, which the added "\n" makes because each text already
    // ends its last line.
    EXPECT_EQ(everything, expected_text("wg0", "1") + "\n" + expected_text("wg1", "red") + "\n" +
                              expected_text("wgx", "red"));
    EXPECT_EQ(nt::nlapi_must("wg show wg1"), expected_text("wg1", "red"));
    EXPECT_EQ(nt::nlapi_must("wg show --vrf red"), expected_text("wg1", "red") + "\n" + expected_text("wgx", "red"));

    // JSON: every device with its VRF, keys as wg writes them, raw counters.
    const nlohmann::json listed = nt::nlapi_json("-j wg show");
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    const std::vector<std::vector<std::string>> dump = nt::wg_dump_fields("wg0");
    const nlohmann::json &wg0 = listed[0];
    EXPECT_EQ(wg0["vrf"], "1");
    EXPECT_EQ(wg0["ifname"], "wg0");
    EXPECT_EQ(wg0["ifindex"], nt::json("ip -j link show dev wg0")[0]["ifindex"]);
    EXPECT_EQ(wg0["public_key"], dump[0][1]);
    EXPECT_EQ(wg0["listen_port"], 51820);
    ASSERT_EQ(wg0["peers"].size(), 2u);
    // JSON keeps the zero handshake and counters, which the text form omits.
    EXPECT_EQ(wg0["peers"][0], nlohmann::json({{"public_key", dump[1][0]},
                                               {"allowed_ips", {"192.0.2.10/32", "2001:db8::10/128"}},
                                               {"latest_handshake", 0},
                                               {"transfer_rx", 0},
                                               {"transfer_tx", 0}}));
    EXPECT_EQ(wg0["peers"][1]["allowed_ips"], nlohmann::json::array());
    EXPECT_FALSE(listed[2].contains("public_key")) << "wgx has no key";

    // The private and preshared keys appear nowhere.
    const std::string private_key = nt::must("cat " + device_key);
    const std::string preshared_key = nt::must("cat /run/nlapi-wg-psk");
    // A 32-byte key is 44 base64 characters, the last being "=" padding. Searching for the first
    // 43 leaves out the padding and any newline from cat, so neither can hide a match.
    for (const std::string &output : {everything, listed.dump()})
        for (const std::string &secret : {private_key, preshared_key, nt::must("cat " + peer_key)})
            EXPECT_EQ(output.find(secret.substr(0, 43)), std::string::npos);
}

TEST(ToolWireguard, LatestHandshakeAsAnAgeAndTransferInUnits)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_wireguard_pair();
    // The counters move with keepalives: take the output between two dumps that agree.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto before = nt::wg_dump_fields("wga");
        const std::string text = nt::nlapi_must("wg show wga");
        // If the dumps differ, the counters or the handshake changed around the tool's run and its
        // text belongs to neither; the attempt is dropped.
        if (before != nt::wg_dump_fields("wga"))
            continue;
        const std::vector<std::string> &peer = before.at(1);
        // Fields 5 and 6 of a peer's row are the bytes received and sent. The expected units come
        // from tunnel_text::bytes, so this checks which counter stands where and the wording
        // around it.
        const std::string transfer = "  transfer: " + tunnel_text::bytes(std::stoull(peer[5])) + " received, " +
                                     tunnel_text::bytes(std::stoull(peer[6])) + " sent\n";
        EXPECT_THAT(text, HasSubstr(transfer));
        const std::string label = "\n  latest handshake: ";
        const size_t at = text.find(label);
        // Must stop the test here, because the positions computed next make no sense from npos.
        ASSERT_NE(at, std::string::npos) << text;
        const size_t end = text.find('\n', at + label.size());
        // The age grows while the test runs, so its form is checked and not its value.
        EXPECT_TRUE(is_age(text.substr(at + label.size(), end - at - label.size()))) << text;
        EXPECT_THAT(text, HasSubstr("\n  allowed ips: 192.0.2.2/32\n"));
        return;
    }
    FAIL() << "the device never held still between two dumps";
}

TEST(ToolWireguard, NoSuchDevice)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_vrf("red");
    const nt::Output anywhere = nt::nlapi("wg show wg9");
    EXPECT_EQ(anywhere.status, 1);
    EXPECT_EQ(anywhere.err, "nlapi: no WireGuard device wg9 in any VRF\n");
    const nt::Output in_red = nt::nlapi("wg show wg9 --vrf red");
    EXPECT_EQ(in_red.status, 1);
    EXPECT_EQ(in_red.err, "nlapi: no WireGuard device wg9 in VRF red\n");
    // Without a device name, finding no device is no failure: status 0 and an empty array, where a
    // named one gives status 1.
    const nt::Output none = nt::nlapi("-j wg");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json::array());
}

} // namespace
