// The kernel features that the library's users have on the router, each
// created for real inside the sandbox: VLANs, dummies, bonds, VLAN-filtering
// bridges, IP tunnels, WireGuard, L2TP, the prio qdisc and the police action.
// A kernel without one skips its test here; the VM tier (stock Debian kernel)
// must run every one of them, so a feature that went missing there fails.
#include "testsupport.h"

#include <ostream>
#include <string>

namespace {

using nlohmann::json;

// The link's record as iproute2 reports it, with its details.
json link_details(const std::string &name)
{
    // ip's JSON output is an array even for one device, so the single record is unwrapped here.
    // For any other shape the EXPECT records a failure and the caller gets an empty object; its
    // chained [] lookups then yield null and fail their comparisons instead of throwing.
    json links = nt::json("ip -d -j link show dev " + name);
    EXPECT_TRUE(links.is_array() && links.size() == 1) << links.dump();
    return links.is_array() && links.size() == 1 ? links[0] : json::object();
}

// Whether any object in the JSON tree has "kind": kind.
bool has_kind(const json &tree, const std::string &kind)
{
    // value() throws on anything but an object, so the type is tested first.
    if (tree.is_object() && tree.value("kind", "") == kind)
        return true;
    // Looping over an object visits its values, over an array its elements. The guard also ends
    // the recursion: nlohmann iterates a number or string as one element, itself, so has_kind
    // would call itself on it without end.
    if (tree.is_structured())
        for (const json &child : tree)
            if (has_kind(child, kind))
                return true;
    return false;
}

TEST(VmFeatures, VlanOnAVethInAnotherVrf)
{
    NLAPI_REQUIRE_LINK_KIND("vlan");
    nt::add_vrf("2");
    nt::add_veth("v0", "1", "v1", "2");
    nt::must("ip link add link v0 name v0.64 type vlan id 64");
    nt::must("ip link set v0.64 netns 2");
    json in_vrf2 = nt::json("ip netns exec 2 ip -d -j link show dev v0.64");
    // The size is asserted because the lines below index element 0.
    ASSERT_EQ(in_vrf2.size(), 1u) << in_vrf2.dump();
    EXPECT_EQ(in_vrf2[0]["linkinfo"]["info_kind"], "vlan");
    // This is the decimal 64 given to ip after "id"; the ".64" in the name plays no part in it.
    EXPECT_EQ(in_vrf2[0]["linkinfo"]["info_data"]["id"], 64);
    EXPECT_EQ(in_vrf2[0]["linkinfo"]["info_data"]["protocol"], "802.1Q");
    EXPECT_FALSE(nt::link_exists("1", "v0.64")) << "the VLAN stayed in VRF 1";
}

TEST(VmFeatures, Dummy)
{
    NLAPI_REQUIRE_LINK_KIND("dummy");
    nt::add_link("d0", "dummy");
    EXPECT_EQ(link_details("d0")["linkinfo"]["info_kind"], "dummy");
}

TEST(VmFeatures, BondPo1WithTwoMembers)
{
    NLAPI_REQUIRE_BOND();
    nt::add_bond_po1({"ge1", "ge2"});
    EXPECT_EQ(link_details("po1")["linkinfo"]["info_kind"], "bond");
    for (const char *member : {"ge1", "ge2"}) {
        json link = link_details(member);
        // "master" tells which link the member belongs to, "info_slave_kind" which driver took it,
        // so both are needed to show real bond membership.
        EXPECT_EQ(link["master"], "po1") << member;
        EXPECT_EQ(link["linkinfo"]["info_slave_kind"], "bond") << member;
    }
}

TEST(VmFeatures, BridgeWithVlanFiltering)
{
    NLAPI_REQUIRE_VLAN_BRIDGE();
    nt::add_vlan_bridge("br0", {"sw1", "sw2"});
    EXPECT_EQ(link_details("br0")["linkinfo"]["info_data"]["vlan_filtering"], 1);
    nt::must("bridge vlan add dev sw1 vid 10");
    // "pvid" puts untagged frames arriving on sw1 into VLAN 20 and "untagged" strips the tag on
    // the way out. VLAN 10 gets neither flag, so its frames stay tagged.
    nt::must("bridge vlan add dev sw1 vid 20 pvid untagged");
    json vlans = nt::json("bridge -j vlan show dev sw1");
    ASSERT_EQ(vlans.size(), 1u) << vlans.dump();
    EXPECT_EQ(vlans[0]["ifname"], "sw1");
    json expected = json::parse(R"([{"vlan": 10}, {"vlan": 20, "flags": ["PVID", "Egress Untagged"]}])");
    // The default VLAN 1 goes when VLAN 20 takes the PVID.
    json seen = json::array();
    // VLAN 1 is dropped before the comparison, so the result does not depend on whether the port
    // still lists it. What remains must be exactly 10 and then 20, since JSON arrays compare in
    // order.
    for (const json &entry : vlans[0]["vlans"])
        if (entry["vlan"] != 1)
            seen.push_back(entry);
    EXPECT_EQ(seen, expected) << vlans.dump();
}

TEST(VmFeatures, BondPo1AsAPortOfAVlanBridge)
{
    NLAPI_REQUIRE_BOND();
    NLAPI_REQUIRE_VLAN_BRIDGE();
    nt::add_bond_po1({"ge1", "ge2"});
    nt::add_vlan_bridge("br0", {"po1"});
    nt::must("bridge vlan add dev po1 vid 30");
    EXPECT_EQ(link_details("po1")["master"], "br0");
    // A link names its direct master alone, so ge1 reports po1 and not br0, although its traffic
    // reaches the bridge through the bond.
    EXPECT_EQ(link_details("ge1")["master"], "po1");
    json vlans = nt::json("bridge -j vlan show dev po1");
    ASSERT_EQ(vlans.size(), 1u) << vlans.dump();
    bool has_30 = false;
    // The port may carry other VLANs too, such as the bridge's default one, so only the presence
    // of 30 is checked.
    for (const json &entry : vlans[0]["vlans"])
        has_30 = has_30 || entry["vlan"] == 30;
    EXPECT_TRUE(has_30) << vlans.dump();
}

// One case of the suite. The kind serves as the kernel check, the type given to ip, the expected
// "info_kind" and the suffix of the test's name.
struct Tunnel {
    std::string kind;
    std::string options; // what iproute2 needs beyond the addresses
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Tunnel's namespace.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Tunnel &tunnel, std::ostream *out)
{
    *out << tunnel.kind;
}

class VmTunnels : public testing::TestWithParam<Tunnel> {};

TEST_P(VmTunnels, CreatedWithLocalAndRemote)
{
    const Tunnel &tunnel = GetParam();
    // The kind is known only at run time, so the general macro is used with an explicit condition
    // and a text naming what is absent.
    NLAPI_REQUIRE_KERNEL(nt::kernel_has_link_kind(tunnel.kind), "link kind " + tunnel.kind);
    // Documentation addresses; nothing is sent.
    nt::must("ip link add t0 type " + tunnel.kind + " local 192.0.2.1 remote 198.51.100.7 " + tunnel.options);
    json link = link_details("t0");
    EXPECT_EQ(link["linkinfo"]["info_kind"], tunnel.kind);
    EXPECT_EQ(link["linkinfo"]["info_data"]["local"], "192.0.2.1");
    EXPECT_EQ(link["linkinfo"]["info_data"]["remote"], "198.51.100.7");
}

// The last argument names each test after its kind. GoogleTest needs these names to be unique and
// made of letters, digits and underscores, so a second case of the same kind would need another
// naming rule.
INSTANTIATE_TEST_SUITE_P(Kinds, VmTunnels,
                         testing::Values(Tunnel{"gre", ""}, Tunnel{"gretap", ""}, Tunnel{"ipip", ""},
                                         Tunnel{"sit", ""}, Tunnel{"vti", "ikey 5 okey 5"}),
                         [](const testing::TestParamInfo<Tunnel> &case_info) { return case_info.param.kind; });

TEST(VmFeatures, Wireguard)
{
    NLAPI_REQUIRE_LINK_KIND("wireguard");
    nt::add_link("wg0", "wireguard");
    EXPECT_EQ(link_details("wg0")["linkinfo"]["info_kind"], "wireguard");
}

TEST(VmFeatures, L2tpTunnelAndSession)
{
    NLAPI_REQUIRE_KERNEL(nt::kernel_can("ip l2tp show tunnel"), "the l2tp generic netlink family");
    // The tunnel's socket needs a route to its peer.
    nt::add_veth("v0", "1", "v1", "1");
    nt::must("ip addr add 192.0.2.1/24 dev v0");
    nt::must("ip l2tp add tunnel tunnel_id 3 peer_tunnel_id 4 encap udp local 192.0.2.1 remote 192.0.2.7 "
             "udp_sport 1701 udp_dport 1701");
    // The session refers to tunnel 3, so the tunnel has to exist first. The ids are local and peer
    // pairs: 3 and 4 for the tunnel, 5 and 6 for the session.
    nt::must("ip l2tp add session name l2tp3 tunnel_id 3 session_id 5 peer_session_id 6");
    std::string tunnels = nt::must("ip l2tp show tunnel");
    EXPECT_THAT(tunnels, testing::HasSubstr("Tunnel 3, encap UDP"));
    EXPECT_THAT(tunnels, testing::HasSubstr("From 192.0.2.1 to 192.0.2.7"));
    EXPECT_THAT(nt::must("ip l2tp show session"), testing::HasSubstr("Session 5 in tunnel 3"));
    // The session's Ethernet pseudo-wire (it reports no link kind).
    EXPECT_EQ(link_details("l2tp3")["link_type"], "ether");
}

TEST(VmFeatures, PrioQdisc)
{
    // A qdisc can only be tried on a device, so the probe makes a veth pair of its own; if either
    // step fails, the feature counts as absent.
    NLAPI_REQUIRE_KERNEL(nt::kernel_can("ip link add nlapi_probe type veth peer name nlapi_probe_q && "
                                        "tc qdisc add dev nlapi_probe root handle 1: prio"),
                         "the prio qdisc");
    nt::add_veth("v0", "1", "v1", "1");
    // The priomap has 16 entries, one for each priority from 0 to 15, and each gives a band
    // counted from 0. Priority 0 goes to band 3 and priority 3 to band 0; no entry may reach the
    // band count, 4.
    nt::must("tc qdisc add dev v0 root handle 1: prio bands 4 priomap 3 2 1 0 3 3 3 3 3 3 3 3 3 3 3 3");
    json qdiscs = nt::json("tc -j qdisc show dev v0");
    ASSERT_TRUE(qdiscs.is_array() && !qdiscs.empty()) << qdiscs.dump();
    EXPECT_EQ(qdiscs[0]["kind"], "prio");
    EXPECT_EQ(qdiscs[0]["handle"], "1:");
    EXPECT_EQ(qdiscs[0]["options"]["bands"], 4);
}

TEST(VmFeatures, PoliceActionOnAnIngressFilter)
{
    NLAPI_REQUIRE_KERNEL(nt::kernel_can("tc actions add action police rate 1mbit burst 10k index 9"),
                         "the police action");
    nt::add_veth("v0", "1", "v1", "1");
    nt::must("tc qdisc add dev v0 ingress");
    // ffff: is the fixed handle of the ingress qdisc added above, so the order matters. A u32
    // match with value 0 and mask 0 fits every packet, which puts all IPv4 traffic arriving on v0
    // under the police action.
    nt::must("tc filter add dev v0 parent ffff: protocol ip prio 1 u32 match u32 0 0 "
             "action police rate 1mbit burst 10k drop");
    json filters = nt::json("tc -j -s filter show dev v0 ingress");
    // The action is nested inside the filter's options, so the whole tree is searched rather than
    // one fixed path.
    EXPECT_TRUE(has_kind(filters, "police")) << filters.dump();
}

} // namespace
