// nlapi show [VRF]: the interfaces of one VRF or of every VRF, with their
// addresses and counters, as `ip -s link` shows them for one namespace.
#include "cli.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <cinttypes>
#include <linux/if.h>
#include <memory>
#include <string>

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
std::string json_counters(const nlapi_if_netstat &stats, const CounterName (&names)[N])
{
    std::string out = "{";
    for (size_t i = 0; i < N; ++i) {
        out += i ? ",\"" : "\"";
        out += names[i].key;
        out += "\":";
        out += std::to_string(stats.*names[i].member);
    }
    return out + "}";
}

std::string json_record(const nlapi_iface &iface)
{
    std::string out = "{\"ifindex\":" + std::to_string(iface.ifindex) + ",\"ifname\":" + cli::json_string(iface.name) +
                      ",\"vrf\":" + cli::json_string(iface.vrf) + ",\"flags\":[";
    const auto flags = flag_list(iface.flags);
    for (size_t i = 0; i < flags.size(); ++i) {
        out += i ? "," : "";
        out += cli::json_string(flags[i]);
    }
    out += "],\"mtu\":" + std::to_string(iface.mtu);
    if (iface.mac[0])
        out += ",\"address\":" + cli::json_string(iface.mac);
    if (iface.alias[0])
        out += ",\"ifalias\":" + cli::json_string(iface.alias);
    if (iface.local_addr)
        out += ",\"local\":" + cli::json_string(ipv4(iface.local_addr));
    if (iface.peer_addr)
        out += ",\"peer\":" + cli::json_string(ipv4(iface.peer_addr));
    out += ",\"stats64\":{\"rx\":" + json_counters(iface.stats, rx_counters) +
           ",\"tx\":" + json_counters(iface.stats, tx_counters) + "}}";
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

int run_show(cli::Args &args)
{
    constexpr const char *usage = "show [VRF]";
    if (args.words.size() > 1)
        return cli::usage_error(args, usage);
    const std::vector<std::string> vrfs = args.words.empty() ? cli::all_vrfs() : args.words;
    // About 17 MB: the list lives on the heap, zeroed (an empty alias is no alias).
    auto ifaces = std::make_unique<nlapi_ifaces>();
    int status = 0;
    for (const std::string &vrf : vrfs) {
        if (nlapi_get_interfaces_composition(ifaces.get(), vrf.c_str()) < 0) {
            cli::fail("cannot list the interfaces of VRF %s (see the system log)", vrf.c_str());
            status = 1;
        }
    }
    if (args.json)
        std::printf("[");
    for (int i = 0; i < ifaces->count; ++i) {
        if (args.json)
            std::printf("%s%s", i ? "," : "", json_record(ifaces->iface[i]).c_str());
        else
            print_text(ifaces->iface[i]);
    }
    if (args.json)
        std::printf("]\n");
    return status;
}

cli::Registrar show_command{{"show", "show [VRF]", run_show}};

} // namespace
