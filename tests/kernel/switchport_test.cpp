// The switchport VLAN query against the real kernel: a VLAN-filtering bridge
// whose ports are switch ports, port channels (bonds with their members) and
// other links, each record compared with what `bridge -j vlan show` lists.
// This machine's kernel may lack bridge VLAN filtering and bonding: the VM
// tier runs these tests on one that has them.
#include "nlapi.h"
#include "switchport_oracle.h"
#include "testsupport.h"

#include <string>
#include <vector>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// The names of the list's records from `from` on.
std::vector<std::string> record_names(const nlapi_switchports &list, int from)
{
    std::vector<std::string> names;
    for (int i = from; i < list.count; ++i)
        names.push_back(nt::switchport_name(list.port[i].desc));
    return names;
}

int call(nlapi_switchports *list)
{
    nt::CallProbe probe;
    const int rc = nlapi_switchport_get_cfg(list);
    probe.expect_unchanged();
    return rc;
}

TEST(SwitchportKernel, RecordsMatchTheBridgeVlanTable)
{
    NLAPI_REQUIRE_BOND();
    NLAPI_REQUIRE_VLAN_BRIDGE();
    NLAPI_REQUIRE_LINK_KIND("team");
    nt::add_bond_po1({"swp3", "swp4"});
    nt::add_bond("agg1", {"swp6"}); // a bond not named po<N>
    nt::add_bond("po3", {"swp7"});  // a port channel that is no bridge port
    // A port channel that is no bond: its member has the slave kind "team".
    nt::must("ip -batch - <<'EOF'\n"
             "link add po2 type team\nlink add swp5 type dummy\nlink set swp5 master po2\n"
             "link set po2 up\nlink set swp5 up\nEOF");
    // eth1 is known but neither a switch port nor a port channel; ge1 is unknown.
    nt::add_vlan_bridge("br0", {"swp1", "swp2", "po1", "eth1", "ge1", "agg1", "po2"});
    nt::must("bridge -batch - <<'EOF'\n"
             "vlan add dev swp1 vid 10\n"
             "vlan add dev swp1 vid 20-25\n"
             "vlan add dev swp1 vid 100 pvid untagged\n"
             "vlan add dev swp1 vid 4094\n"
             "vlan del dev swp2 vid 1\n"
             "vlan add dev swp2 vid 30\n"
             "vlan add dev swp2 vid 40-42 untagged\n"
             "vlan add dev po1 vid 200-203\n"
             "vlan add dev po1 vid 300 untagged\n"
             "vlan add dev po2 vid 80\n"
             "vlan add dev eth1 vid 50\n"
             "vlan add dev agg1 vid 70\n"
             "EOF");
    const auto table = nt::bridge_vlan_table(nt::json("bridge -j vlan show"));
    ASSERT_FALSE(table.at("swp2").pvid.has_value()) << "swp2 should have no PVID";
    ASSERT_EQ(table.at("swp1").pvid, 100u);
    nt::clear_log();

    // The caller's list already holds three records.
    auto list = nt::caller_switchports(3);
    ASSERT_EQ(call(list.get()), 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(nt::untouched(&list->port[i], sizeof(list->port[i]))) << i;
    for (int i = list->count; i < NLAPI_SWITCHPORTS_SIZE; ++i)
        EXPECT_TRUE(nt::untouched(&list->port[i], sizeof(list->port[i]))) << i;
    // The bridge's switch ports and port channels in the kernel's order, then
    // the members of po1; not swp5 (a team's), swp6 (agg1's) or swp7 (po3's).
    std::vector<std::string> names = record_names(*list, 3);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 4),
                testing::UnorderedElementsAre("swp1", "swp2", "po1", "po2"));
    EXPECT_THAT(std::vector<std::string>(names.begin() + 4, names.end()), ElementsAre("swp3", "swp4"));
    for (int i = 3; i < list->count; ++i) {
        const nlapi_switchport &record = list->port[i];
        const std::string name = nt::switchport_name(record.desc);
        nt::expect_filled(record);
        const bool member = name == "swp3" || name == "swp4";
        EXPECT_EQ(nt::record_vlans(record), table.at(member ? "po1" : name)) << name;
    }
}

TEST(SwitchportKernel, TheTwentyFirstPortEndsTheCall)
{
    NLAPI_REQUIRE_VLAN_BRIDGE();
    std::string batch = "link add br0 type bridge vlan_filtering 1\n";
    std::vector<std::string> first_twenty;
    for (int i = 1; i <= NLAPI_SWITCHPORTS_SIZE + 1; ++i) {
        const std::string port = "swp" + std::to_string(i);
        batch += "link add " + port + " type dummy\nlink set " + port + " master br0\n";
        if (i <= NLAPI_SWITCHPORTS_SIZE)
            first_twenty.push_back(port);
    }
    nt::must("ip -batch - <<'EOF'\n" + batch + "EOF");
    const auto table = nt::bridge_vlan_table(nt::json("bridge -j vlan show"));
    nt::clear_log();

    auto list = nt::caller_switchports(0);
    EXPECT_EQ(call(list.get()), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("get_port_vlans", 73, "PTR_IS_NULL: switchport"),
                                            nt::debug("<nlapi_switchport_get_cfg> rtnl_dump_filter failed")));
    ASSERT_EQ(list->count, NLAPI_SWITCHPORTS_SIZE);
    EXPECT_THAT(record_names(*list, 0), ElementsAreArray(first_twenty));
    for (const nlapi_switchport &record : list->port) {
        nt::expect_filled(record);
        EXPECT_EQ(nt::record_vlans(record), table.at(nt::switchport_name(record.desc)));
    }
}

} // namespace
