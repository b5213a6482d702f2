// nlapi link set|del|move: an interface's properties, its removal and its
// move into another VRF. `nlapi link show` lives in cmd_show.cpp.
#include "cli.h"
#include "shared_verbs.h"

#include <nlapi.h>

#include <cstdio>
#include <string>

namespace {

constexpr uint32_t kMtuMin = 68;    // the least an IPv4 interface takes
constexpr uint32_t kMtuMax = 65536; // the loopback's; devices refuse what they cannot carry
constexpr size_t kAliasMax = 48;    // what the library's alias request has room for
constexpr char kIfname[] = "IFNAME";

std::string ifname, property, value, target_vrf;
bool value_given = false;
bool to_given = false;

void declare_set(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.positional("PROPERTY", property);
    d.optional("VALUE", value, &value_given);
}

int run_set()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    const std::string vrf = cli::vrf_or_default();
    const bool is_state = property == "up" || property == "down";
    const bool known = is_state || property == "mtu" || property == "group" || property == "mac" || property == "alias";
    if (!known)
        return cli::bad_argument("PROPERTY: unknown property '%s' (mtu, up, down, group, mac, alias)",
                                 property.c_str());
    if (is_state && value_given)
        return cli::bad_argument("%s takes no value: unexpected '%s'", property.c_str(), value.c_str());
    if (!is_state && !value_given)
        return cli::bad_argument("%s needs a value", property.c_str());
    if (is_state) {
        const int shutdown = property == "down" ? 1 : 0;
        return cli::configure(ifname, vrf, "set the state of",
                              [shutdown](nlapi_nliface *h) { return nlapi_interface_set_shutdown(h, shutdown); });
    }
    if (property == "mtu") {
        uint32_t mtu = 0;
        if (!cli::parse_u32("MTU", value, mtu, kMtuMin, kMtuMax))
            return cli::kUsage;
        return cli::configure(ifname, vrf, "set the MTU of",
                              [mtu](nlapi_nliface *h) { return nlapi_interface_set_mtu(h, mtu); });
    }
    if (property == "group") {
        uint32_t group = 0;
        if (!cli::parse_u32("GROUP", value, group, 0, UINT32_MAX))
            return cli::kUsage;
        return cli::configure(ifname, vrf, "set the group of",
                              [group](nlapi_nliface *h) { return nlapi_interface_set_group(h, group); });
    }
    if (property == "mac") {
        uint8_t mac[6];
        if (!cli::parse_mac("MAC", value, mac))
            return cli::kUsage;
        return cli::configure(ifname, vrf, "set the MAC address of",
                              [&mac](nlapi_nliface *h) { return nlapi_interface_set_address(h, mac); });
    }
    if (value.size() > kAliasMax)
        return cli::bad_argument("TEXT: the alias is %zu bytes long; at most %zu fit", value.size(), kAliasMax);
    return cli::configure(ifname, vrf, "set the alias of",
                          [](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, value.c_str()); });
}

void declare_move(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.option("--to", target_vrf, "VRF", "the VRF to move the interface into", &to_given);
}

int run_move()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    if (!to_given)
        return cli::bad_argument("--to VRF is missing: the VRF to move %s into", ifname.c_str());
    if (!cli::check_vrf("--to", target_vrf))
        return cli::kUsage;
    const std::string from = cli::vrf_or_default();
    if (const std::string why = tools::vrf_problem(target_vrf); !why.empty())
        return cli::fail("cannot enter VRF %s: %s", target_vrf.c_str(), why.c_str());
    cli::Cache cache;
    nlapi_nliface handle;
    if (const int status = cli::open_handle(cache, handle, ifname, from); status != cli::kOk)
        return status;
    if (nlapi_interface_set_net_namespace(&handle, target_vrf.c_str()) != 0)
        return cli::fail("cannot move %s from VRF %s to VRF %s", ifname.c_str(), from.c_str(), target_vrf.c_str());
    std::printf("%s moved to VRF %s: ifindex %d\n", cli::field(handle.ifname).c_str(), cli::field(handle.vrf).c_str(),
                handle.ifindex);
    return cli::kOk;
}

cli::Registrar link_object_registrar{
    {"link",
     "network interfaces: their state, addresses and counters, and their properties",
     {link_object::show_verb,
      {"set", "IFNAME mtu N | up | down | group N | mac XX:XX:XX:XX:XX:XX | alias TEXT",
       "change one property of an interface (in the VRF of --vrf, else the default VRF)", declare_set, run_set},
      cli::del_verb<kIfname>("remove an interface"),
      {"move", "IFNAME --to VRF", "move an interface from the VRF of --vrf (else the default VRF) into VRF",
       declare_move, run_move}},
     "show"}};
cli::ShortForm show_short{"show", "link", "show"};
cli::ShortForm set_short{"set", "link", "set"};
cli::ShortForm move_short{"move", "link", "move"};

} // namespace
