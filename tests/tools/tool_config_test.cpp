// The nlapi tool's configuration commands: each changes the state iproute2
// reads back; a refusal prints the library's reason and exits non-zero.
#include "testsupport.h"
#include "tool_runner.h"

#include <string>
#include <unistd.h>

using testing::HasSubstr;

namespace {

using nt::nlapi;

class ToolConfig : public testing::Test {
protected:
    void SetUp() override
    {
        nt::add_vrf("2");
        nt::add_vrf("3");
        nt::add_veth("veth1", "1", "veth2", "2");
    }
    static nlohmann::json link(const std::string &vrf = "2")
    {
        return nt::json(nt::in_vrf(vrf, "ip -j -d link show dev veth2"))[0];
    }
};

TEST_F(ToolConfig, CommandsChangeTheInterfaceInItsVrf)
{
    struct Case {
        const char *args;
        const char *key;
        nlohmann::json value;
    } cases[] = {
        {"set veth2 --vrf 2 mtu 1400", "mtu", 1400},
        {"set veth2 --vrf 2 group 9", "group", "9"},
        {"set veth2 --vrf 2 mac 02:00:5e:10:20:30", "address", "02:00:5e:10:20:30"},
        {"set veth2 --vrf 2 alias 'to the core'", "ifalias", "to the core"},
        {"set veth2 --vrf 2 down", "operstate", "DOWN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const nt::Output out = nlapi(c.args);
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(link()[c.key], c.value);
    }

    EXPECT_EQ(nlapi("addr add veth2 --vrf 2 192.0.2.1/24").status, 0);
    EXPECT_EQ(nlapi("addr add veth2 --vrf 2 192.0.2.2/24").status, 0);
    EXPECT_EQ(nlapi("addr clear veth2 --vrf 2 4").status, 0);
    EXPECT_EQ(nt::must(nt::in_vrf("2", "ip -4 addr show dev veth2 | grep -c inet || true")), "0\n");

    EXPECT_EQ(nlapi("ntable veth2 --vrf 2 4 16000").status, 0);
    EXPECT_THAT(nt::must(nt::in_vrf("2", "ip ntable show dev veth2 name arp_cache")), HasSubstr("base_reachable 16000"));

    const nt::Output moved = nlapi("move veth2 --vrf 2 --to 3");
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out, "veth2 moved to VRF 3: ifindex " + std::to_string(link("3")["ifindex"].get<int>()) + "\n");
    EXPECT_EQ(nlapi("link del veth2 --vrf 3").status, 0);
    EXPECT_FALSE(nt::link_exists("3", "veth2"));
}

TEST_F(ToolConfig, RefusalsPrintTheLibrarysReason)
{
    const nt::Output mtu = nlapi("set veth2 --vrf 2 mtu 65536"); // a veth carries at most 65535
    EXPECT_EQ(mtu.status, 1);
    EXPECT_THAT(mtu.err, HasSubstr("<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument"));
    EXPECT_THAT(mtu.err, HasSubstr("cannot set the MTU of veth2 in VRF 2"));


    EXPECT_EQ(nlapi("addr add veth2 --vrf 2 192.0.2.1/24").status, 0);
    const nt::Output dup = nlapi("addr add veth2 --vrf 2 192.0.2.1/24");
    EXPECT_EQ(dup.status, 1);
    EXPECT_THAT(dup.err, HasSubstr("<nlapi_interface_ipv4_address_add> netlink_send_request_ack failed: File exists"));

    const nt::Output missing = nlapi("link del nosuch --vrf 2");
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("nosuch does not exist in VRF 2"));

    for (const char *bad : {"set veth2 --vrf 2 mtu", "set veth2 --vrf 2 mtu x", "addr clear veth2 5",
                            "move veth2 --vrf 2", "ntable veth2 5 100", "addr add veth2 192.0.2.300/24"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(nlapi(bad).status, 2);
    }
    EXPECT_EQ(nlapi("vlan add x.5").status, 1);
}

} // namespace

namespace {

// The operator gives the VLAN id in decimal; the tool names the interface as
// the library reads it (PARENT.HEX). The parent may live in another VRF.
TEST_F(ToolConfig, VlanByDecimalIdOrByName)
{
    NLAPI_REQUIRE_LINK_KIND("vlan");
    const auto vlan_id = [](const std::string &name) {
        return nt::json(nt::in_vrf("2", "ip -j -d link show dev " + name))[0]["linkinfo"]["info_data"]["id"];
    };
    const nt::Output by_id = nlapi("vlan add veth1 100 --vrf 2 --parent-vrf 1");
    ASSERT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_THAT(by_id.out, testing::StartsWith("veth1.64 created in VRF 2: ifindex "));
    EXPECT_EQ(vlan_id("veth1.64"), 100);
    const nt::Output by_name = nlapi("vlan add veth1.c8 --vrf=2 --parent-vrf=1");
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_EQ(vlan_id("veth1.c8"), 200);
    // Without --parent-vrf the parent is in the new interface's VRF.
    const nt::Output same_vrf = nlapi("vlan add veth2 4094 --vrf 2");
    ASSERT_EQ(same_vrf.status, 0) << same_vrf.err;
    EXPECT_EQ(vlan_id("veth2.ffe"), 4094);
    const nt::Output again = nlapi("vlan add veth1 100 --vrf 2 --parent-vrf 1");
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("nlapi: cannot create veth1.64 in VRF 2\n"));
    EXPECT_THAT(again.err, HasSubstr("nlapi:   <nlapi_create_interface_sub> netlink_send_request_ack failed: File exists"));
    EXPECT_EQ(nlapi("vlan del veth1.64 --vrf 2").status, 0);
    EXPECT_FALSE(nt::link_exists("2", "veth1.64"));
}

} // namespace
