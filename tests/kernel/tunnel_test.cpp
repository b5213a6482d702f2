// The tunnel queries on a kernel with the "l2tp" and "wireguard" families:
// L2TP tunnels over UDP (IPv4 and IPv6) and over IP, each with an Ethernet
// session, against `ip -j l2tp show tunnel`; the process-wide socket, which
// looks the family up once and answers from the namespace of its first call;
// WireGuard devices without peers, with peers, after a handshake, against
// `wg show IFNAME dump`; each namespace read from its own.
#include "nlapi.h"
#include "real_function.h"
#include "testsupport.h"
#include "tunnel_setup.h"
#include "../../tools/nlapi/tunnel_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Raised by the send() below. A test that reads it sets it to zero first, so that requests sent
// during setup don't count.
int controller_requests = 0;

} // namespace

// Counts the generic netlink controller requests the library sends.
extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    using Fn = ssize_t(int, const void *, size_t, int);
    // Looked up on the first call and kept. Calling send by its plain name here would enter this
    // definition again and never reach the socket.
    static Fn *real = fake::real<Fn>("send");
    nlmsghdr header;
    // The header is copied out because buf need not be aligned for an nlmsghdr. A shorter buffer
    // is passed on uncounted, and of several messages in one buffer the first alone is looked at.
    if (len >= sizeof(header)) {
        std::memcpy(&header, buf, sizeof(header));
        if (header.nlmsg_type == GENL_ID_CTRL)
            ++controller_requests;
    }
    return real(fd, buf, len, flags);
}

namespace {

using nlohmann::json;

// Moves the calling thread into a VRF while it lives.
class ThreadInVrf {
public:
    // setns moves the calling thread, not the process, hence /proc/thread-self: /proc/self would
    // name the main thread's namespace. home_ is opened in the initializer, before the move;
    // opened later it would refer to the VRF, and the destructor would have no way back.
    explicit ThreadInVrf(const std::string &vrf) : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int fd = open(("/run/netns/" + vrf).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(setns(fd, CLONE_NEWNET), 0) << vrf;
        // The thread's membership keeps the namespace in use, so this descriptor can go at once;
        // home_ must stay open until the destructor.
        close(fd);
    }
    ~ThreadInVrf()
    {
        EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
        close(home_);
    }
    // A copy would switch the thread back and close home_ a second time.
    ThreadInVrf(const ThreadInVrf &) = delete;
    ThreadInVrf &operator=(const ThreadInVrf &) = delete;

private:
    int home_;
};

// ------------------------------------------------------------------- L2TP

// The text of an address record, or "untouched" for one the query left as it was.
std::string endpoint_text(const network_ip_address &address)
{
    // The buffer fits the longest text of either family. Version 1 is read as IPv4 and 2 as IPv6;
    // any other value, such as the 0 that untouched() sets, counts as a record the query did not
    // write.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.version == 1)
        inet_ntop(AF_INET, address.addr, text, sizeof(text));
    else if (address.version == 2)
        inet_ntop(AF_INET6, address.addr, text, sizeof(text));
    else
        return "untouched";
    return text;
}

// Zero bytes serve two checks: version 0 makes endpoint_text say "untouched", and any byte written
// beyond the address shows up as nonzero.
network_ip_address untouched()
{
    network_ip_address address;
    std::memset(&address, 0, sizeof(address));
    return address;
}

using nt::add_l2tp;
using nt::kL2tpIp4;
using nt::kL2tpUdp4;
using nt::kL2tpUdp6;
using nt::L2tpTunnel;

class L2tpEndpoints : public testing::TestWithParam<L2tpTunnel> {};

TEST_P(L2tpEndpoints, AsIproute2ReportsThem)
{
    NLAPI_REQUIRE_L2TP();
    add_l2tp(GetParam());
    const json shown = nt::json("ip -j l2tp show tunnel tunnel_id 3");
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    // Drops what the setup logged, so that the empty log at the end speaks for the query alone.
    nt::clear_log();
    network_ip_address local = untouched();
    network_ip_address peer = untouched();
    ASSERT_EQ(nlapi_l2tp_query_iface("l2tpeth0", &local, &peer), 0);
    EXPECT_EQ(endpoint_text(local), shown[0]["local"].get<std::string>());
    EXPECT_EQ(endpoint_text(peer), shown[0]["peer"].get<std::string>());
    const uint32_t version = GetParam().ipv6_addresses ? 2 : 1;
    EXPECT_EQ(local.version, version);
    EXPECT_EQ(peer.version, version);
    // Only the address bytes are written.
    const size_t used = version == 1 ? 4 : 16;
    // The OR is nonzero if either record has a stray byte. For IPv4 the address takes bytes 0 to
    // 3, so the check starts at index 4; for IPv6 it starts at 16.
    for (size_t i = used; i < sizeof(local.addr); ++i)
        ASSERT_EQ(local.addr[i] | peer.addr[i], 0) << i;
    EXPECT_TRUE(nt::take_log().empty());
}

// The parameter's name becomes the end of the test's name, so it may hold only characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Tunnels, L2tpEndpoints, testing::Values(kL2tpUdp4, kL2tpUdp6, kL2tpIp4),
                         [](const testing::TestParamInfo<L2tpTunnel> &case_info) { return case_info.param.name; });

// An existing interface that is no L2TP session gives 1 and one debug line, and neither address
// record is written.
TEST(L2tpQuery, NotAnL2tpSessionInterface)
{
    NLAPI_REQUIRE_L2TP();
    add_l2tp(kL2tpUdp4);
    nt::clear_log();
    network_ip_address local = untouched();
    network_ip_address peer = untouched();
    EXPECT_EQ(nlapi_l2tp_query_iface("lo", &local, &peer), 1);
    EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("failed to receive session request for lo")});
    EXPECT_EQ(endpoint_text(local), "untouched");
    EXPECT_EQ(endpoint_text(peer), "untouched");
}

TEST(L2tpQuery, OneLookupAndOneSocketForTheProcess)
{
    NLAPI_REQUIRE_L2TP();
    add_l2tp(kL2tpUdp4);
    network_ip_address local = untouched();
    network_ip_address peer = untouched();
    // Counted before the first query, since the socket it opens is the one extra descriptor
    // expected below. This holds only if nothing earlier in the process has made an L2TP query.
    const int fds = nt::open_fd_count();
    controller_requests = 0;
    ASSERT_EQ(nlapi_l2tp_query_iface("l2tpeth0", &local, &peer), 0);
    EXPECT_EQ(controller_requests, 1);
    EXPECT_EQ(nt::open_fd_count(), fds + 1) << "the socket stays open";

    // The failing query for lo stands between two good ones, to show that a failure neither drops
    // the kept socket nor causes a new lookup.
    for (const char *ifname : {"l2tpeth0", "lo", "l2tpeth0"})
        nlapi_l2tp_query_iface(ifname, &local, &peer);
    EXPECT_EQ(controller_requests, 1) << "no further lookup";
    EXPECT_EQ(nt::open_fd_count(), fds + 1);
    EXPECT_EQ(endpoint_text(local), "127.0.0.1");
}

// Tunnel 3 with session l2tpeth0 in VRF 1 over IPv4, in VRF 2 over IPv6.
void add_l2tp_in_two_vrfs()
{
    nt::add_vrf("2");
    add_l2tp(kL2tpUdp4, "1");
    add_l2tp(kL2tpUdp6, "2");
}

std::string queried_local()
{
    network_ip_address local = untouched();
    network_ip_address peer = untouched();
    EXPECT_EQ(nlapi_l2tp_query_iface("l2tpeth0", &local, &peer), 0);
    return endpoint_text(local);
}

// A netlink socket belongs to the namespace it was created in, not to the one its user is in
// later. The second query therefore still reads VRF 1, although the thread has moved to VRF 2.
TEST(L2tpQuery, TheFirstCallsNamespaceAnswersEverAfter)
{
    NLAPI_REQUIRE_L2TP();
    add_l2tp_in_two_vrfs();
    EXPECT_EQ(queried_local(), "127.0.0.1");
    {
        const ThreadInVrf in2("2");
        EXPECT_EQ(queried_local(), "127.0.0.1");
    }
}

// The reverse of the test above: the first query runs inside VRF 2, and its IPv6 address still
// comes back once the thread is home. The two tests need separate processes, as each must make the
// process's first query.
TEST(L2tpQuery, AFirstCallInAnotherVrfBindsThatVrf)
{
    NLAPI_REQUIRE_L2TP();
    add_l2tp_in_two_vrfs();
    {
        const ThreadInVrf in2("2");
        EXPECT_EQ(queried_local(), "2001:db8::1");
    }
    EXPECT_EQ(queried_local(), "2001:db8::1");
}

// -------------------------------------------------------------- WireGuard

// A key as `wg show dump` writes it.
std::string key_text(const uint8_t (&key)[NLAPI_WG_KEY_LEN])
{
    const std::string text = tunnel_text::key(key);
    return text.empty() ? "(none)" : text;
}

std::string allowed_ips_text(const nlapi_wg_peer &peer)
{
    std::string out;
    for (const nlapi_wg_allowedip *ip = peer.first_allowedip; ip != nullptr; ip = ip->next_allowedip)
        out += (out.empty() ? "" : ",") + tunnel_text::allowed_ip(*ip);
    return out.empty() ? "(none)" : out;
}

// What `wg show IFNAME dump` shows of a device, in its columns, from the
// query's record: the device's public key and port, then per peer its public
// key, allowed IPs, latest handshake and transfer. The private and preshared
// keys, endpoint and keepalive, which the query does not fill, are left out.
std::vector<std::vector<std::string>> as_dump(const nlapi_wg_device &dev)
{
    std::vector<std::vector<std::string>> lines{{key_text(dev.public_key), std::to_string(dev.listen_port)}};
    for (const nlapi_wg_peer *p = dev.first_peer; p != nullptr; p = p->next_peer)
        lines.push_back({key_text(p->public_key), allowed_ips_text(*p), std::to_string(p->last_handshake_time.tv_sec),
                         std::to_string(p->rx_bytes), std::to_string(p->tx_bytes)});
    return lines;
}

// The same columns of `wg show IFNAME dump`.
std::vector<std::vector<std::string>> wg_dump(const std::string &ifname, const std::string &vrf = "1")
{
    std::vector<std::vector<std::string>> lines;
    // The device's line has 4 fields and is accepted only as the first; a peer's has 8. The
    // indexes pick the columns in the order as_dump builds them, so the two results compare
    // directly.
    for (const std::vector<std::string> &f : nt::wg_dump_fields(ifname, vrf)) {
        if (lines.empty() && f.size() == 4)
            lines.push_back({f[1], f[2]});
        else if (f.size() == 8)
            lines.push_back({f[0], f[3], f[4], f[5], f[6]});
        else
            ADD_FAILURE() << "unexpected dump line of " << f.size() << " fields";
    }
    return lines;
}

// Owns the lists the query hangs on dev and frees them when a failed ASSERT leaves the test early,
// too. The record is zeroed first because the destructor runs even if no query has filled it. A
// copy would free the same lists twice.
struct Device {
    nlapi_wg_device dev;
    Device() { std::memset(&dev, 0, sizeof(dev)); }
    ~Device() { nlapi_wg_device_free(&dev); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
};

// The pointers are borrowed from the device's list and end with it.
std::vector<nlapi_wg_peer *> peers_of(const nlapi_wg_device &dev)
{
    std::vector<nlapi_wg_peer *> peers;
    for (nlapi_wg_peer *p = dev.first_peer; p != nullptr; p = p->next_peer)
        peers.push_back(p);
    return peers;
}

bool all_zero(const uint8_t *bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

TEST(WireguardQuery, DeviceWithoutPeers)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_link("wg0", "wireguard");
    const json link = nt::json("ip -j link show dev wg0");
    nt::clear_log();
    const int fds = nt::open_fd_count();
    Device d;
    ASSERT_EQ(nlapi_wireguard_get_iface("wg0", &d.dev), 0);
    EXPECT_STREQ(d.dev.ifname, "wg0");
    EXPECT_EQ(d.dev.ifindex, link[0]["ifindex"].get<uint32_t>());
    EXPECT_EQ(d.dev.first_peer, nullptr);
    EXPECT_EQ(d.dev.last_peer, nullptr);
    EXPECT_EQ(as_dump(d.dev), wg_dump("wg0"));
    EXPECT_EQ(nt::open_fd_count(), fds) << "the socket is closed";
    EXPECT_TRUE(nt::take_log().empty());
}

TEST(WireguardQuery, ThreePeersInOrderAsWgShowsThem)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_link("wg0", "wireguard");
    const std::string device_key = nt::new_private_key("device");
    nt::must("wg genpsk > /run/nlapi-wg-psk");
    const std::string first = nt::new_public_key("first");
    const std::string second = nt::new_public_key("second");
    const std::string third = nt::new_public_key("third");
    // wg takes the private and preshared keys as file names, not as text. The peers differ on
    // purpose: the first has a preshared key and mixed address families, the second nothing but
    // its key, the third an endpoint.
    nt::must("wg set wg0 listen-port 51820 private-key " + device_key + " peer " + first +
             " preshared-key /run/nlapi-wg-psk allowed-ips 192.0.2.10/32,2001:db8::10/128,198.51.100.0/24 peer " +
             second + " peer " + third + " allowed-ips 203.0.113.0/25 endpoint 127.0.0.1:51999");
    Device d;
    ASSERT_EQ(nlapi_wireguard_get_iface("wg0", &d.dev), 0);
    EXPECT_EQ(as_dump(d.dev), wg_dump("wg0"));
    const std::vector<nlapi_wg_peer *> peers = peers_of(d.dev);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(key_text(peers[0]->public_key), first);
    EXPECT_EQ(key_text(peers[1]->public_key), second);
    EXPECT_EQ(key_text(peers[2]->public_key), third);
    EXPECT_EQ(d.dev.last_peer, peers[2]);
    EXPECT_EQ(key_text(d.dev.public_key), nt::public_key_of(device_key));
    EXPECT_EQ(d.dev.listen_port, 51820);
    // The device does have a private key and the first peer a preshared one, so zeros here mean
    // that the query left them out.
    EXPECT_TRUE(all_zero(d.dev.private_key, sizeof(d.dev.private_key))) << "never copied";
    for (const nlapi_wg_peer *p : peers) {
        EXPECT_TRUE(all_zero(p->preshared_key, sizeof(p->preshared_key))) << "never copied";
        EXPECT_EQ(p->last_handshake_time.tv_sec, 0);
        EXPECT_EQ(p->last_handshake_time.tv_nsec, 0);
    }
    EXPECT_EQ(peers[1]->first_allowedip, nullptr);
    EXPECT_EQ(peers[1]->last_allowedip, nullptr);
    ASSERT_NE(peers[0]->first_allowedip, nullptr);
    EXPECT_EQ(peers[0]->first_allowedip->family, AF_INET);
    ASSERT_NE(peers[0]->first_allowedip->next_allowedip, nullptr);
    EXPECT_EQ(peers[0]->first_allowedip->next_allowedip->family, AF_INET6);
    EXPECT_EQ(peers[0]->last_allowedip->cidr, 24);
}

TEST(WireguardQuery, HandshakeAndTransferAsWgShowsThem)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_wireguard_pair();
    // The counters move with keepalives: compare with a dump taken just
    // before and just after that agree with each other.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // If the dumps on both sides of the query agree, the record between them must match as
        // well. If a counter moved, the attempt is dropped, its Device is freed, and the next one
        // starts afresh.
        const auto before = wg_dump("wga");
        Device d;
        ASSERT_EQ(nlapi_wireguard_get_iface("wga", &d.dev), 0);
        if (before != wg_dump("wga"))
            continue;
        EXPECT_EQ(as_dump(d.dev), before);
        ASSERT_NE(d.dev.first_peer, nullptr);
        EXPECT_GT(d.dev.first_peer->last_handshake_time.tv_sec, 0);
        EXPECT_GT(d.dev.first_peer->rx_bytes, 0u);
        EXPECT_GT(d.dev.first_peer->tx_bytes, 0u);
        return;
    }
    FAIL() << "the device never held still between two dumps";
}

TEST(WireguardQuery, EachNamespaceReadsItsOwn)
{
    NLAPI_REQUIRE_WIREGUARD();
    nt::add_vrf("2");
    nt::add_link("wg0", "wireguard");
    nt::add_link("wg0", "wireguard", "2");
    nt::must("wg set wg0 listen-port 1111");
    nt::must(nt::in_vrf("2", "wg set wg0 listen-port 2222"));
    const int fds = nt::open_fd_count();
    // The second round goes back to the first namespace after a query in VRF 2, so a socket kept
    // from either would return the wrong port: 2222 for 1111, or the reverse.
    for (int round = 0; round < 2; ++round) {
        Device here;
        ASSERT_EQ(nlapi_wireguard_get_iface("wg0", &here.dev), 0);
        EXPECT_EQ(here.dev.listen_port, 1111);
        const ThreadInVrf in2("2");
        Device there;
        ASSERT_EQ(nlapi_wireguard_get_iface("wg0", &there.dev), 0);
        EXPECT_EQ(there.dev.listen_port, 2222);
        EXPECT_EQ(as_dump(there.dev), wg_dump("wg0", "2"));
    }
    EXPECT_EQ(nt::open_fd_count(), fds);
}

class WireguardNoDevice : public testing::TestWithParam<std::string> {};

TEST_P(WireguardNoDevice, FailsWithTheLogLineAndAZeroedRecord)
{
    NLAPI_REQUIRE_WIREGUARD();
    const std::string &ifname = GetParam();
    nlapi_wg_device dev;
    // Filled with a nonzero pattern, so that zeros afterwards prove the failing query cleared the
    // whole record. A plain record is used because Device would zero it beforehand.
    std::memset(&dev, 0xcc, sizeof(dev));
    nt::clear_log();
    EXPECT_EQ(nlapi_wireguard_get_iface(ifname.c_str(), &dev), 1);
    EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("failed to receive session request for " + ifname)});
    EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t *>(&dev), sizeof(dev)));
}

// One name that does not exist and one interface that is not WireGuard; both must end the same
// way.
INSTANTIATE_TEST_SUITE_P(Names, WireguardNoDevice, testing::Values("nosuch0", "lo"),
                         [](const testing::TestParamInfo<std::string> &case_info) { return case_info.param; });

} // namespace
