// nlapi neigh show|del: the neighbour (ARP and ND) tables of every VRF;
// nlapi ntable: the base reachable time of an interface's table.
//
// The library's records give each entry's used time in whole minutes; the
// listing shows the kernel's times in seconds, as `ip -s neigh` does, from
// the neighbour dump of the same VRF (NDA_CACHEINFO).
#include "cli.h"
#include "ip_words.h"
#include "rtnl_dump.h"
#include "text_tables.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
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

// An entry's times, in seconds as ip shows them: since it was last used,
// confirmed and updated.
struct Times {
    unsigned used = 0, confirmed = 0, updated = 0;
};
// By interface name, IP version and address bytes.
using TimesKey = std::tuple<std::string, uint32_t, std::string>;
using TimesTable = std::map<TimesKey, Times>;

TimesKey key_of(const std::string &ifname, const network_ip_address &ip)
{
    const size_t size = ip.version == NETWORK_IP_VERSION_4 ? 4 : 16;
    return {ifname, ip.version, std::string(reinterpret_cast<const char *>(ip.addr), size)};
}

// The times of every entry of the VRF the thread is in, and the names of
// its links; false when a dump failed.
bool read_times(TimesTable &out, std::map<int, std::string> &names)
{
    ifinfomsg links{};
    const bool links_read = tools::rtnl_dump(RTM_GETLINK, links, [&](const nlmsghdr &message) {
        const tools::Attributes at(message, sizeof(ifinfomsg), IFLA_MAX);
        names[tools::payload<ifinfomsg>(message)->ifi_index] = tools::attr_string(at[IFLA_IFNAME]);
    });
    if (!links_read)
        return false;
    const long hz = sysconf(_SC_CLK_TCK); // the kernel gives clock ticks
    ndmsg all{};
    return tools::rtnl_dump(RTM_GETNEIGH, all, [&](const nlmsghdr &message) {
        const auto *ndm = tools::payload<ndmsg>(message);
        const tools::Attributes at(message, sizeof(ndmsg), NDA_MAX);
        const rtattr *cache = at[NDA_CACHEINFO];
        if (message.nlmsg_type != RTM_NEWNEIGH || cache == nullptr || RTA_PAYLOAD(cache) < sizeof(nda_cacheinfo) ||
            (ndm->ndm_family != AF_INET && ndm->ndm_family != AF_INET6) || hz <= 0)
            return;
        nda_cacheinfo info;
        std::memcpy(&info, RTA_DATA(cache), sizeof(info));
        const std::vector<uint8_t> dst = tools::attr_bytes(at[NDA_DST]);
        const uint32_t version = ndm->ndm_family == AF_INET ? NETWORK_IP_VERSION_4 : NETWORK_IP_VERSION_6;
        const auto ticks = static_cast<unsigned long>(hz);
        out[{names[ndm->ndm_ifindex], version, std::string(dst.begin(), dst.end())}] = {
            static_cast<unsigned>(info.ndm_used / ticks), static_cast<unsigned>(info.ndm_confirmed / ticks),
            static_cast<unsigned>(info.ndm_updated / ticks)};
    });
}

nlohmann::ordered_json json_neigh(const nlapi_arp &arp, const Times *times)
{
    nlohmann::ordered_json out;
    out["vrf"] = cli::field(arp.vrf);
    out["dst"] = ip_text(arp.ip);
    out["dev"] = cli::field(arp.ifname);
    if (has_lladdr(arp))
        out["lladdr"] = cli::field(arp.lladdr);
    if (times != nullptr) { // seconds, with ip's keys
        out["used"] = times->used;
        out["confirmed"] = times->confirmed;
        out["updated"] = times->updated;
    }
    if (arp.state != NUD_NONE) // as `ip -j neigh`: no state key for an entry without one
        out["state"] = cli::neigh_state_words(arp.state).strings();
    return out;
}

// "10.0.0.2 dev eth0 lladdr 02:00:00:00:00:01 used 12s REACHABLE vrf 1"; -s
// adds the times since it was confirmed and updated.
void print_neigh(const nlapi_arp &arp, const Times *times)
{
    std::string line = ip_text(arp.ip) + " dev " + cli::field(arp.ifname);
    if (has_lladdr(arp))
        line += " lladdr " + cli::field(arp.lladdr);
    if (times != nullptr) {
        line += " used " + std::to_string(times->used) + "s";
        if (cli::options().stats > 0)
            line += " confirmed " + std::to_string(times->confirmed) + "s updated " + std::to_string(times->updated) +
                    "s";
    }
    for (const char *state : cli::neigh_state_words(arp.state))
        line += std::string(" ") + state;
    std::printf("%s vrf %s\n", line.c_str(), cli::field(arp.vrf).c_str());
}

bool all_states = false;
std::string dev_filter;

void declare_show(cli::Declare &d)
{
    d.optional("IFNAME", dev_filter);
    d.flag("--all", all_states, "also the NOARP entries and those without a state");
}

// Whether -4 or -6 and the interface named let the entry through.
bool selected(const nlapi_arp &arp)
{
    const int family = cli::options().family;
    if ((family == AF_INET && arp.ip.version != NETWORK_IP_VERSION_4) ||
        (family == AF_INET6 && arp.ip.version != NETWORK_IP_VERSION_6))
        return false;
    return dev_filter.empty() || dev_filter == cli::field(arp.ifname);
}

int run_show()
{
    if (!dev_filter.empty() && !cli::check_ifname("IFNAME", dev_filter))
        return cli::kUsage;
    // Cleared, so that a position that holds no record has an empty name.
    auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    bool named_found = false; // the interface named
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        TimesTable times;
        std::map<int, std::string> links;
        const std::string why =
            cli::read_in_vrf(vrf, "cannot read the times of its entries", [&] { return read_times(times, links); });
        for (const auto &[index, name] : links)
            named_found = named_found || name == dev_filter;
        const int count = nlapi_get_arps_composition(arps.get(), vrf.c_str());
        if (count < 0) {
            cli::fail_call("cannot list the neighbours of VRF %s", vrf.c_str());
            return false;
        }
        const int stored = count < NLAPI_ARPS_SIZE ? count : NLAPI_ARPS_SIZE;
        for (int i = 0; i < stored; ++i) {
            const nlapi_arp &arp = arps[i];
            if (arp.ifname[0] == '\0' || (!all_states && !shown_by_default(arp.state)) || !selected(arp))
                continue;
            const auto found = times.find(key_of(cli::field(arp.ifname), arp.ip));
            const Times *entry_times = found == times.end() ? nullptr : &found->second;
            if (cli::options().json)
                listed.push_back(json_neigh(arp, entry_times));
            else
                print_neigh(arp, entry_times);
        }
        std::memset(arps.get(), 0, sizeof(nlapi_arp) * static_cast<size_t>(stored));
        if (!why.empty()) {
            cli::fail("VRF %s: %s", vrf.c_str(), why.c_str());
            return false;
        }
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    if (!dev_filter.empty() && !named_found && status == cli::kOk)
        return cli::missing_everywhere(dev_filter);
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
    nltext::copy_bounded(arp.ifname, ifname.c_str());
    const std::string vrf = cli::vrf_or_default();
    if (const std::string why = tools::vrf_problem(vrf); !why.empty())
        return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
    // What the library would only find missing is looked up first, to be named.
    enum { present, no_interface, no_entry, unread } found = present;
    {
        cli::VrfScope scope(vrf);
        TimesTable entries;
        std::map<int, std::string> links;
        if (!scope.entered())
            return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
        if (if_nametoindex(ifname.c_str()) == 0)
            found = no_interface;
        else if (!read_times(entries, links))
            found = unread;
        else if (entries.count(key_of(ifname, arp.ip)) == 0)
            found = no_entry;
        if (found == present && nlapi_delete_neighbors(&arp, 1) != 0)
            return cli::fail_call("cannot delete %s on %s in VRF %s", ip_arg.c_str(), ifname.c_str(), vrf.c_str());
    }
    switch (found) {
    case no_interface:
        return cli::missing_interface(ifname, vrf);
    case no_entry:
        return cli::fail("%s on %s in VRF %s is no neighbour entry", ip_arg.c_str(), ifname.c_str(), vrf.c_str());
    case unread:
        return cli::fail("cannot read the neighbours of VRF %s: %s", vrf.c_str(), std::strerror(errno));
    case present:
        break;
    }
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
    // The kernel keeps the time in 32 bits of milliseconds: a larger one would wrap.
    uint32_t ms = 0;
    if (!cli::parse_u32("MS", time_ms, ms, 0, UINT32_MAX))
        return cli::kUsage;
    return cli::configure(ifname, cli::vrf_or_default(), "set the base reachable time of",
                          [ms, version](nlapi_nliface *h) {
                              return nlapi_interface_neightbl_set_base_reachable_time(h, ms, version);
                          });
}

cli::Registrar neigh_object{
    {"neigh",
     "the neighbour (ARP and ND) entries of every VRF",
     {{"show", "[IFNAME] [--all]",
       "the entries of every VRF (or of --vrf), or of one interface, as `ip neigh` shows them, with the seconds "
       "since each was used (-s: also since it was confirmed and updated); -4, -6: of one family; --all: also the "
       "NOARP and NONE entries",
       declare_show, run_show},
      {"del", "IP IFNAME", "delete one entry (in the VRF of --vrf, else the default VRF)", declare_del, run_del}},
     "show"}};

cli::Registrar ntable_object{{"ntable",
                              "neighbour table timing of an interface",
                              {{"", "IFNAME 4|6 MS",
                                "the base reachable time of the ARP (4) or ND (6) table, in milliseconds (at most "
                                "4294967295)",
                                declare_ntable, run_ntable}}}};

} // namespace
