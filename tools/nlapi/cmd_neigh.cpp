// nlapi neigh [VRF], nlapi neigh del IP IFNAME [--vrf VRF], nlapi zones [--all]:
// the neighbour tables and the security zones.
#include "cli.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// iproute2's names of the NUD_* bits, in its order.
std::vector<std::string> state_names(uint32_t state)
{
    static const std::pair<uint32_t, const char *> names[] = {
        {NUD_INCOMPLETE, "INCOMPLETE"}, {NUD_REACHABLE, "REACHABLE"}, {NUD_STALE, "STALE"},
        {NUD_DELAY, "DELAY"},           {NUD_PROBE, "PROBE"},         {NUD_FAILED, "FAILED"},
        {NUD_NOARP, "NOARP"},           {NUD_PERMANENT, "PERMANENT"},
    };
    std::vector<std::string> out;
    for (const auto &[bit, name] : names)
        if (state & bit)
            out.emplace_back(name);
    if (out.empty())
        out.emplace_back("NONE");
    return out;
}

std::string ip_text(const network_ip_address &ip)
{
    char text[INET6_ADDRSTRLEN] = "";
    const int family = ip.version == NETWORK_IP_VERSION_4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, ip.addr, text, sizeof(text)) == nullptr)
        return "?";
    return text;
}

// A record's field that may be full without a terminator.
template <size_t N>
std::string field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

void print_neigh(const nlapi_arp &arp, bool json, bool first)
{
    const std::vector<std::string> states = state_names(arp.state);
    if (json) {
        std::printf("%s{\"vrf\":%s,\"dst\":%s,\"dev\":%s,\"lladdr\":%s,\"used_minutes\":%s,\"state\":[",
                    first ? "" : ",", cli::json_string(field(arp.vrf)).c_str(),
                    cli::json_string(ip_text(arp.ip)).c_str(), cli::json_string(field(arp.ifname)).c_str(),
                    cli::json_string(field(arp.lladdr)).c_str(),
                    field(arp.used).empty() ? "0" : field(arp.used).c_str());
        for (size_t i = 0; i < states.size(); ++i)
            std::printf("%s%s", i ? "," : "", cli::json_string(states[i]).c_str());
        std::printf("]}");
        return;
    }
    std::printf("%s dev %s lladdr %s used %smin", ip_text(arp.ip).c_str(), field(arp.ifname).c_str(),
                field(arp.lladdr).c_str(), field(arp.used).c_str());
    for (const std::string &state : states)
        std::printf(" %s", state.c_str());
    std::printf(" vrf %s\n", field(arp.vrf).c_str());
}

// One listing into a cleared array, printed: false when it failed.
bool print_listing(const char *vrf, bool json, bool &first)
{
    // Cleared, so that a position that holds no record has an empty name.
    auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    const int count = nlapi_get_arps_composition(arps.get(), vrf);
    if (count < 0)
        return false;
    const int stored = count < NLAPI_ARPS_SIZE ? count : NLAPI_ARPS_SIZE;
    for (int i = 0; i < stored; ++i) {
        if (arps[i].ifname[0] == '\0')
            continue;
        print_neigh(arps[i], json, first);
        first = false;
    }
    return true;
}

// Whether /var/run/netns/ names the default VRF, so that the walk over it
// visits the default VRF itself.
bool walk_has_default_vrf()
{
    return access("/var/run/netns/1", F_OK) == 0;
}

int list_neighbours(cli::Args &args)
{
    if (args.words.size() > 1)
        return cli::usage_error(args, "neigh [VRF]");
    bool first = true;
    if (args.json)
        std::printf("[");
    bool ok = true;
    if (!args.words.empty())
        ok = print_listing(args.words[0].c_str(), args.json, first);
    else
        ok = (walk_has_default_vrf() || print_listing("1", args.json, first)) &&
             print_listing(nullptr, args.json, first);
    if (args.json)
        std::printf("]\n");
    return ok ? 0 : cli::fail("cannot list the neighbours (see the system log)");
}

bool parse_ip(const std::string &text, network_ip_address &ip)
{
    ip = {};
    if (inet_pton(AF_INET, text.c_str(), ip.addr) == 1) {
        ip.version = NETWORK_IP_VERSION_4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), ip.addr) == 1) {
        ip.version = NETWORK_IP_VERSION_6;
        return true;
    }
    return false;
}

// A namespace cache and a handle of the VRF, to run the deletion inside it.
class VrfVisit {
public:
    explicit VrfVisit(const std::string &vrf)
    {
        if (nlapi_cache_init(&cache_) != 0)
            return;
        cache_ok_ = true;
        if (nlapi_nliface_init(&handle_, NLAPI_NLIFACE_NO_LOOKUP, "lo", vrf.c_str(), &cache_) != 0)
            return;
        joined_ = nlapi_join_interface_vrf(&handle_) == 0;
    }
    ~VrfVisit()
    {
        if (joined_)
            nlapi_join_default_vrf(&handle_);
        if (cache_ok_)
            nlapi_cache_clear(&cache_);
    }
    VrfVisit(const VrfVisit &) = delete;
    VrfVisit &operator=(const VrfVisit &) = delete;
    bool joined() const { return joined_; }

private:
    nlapi_cache cache_{};
    nlapi_nliface handle_{};
    bool cache_ok_ = false;
    bool joined_ = false;
};

int delete_neighbour(cli::Args &args)
{
    constexpr const char *usage = "neigh del IP IFNAME [--vrf VRF]";
    const std::string vrf = args.option("--vrf", "1");
    if (args.words.size() != 3)
        return cli::usage_error(args, usage);
    nlapi_arp arp{};
    if (!parse_ip(args.words[1], arp.ip))
        return cli::fail("not an IP address: %s", args.words[1].c_str());
    if (args.words[2].size() >= sizeof(arp.ifname))
        return cli::fail("interface name too long: %s", args.words[2].c_str());
    std::memcpy(arp.ifname, args.words[2].c_str(), args.words[2].size());
    VrfVisit visit(vrf);
    if (!visit.joined())
        return cli::fail("cannot enter VRF %s (see the system log)", vrf.c_str());
    if (nlapi_delete_neighbors(&arp, 1) != 0)
        return cli::fail("cannot delete %s on %s in VRF %s (see the system log)", args.words[1].c_str(),
                         args.words[2].c_str(), vrf.c_str());
    return 0;
}

int run_neigh(cli::Args &args)
{
    if (!args.words.empty() && args.words[0] == "del")
        return delete_neighbour(args);
    return list_neighbours(args);
}

void print_zone(const nlapi_zone &zone, bool json, bool first)
{
    if (json) {
        std::printf("%s{\"name\":%s,\"group\":%u,\"ifaces\":[", first ? "" : ",",
                    cli::json_string(field(zone.name)).c_str(), zone.group);
        for (int i = 0; i < zone.count && i < NLAPI_ZONE_IFACES_SIZE; ++i)
            std::printf("%s%s", i ? "," : "", cli::json_string(field(zone.ifaces[i])).c_str());
        std::printf("]}");
        return;
    }
    std::printf("%s group %u:", field(zone.name).c_str(), zone.group);
    for (int i = 0; i < zone.count && i < NLAPI_ZONE_IFACES_SIZE; ++i)
        std::printf(" %s", field(zone.ifaces[i]).c_str());
    std::printf("\n");
}

int run_zones(cli::Args &args)
{
    const bool all = args.words.size() == 1 && args.words[0] == "--all";
    if (!args.words.empty() && !all)
        return cli::usage_error(args, "zones [--all]");
    auto zones = std::make_unique<nlapi_zones>();
    const int count = all ? nlapi_get_zones_composition_from_all_namespaces(zones.get())
                          : nlapi_get_zones_composition_all(zones.get());
    if (count < 0)
        return cli::fail("cannot list the security zones (see the system log)");
    if (args.json)
        std::printf("[");
    for (int i = 0; i < count && i < NLAPI_ZONES_SIZE; ++i)
        print_zone(zones->zone[i], args.json, i == 0);
    if (args.json)
        std::printf("]\n");
    return 0;
}

cli::Registrar neigh_command{{"neigh", "neigh [VRF] | neigh del IP IFNAME [--vrf VRF]", run_neigh}};
cli::Registrar zones_command{{"zones", "zones [--all]", run_zones}};

} // namespace
