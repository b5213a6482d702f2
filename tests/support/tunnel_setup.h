// Tunnels for the tests of the tunnel queries and of the tool, made with ip
// and wg inside the test's sandbox: L2TP tunnels with an Ethernet session,
// WireGuard keys and devices, a pair of devices that shake hands over
// loopback; and `wg show IFNAME dump` taken apart.
#ifndef NLAPI_TUNNEL_SETUP_H
#define NLAPI_TUNNEL_SETUP_H

#include "testsupport.h"

#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#define NLAPI_REQUIRE_L2TP()                                                                                           \
    NLAPI_REQUIRE_KERNEL(::nt::kernel_can("ip l2tp show tunnel"), "the l2tp generic netlink family")
#define NLAPI_REQUIRE_WIREGUARD()                                                                                      \
    do {                                                                                                               \
        NLAPI_REQUIRE_LINK_KIND("wireguard");                                                                          \
        ASSERT_EQ(::nt::run("wg --version").status, 0) << "wireguard-tools (scripts/setup installs them)";             \
    } while (0)

namespace nt {

struct L2tpTunnel {
    std::string name;
    std::string options; // of `ip l2tp add tunnel`, after the ids
    bool ipv6_addresses; // 2001:db8::1 and ::2 on lo
};

inline void PrintTo(const L2tpTunnel &tunnel, std::ostream *out)
{
    *out << tunnel.name;
}

inline const L2tpTunnel kL2tpUdp4{"UdpIpv4", "encap udp local 127.0.0.1 remote 127.0.0.2 udp_sport 5000 udp_dport 5001",
                                  false};
inline const L2tpTunnel kL2tpUdp6{"UdpIpv6",
                                  "encap udp local 2001:db8::1 remote 2001:db8::2 udp_sport 5002 udp_dport 5003", true};
inline const L2tpTunnel kL2tpIp4{"IpEncapsulation", "encap ip local 127.0.0.1 remote 127.0.0.3", false};

// Tunnel 3 with the session interface l2tpeth0, in a VRF.
inline void add_l2tp(const L2tpTunnel &tunnel, const std::string &vrf = "1")
{
    if (tunnel.ipv6_addresses)
        for (const char *address : {"2001:db8::1", "2001:db8::2"})
            must(in_vrf(vrf, std::string("ip -6 addr add ") + address + "/128 dev lo nodad"));
    must(in_vrf(vrf, "ip l2tp add tunnel tunnel_id 3 peer_tunnel_id 4 " + tunnel.options));
    must(in_vrf(vrf, "ip l2tp add session name l2tpeth0 tunnel_id 3 session_id 5 peer_session_id 6"));
}

// A new private key in a file of the test's /run; returns the file.
inline std::string new_private_key(const std::string &name)
{
    const std::string path = "/run/nlapi-wg-" + name;
    must("umask 077 && wg genkey > " + path);
    return path;
}

inline std::string public_key_of(const std::string &private_key_path)
{
    std::string key = must("wg pubkey < " + private_key_path);
    while (!key.empty() && key.back() == '\n')
        key.pop_back();
    return key;
}

inline std::string new_public_key(const std::string &name)
{
    return public_key_of(new_private_key(name));
}

// Devices wga (VRF 1) and wgb (VRF 2) whose peers are each other: their UDP
// sockets on loopback in VRF 1, wgb moved to VRF 2 afterwards (a device keeps
// the socket of the namespace it was made in), so that traffic from VRF 1 to
// 192.0.2.2 goes through both. Returns once they have shaken hands.
inline void add_wireguard_pair()
{
    add_vrf("2");
    const std::string key_a = new_private_key("a");
    const std::string key_b = new_private_key("b");
    add_link("wga", "wireguard");
    add_link("wgb", "wireguard");
    must("wg set wga listen-port 51820 private-key " + key_a + " peer " + public_key_of(key_b) +
         " allowed-ips 192.0.2.2/32 endpoint 127.0.0.1:51821");
    must("wg set wgb listen-port 51821 private-key " + key_b + " peer " + public_key_of(key_a) +
         " allowed-ips 192.0.2.1/32 endpoint 127.0.0.1:51820");
    must("ip link set wgb netns 2");
    must("ip addr add 192.0.2.1/24 dev wga");
    must(in_vrf("2", "ip addr add 192.0.2.2/24 dev wgb"));
    must(in_vrf("2", "ip link set wgb up"));
    run("busybox ping -c 1 -W 20 192.0.2.2");
    // A condition, not a time: the bound only keeps a broken set-up from hanging.
    for (int i = 0; i < 300 && must("wg show wga latest-handshakes").find("\t0\n") != std::string::npos; ++i)
        usleep(100000);
}

// The lines of `wg show IFNAME dump`, each split at its tabs.
inline std::vector<std::vector<std::string>> wg_dump_fields(const std::string &ifname, const std::string &vrf = "1")
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(must(in_vrf(vrf, "wg show " + ifname + " dump")));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream fields_in(line);
        for (std::string field; std::getline(fields_in, field, '\t');)
            fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

} // namespace nt

#endif
