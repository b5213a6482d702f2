// The wireguard and l2tp collectors on a kernel that has both (the VM tier):
// each peer of each WireGuard device against `wg show dump`, with no private
// or preshared key anywhere in the text, and the L2TP endpoints of two VRFs
// whose tunnels differ (the library's L2TP socket answers from one namespace
// per process).
#include "exporter_support.h"
#include "tunnel_setup.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

TEST(ExporterTunnels, WireguardPeersMatchWgShow)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_wireguard_pair();
    xt::Exporter exporter;
    // The counters hold still unless a keepalive passes meanwhile: read until
    // wg shows the same before and after a scrape.
    std::string text;
    std::vector<std::vector<std::string>> wga, wgb;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto before_a = nt::wg_dump_fields("wga"), before_b = nt::wg_dump_fields("wgb", "2");
        text = xt::scrape();
        wga = nt::wg_dump_fields("wga");
        wgb = nt::wg_dump_fields("wgb", "2");
        if (wga == before_a && wgb == before_b)
            break;
    }
    const auto samples = xt::parse_exposition(text);
    for (const auto &[vrf, device, dump] : {std::tuple{"1", "wga", wga}, std::tuple{"2", "wgb", wgb}}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(dump.size(), 2u); // the interface, one peer
        const std::vector<std::string> &peer = dump[1];
        const std::map<std::string, std::string> which{{"vrf", vrf}, {"device", device}, {"public_key", peer[0]}};
        EXPECT_EQ(xt::value_of(samples, "nlapi_wireguard_latest_handshake_seconds", which), std::stod(peer[4]));
        EXPECT_GT(std::stod(peer[4]), 0);
        EXPECT_EQ(xt::value_of(samples, "nlapi_wireguard_received_bytes_total", which), std::stod(peer[5]));
        EXPECT_EQ(xt::value_of(samples, "nlapi_wireguard_sent_bytes_total", which), std::stod(peer[6]));
        // The device's own private key is nowhere, nor a preshared one.
        EXPECT_EQ(text.find(dump[0][0]), std::string::npos);
        EXPECT_EQ(peer[1], "(none)");
    }
    EXPECT_EQ(xt::select(samples, "nlapi_wireguard_sent_bytes_total").size(), 2u);
    for (const char *key : {"a", "b"})
        EXPECT_EQ(text.find(file_text(std::string("/run/nlapi-wg-") + key)), std::string::npos) << key;
    EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", "wireguard"}}), 1);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// The default VRF's sessions asked in the exporter, red's by a helper kept
// across scrapes; the helper ends when red has no session any more, and a
// red made anew gets a helper of its own that reads the new namespace.
TEST(ExporterTunnels, L2tpEndpointsOfEachVrf)
{
    NLAPI_REQUIRE_L2TP();
    nt::add_vrf("red");
    nt::add_l2tp(nt::kL2tpUdp4);
    nt::add_l2tp(nt::kL2tpUdp6, "red");
    xt::Exporter exporter;
    std::set<pid_t> helpers;
    for (int scrape = 0; scrape < 3; ++scrape) {
        const auto samples = xt::parse_exposition(xt::scrape());
        EXPECT_EQ(xt::value_of(samples, "nlapi_l2tp_info",
                               {{"vrf", "1"}, {"device", "l2tpeth0"}, {"local", "127.0.0.1"}, {"peer", "127.0.0.2"}}),
                  1);
        EXPECT_EQ(xt::value_of(samples, "nlapi_l2tp_info",
                               {{"vrf", "red"}, {"device", "l2tpeth0"}, {"local", "2001:db8::1"}, {"peer", "2001:db8::2"}}),
                  1);
        EXPECT_EQ(xt::select(samples, "nlapi_l2tp_info").size(), 2u);
        EXPECT_EQ(xt::value_of(samples, "nlapi_scrape_collector_success", {{"collector", "l2tp"}}), 1);
        if (scrape == 0)
            helpers = xt::children(exporter.pid());
        EXPECT_EQ(xt::children(exporter.pid()), helpers) << "scrape " << scrape;
    }
    EXPECT_EQ(helpers.size(), 1u) << "one helper, for red";

    nt::must(nt::in_vrf("red", "ip l2tp del session tunnel_id 3 session_id 5"));
    const auto without = xt::parse_exposition(xt::scrape());
    EXPECT_TRUE(xt::select(without, "nlapi_l2tp_info", {{"vrf", "red"}}).empty());
    EXPECT_TRUE(xt::children(exporter.pid()).empty());

    nt::must("ip netns del red");
    nt::add_vrf("red");
    nt::add_l2tp(nt::kL2tpIp4, "red");
    const auto again = xt::parse_exposition(xt::scrape());
    EXPECT_EQ(xt::value_of(again, "nlapi_l2tp_info",
                           {{"vrf", "red"}, {"device", "l2tpeth0"}, {"local", "127.0.0.1"}, {"peer", "127.0.0.3"}}),
              1);
    EXPECT_EQ(xt::children(exporter.pid()).size(), 1u);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

} // namespace
