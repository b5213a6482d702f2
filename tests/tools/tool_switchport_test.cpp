// nlapi switchport: each VRF's switch ports and port channels with their
// VLANs, as text and as JSON, against `bridge -j vlan show`.
#include "switchport_oracle.h"
#include "testsupport.h"
#include "tool_runner.h"

#include <string>
#include <unistd.h>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

// A VLAN-filtering bridge br0 in the VRF with these ports (dummies).
void add_bridge(const std::string &vrf, const std::vector<std::string> &ports)
{
    // br0 comes first because the later lines name it as master. A port that joins a filtering
    // bridge gets the default VLAN 1 as PVID and untagged, so ports left alone are expected as
    // "pvid 1 tagged none untagged 1".
    std::string batch = "link add br0 type bridge vlan_filtering 1\n";
    for (const std::string &port : ports)
        batch += "link add " + port + " type dummy\nlink set " + port + " master br0\n";
    nt::must(nt::in_vrf(vrf, "ip -batch - <<'EOF'\n" + batch + "EOF"));
}

// The tool's JSON records of one VRF, their VLAN ranges expanded.
std::map<std::string, nt::PortVlans> listed_vlans(const nlohmann::json &listed, const std::string &vrf)
{
    std::map<std::string, nt::PortVlans> out;
    for (const nlohmann::json &port : listed) {
        // The result is keyed by interface name alone, so records of other VRFs must be skipped
        // here or equal names would be merged.
        if (port.at("vrf") != vrf)
            continue;
        // operator[] makes the entry even for a port without VLANs, so such a port still counts in
        // the comparison.
        nt::PortVlans &vlans = out[port.at("ifname").get<std::string>()];
        if (port.contains("pvid"))
            vlans.pvid = port["pvid"].get<uint32_t>();
        // A range without vlanEnd is one VLAN: {"vlan": 10} inserts 10, while {"vlan": 20,
        // "vlanEnd": 25} inserts 20 to 25, both ends included. at() throws when a list is missing,
        // so a port must carry both lists, even if empty.
        for (const auto &[key, set] : {std::pair{"tagged", &vlans.tagged}, std::pair{"untagged", &vlans.untagged}})
            for (const nlohmann::json &range : port.at(key))
                for (unsigned v = range.at("vlan"); v <= range.value("vlanEnd", range.at("vlan").get<unsigned>()); ++v)
                    set->insert(v);
    }
    return out;
}

TEST(ToolSwitchport, ListsEveryVrfsPortsWithTheirVlanRanges)
{
    NLAPI_REQUIRE_VLAN_BRIDGE();
    ASSERT_EQ(access(nt::nlapi_path().c_str(), X_OK), 0) << nt::nlapi_path();
    // eth1 is known to the configuration but neither a switch port nor a port channel.
    add_bridge("1", {"swp1", "swp2", "po4", "eth1"});
    // On swp1, VLAN 100 takes the PVID over from VLAN 1, which stays as an untagged member: pvid
    // 100, untagged 1,100. On swp2, deleting VLAN 1 removes the PVID, and 40-42 are untagged
    // without becoming one.
    nt::must("bridge -batch - <<'EOF'\n"
             "vlan add dev swp1 vid 10\nvlan add dev swp1 vid 20-25\nvlan add dev swp1 vid 100 pvid untagged\n"
             "vlan del dev swp2 vid 1\nvlan add dev swp2 vid 30\nvlan add dev swp2 vid 40-42 untagged\nEOF");
    nt::add_vrf("red");
    add_bridge("red", {"swp9"});

    EXPECT_EQ(nt::nlapi_must("switchport"), "swp1 pvid 100 tagged 10,20-25 untagged 1,100 vrf 1\n"
                                                "swp2 pvid none tagged 30 untagged 40-42 vrf 1\n"
                                                "po4 pvid 1 tagged none untagged 1 vrf 1\n"
                                                "swp9 pvid 1 tagged none untagged 1 vrf red\n");
    EXPECT_EQ(nt::nlapi_must("switchport show --vrf red"), "swp9 pvid 1 tagged none untagged 1 vrf red\n");
    EXPECT_EQ(nt::nlapi("switchport").err, "") << "every bridge filters VLANs";

    const nlohmann::json listed = nt::nlapi_json("-j switchport");
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    // The whole object is compared, so an additional or missing key fails as well; VLAN 10 must
    // come without a vlanEnd.
    EXPECT_EQ(listed.at(0), nlohmann::json::parse(R"({"vrf": "1", "ifname": "swp1", "pvid": 100,
        "tagged": [{"vlan": 10}, {"vlan": 20, "vlanEnd": 25}], "untagged": [{"vlan": 1}, {"vlan": 100}]})"));
    EXPECT_FALSE(listed.at(1).contains("pvid")) << "swp2 has no PVID";
    for (const std::string vrf : {"1", "red"}) {
        auto expected = nt::bridge_vlan_table(nt::json(nt::in_vrf(vrf, "bridge -j vlan show")));
        // bridge also lists br0 itself and eth1, which the tool leaves out. Erasing a name that is
        // absent, such as eth1 in red, does nothing.
        expected.erase("br0");
        expected.erase("eth1");
        EXPECT_EQ(listed_vlans(listed, vrf), expected) << vrf;
    }
}

// A bridge without VLAN filtering applies no VLAN table (a kernel without
// VLAN filtering shows none of its ports): the listing says so, and still
// succeeds.
TEST(ToolSwitchport, ABridgeThatDoesNotFilterVlansIsNamed)
{
    nt::add_vrf("red");
    // Without the vlan_filtering option the bridge starts with filtering off, the state the
    // message reports.
    for (const char *command : {"ip link add br0 type bridge", "ip link add swp1 type veth peer name swp1p",
                                "ip link set swp1 master br0"})
        nt::must(nt::in_vrf("red", command));
    for (const char *listing : {"switchport", "-j switchport show"}) {
        SCOPED_TRACE(listing);
        const nt::Output out = nt::nlapi(listing);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.err, "nlapi: br0 does not filter VLANs (vlan_filtering 0) in VRF red\n");
        // Only the listing that begins with "-j" is JSON; the notice goes to standard error, so it
        // must not disturb the parse.
        if (listing[0] == '-') {
            EXPECT_TRUE(nlohmann::json::parse(out.out).is_array());
        }
    }
}

TEST(ToolSwitchport, AFullListFailsTheVrfButShowsItsRecords)
{
    NLAPI_REQUIRE_VLAN_BRIDGE();
    std::vector<std::string> ports;
    // One port more than the list holds, so the last one finds no room.
    for (int i = 1; i <= NLAPI_SWITCHPORTS_SIZE + 1; ++i)
        ports.push_back("swp" + std::to_string(i));
    add_bridge("1", ports);
    const nt::Output result = nt::nlapi("switchport");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("nlapi: cannot read the switch ports of VRF 1\n"));
    EXPECT_THAT(result.err, HasSubstr("PTR_IS_NULL: switchport"));
    // The text form writes one line per port, so the newlines count the records: exactly a full
    // list, in spite of exit status 1.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), NLAPI_SWITCHPORTS_SIZE) << result.out;
    EXPECT_THAT(result.out, StartsWith("swp1 pvid 1 tagged none untagged 1 vrf 1\n"));
}

} // namespace
