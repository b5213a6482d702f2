// nlapi l2tp IFNAME: the endpoints of the L2TP tunnel that carries a session
// interface (in the VRF of --vrf, else the default VRF);
// nlapi wg show [IFNAME]: the WireGuard devices of every VRF (or of --vrf),
// as `wg show` writes them. Private and preshared keys are never read.
#include "cli.h"
#include "genl_family.h"
#include "ip_text.h"
#include "link_dump.h"
#include "tunnel_text.h"

#include <nlapi.h>

#include <netlink/route/link.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ----------------------------------------------- the library's other texts

// What the tunnel queries write on standard error (the kernel's refusal, the
// family lookup's reason) while one lives, to be shown below the tool's own
// sentence.
class StderrLines {
public:
    StderrLines()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        if (file_ != nullptr && saved_ >= 0)
            dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrLines()
    {
        restore();
        if (file_ != nullptr)
            std::fclose(file_);
    }
    StderrLines(const StderrLines &) = delete;
    StderrLines &operator=(const StderrLines &) = delete;

    // Puts standard error back and returns what was written meanwhile.
    std::vector<std::string> take()
    {
        restore();
        std::vector<std::string> lines;
        if (file_ == nullptr)
            return lines;
        std::rewind(file_);
        char line[1024];
        while (std::fgets(line, sizeof(line), file_) != nullptr) {
            std::string text(line);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            if (!text.empty())
                lines.push_back(text);
        }
        return lines;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_ = nullptr;
    int saved_ = -1;
};

// The kernel's feature behind a generic netlink family, as the failure names it.
struct Feature {
    const char *family;
    const char *missing; // the reason, when the kernel lacks the family
};
constexpr Feature kL2tp{"l2tp", tools::l2tp_missing};
constexpr Feature kWireguard{"wireguard", tools::wireguard_missing};

// The failure of a query that just failed: its reason (the missing feature,
// where the kernel lacks it), then its standard error lines below the library's.
int fail_with_stderr(const std::vector<std::string> &lines, const Feature &feature, const std::string &message)
{
    const cli::LibraryReason library = cli::library_reason();
    const bool missing = tools::genl_family(feature.family) == tools::Family::absent;
    const int status = cli::fail_with(library, missing ? feature.missing : "", "%s", message.c_str());
    for (const std::string &line : lines)
        std::fprintf(stderr, "nlapi:   %s\n", line.c_str());
    return status;
}

// ---------------------------------------------------------------- l2tp

struct L2tpEndpoints {
    std::string vrf, ifname;
    std::string local, peer; // "" for an end the tunnel reports no address for
};

using tools::address_text;

nlohmann::ordered_json l2tp_json(const L2tpEndpoints &t)
{
    nlohmann::ordered_json out{{"vrf", t.vrf}, {"ifname", t.ifname}};
    if (!t.local.empty())
        out["local"] = t.local;
    if (!t.peer.empty())
        out["peer"] = t.peer;
    return out;
}

// "l2tpeth0 local 192.0.2.1 peer 198.51.100.7 vrf 1"
std::string l2tp_line(const L2tpEndpoints &t)
{
    return t.ifname + " local " + (t.local.empty() ? "none" : t.local) + " peer " + (t.peer.empty() ? "none" : t.peer) +
           " vrf " + t.vrf;
}

std::string l2tp_ifname;

void declare_l2tp(cli::Declare &d)
{
    d.positional("IFNAME", l2tp_ifname);
}

int run_l2tp()
{
    if (!cli::check_ifname("IFNAME", l2tp_ifname))
        return cli::kUsage;
    const std::string vrf = cli::vrf_or_default();
    if (const std::string why = tools::vrf_problem(vrf); !why.empty())
        return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
    // The version stays 0 for an end without an address.
    network_ip_address local{}, peer{};
    bool exists = true;
    {
        const cli::VrfScope scope(vrf);
        if (!scope.entered())
            return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
        exists = if_nametoindex(l2tp_ifname.c_str()) != 0;
        StderrLines errors;
        if (exists && nlapi_l2tp_query_iface(l2tp_ifname.c_str(), &local, &peer) != 0)
            return fail_with_stderr(errors.take(), kL2tp,
                                    "cannot read the L2TP tunnel of " + l2tp_ifname + " in VRF " + vrf);
    }
    if (!exists)
        return cli::missing_interface(l2tp_ifname, vrf);
    const L2tpEndpoints tunnel{vrf, l2tp_ifname, address_text(local), address_text(peer)};
    if (cli::options().json)
        cli::print_json(nlohmann::ordered_json::array({l2tp_json(tunnel)}));
    else
        std::printf("%s\n", l2tp_line(tunnel).c_str());
    return cli::kOk;
}

cli::Registrar l2tp_object{{"l2tp",
                            "the endpoints of an L2TP session's tunnel",
                            {{"", "IFNAME",
                              "the local and peer address of the tunnel that carries the L2TP session interface "
                              "IFNAME (in the VRF of --vrf, else the default VRF)",
                              declare_l2tp, run_l2tp}}}};

// ------------------------------------------------------------------- wg

// A device record and the lists the query hands over with it.
struct Device {
    std::string vrf;
    nlapi_wg_device dev;
    Device() { std::memset(&dev, 0, sizeof(dev)); }
    ~Device() { nlapi_wg_device_free(&dev); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
};

nlohmann::ordered_json peer_json(const nlapi_wg_peer &peer)
{
    nlohmann::ordered_json out;
    out["public_key"] = tunnel_text::key(peer.public_key);
    nlohmann::ordered_json ips = nlohmann::ordered_json::array();
    for (const nlapi_wg_allowedip *ip = peer.first_allowedip; ip != nullptr; ip = ip->next_allowedip)
        ips.push_back(tunnel_text::allowed_ip(*ip));
    out["allowed_ips"] = ips;
    out["latest_handshake"] = peer.last_handshake_time.tv_sec; // seconds since the epoch; 0: never
    out["transfer_rx"] = peer.rx_bytes;
    out["transfer_tx"] = peer.tx_bytes;
    return out;
}

nlohmann::ordered_json device_json(const Device &d)
{
    nlohmann::ordered_json out{{"vrf", d.vrf}, {"ifname", cli::field(d.dev.ifname)}, {"ifindex", d.dev.ifindex}};
    if (const std::string key = tunnel_text::key(d.dev.public_key); !key.empty())
        out["public_key"] = key;
    out["listen_port"] = d.dev.listen_port;
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    for (const nlapi_wg_peer *peer = d.dev.first_peer; peer != nullptr; peer = peer->next_peer)
        peers.push_back(peer_json(*peer));
    out["peers"] = peers;
    return out;
}

// The device as `wg show` writes it (peers in the kernel's order), with its VRF.
std::string device_text(const Device &d, int64_t now)
{
    std::ostringstream out;
    out << "interface: " << cli::field(d.dev.ifname) << "\n  vrf: " << d.vrf << "\n";
    if (const std::string key = tunnel_text::key(d.dev.public_key); !key.empty())
        out << "  public key: " << key << "\n";
    if (d.dev.listen_port != 0)
        out << "  listening port: " << d.dev.listen_port << "\n";
    for (const nlapi_wg_peer *peer = d.dev.first_peer; peer != nullptr; peer = peer->next_peer) {
        out << "\npeer: " << tunnel_text::key(peer->public_key) << "\n  allowed ips: ";
        if (peer->first_allowedip == nullptr)
            out << "(none)";
        for (const nlapi_wg_allowedip *ip = peer->first_allowedip; ip != nullptr; ip = ip->next_allowedip)
            out << tunnel_text::allowed_ip(*ip) << (ip->next_allowedip != nullptr ? ", " : "");
        out << "\n";
        if (peer->last_handshake_time.tv_sec != 0)
            out << "  latest handshake: " << tunnel_text::handshake_age(peer->last_handshake_time.tv_sec, now) << "\n";
        if (peer->rx_bytes != 0 || peer->tx_bytes != 0)
            out << "  transfer: " << tunnel_text::bytes(peer->rx_bytes) << " received, "
                << tunnel_text::bytes(peer->tx_bytes) << " sent\n";
    }
    return out.str();
}

// The names of the WireGuard links of the thread's namespace, in index
// order; false when the links could not be listed.
bool wireguard_links(std::vector<std::string> &names)
{
    return tools::for_each_link([&](struct rtnl_link *link) {
        const char *kind = rtnl_link_get_type(link);
        if (kind != nullptr && std::strcmp(kind, "wireguard") == 0)
            names.emplace_back(rtnl_link_get_name(link));
    });
}

std::string wg_ifname;

void declare_wg_show(cli::Declare &d)
{
    d.optional("IFNAME", wg_ifname);
}

int run_wg_show()
{
    if (!wg_ifname.empty() && !cli::check_ifname("IFNAME", wg_ifname))
        return cli::kUsage;
    std::vector<std::unique_ptr<Device>> devices;
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        const cli::VrfScope scope(vrf);
        if (!scope.entered()) {
            cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
            return false;
        }
        std::vector<std::string> names;
        if (!wireguard_links(names)) {
            cli::fail_call("cannot list the interfaces of VRF %s", vrf.c_str());
            return false;
        }
        bool ok = true;
        for (const std::string &name : names) {
            if (!wg_ifname.empty() && name != wg_ifname)
                continue;
            auto device = std::make_unique<Device>();
            device->vrf = vrf;
            StderrLines errors;
            if (nlapi_wireguard_get_iface(name.c_str(), &device->dev) != 0) {
                fail_with_stderr(errors.take(), kWireguard,
                                 "cannot read the WireGuard device " + name + " in VRF " + vrf);
                ok = false;
                continue;
            }
            devices.push_back(std::move(device));
        }
        return ok;
    });
    if (!wg_ifname.empty() && devices.empty() && status == cli::kOk) {
        // Without the kernel's support there is no WireGuard device anywhere.
        const std::string where = cli::options().vrf ? "in VRF " + *cli::options().vrf : "in any VRF";
        if (tools::genl_family(kWireguard.family) == tools::Family::absent)
            return cli::fail("no WireGuard device %s %s: %s", wg_ifname.c_str(), where.c_str(), kWireguard.missing);
        return cli::fail("no WireGuard device %s %s", wg_ifname.c_str(), where.c_str());
    }
    if (cli::options().json) {
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const auto &device : devices)
            listed.push_back(device_json(*device));
        cli::print_json(listed);
    } else {
        const int64_t now = time(nullptr);
        for (size_t i = 0; i < devices.size(); ++i)
            std::printf("%s%s", i == 0 ? "" : "\n", device_text(*devices[i], now).c_str());
    }
    return status;
}

cli::Registrar wg_object{{"wg",
                          "WireGuard devices and their peers",
                          {{"show", "[IFNAME]",
                            "the WireGuard devices of every VRF (or of --vrf), or the one named IFNAME, as `wg show` "
                            "shows them: public keys, listening port, and per peer its allowed IPs, latest handshake "
                            "and transfer",
                            declare_wg_show, run_wg_show}},
                          "show"}};

} // namespace
