// nlapi neigh, nlapi neigh del and nlapi zones: what the tool prints (its
// JSON form) against ip's view of the same tables.
#include "testsupport.h"
#include "tool_runner.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

using testing::IsEmpty;

namespace {

void quiet(const std::string &vrf)
{
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.default.addr_gen_mode=1"));
}

class ToolNeigh : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(nt::nlapi_path().c_str(), X_OK), 0) << nt::nlapi_path();
        quiet("1");
        nt::add_vrf("red");
        quiet("red");
        nt::add_veth("t0", "1", "t1", "red");
        nt::must("ip neigh add 10.7.0.1 dev t0 lladdr 02:00:00:00:07:01 nud permanent");
        nt::must("ip neigh add 2001:db8:7::1 dev t0 lladdr 02:00:00:00:07:02 nud reachable");
        nt::must(nt::in_vrf("red", "ip neigh add 10.7.0.2 dev t1 lladdr 02:00:00:00:07:03 nud stale"));
    }
};

// The tool's entries of every VRF against `ip -j -s neigh show ARGS` of each.
void expect_listing_matches_ip(const nlohmann::json &listed, const std::string &ip_args)
{
    size_t expected_count = 0;
    for (const std::string vrf : {"1", "red"}) {
        const nlohmann::json entries = nt::json(nt::in_vrf(vrf, "ip -j -s neigh show " + ip_args));
        for (const auto &entry : entries) {
            SCOPED_TRACE(entry.dump());
            ++expected_count;
            auto match = std::find_if(listed.begin(), listed.end(), [&](const nlohmann::json &shown) {
                return shown["vrf"] == vrf && shown["dst"] == entry["dst"] && shown["dev"] == entry["dev"];
            });
            ASSERT_NE(match, listed.end());
            EXPECT_EQ(match->contains("lladdr"), entry.contains("lladdr")); // no "none" for an entry without one
            EXPECT_EQ(match->value("lladdr", ""), entry.value("lladdr", ""));
            EXPECT_EQ(match->value("state", nlohmann::json()), entry.value("state", nlohmann::json()));
            EXPECT_EQ((*match)["used_minutes"], entry["used"].get<int>() / 60);
        }
    }
    EXPECT_EQ(listed.size(), expected_count) << listed.dump();
}

// Every VRF's entries, the default VRF first, with ip's keys and values: by
// default what `ip neigh` shows, with --all what `ip neigh show nud all` does.
TEST_F(ToolNeigh, JsonListingShowsEveryVrfsEntriesAsIpDoes)
{
    nt::must("ip neigh add 10.7.0.8 dev t0 nud none"); // no link-layer address
    nt::must("ip neigh add 10.7.0.9 dev t0 lladdr 02:00:00:00:07:09 nud noarp");
    nt::must("ip neigh add 224.0.0.251 dev t0 lladdr 01:00:5e:00:00:fb nud noarp");
    const nlohmann::json listed = nt::nlapi_json("-j neigh");
    ASSERT_TRUE(listed.is_array());
    expect_listing_matches_ip(listed, "");
    EXPECT_EQ(listed.at(0)["vrf"], "1");
    const nlohmann::json all = nt::nlapi_json("-j neigh show --all");
    expect_listing_matches_ip(all, "nud all");
    EXPECT_EQ(all.size(), listed.size() + 3);

    const nlohmann::json red = nt::nlapi_json("-j neigh --vrf red");
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0]["dst"], "10.7.0.2");
    const std::string text = nt::nlapi_must("neigh --all");
    EXPECT_THAT(text, testing::HasSubstr("10.7.0.8 dev t0 used 0 NONE vrf 1\n"));
    EXPECT_THAT(text, testing::HasSubstr("10.7.0.2 dev t1 lladdr 02:00:00:00:07:03 used 0 STALE vrf red\n"));
    EXPECT_THAT(nt::nlapi_must("neigh"), testing::Not(testing::HasSubstr("NOARP")));
}

TEST_F(ToolNeigh, DeleteRemovesTheEntryInItsVrf)
{
    nt::nlapi_must("neigh del 10.7.0.2 t1 --vrf red");
    EXPECT_THAT(nt::json(nt::in_vrf("red", "ip -j neigh show nud all")), IsEmpty());
    nt::nlapi_must("neigh del 2001:db8:7::1 t0");
    const nlohmann::json left = nt::json("ip -j neigh show nud all");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["dst"], "10.7.0.1");

    const nt::Output missing = nt::nlapi("neigh del 10.7.0.9 t0");
    EXPECT_NE(missing.status, 0);
    EXPECT_THAT(missing.err, testing::HasSubstr("cannot delete 10.7.0.9 on t0 in VRF 1"));
    EXPECT_NE(nt::nlapi("neigh del not-an-ip t0").status, 0);
}

TEST_F(ToolNeigh, ZonesOfEveryVrfInJson)
{
    nt::must(
        "printf '0 zero\\n0x20 thirty-two\\n' >/run/nlapi-group && mount --bind /run/nlapi-group /etc/iproute2/group");
    nt::must("ip link set t0 group 32");
    nt::must(nt::in_vrf("red", "ip link set t1 group 32"));
    const nlohmann::json all = nt::nlapi_json("-j zones --all");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["name"], "zero");
    const auto member = [](const char *ifname, const char *vrf) { return nlohmann::json{{"ifname", ifname}, {"vrf", vrf}}; };
    EXPECT_EQ(all[0]["ifaces"], nlohmann::json::array({member("lo", "1"), member("lo", "red")}));
    EXPECT_EQ(all[1]["name"], "thirty-two");
    EXPECT_EQ(all[1]["group"], 32);
    EXPECT_EQ(all[1]["ifaces"], nlohmann::json::array({member("t0", "1"), member("t1", "red")}));
    const nlohmann::json here = nt::nlapi_json("-j zones");
    EXPECT_EQ(here[1]["ifaces"], nlohmann::json::array({member("t0", "1")}));
    EXPECT_EQ(nt::nlapi_json("-j zones --vrf red")[1]["ifaces"], nlohmann::json::array({member("t1", "red")}));
    EXPECT_EQ(nt::nlapi_must("zones --all"), "zero group 0: vrf 1: lo; vrf red: lo\n"
                                                 "thirty-two group 32: vrf 1: t0; vrf red: t1\n");
}

} // namespace
