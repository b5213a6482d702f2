// nlapi neigh, nlapi neigh del and nlapi zones: what the tool prints (its
// JSON form) against ip's view of the same tables: the entries with their
// times in seconds as `ip -s neigh` shows them, one interface's (dev) and
// one family's (-4, -6); the zones of every VRF.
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

// Each VRF's `ip -j -s [OPTIONS] neigh show ARGS`.
std::vector<nlohmann::json> ip_listings(const std::string &ip_args, const std::string &ip_options,
                                        const std::vector<std::string> &vrfs)
{
    std::vector<nlohmann::json> listings;
    for (const std::string &vrf : vrfs)
        listings.push_back(nt::json(nt::in_vrf(vrf, "ip -j -s " + ip_options + " neigh show " + ip_args)));
    return listings;
}

// The entry of `listing` for the destination on the device, or null.
const nlohmann::json *entry_of(const nlohmann::json &listing, const nlohmann::json &dst, const std::string &dev)
{
    for (const auto &entry : listing)
        if (entry["dst"] == dst && entry.value("dev", dev) == dev)
            return &entry;
    return nullptr;
}

// The tool's listing (`nlapi TOOL_ARGS`) of every VRF against `ip -j -s
// [OPTIONS] neigh show ARGS` of each, read just before and just after it:
// the same entries, and each time between ip's two readings (a time only
// grows, or starts again when the kernel updates the entry, so it lies
// between the two whatever the machine's pace). The tool's listing.
nlohmann::json expect_listing_matches_ip(const std::string &tool_args, const std::string &ip_args,
                                         const std::string &ip_options = "",
                                         const std::vector<std::string> &vrfs = {"1", "red"})
{
    SCOPED_TRACE("nlapi " + tool_args + " against ip " + ip_options + " neigh show " + ip_args);
    const std::vector<nlohmann::json> before = ip_listings(ip_args, ip_options, vrfs);
    const nlohmann::json listed = nt::nlapi_json(tool_args);
    const std::vector<nlohmann::json> after = ip_listings(ip_args, ip_options, vrfs);
    size_t expected_count = 0;
    for (size_t v = 0; v < vrfs.size(); ++v) {
        const std::string &vrf = vrfs[v];
        for (const auto &entry : after[v]) {
            SCOPED_TRACE(entry.dump());
            ++expected_count;
            // ip leaves the device out when the listing names it.
            const std::string dev = ip_args.rfind("dev ", 0) == 0 ? ip_args.substr(4, ip_args.find(' ', 4) - 4)
                                                                  : entry["dev"].get<std::string>();
            auto match = std::find_if(listed.begin(), listed.end(), [&](const nlohmann::json &shown) {
                return shown["vrf"] == vrf && shown["dst"] == entry["dst"] && shown["dev"] == dev;
            });
            if (match == listed.end()) {
                ADD_FAILURE() << "not listed by the tool: " << listed.dump();
                continue;
            }
            EXPECT_EQ(match->contains("lladdr"), entry.contains("lladdr")); // no "none" for an entry without one
            EXPECT_EQ(match->value("lladdr", ""), entry.value("lladdr", ""));
            EXPECT_EQ(match->value("state", nlohmann::json()), entry.value("state", nlohmann::json()));
            const nlohmann::json *earlier = entry_of(before[v], entry["dst"], dev);
            if (earlier == nullptr) {
                ADD_FAILURE() << "not listed by ip a moment before: " << before[v].dump();
                continue;
            }
            // Whole seconds, each reading rounded down: one second either way.
            for (const char *time : {"used", "confirmed", "updated"}) {
                const double a = (*earlier)[time].get<double>(), b = entry[time].get<double>();
                EXPECT_GE((*match)[time].get<double>(), std::min(a, b) - 1) << time << " (ip read " << a << " then " << b << ")";
                EXPECT_LE((*match)[time].get<double>(), std::max(a, b) + 1) << time << " (ip read " << a << " then " << b << ")";
            }
        }
    }
    EXPECT_EQ(listed.size(), expected_count) << listed.dump();
    return listed;
}

// Every VRF's entries, the default VRF first, with ip's keys and values: by
// default what `ip neigh` shows, with --all what `ip neigh show nud all` does.
TEST_F(ToolNeigh, JsonListingShowsEveryVrfsEntriesAsIpDoes)
{
    nt::must("ip neigh add 10.7.0.8 dev t0 nud none"); // no link-layer address
    nt::must("ip neigh add 10.7.0.9 dev t0 lladdr 02:00:00:00:07:09 nud noarp");
    nt::must("ip neigh add 224.0.0.251 dev t0 lladdr 01:00:5e:00:00:fb nud noarp");
    const nlohmann::json listed = expect_listing_matches_ip("-j neigh", "");
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(listed.at(0)["vrf"], "1");
    const nlohmann::json all = expect_listing_matches_ip("-j neigh show --all", "nud all");
    EXPECT_EQ(all.size(), listed.size() + 3);

    // One interface, one family, in ip's words and in its own.
    expect_listing_matches_ip("-j neigh show dev t0", "dev t0", "", {"1"});
    expect_listing_matches_ip("-j -6 n sh --all", "nud all", "-6");
    expect_listing_matches_ip("-j -4 neigh show t1 --all", "dev t1 nud all", "-4", {"red"});
    const nlohmann::json red = nt::nlapi_json("-j neigh --vrf red");
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0]["dst"], "10.7.0.2");
    const std::string text = nt::nlapi_must("neigh --all");
    EXPECT_THAT(text, testing::ContainsRegex("10.7.0.8 dev t0 used [0-9]+s NONE vrf 1\n"));
    EXPECT_THAT(text, testing::ContainsRegex("10.7.0.2 dev t1 lladdr 02:00:00:00:07:03 used [0-9]+s STALE vrf red\n"));
    EXPECT_THAT(nt::nlapi_must("-s neigh show dev t1"),
                testing::MatchesRegex("10.7.0.2 dev t1 lladdr 02:00:00:00:07:03 used [0-9]+s confirmed [0-9]+s updated "
                                      "[0-9]+s STALE vrf red\n"));
    EXPECT_THAT(nt::nlapi_must("neigh"), testing::Not(testing::HasSubstr("NOARP")));
}

// The times count seconds, as ip's do (the library's records hold whole minutes).
TEST_F(ToolNeigh, TimesAreSecondsAsIpShowsThem)
{
    sleep(2);
    const nlohmann::json listed = nt::nlapi_json("-j neigh show dev t1 --vrf red");
    const nlohmann::json ip = nt::json(nt::in_vrf("red", "ip -s -j neigh show dev t1"));
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_GE(listed[0]["used"].get<int>(), 2);
    EXPECT_NEAR(listed[0]["used"].get<double>(), ip[0]["used"].get<double>(), 2.0);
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
    EXPECT_EQ(missing.err, "nlapi: 10.7.0.9 on t0 in VRF 1 is no neighbour entry\n");
    EXPECT_NE(nt::nlapi("neigh del not-an-ip t0").status, 0);
}

TEST_F(ToolNeigh, ZonesOfEveryVrfInJson)
{
    nt::must(
        "printf '0 zero\\n0x20 thirty-two\\n' >/run/nlapi-group && mount --bind /run/nlapi-group /etc/iproute2/group");
    nt::must("ip link set t0 group 32");
    nt::must(nt::in_vrf("red", "ip link set t1 group 32"));
    const nlohmann::json all = nt::nlapi_json("-j zones");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["name"], "zero");
    const auto member = [](const char *ifname, const char *vrf) { return nlohmann::json{{"ifname", ifname}, {"vrf", vrf}}; };
    EXPECT_EQ(all[0]["ifaces"], nlohmann::json::array({member("lo", "1"), member("lo", "red")}));
    EXPECT_EQ(all[1]["name"], "thirty-two");
    EXPECT_EQ(all[1]["group"], 32);
    EXPECT_EQ(all[1]["ifaces"], nlohmann::json::array({member("t0", "1"), member("t1", "red")}));
    EXPECT_EQ(nt::nlapi_json("-j zones --vrf 1")[1]["ifaces"], nlohmann::json::array({member("t0", "1")}));
    EXPECT_EQ(nt::nlapi_json("-j zones --vrf red")[1]["ifaces"], nlohmann::json::array({member("t1", "red")}));
    EXPECT_EQ(nt::nlapi_must("zones"), "zero group 0: vrf 1: lo; vrf red: lo\n"
                                       "thirty-two group 32: vrf 1: t0; vrf red: t1\n");
}

} // namespace
