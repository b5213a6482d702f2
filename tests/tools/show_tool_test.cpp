// The nlapi tool's main job: `nlapi show [VRF]` and its JSON, compared with
// iproute2's view of each VRF.
#include "testsupport.h"

#include <map>
#include <string>
#include <unistd.h>

using nlohmann::json;

namespace {

// The tool of the same build tree.
std::string tool()
{
    return NLAPI_TOOL_PATH;
}

void quiet_vrf(const std::string &vrf)
{
    nt::must(nt::in_vrf(vrf, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
}

class ShowTool : public testing::Test {
protected:
    void SetUp() override
    {
        quiet_vrf("1");
        for (const char *vrf : {"red", "blue"}) {
            nt::add_vrf(vrf);
            quiet_vrf(vrf);
        }
        nt::add_veth("r0", "red", "b0", "blue");
        nt::must(nt::in_vrf("red", "ip link set dev r0 alias 'to blue'"));
        nt::must(nt::in_vrf("red", "ip addr add 10.0.0.1/24 dev r0"));
        nt::must(nt::in_vrf("blue", "ip addr add 10.0.0.2/24 dev b0"));
        nt::must(nt::in_vrf("red", "busybox ping -c 2 -W 1 10.0.0.2"));
        nt::must(nt::in_vrf("red", "ip tuntap add dev pptp0 mode tun"));
        nt::must(nt::in_vrf("red", "ip addr add 10.1.0.1 peer 10.1.0.2 dev pptp0"));
    }
};

// Each entry of the tool's JSON against `ip -s -s -j link` of its VRF.
void expect_matches_ip(const json &shown, const std::string &vrf)
{
    std::map<std::string, json> ip;
    for (const json &link : nt::json(nt::in_vrf(vrf, "ip -s -s -j link show")))
        ip[link["ifname"]] = link;
    size_t seen = 0;
    for (const json &entry : shown) {
        if (entry["vrf"] != vrf)
            continue;
        ++seen;
        const std::string name = entry["ifname"];
        SCOPED_TRACE(name + " in " + vrf);
        ASSERT_TRUE(ip.count(name));
        const json &link = ip[name];
        EXPECT_EQ(entry["ifindex"], link["ifindex"]);
        json flags = json::array();
        for (const json &flag : link["flags"])
            if (flag != "M-DOWN") // the state of the peer, not of this link
                flags.push_back(flag);
        EXPECT_EQ(entry["flags"], flags);
        EXPECT_EQ(entry["mtu"], link["mtu"]);
        EXPECT_EQ(entry.value("address", ""), link.value("address", ""));
        EXPECT_EQ(entry.value("ifalias", ""), link.value("ifalias", ""));
        for (const char *dir : {"rx", "tx"}) {
            for (const auto &[key, value] : link["stats64"][dir].items()) {
                if (key != "carrier_changes") { // not one of the record's counters
                    EXPECT_EQ(entry["stats64"][dir][key], value) << dir << "." << key;
                }
            }
        }
    }
    EXPECT_EQ(seen, ip.size());
}

TEST_F(ShowTool, EveryVrfAsJson)
{
    const json shown = nt::json(tool() + " -j show");
    ASSERT_TRUE(shown.is_array());
    for (const char *vrf : {"1", "red", "blue"})
        expect_matches_ip(shown, vrf);
    for (const json &entry : shown) {
        if (entry["ifname"] == "pptp0") {
            EXPECT_EQ(entry["local"], "10.1.0.1");
            EXPECT_EQ(entry["peer"], "10.1.0.2");
        }
    }
}

TEST_F(ShowTool, OneVrfAsTextAndJson)
{
    const json shown = nt::json(tool() + " -j show --vrf blue");
    ASSERT_EQ(shown.size(), 2u);
    expect_matches_ip(shown, "blue");
    const std::string text = nt::must(tool() + " show --vrf=red");
    EXPECT_THAT(text, testing::HasSubstr(": r0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 vrf red\n"));
    EXPECT_THAT(text, testing::HasSubstr("    alias to blue\n"));
    EXPECT_THAT(text, testing::HasSubstr("    local 10.1.0.1 peer 10.1.0.2\n"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("vrf blue")));
}

TEST_F(ShowTool, AVrfThatCannotBeListedFailsTheCommand)
{
    const nt::Output result = nt::run(tool() + " -j show --vrf nosuch");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "[]\n");
    EXPECT_EQ(result.err, "nlapi: cannot enter VRF nosuch: no such VRF (/var/run/netns/nosuch does not exist)\n");
}

} // namespace
