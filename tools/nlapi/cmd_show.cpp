// nlapi show [VRF]: the interfaces of one VRF or of every VRF, with their
// addresses and counters, as `ip -s link` shows them for one namespace.
#include "cli.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <linux/if.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// iproute2's order and names; RUNNING shows as the absence of NO-CARRIER.
struct FlagName {
    unsigned bit;
    const char *name;
};
constexpr FlagName flag_names[] = {
    {IFF_LOOPBACK, "LOOPBACK"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_MULTICAST, "MULTICAST"}, {IFF_NOARP, "NOARP"},       {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_PROMISC, "PROMISC"},   {IFF_MASTER, "MASTER"},       {IFF_SLAVE, "SLAVE"},
    {IFF_DEBUG, "DEBUG"},       {IFF_DYNAMIC, "DYNAMIC"},     {IFF_AUTOMEDIA, "AUTOMEDIA"},
    {IFF_PORTSEL, "PORTSEL"},   {IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_UP, "UP"},
    {IFF_LOWER_UP, "LOWER_UP"}, {IFF_DORMANT, "DORMANT"},     {IFF_ECHO, "ECHO"},
};

std::vector<std::string> flag_list(unsigned flags)
{
    std::vector<std::string> names;
    if ((flags & IFF_UP) && !(flags & IFF_RUNNING))
        names.emplace_back("NO-CARRIER");
    for (const FlagName &flag : flag_names)
        if (flags & flag.bit)
            names.emplace_back(flag.name);
    return names;
}

// Each counter with the direction and key `ip -s -s -j link` gives it.
struct CounterName {
    uint64_t nlapi_if_netstat::*member;
    const char *key;
};
constexpr CounterName rx_counters[] = {
    {&nlapi_if_netstat::rx_bytes, "bytes"},
    {&nlapi_if_netstat::rx_packets, "packets"},
    {&nlapi_if_netstat::rx_errors, "errors"},
    {&nlapi_if_netstat::rx_dropped, "dropped"},
    {&nlapi_if_netstat::rx_over_errors, "over_errors"},
    {&nlapi_if_netstat::multicast, "multicast"},
    {&nlapi_if_netstat::rx_length_errors, "length_errors"},
    {&nlapi_if_netstat::rx_crc_errors, "crc_errors"},
    {&nlapi_if_netstat::rx_frame_errors, "frame_errors"},
    {&nlapi_if_netstat::rx_fifo_errors, "fifo_errors"},
    {&nlapi_if_netstat::rx_missed_errors, "missed_errors"},
    {&nlapi_if_netstat::rx_compressed, "compressed"},
};
constexpr CounterName tx_counters[] = {
    {&nlapi_if_netstat::tx_bytes, "bytes"},
    {&nlapi_if_netstat::tx_packets, "packets"},
    {&nlapi_if_netstat::tx_errors, "errors"},
    {&nlapi_if_netstat::tx_dropped, "dropped"},
    {&nlapi_if_netstat::tx_carrier_errors, "carrier_errors"},
    {&nlapi_if_netstat::collisions, "collisions"},
    {&nlapi_if_netstat::tx_aborted_errors, "aborted_errors"},
    {&nlapi_if_netstat::tx_fifo_errors, "fifo_errors"},
    {&nlapi_if_netstat::tx_window_errors, "window_errors"},
    {&nlapi_if_netstat::tx_heartbeat_errors, "heartbeat_errors"},
    {&nlapi_if_netstat::tx_compressed, "compressed"},
};

std::string ipv4(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

template <size_t N>
nlohmann::ordered_json json_counters(const nlapi_if_netstat &stats, const CounterName (&names)[N])
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const CounterName &name : names)
        out[name.key] = stats.*name.member;
    return out;
}

nlohmann::ordered_json json_record(const nlapi_iface &iface)
{
    nlohmann::ordered_json out;
    out["ifindex"] = iface.ifindex;
    out["ifname"] = cli::field(iface.name);
    out["vrf"] = cli::field(iface.vrf);
    out["flags"] = flag_list(iface.flags);
    out["mtu"] = iface.mtu;
    if (iface.mac[0])
        out["address"] = cli::field(iface.mac);
    if (iface.alias[0])
        out["ifalias"] = cli::field(iface.alias);
    if (iface.local_addr)
        out["local"] = ipv4(iface.local_addr);
    if (iface.peer_addr)
        out["peer"] = ipv4(iface.peer_addr);
    out["stats64"] = {{"rx", json_counters(iface.stats, rx_counters)}, {"tx", json_counters(iface.stats, tx_counters)}};
    return out;
}

void print_text(const nlapi_iface &iface)
{
    std::string flags;
    for (const std::string &flag : flag_list(iface.flags)) {
        flags += flags.empty() ? "" : ",";
        flags += flag;
    }
    std::printf("%d: %s: <%s> mtu %u vrf %s\n", iface.ifindex, iface.name, flags.c_str(), iface.mtu, iface.vrf);
    if (iface.mac[0])
        std::printf("    link %s\n", iface.mac);
    if (iface.alias[0])
        std::printf("    alias %s\n", iface.alias);
    if (iface.local_addr || iface.peer_addr)
        std::printf("    local %s peer %s\n", ipv4(iface.local_addr).c_str(), ipv4(iface.peer_addr).c_str());
    const nlapi_if_netstat &s = iface.stats;
    std::printf("    RX: %12s %10s %8s %8s %8s %8s\n", "bytes", "packets", "errors", "dropped", "missed", "mcast");
    std::printf("        %12" PRIu64 " %10" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 "\n", s.rx_bytes,
                s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_missed_errors, s.multicast);
    std::printf("    TX: %12s %10s %8s %8s %8s %8s\n", "bytes", "packets", "errors", "dropped", "carrier", "collsns");
    std::printf("        %12" PRIu64 " %10" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 "\n", s.tx_bytes,
                s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_carrier_errors, s.collisions);
}

std::string ifname_filter;

void declare_show(cli::Declare &d)
{
    d.optional("IFNAME", ifname_filter);
}

int run_show()
{
    if (!ifname_filter.empty() && !cli::check_ifname("IFNAME", ifname_filter))
        return cli::kUsage;
    // About 17 MB: the list lives on the heap, zeroed (an empty alias is no alias).
    auto ifaces = std::make_unique<nlapi_ifaces>();
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        // The records of the previous VRF go: an alias the library does not write must read empty.
        std::memset(ifaces->iface, 0, sizeof(nlapi_iface) * static_cast<size_t>(std::min(ifaces->count, NLAPI_IFACES_SIZE)));
        ifaces->count = 0;
        if (nlapi_get_interfaces_composition(ifaces.get(), vrf.c_str()) < 0) {
            cli::fail("cannot list the interfaces of VRF %s", vrf.c_str());
            return false;
        }
        for (int i = 0; i < ifaces->count && i < NLAPI_IFACES_SIZE; ++i) {
            const nlapi_iface &iface = ifaces->iface[i];
            if (!ifname_filter.empty() && ifname_filter != cli::field(iface.name))
                continue;
            if (cli::options().json)
                listed.push_back(json_record(iface));
            else
                print_text(iface);
        }
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    return status;
}

} // namespace

namespace link_object {
extern const cli::Verb show_verb;
const cli::Verb show_verb = {"show", "[IFNAME]",
                             "interfaces of every VRF (or of --vrf) with their state, addresses and counters",
                             declare_show, run_show};
} // namespace link_object
