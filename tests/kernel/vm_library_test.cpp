// The library's calls on the kernel features the router has and this
// machine's kernel may lack: the listing, the zones and the neighbours over a
// bond with its members and a VLAN-filtering bridge with its ports, the "wg"
// name rule on a real WireGuard link, and VLAN creation by the name's suffix,
// each compared with iproute2. Skipped (loudly) without the feature; the VM
// tier runs them all.
#include "nlapi.h"
#include "testsupport.h"
#include "zone_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/neighbour.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr const char kGroupFixture[] = "/run/nlapi-vm-group";

std::string ipv4(uint32_t network_order)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &network_order, text, sizeof(text));
    return text;
}

bool has_flag(const json &link, const std::string &flag)
{
    const json &flags = link.at("flags");
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Every record of the VRF's listing matches ip's view of the same link.
void expect_listing_matches_ip(const nlapi_ifaces &ifaces, const std::string &vrf)
{
    const json links = nt::json(nt::in_vrf(vrf, "ip -j -d link show"));
    ASSERT_TRUE(links.is_array());
    ASSERT_EQ(ifaces.count, static_cast<int>(links.size()));
    std::map<std::string, const nlapi_iface *> by_name;
    for (int i = 0; i < ifaces.count; ++i)
        by_name[ifaces.iface[i].name] = &ifaces.iface[i];
    for (const json &link : links) {
        const std::string name = link.at("ifname");
        SCOPED_TRACE(name);
        ASSERT_TRUE(by_name.count(name));
        const nlapi_iface &r = *by_name[name];
        EXPECT_EQ(r.ifindex, link.at("ifindex").get<int>());
        EXPECT_EQ(r.mtu, link.at("mtu").get<uint32_t>());
        EXPECT_EQ(std::string(r.mac), link.value("address", ""));
        EXPECT_EQ(std::string(r.vrf), vrf);
        EXPECT_EQ((r.flags & IFF_UP) != 0, has_flag(link, "UP"));
        EXPECT_EQ((r.flags & IFF_MASTER) != 0, has_flag(link, "MASTER"));
        EXPECT_EQ((r.flags & IFF_SLAVE) != 0, has_flag(link, "SLAVE"));
        EXPECT_EQ(r.local_addr, 0u);
        EXPECT_EQ(r.peer_addr, 0u);
    }
}

std::string ip_text(const network_ip_address &ip)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(ip.version == 1 ? AF_INET : AF_INET6, ip.addr, text, sizeof(text));
    return text;
}

// "DST DEV LLADDR" of every permanent neighbour, from the library and from ip.
std::multiset<std::string> listed_permanent(const nlapi_arp *arps, int count, const std::string &vrf)
{
    std::multiset<std::string> out;
    for (int i = 0; i < count; ++i)
        if (arps[i].state == NUD_PERMANENT) {
            EXPECT_EQ(std::string(arps[i].vrf), vrf);
            out.insert(ip_text(arps[i].ip) + " " + arps[i].ifname + " " + arps[i].lladdr);
        }
    return out;
}

std::multiset<std::string> ip_permanent(const std::string &vrf)
{
    std::multiset<std::string> out;
    const json entries = nt::json(nt::in_vrf(vrf, "ip -j neigh show nud permanent"));
    for (const json &e : entries)
        out.insert(e.at("dst").get<std::string>() + " " + e.at("dev").get<std::string>() + " " +
                   e.at("lladdr").get<std::string>());
    return out;
}

// VRF 2 holds a bond (two members) and a VLAN-filtering bridge (two ports),
// each master with a permanent neighbour, the bond's links in group 7 and
// the bridge's in group 8, both named in the group file.
class VmLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        nt::clear_log();
        ifaces_->count = 0;
    }

    static void add_bond_and_bridge()
    {
        nt::add_vrf("2");
        nt::must(nt::in_vrf("2", "sysctl -qw net.ipv6.conf.default.addr_gen_mode=1"));
        nt::add_bond("bond0", {"bm1", "bm2"}, "2");
        nt::add_vlan_bridge("br0", {"bp1", "bp2"}, "2");
        nt::must(nt::in_vrf("2", "bridge vlan add dev bp1 vid 10 pvid untagged"));
        nt::must(nt::in_vrf("2", "ip addr add 10.1.0.1/24 dev bond0"));
        nt::must(nt::in_vrf("2", "ip addr add 10.2.0.1/24 dev br0"));
        nt::must(nt::in_vrf("2", "ip neigh add 10.1.0.2 lladdr 02:00:00:00:01:02 dev bond0 nud permanent"));
        nt::must(nt::in_vrf("2", "ip neigh add 10.2.0.2 lladdr 02:00:00:00:02:02 dev br0 nud permanent"));
        for (const char *name : {"bond0", "bm1", "bm2"})
            nt::must(nt::in_vrf("2", std::string("ip link set ") + name + " group 7"));
        for (const char *name : {"br0", "bp1", "bp2"})
            nt::must(nt::in_vrf("2", std::string("ip link set ") + name + " group 8"));
        FILE *out = std::fopen(kGroupFixture, "w");
        ASSERT_NE(out, nullptr);
        std::fputs("0 default\n7 bonded\n8 bridged\n", out);
        std::fclose(out);
        nt::must(std::string("mount --bind ") + kGroupFixture + " /etc/iproute2/group");
    }

    std::unique_ptr<nlapi_ifaces> ifaces_ = std::make_unique<nlapi_ifaces>();
};

TEST_F(VmLibrary, BondAndBridgePortsAreListedAsIpShowsThem)
{
    NLAPI_REQUIRE_BOND();
    NLAPI_REQUIRE_VLAN_BRIDGE();
    add_bond_and_bridge();
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), "2"), 7); // lo, bond0, bm1, bm2, br0, bp1, bp2
    probe.expect_unchanged();
    expect_listing_matches_ip(*ifaces_, "2");
    // The members carry the bond's address, as ip shows.
    std::map<std::string, std::string> mac;
    for (int i = 0; i < ifaces_->count; ++i)
        mac[ifaces_->iface[i].name] = ifaces_->iface[i].mac;
    EXPECT_EQ(mac["bm1"], mac["bond0"]);
    EXPECT_EQ(mac["bm2"], mac["bond0"]);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(VmLibrary, ZonesOfBondAndBridgeLinksInEveryVrf)
{
    NLAPI_REQUIRE_BOND();
    NLAPI_REQUIRE_VLAN_BRIDGE();
    add_bond_and_bridge();
    auto zones = std::make_unique<nlapi_zones>();
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_zones_composition_from_all_namespaces(zones.get()), 3);
    probe.expect_unchanged();
    ASSERT_EQ(zones->count, 3);
    EXPECT_STREQ(zones->zone[1].name, "bonded");
    EXPECT_STREQ(zones->zone[2].name, "bridged");
    const std::vector<std::string> bonded = nt::ip_group_members("2", "bonded");
    const std::vector<std::string> bridged = nt::ip_group_members("2", "bridged");
    EXPECT_THAT(bonded, testing::UnorderedElementsAre("bond0", "bm1", "bm2"));
    EXPECT_THAT(bridged, testing::UnorderedElementsAre("br0", "bp1", "bp2"));
    EXPECT_EQ(nt::zone_members(zones->zone[1]), bonded);
    EXPECT_EQ(nt::zone_members(zones->zone[2]), bridged);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(VmLibrary, NeighboursOverABondAndABridge)
{
    NLAPI_REQUIRE_BOND();
    NLAPI_REQUIRE_VLAN_BRIDGE();
    add_bond_and_bridge();
    auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    nt::CallProbe probe;
    const int count = nlapi_get_arps_composition(arps.get(), "2");
    probe.expect_unchanged();
    ASSERT_GE(count, 2);
    const std::multiset<std::string> shown = ip_permanent("2");
    EXPECT_EQ(listed_permanent(arps.get(), std::min(count, NLAPI_ARPS_SIZE), "2"), shown);
    EXPECT_EQ(shown, (std::multiset<std::string>{"10.1.0.2 bond0 02:00:00:00:01:02", "10.2.0.2 br0 02:00:00:00:02:02"}));
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// The "wg" name rule takes the link's own IPv4 address by ioctl: on a real
// WireGuard link, and by name alone (a WireGuard link named otherwise gets
// none; a link of another kind named with "wg" gets its address).
TEST_F(VmLibrary, TheWgNameRuleOnARealWireguardLink)
{
    NLAPI_REQUIRE_LINK_KIND("wireguard");
    NLAPI_REQUIRE_LINK_KIND("dummy");
    nt::must("ip link add wg0 type wireguard && ip addr add 10.5.0.1/24 dev wg0 && ip link set wg0 up");
    nt::must("ip link add tun5 type wireguard && ip addr add 10.6.0.1/24 dev tun5");
    nt::must("ip link add mywg type dummy && ip addr add 10.7.0.1/24 dev mywg");
    nt::CallProbe probe;
    nlapi_iface wg{};
    ASSERT_EQ(nlapi_get_interface_by_name("wg0", &wg), 0);
    EXPECT_EQ(ipv4(wg.local_addr), "10.5.0.1");
    EXPECT_EQ(wg.peer_addr, 0u);
    EXPECT_EQ(std::string(wg.mac), "") << "a WireGuard link has no link-layer address";
    EXPECT_NE(wg.flags & IFF_POINTOPOINT, 0u);
    nlapi_iface other_name{};
    ASSERT_EQ(nlapi_get_interface_by_name("tun5", &other_name), 0);
    EXPECT_EQ(other_name.local_addr, 0u);
    nlapi_iface dummy{};
    ASSERT_EQ(nlapi_get_interface_by_name("mywg", &dummy), 0);
    EXPECT_EQ(ipv4(dummy.local_addr), "10.7.0.1");
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());

    // A WireGuard link without an IPv4 address: the rule logs that it found none.
    nt::must("ip link add wg1 type wireguard");
    nlapi_iface bare{};
    ASSERT_EQ(nlapi_get_interface_by_name("wg1", &bare), 0);
    EXPECT_EQ(bare.local_addr, 0u);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<fill_link_data> can not get inet IP address of interface 'wg1'")));
}

// VLAN creation takes the id from the name's suffix: one to four hexadecimal
// digits. Any other suffix is sent as 0xffff, which the kernel refuses, so
// that eth0.10000 and eth0.1g no longer create VLANs 0 and 1.
TEST_F(VmLibrary, VlanIdsComeOnlyFromOneToFourHexadecimalDigits)
{
    NLAPI_REQUIRE_LINK_KIND("vlan");
    nt::add_vrf("2");
    nt::add_veth("v0", "1", "v1", "2");
    nlapi_cache cache{};
    ASSERT_EQ(nlapi_cache_init(&cache), 0);
    ASSERT_GE(nlapi_cache_get_netlink_fd(&cache, "2"), 0);
    log_add(7, "<test> start");
    nt::clear_log();
    const struct {
        const char *name;
        int id; // -1: refused
    } cases[] = {{"v0.64", 0x64},   {"v0.FfE", 0xffe}, {"v0.1", 1},       {"v0.0ffe", 0xffe} /* taken */,
                 {"v0.10000", -1},  {"v0.1g", -1},     {"v0.0x10", -1},   {"v0.fff", -1} /* 4095 */,
                 {"v0.", -1},       {"v0.-1", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nlapi_nliface vlan{};
        ASSERT_EQ(nlapi_nliface_init(&vlan, NLAPI_NLIFACE_NO_LOOKUP, c.name, "2", &cache), 0);
        nt::CallProbe probe;
        const int rc = nlapi_create_interface_sub(&vlan, "1");
        probe.expect_unchanged();
        const bool exists = nt::link_exists("2", c.name);
        const bool taken = std::strcmp(c.name, "v0.0ffe") == 0;
        if (c.id >= 0 && !taken) {
            EXPECT_EQ(rc, 0);
            ASSERT_TRUE(exists);
            const json link = nt::json(nt::in_vrf("2", std::string("ip -d -j link show dev ") + c.name))[0];
            EXPECT_EQ(link["linkinfo"]["info_kind"], "vlan");
            EXPECT_EQ(link["linkinfo"]["info_data"]["id"], c.id);
            EXPECT_EQ(vlan.ifindex, link["ifindex"].get<int>());
            EXPECT_THAT(nt::take_log(), IsEmpty());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_FALSE(exists);
            EXPECT_EQ(vlan.ifindex, -1);
            const int refusal = taken ? EEXIST : ERANGE;
            EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_create_interface_sub> netlink_send_request_ack failed: " +
                                                              std::string(strerror(refusal)))));
        }
    }
    // Nothing else appeared: the VLANs of the accepted names alone, with their ids.
    std::set<int> ids;
    const json links = nt::json(nt::in_vrf("2", "ip -d -j link show type vlan"));
    for (const json &link : links)
        ids.insert(link["linkinfo"]["info_data"]["id"].get<int>());
    EXPECT_EQ(ids, (std::set<int>{0x64, 0xffe, 1}));
    nlapi_cache_clear(&cache);
}

} // namespace
