// nlapi neigh show|del: the neighbour (ARP and ND) tables of every VRF;
// nlapi ntable: the base reachable time of an interface's table.
#include "cli.h"
#include "ip_words.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// What `ip neigh` shows without "nud all": no NOARP entries (the multicast and
// broadcast ones) and no entries without a state.
bool shown_by_default(uint32_t state)
{
    return (state & (0xff & ~NUD_NOARP)) != 0;
}

std::string ip_text(const network_ip_address &ip)
{
    char text[INET6_ADDRSTRLEN] = "";
    const int family = ip.version == NETWORK_IP_VERSION_4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, ip.addr, text, sizeof(text)) == nullptr)
        return "?";
    return text;
}

// libnl writes "none" for an entry without a link-layer address.
bool has_lladdr(const nlapi_arp &arp)
{
    const std::string lladdr = cli::field(arp.lladdr);
    return !lladdr.empty() && lladdr != "none";
}

nlohmann::ordered_json json_neigh(const nlapi_arp &arp)
{
    nlohmann::ordered_json out;
    out["vrf"] = cli::field(arp.vrf);
    out["dst"] = ip_text(arp.ip);
    out["dev"] = cli::field(arp.ifname);
    if (has_lladdr(arp))
        out["lladdr"] = cli::field(arp.lladdr);
    out["used_minutes"] = std::atoi(cli::field(arp.used).c_str());
    if (arp.state != NUD_NONE) // as `ip -j neigh`: no state key for an entry without one
        out["state"] = cli::neigh_state_words(arp.state);
    return out;
}

void print_neigh(const nlapi_arp &arp)
{
    std::string line = ip_text(arp.ip) + " dev " + cli::field(arp.ifname);
    if (has_lladdr(arp))
        line += " lladdr " + cli::field(arp.lladdr);
    line += " used " + cli::field(arp.used);
    for (const std::string &state : cli::neigh_state_words(arp.state))
        line += " " + state;
    std::printf("%s vrf %s\n", line.c_str(), cli::field(arp.vrf).c_str());
}

bool all_states = false;

void declare_show(cli::Declare &d)
{
    d.flag("--all", all_states, "also the NOARP entries and those without a state");
}

int run_show()
{
    // Cleared, so that a position that holds no record has an empty name.
    auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        const int count = nlapi_get_arps_composition(arps.get(), vrf.c_str());
        if (count < 0) {
            cli::fail("cannot list the neighbours of VRF %s", vrf.c_str());
            return false;
        }
        const int stored = count < NLAPI_ARPS_SIZE ? count : NLAPI_ARPS_SIZE;
        for (int i = 0; i < stored; ++i) {
            const nlapi_arp &arp = arps[i];
            if (arp.ifname[0] == '\0' || (!all_states && !shown_by_default(arp.state)))
                continue;
            if (cli::options().json)
                listed.push_back(json_neigh(arp));
            else
                print_neigh(arp);
        }
        std::memset(arps.get(), 0, sizeof(nlapi_arp) * static_cast<size_t>(stored));
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    return status;
}

std::string ip_arg, ifname;

void declare_del(cli::Declare &d)
{
    d.positional("IP", ip_arg);
    d.positional("IFNAME", ifname);
}

int run_del()
{
    nlapi_arp arp{};
    if (!cli::parse_ip("IP", ip_arg, arp.ip) || !cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    std::memcpy(arp.ifname, ifname.c_str(), ifname.size());
    const std::string vrf = cli::vrf_or_default();
    cli::VrfScope scope(vrf);
    if (!scope.entered())
        return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
    if (nlapi_delete_neighbors(&arp, 1) != 0)
        return cli::fail("cannot delete %s on %s in VRF %s", ip_arg.c_str(), ifname.c_str(), vrf.c_str());
    return cli::kOk;
}

std::string family, time_ms;

void declare_ntable(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.positional("4|6", family);
    d.positional("MS", time_ms);
}

int run_ntable()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    int version = 0;
    if (!cli::parse_family("4|6", family, "the table is 4 (ARP) or 6 (ND)", version))
        return cli::kUsage;
    uint64_t ms = 0;
    if (!cli::parse_u64("MS", time_ms, ms))
        return cli::kUsage;
    return cli::configure(ifname, cli::vrf_or_default(), "set the base reachable time of",
                          [ms, version](nlapi_nliface *h) {
                              return nlapi_interface_neightbl_set_base_reachable_time(h, ms, version);
                          });
}

cli::Registrar neigh_object{
    {"neigh",
     "the neighbour (ARP and ND) entries of every VRF",
     {{"show", "[--all]",
       "the entries of every VRF (or of --vrf) as `ip neigh` shows them; --all: also NOARP and NONE entries",
       declare_show, run_show},
      {"del", "IP IFNAME", "delete one entry (in the VRF of --vrf, else the default VRF)", declare_del, run_del}},
     "show"}};

cli::Registrar ntable_object{{"ntable",
                              "neighbour table timing of an interface",
                              {{"", "IFNAME 4|6 MS",
                                "the base reachable time of the ARP (4) or ND (6) table, in milliseconds",
                                declare_ntable, run_ntable}}}};

} // namespace
