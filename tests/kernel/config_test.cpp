// Interface configuration against the real kernel: veth2 lives in VRF 2 and
// is configured from the default VRF; after each call its state is read back
// with iproute2 inside VRF 2.
#include "nlapi.h"
#include "testsupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

namespace {

// Turns "address/length" text into the library's prefix record. A colon in the address picks
// version 2 (IPv6), otherwise version 1 (IPv4), so "2001:db8::1/64" becomes version 2 with
// prefix_len 64. The text must contain a slash: without one, npos + 1 wraps to 0 and the length is
// read from the leading digits of the address. A malformed address is recorded as a failure, but
// the record is still returned.
network_ip_prefix prefix(const std::string &text)
{
    network_ip_prefix p{};
    const size_t slash = text.find('/');
    const std::string addr = text.substr(0, slash);
    p.prefix_len = static_cast<uint32_t>(std::stoul(text.substr(slash + 1)));
    p.version = addr.find(':') == std::string::npos ? 1 : 2;
    EXPECT_EQ(inet_pton(p.version == 1 ? AF_INET : AF_INET6, addr.c_str(), p.addr), 1) << text;
    return p;
}

// The fixture pairs two views of one interface: the tests change it through the handle and read it
// back through ip, so the library's own idea of the state is not what gets checked.
class Config : public testing::Test {
protected:
    void SetUp() override
    {
        // The VRFs must exist before the veth pair, whose second end goes into VRF 2. VRF 1 is the
        // default one and is not created here. VRF 3 serves as the target of the move test.
        nt::add_vrf("2");
        nt::add_vrf("3");
        nt::add_veth("veth1", "1", "veth2", "2");
        ASSERT_EQ(nlapi_cache_init(&cache), 0);
        ASSERT_EQ(nlapi_nliface_init(&veth2, 0, "veth2", "2", &cache), 0);
        ASSERT_GE(nlapi_cache_get_netlink_fd(&cache, "3"), 0); // every VRF's sockets open before any count
        log_add(7, "<test> start");                           // and the C library's syslog socket
        nt::clear_log();
    }
    // GoogleTest runs this even when an assertion in SetUp failed, so the cache passed here may be
    // just the value-initialised member.
    void TearDown() override { nlapi_cache_clear(&cache); }

    // Every call leaves the thread's namespace and the descriptors as they were.
    int call(const std::function<int()> &fn)
    {
        // The probe takes its reading before the call and compares after it. Whatever fn opens for
        // the first time would count as a change, which is why SetUp opens the sockets beforehand.
        nt::CallProbe probe;
        const int result = fn();
        probe.expect_unchanged();
        return result;
    }
    // ip prints an array even for one device, hence the [0]. The -d option adds the details some
    // tests need, such as linkinfo and promiscuity. The element is returned by value because the
    // parsed array is a temporary.
    static json link(const std::string &vrf = "2", const std::string &ifname = "veth2")
    {
        return nt::json(nt::in_vrf(vrf, "ip -j -d link show dev " + ifname))[0];
    }
    // The addresses of one family as "local/prefixlen", with the broadcast when there is one.
    static std::set<std::string> addresses(const std::string &family, bool with_broadcast = false)
    {
        // A set makes the comparison independent of the order in which the kernel lists the
        // addresses.
        std::set<std::string> out;
        const json shown = nt::json(nt::in_vrf("2", "ip -j addr show dev veth2"));
        for (const json &a : shown[0]["addr_info"]) {
            if (a["family"] != family)
                continue;
            std::string text = a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>());
            if (with_broadcast && a.contains("broadcast"))
                text += " brd " + a["broadcast"].get<std::string>();
            out.insert(text);
        }
        return out;
    }
    static void wait_for_link_local()
    {
        // Polls up to 100 times with 20 ms between tries, so about two seconds plus the time ip
        // takes. The FAIL after the loop returns from this helper alone; the calling test goes on.
        for (int i = 0; i < 100; ++i) {
            for (const std::string &a : addresses("inet6"))
                if (a.rfind("fe80:", 0) == 0)
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "veth2 got no link-local address";
    }
    static int ifindex_in(const std::string &vrf, const std::string &ifname) { return link(vrf, ifname)["ifindex"]; }

    nlapi_cache cache{};
    // The handle is not constant over a test: a move to another VRF rewrites its ifindex, vrf and
    // fd, and a removal makes nlapi_nliface_is_exist return 0.
    nlapi_nliface veth2{};
};

TEST_F(Config, MtuGroupAndMacAreSetAndRefusalsReported)
{
    EXPECT_EQ(call([&] { return nlapi_interface_set_mtu(&veth2, 1400); }), 0);
    EXPECT_EQ(link()["mtu"], 1400);
    EXPECT_EQ(call([&] { return nlapi_interface_set_mtu(&veth2, 9000); }), 0);
    EXPECT_EQ(link()["mtu"], 9000);
    // 100000 is above the largest MTU a veth takes, so the kernel answers EINVAL. The read-back
    // after it shows that the earlier 9000 still stands.
    EXPECT_EQ(call([&] { return nlapi_interface_set_mtu(&veth2, 100000); }), -1);
    EXPECT_EQ(link()["mtu"], 9000);

    EXPECT_EQ(call([&] { return nlapi_interface_set_group(&veth2, 42); }), 0);
    EXPECT_EQ(link()["group"], "42");

    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The lowest bit of the first octet marks a group address: 0x03 has it set, 0x02 does not. The
    // two addresses are otherwise identical, so that bit alone decides the refusal.
    const uint8_t multicast[6] = {0x03, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(call([&] { return nlapi_interface_set_address(&veth2, mac); }), 0);
    EXPECT_EQ(link()["address"], "02:11:22:33:44:55");
    EXPECT_EQ(call([&] { return nlapi_interface_set_address(&veth2, multicast); }), -1);
    EXPECT_EQ(link()["address"], "02:11:22:33:44:55");

    // The exact match also proves that the successful calls logged nothing. The two refusals
    // differ in kind: the MTU was turned down by the kernel's reply, the multicast address by the
    // library's own check.
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument"),
                            nt::report("nlapi_interface_set_address", 640,
                                       "IS_EQ check failed: network_mac_address_is_valid(mac) (0 == 0) !!!")));
}

TEST_F(Config, AliasIsSetUpTo48BytesAndClearedByAnEmptyOne)
{
    const std::string alias48 = "uplink to the core router, rack 7, port 12 .....";
    // Guards the literal: the test is about the boundary, so an edit that changes its length must
    // fail here and not further down.
    ASSERT_EQ(alias48.size(), 48u);
    EXPECT_EQ(call([&] { return nlapi_interface_set_name_alias(&veth2, alias48.c_str()); }), 0);
    EXPECT_EQ(link()["ifalias"], alias48);
    // One byte over the limit. The netlink header (16), the ifinfomsg (16), the attribute header
    // (4) and 48 bytes of alias make 84, the size in the expected log line; a 49th byte is padded
    // to a multiple of four and needs 88.
    EXPECT_EQ(call([&] { return nlapi_interface_set_name_alias(&veth2, (alias48 + "!").c_str()); }), -1);
    EXPECT_EQ(link()["ifalias"], alias48);
    // Setting an empty alias removes it in the kernel, and ip then leaves the key out altogether,
    // so the check is for a missing key and not for an empty string.
    EXPECT_EQ(call([&] { return nlapi_interface_set_name_alias(&veth2, ""); }), 0);
    EXPECT_FALSE(link().contains("ifalias"));
    EXPECT_EQ(link()["ifname"], "veth2") << "the alias is not the name";
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_interface_set_name_alias", 678, "IS_LT check failed: sizeof(req) (84 < 88) !!!"),
                            nt::debug("<nlapi_interface_set_name_alias> netlink request not completed ")));
}

// Returns the link's flags as a set, minus the named ones. Dropping a flag that is not set has no
// effect, and an empty drop list gives the full set.
std::set<std::string> flags_without(const json &link, std::initializer_list<const char *> drop)
{
    std::set<std::string> out;
    for (const json &f : link["flags"])
        out.insert(f.get<std::string>());
    for (const char *d : drop)
        out.erase(d);
    return out;
}

TEST_F(Config, ShutdownChangesOnlyTheUpFlag)
{
    // Two extra flags are switched on first, so that a shutdown that wrote a whole flag word
    // instead of changing one bit would visibly lose them.
    nt::must(nt::in_vrf("2", "ip link set veth2 promisc on allmulticast on"));
    const json before = link();
    EXPECT_EQ(call([&] { return nlapi_interface_set_shutdown(&veth2, 1); }), 0);
    const json down = link();
    EXPECT_EQ(flags_without(down, {}).count("UP"), 0u);
    // LOWER_UP follows the administrative state; every other flag stays.
    EXPECT_EQ(flags_without(down, {"LOWER_UP"}), flags_without(before, {"UP", "LOWER_UP"}));
    EXPECT_EQ(call([&] { return nlapi_interface_set_shutdown(&veth2, 0); }), 0);
    const json up = link();
    // LOWER_UP is left out again because the carrier may come back a little after the call has
    // returned.
    EXPECT_EQ(flags_without(up, {"UP", "LOWER_UP"}), flags_without(before, {"UP", "LOWER_UP"}));
    EXPECT_EQ(flags_without(up, {}).count("UP"), 1u);
    EXPECT_EQ(up["promiscuity"], before["promiscuity"]);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Config, AddressesAreAddedWithTheirBroadcastAndDeleted)
{
    for (const char *p : {"192.0.2.10/24", "198.51.100.10/31", "203.0.113.10/32", "2001:db8::1/64"}) {
        const network_ip_prefix pre = prefix(p);
        EXPECT_EQ(call([&] { return nlapi_interface_address_add(&veth2, &pre); }), 0) << p;
    }
    // A /31 and a /32 have no broadcast address, as `ip address add ... brd +` makes them.
    EXPECT_EQ(addresses("inet", true), (std::set<std::string>{"192.0.2.10/24 brd 192.0.2.255", "198.51.100.10/31",
                                                              "203.0.113.10/32"}));
    nt::must(nt::in_vrf("2", "sh -c 'ip link add ipref type veth peer name ipref1 && "
                             "ip address add 192.0.2.10/24 brd + dev ipref && "
                             "ip address add 198.51.100.10/31 brd + dev ipref && "
                             "ip address add 203.0.113.10/32 brd + dev ipref'"));
    for (const char *field : {"local", "prefixlen", "broadcast", "scope"}) {
        SCOPED_TRACE(field);
        const auto values = [&](const char *dev) {
            std::vector<std::string> out;
            const json shown = nt::json(nt::in_vrf("2", std::string("ip -j -4 addr show dev ") + dev));
            for (const json &a : shown[0]["addr_info"])
                out.push_back(a.contains(field) ? a[field].dump() : "(none)");
            return out;
        };
        EXPECT_EQ(values("veth2"), values("ipref"));
    }
    EXPECT_EQ(addresses("inet6").count("2001:db8::1/64"), 1u);

    const network_ip_prefix dup4 = prefix("192.0.2.10/24");
    const network_ip_prefix dup6 = prefix("2001:db8::1/64");
    EXPECT_EQ(call([&] { return nlapi_interface_ipv4_address_add(&veth2, &dup4); }), -1);
    EXPECT_EQ(call([&] { return nlapi_interface_ipv6_address_add(&veth2, &dup6); }), -1);

    const network_ip_prefix del4 = prefix("198.51.100.10/31");
    EXPECT_EQ(call([&] { return nlapi_interface_address_del(&veth2, &del4); }), 0);
    EXPECT_EQ(call([&] { return nlapi_interface_ipv6_address_del(&veth2, &dup6); }), 0);
    EXPECT_EQ(addresses("inet"), (std::set<std::string>{"192.0.2.10/24", "203.0.113.10/32"}));
    EXPECT_EQ(addresses("inet6").count("2001:db8::1/64"), 0u);
    EXPECT_EQ(call([&] { return nlapi_interface_ipv4_address_del(&veth2, &del4); }), -1);

    const std::string exists = strerror(EEXIST);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_interface_ipv4_address_add> netlink_send_request_ack failed: " + exists),
                            nt::debug("<nlapi_interface_ipv6_address_add> netlink_send_request_ack failed: " + exists),
                            nt::debug("<nlapi_interface_ipv4_address_del> netlink_send_request_ack failed: " +
                                      std::string(strerror(EADDRNOTAVAIL)))));
}

// The peer of a /31 is an address like any other: a unicast connect() and
// send() to it work (with a broadcast attribute the kernel takes the peer's
// address for a broadcast one and refuses them with EACCES).
TEST_F(Config, ThePeerOfASlash31IsReachedByUnicast)
{
    nt::must(nt::in_vrf("2", "ip link set veth2 up") + " && ip link set veth1 up && "
             "ip address add 198.51.100.11/31 dev veth1");
    const network_ip_prefix local = prefix("198.51.100.10/31");
    ASSERT_EQ(call([&] { return nlapi_interface_address_add(&veth2, &local); }), 0);
    ASSERT_EQ(nlapi_join_interface_vrf(&veth2), 0);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int socket_errno = errno;
    EXPECT_EQ(nlapi_join_default_vrf(&veth2), 0);
    ASSERT_GE(fd, 0) << strerror(socket_errno);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    ASSERT_EQ(inet_pton(AF_INET, "198.51.100.11", &peer.sin_addr), 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer)), 0) << strerror(errno);
    EXPECT_EQ(send(fd, "x", 1, 0), 1) << strerror(errno);
    close(fd);
    const json route = nt::json(nt::in_vrf("2", "ip -j route get 198.51.100.11"))[0];
    EXPECT_FALSE(route.contains("type") && route["type"] == "broadcast") << route.dump();
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Preparation that bypasses call() and its probe. The ASSERT ends this helper at the first refused
// prefix, but the calling test continues.
void add_all(nlapi_nliface *h, std::initializer_list<const char *> prefixes)
{
    for (const char *p : prefixes) {
        const network_ip_prefix pre = prefix(p);
        ASSERT_EQ(nlapi_interface_address_add(h, &pre), 0) << p;
    }
}

TEST_F(Config, ClearRemovesEveryAddressOfOneFamily)
{
    // The kernel adds the link-local address on its own schedule. Without the wait it could appear
    // after the snapshot below and make the IPv6 sets differ.
    wait_for_link_local();
    add_all(&veth2, {"192.0.2.10/24", "192.0.2.11/24", "192.0.2.12/24", "198.51.100.1/24", "203.0.113.5/32",
                     "2001:db8::1/64", "2001:db8:1::1/64"});
    const std::set<std::string> inet6 = addresses("inet6");
    ASSERT_EQ(inet6.size(), 3u) << "two global addresses and the link-local one";

    EXPECT_EQ(call([&] { return nlapi_interface_addresses_clear(&veth2, 1); }), 0);
    EXPECT_THAT(addresses("inet"), IsEmpty());
    EXPECT_EQ(addresses("inet6"), inet6);
    EXPECT_EQ(call([&] { return nlapi_interface_addresses_clear(&veth2, 1); }), 0) << "nothing left to clear";

    add_all(&veth2, {"192.0.2.10/24", "198.51.100.1/24"});
    EXPECT_EQ(call([&] { return nlapi_interface_addresses_clear(&veth2, 2); }), 0);
    EXPECT_THAT(addresses("inet6"), IsEmpty()) << "the link-local address included";
    EXPECT_EQ(addresses("inet"), (std::set<std::string>{"192.0.2.10/24", "198.51.100.1/24"}));
    EXPECT_EQ(call([&] { return nlapi_interface_addresses_clear(&veth2, 2); }), 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Returns one neighbour table of veth2 by value. An unknown name gives a null json, whose fields
// compare unequal to a number, so the caller's check fails cleanly.
json ntable(const std::string &name)
{
    for (const json &t : nt::json(nt::in_vrf("2", "ip -j ntable show dev veth2")))
        if (t["name"] == name)
            return t;
    return {};
}

TEST_F(Config, NeighbourBaseReachableTimeIsSetPerFamily)
{
    EXPECT_EQ(call([&] { return nlapi_interface_neightbl_set_base_reachable_time(&veth2, 12000, 1); }), 0);
    EXPECT_EQ(ntable("arp_cache")["base_reachable"], 12000);
    // 30000 ms is the kernel's default, so this shows that setting family 1 left the IPv6 table
    // alone. The second half checks the opposite direction.
    EXPECT_EQ(ntable("ndisc_cache")["base_reachable"], 30000);
    EXPECT_EQ(call([&] { return nlapi_interface_neightbl_set_base_reachable_time(&veth2, 24000, 2); }), 0);
    EXPECT_EQ(ntable("ndisc_cache")["base_reachable"], 24000);
    EXPECT_EQ(ntable("arp_cache")["base_reachable"], 12000);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Config, MoveFindsTheInterfaceInTheTargetVrf)
{
    const network_ip_prefix p = prefix("192.0.2.10/24");
    EXPECT_EQ(call([&] { return nlapi_interface_set_net_namespace(&veth2, "3"); }), 0);
    EXPECT_FALSE(nt::link_exists("2", "veth2"));
    // The index is compared with what ip reports in VRF 3, not with the old one, since the kernel
    // may assign another index when a link changes namespace.
    EXPECT_EQ(veth2.ifindex, ifindex_in("3", "veth2"));
    EXPECT_STREQ(veth2.vrf, "3");
    // The handle takes over the cache's socket for VRF 3, which SetUp has already opened, so the
    // move adds no descriptor.
    EXPECT_EQ(veth2.fd, nlapi_cache_get_netlink_fd(&cache, "3"));
    EXPECT_EQ(nlapi_nliface_vrf_is_changed(&veth2), 1);

    // The handle now configures the interface in VRF 3; removals of addresses are skipped.
    EXPECT_EQ(call([&] { return nlapi_interface_set_mtu(&veth2, 1280); }), 0);
    EXPECT_EQ(link("3")["mtu"], 1280);
    EXPECT_EQ(call([&] { return nlapi_interface_address_add(&veth2, &p); }), 0);
    EXPECT_EQ(call([&] { return nlapi_interface_address_del(&veth2, &p); }), 0);
    EXPECT_EQ(call([&] { return nlapi_interface_addresses_clear(&veth2, 1); }), 0);
    const json addr = nt::json(nt::in_vrf("3", "ip -j -4 addr show dev veth2"))[0]["addr_info"];
    // The delete and the clear both returned 0, yet the address is still there: on a handle whose
    // VRF has changed, success does not mean that an address was removed.
    ASSERT_EQ(addr.size(), 1u);
    EXPECT_EQ(addr[0]["local"], "192.0.2.10");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Config, RemovalForgetsTheInterfaceEvenWhenRefused)
{
    EXPECT_EQ(call([&] { return nlapi_remove_interface(&veth2); }), 0);
    EXPECT_FALSE(nt::link_exists("2", "veth2"));
    EXPECT_EQ(nlapi_nliface_is_exist(&veth2), 0);

    // The kernel does not let the loopback be deleted, which provides a dependable refusal. The
    // handle counts as nonexistent afterwards although the link is still there.
    nlapi_nliface lo{};
    ASSERT_EQ(nlapi_nliface_init(&lo, 0, "lo", "2", &cache), 0);
    EXPECT_EQ(call([&] { return nlapi_remove_interface(&lo); }), -1);
    EXPECT_EQ(nlapi_nliface_is_exist(&lo), 0);
    EXPECT_TRUE(nt::link_exists("2", "lo"));
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_remove_interface> netlink_send_request_ack failed: " +
                                                      std::string(strerror(EOPNOTSUPP)))));
}

// A name taken in both VRFs is refused with or without VLAN support (older
// kernels look it up in the parent's VRF, newer ones in the target's); an id
// the kernel cannot take is refused as the kernel can.
TEST_F(Config, VlanCreationRefusalsAreReported)
{
    // Only one end can be created as veth1.5 here, so the other starts out as "taken" and is
    // renamed inside VRF 2. The name is then occupied on both sides.
    nt::add_veth("veth1.5", "1", "taken", "2");
    // Kernels before 6.2 rename only a link that is down.
    nt::must(nt::in_vrf("2", "ip link set taken down"));
    nt::must(nt::in_vrf("2", "ip link set taken name veth1.5"));
    nlapi_nliface taken{};
    // The lookup is skipped because the handle describes an interface still to be created. The
    // failed creation must leave its ifindex at -1.
    ASSERT_EQ(nlapi_nliface_init(&taken, NLAPI_NLIFACE_NO_LOOKUP, "veth1.5", "2", &cache), 0);
    EXPECT_EQ(call([&] { return nlapi_create_interface_sub(&taken, "1"); }), -1);
    EXPECT_EQ(taken.ifindex, -1);

    nlapi_nliface bad_id{};
    ASSERT_EQ(nlapi_nliface_init(&bad_id, NLAPI_NLIFACE_NO_LOOKUP, "veth1.zz", "2", &cache), 0);
    EXPECT_EQ(call([&] { return nlapi_create_interface_sub(&bad_id, "1"); }), -1);
    EXPECT_FALSE(nt::link_exists("2", "veth1.zz"));
    // The request goes to the kernel in both cases: one that knows VLAN links rejects the id with
    // ERANGE, one that does not rejects the link kind first.
    const int id_refusal = nt::kernel_has_link_kind("vlan") ? ERANGE : EOPNOTSUPP;
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_create_interface_sub> netlink_send_request_ack failed: " +
                                                      std::string(strerror(EEXIST))),
                                            nt::debug("<nlapi_create_interface_sub> netlink_send_request_ack failed: " +
                                                      std::string(strerror(id_refusal)))));
}

// The parent in VRF 1, the VLAN interface created straight into VRF 2.
TEST_F(Config, VlanIsCreatedAcrossVrfsAndRemoved)
{
    NLAPI_REQUIRE_LINK_KIND("vlan");
    nlapi_nliface vlan{};
    ASSERT_EQ(nlapi_nliface_init(&vlan, NLAPI_NLIFACE_NO_LOOKUP, "veth1.64", "2", &cache), 0);
    EXPECT_EQ(call([&] { return nlapi_create_interface_sub(&vlan, "1"); }), 0);
    EXPECT_FALSE(nt::link_exists("1", "veth1.64"));
    const json created = link("2", "veth1.64");
    EXPECT_EQ(vlan.ifindex, created["ifindex"]);
    EXPECT_EQ(created["linkinfo"]["info_kind"], "vlan");
    // The suffix of the name is read as hexadecimal: veth1.64 gives 0x64, which is 100. That is
    // also why "zz" in the refusal test yields no usable id.
    EXPECT_EQ(created["linkinfo"]["info_data"]["id"], 100);
    const json &flags = created["linkinfo"]["info_data"]["flags"];
    EXPECT_NE(std::find(flags.begin(), flags.end(), "LOOSE_BINDING"), flags.end()) << created.dump();
    EXPECT_EQ(flags_without(created, {}).count("UP"), 1u);

    nlapi_nliface again{};
    ASSERT_EQ(nlapi_nliface_init(&again, NLAPI_NLIFACE_NO_LOOKUP, "veth1.64", "2", &cache), 0);
    // The name is still in use, so the creation is refused. The expected log line names
    // nlapi_create_interface_sub, which shows that the QinQ call goes through that function.
    EXPECT_EQ(call([&] { return nlapi_create_interface_qinq(&again, "1"); }), -1);
    EXPECT_EQ(call([&] { return nlapi_remove_interface(&vlan); }), 0);
    EXPECT_FALSE(nt::link_exists("2", "veth1.64"));
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_create_interface_sub> netlink_send_request_ack failed: " +
                                                      std::string(strerror(EEXIST)))));
}

} // namespace
