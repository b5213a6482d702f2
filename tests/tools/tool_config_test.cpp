// The nlapi tool's configuration commands: each changes the state iproute2
// reads back; a refusal prints the library's reason and exits non-zero.
#include "testsupport.h"
#include "tool_runner.h"

#include <cstring>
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

// The reason a refusal's sentence ends with: the kernel's words where its
// answer carried them (a "kernel: TEXT" line of the detail; not every kernel
// words every refusal), else the system's error text.
std::string reason_of(const std::string &err, const std::string &error_text)
{
    const size_t kernel = err.find("\nnlapi:   kernel: ");
    if (kernel == std::string::npos)
        return error_text;
    const size_t start = kernel + std::strlen("\nnlapi:   kernel: ");
    return err.substr(start, err.find('\n', start) - start);
}

// Every refusal opens with one sentence of the tool's own that names what
// failed, with the kernel's words as the reason where it gave them; the
// library's lines follow as detail, and no internal check name reaches the
// sentence.
TEST_F(ToolConfig, RefusedCommandsSayWhatFailedInOneSentence)
{
    nt::must(nt::in_vrf("2", "tc qdisc add dev veth2 root handle 1: htb"));
    nt::must("printf '0 default\\n1 broken line\\nnot a number\\n' >/run/nlapi-group && "
             "mount --bind /run/nlapi-group /etc/iproute2/group");
    ASSERT_EQ(nlapi("addr add veth2 --vrf 2 192.0.2.1/24").status, 0);
    struct Case {
        std::string args;
        int status;
        std::string first_line;
        std::string error_text = ""; // the reason when the kernel gives no words of its own
    } cases[] = {
        {"set veth2 --vrf 2 mtu 65536", 1, "nlapi: cannot set the MTU of veth2 in VRF 2 to 65536: ", "Invalid argument"},
        {"addr add veth2 --vrf 2 192.0.2.1/24", 1, "nlapi: cannot add 192.0.2.1/24 to veth2 in VRF 2: ", "File exists"},
        {"addr del veth2 --vrf 2 192.0.2.9/24", 1, "nlapi: cannot delete 192.0.2.9/24 from veth2 in VRF 2: ",
         "Cannot assign requested address"},
        // Looked up before the library is asked.
        {"set veth2 mtu 1400", 1, "nlapi: veth2 does not exist in VRF 1 (VRF 2 has one)"},
        {"qos get veth2 --vrf 2 class 1:99", 1, "nlapi: class 1:99 does not exist on veth2 in VRF 2"},
        {"qos get veth2 --vrf 2 qdisc 2:", 1, "nlapi: qdisc 2: does not exist on veth2 in VRF 2"},
        {"qos get veth2 qdisc 1:", 1, "nlapi: veth2 does not exist in VRF 1 (VRF 2 has one)"},
        {"neigh del 10.9.9.9 veth2 --vrf 2", 1, "nlapi: 10.9.9.9 on veth2 in VRF 2 is no neighbour entry"},
        {"neigh del 10.9.9.9 veth2", 1, "nlapi: veth2 does not exist in VRF 1 (VRF 2 has one)"},
        {"l2tp nosuch --vrf 3", 1, "nlapi: nosuch does not exist in VRF 3"},
        {"zones --vrf 2", 1, "nlapi: cannot read the security zones of /etc/iproute2/group"},
        // Numbers past what the kernel keeps are refused, not wrapped.
        {"ntable veth2 --vrf 2 4 4294967296", 2, "nlapi: MS: 4294967296 is out of range (0 to 4294967295)"},
        {"ntable veth2 --vrf 2 4 99999999999", 2, "nlapi: MS: 99999999999 is out of range (0 to 4294967295)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const nt::Output out = nlapi(c.args);
        EXPECT_EQ(out.status, c.status);
        const std::string first = out.err.substr(0, out.err.find('\n'));
        EXPECT_EQ(first, c.first_line + (c.error_text.empty() ? "" : reason_of(out.err, c.error_text)));
        EXPECT_THAT(first, testing::Not(testing::ContainsRegex("PTR_IS_NULL|IS_LT|IS_EQ|IS_LE|err_code")));
    }
    // The largest time that fits is taken (the kernel keeps it in clock ticks: to a few milliseconds).
    EXPECT_EQ(nlapi("ntable veth2 --vrf 2 4 4294967295").status, 0);
    const std::string table = nt::must(nt::in_vrf("2", "ip ntable show dev veth2 name arp_cache"));
    const size_t at = table.find("base_reachable ");
    ASSERT_NE(at, std::string::npos) << table;
    EXPECT_NEAR(std::stod(table.substr(at + 15)), 4294967295.0, 16.0) << table;
    // The detail below the sentence: the library's lines, the kernel's among them.
    EXPECT_EQ(nlapi("set veth2 --vrf 2 mtu 65536").err,
              "nlapi: cannot set the MTU of veth2 in VRF 2 to 65536: mtu greater than device maximum\n"
              "nlapi:   kernel: mtu greater than device maximum\n"
              "nlapi:   <nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument\n");
    EXPECT_THAT(nlapi("zones").err, HasSubstr("\nnlapi:   <nlapi_get_zones> File /etc/iproute2/group is corrupted at "
                                              "not a number\n"));
}

// A kernel that lacks a feature is named as lacking it; where it has the
// feature, the same command does its work.
TEST_F(ToolConfig, AMissingKernelFeatureIsNamed)
{
    const nt::Output vlan = nlapi("vlan add veth1 100");
    if (nt::kernel_has_link_kind("vlan")) {
        EXPECT_EQ(vlan.status, 0) << vlan.err;
        EXPECT_TRUE(nt::link_exists("1", "veth1.64"));
    } else {
        EXPECT_EQ(vlan.status, 1);
        EXPECT_EQ(vlan.err.substr(0, vlan.err.find('\n')),
                  "nlapi: cannot create veth1.64 in VRF 1: the kernel has no VLAN support (module 8021q)");
    }
    const nt::Output l2tp = nlapi("l2tp veth2 --vrf 2");
    EXPECT_EQ(l2tp.status, 1);
    const std::string l2tp_first = l2tp.err.substr(0, l2tp.err.find('\n'));
    EXPECT_THAT(l2tp_first, testing::StartsWith("nlapi: cannot read the L2TP tunnel of veth2 in VRF 2"));
    EXPECT_EQ(l2tp_first.find("the kernel has no L2TP support (module l2tp_netlink)") != std::string::npos,
              !nt::kernel_can("ip l2tp show tunnel"))
        << l2tp_first;
    const nt::Output wg = nlapi("wg show wg9");
    EXPECT_EQ(wg.status, 1);
    EXPECT_EQ(wg.err, nt::kernel_has_link_kind("wireguard")
                          ? "nlapi: no WireGuard device wg9 in any VRF\n"
                          : "nlapi: no WireGuard device wg9 in any VRF: the kernel has no WireGuard support "
                            "(module wireguard)\n");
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
    EXPECT_THAT(again.err, testing::StartsWith("nlapi: cannot create veth1.64 in VRF 2: "));
    EXPECT_THAT(again.err, HasSubstr("nlapi:   <nlapi_create_interface_sub> netlink_send_request_ack failed: File exists"));
    EXPECT_EQ(nlapi("vlan del veth1.64 --vrf 2").status, 0);
    EXPECT_FALSE(nt::link_exists("2", "veth1.64"));
}

} // namespace
