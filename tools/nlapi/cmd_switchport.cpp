// nlapi switchport [show]: the VLAN membership of the switch ports and port
// channels of every VRF's bridge (or of --vrf's), as nlapi_switchport_get_cfg
// reads it: each record's interface, PVID and tagged and untagged VLANs, the
// VLANs as ranges the way `bridge -c vlan show` writes them.
#include "cli.h"
#include "rtnl_dump.h"

#include <config/kovr_config.h>
#include <nlapi.h>

#include <linux/if_link.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct VlanRange {
    unsigned first, last;
};

// A record as the tool shows it.
struct Switchport {
    std::string vrf;
    std::string ifname;
    uint32_t pvid = 0; // 0: no VLAN carries the PVID flag
    std::vector<VlanRange> tagged, untagged;
};

// The interface a descriptor names, as the configuration writes its name.
std::string interface_name(const Kovrconfig_iface_desc &desc)
{
    const char *prefix = desc.type == KOVRCONFIG_IFACE_TYPE_PORT           ? "swp"
                         : desc.type == KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL ? "po"
                                                                           : "if";
    return prefix + std::to_string(desc.number);
}

// The set's VLANs (VLAN v is bit v - 1) as runs of consecutive VLANs.
std::vector<VlanRange> vlan_ranges(const Kovrconfig_bf_base &set)
{
    std::vector<VlanRange> ranges;
    const unsigned bits = std::min<unsigned>(set.size, 8 * sizeof(set.bits));
    for (unsigned bit = 0; bit < bits; ++bit) {
        if ((set.bits[bit / 8] >> (bit % 8) & 1) == 0)
            continue;
        const unsigned vlan = bit + 1;
        if (!ranges.empty() && ranges.back().last + 1 == vlan)
            ranges.back().last = vlan;
        else
            ranges.push_back({vlan, vlan});
    }
    return ranges;
}

Switchport switchport_of(const nlapi_switchport &record, const std::string &vrf)
{
    return {vrf, interface_name(record.desc), record.pvid, vlan_ranges(record.tagged), vlan_ranges(record.untagged)};
}

std::string ranges_text(const std::vector<VlanRange> &ranges)
{
    if (ranges.empty())
        return "none";
    std::string text;
    for (const VlanRange &range : ranges) {
        text += text.empty() ? "" : ",";
        text += std::to_string(range.first);
        if (range.last != range.first)
            text += "-" + std::to_string(range.last);
    }
    return text;
}

// "swp1 pvid 100 tagged 10,20-25 untagged 1,100 vrf 1"
std::string switchport_line(const Switchport &port)
{
    return port.ifname + " pvid " + (port.pvid != 0 ? std::to_string(port.pvid) : "none") + " tagged " +
           ranges_text(port.tagged) + " untagged " + ranges_text(port.untagged) + " vrf " + port.vrf;
}

// bridge's JSON keys for the VLANs: {"vlan": 20, "vlanEnd": 25}.
nlohmann::ordered_json ranges_json(const std::vector<VlanRange> &ranges)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const VlanRange &range : ranges) {
        nlohmann::ordered_json entry{{"vlan", range.first}};
        if (range.last != range.first)
            entry["vlanEnd"] = range.last;
        out.push_back(entry);
    }
    return out;
}

nlohmann::ordered_json switchport_json(const Switchport &port)
{
    nlohmann::ordered_json out{{"vrf", port.vrf}, {"ifname", port.ifname}};
    if (port.pvid != 0)
        out["pvid"] = port.pvid;
    out["tagged"] = ranges_json(port.tagged);
    out["untagged"] = ranges_json(port.untagged);
    return out;
}

// The records of the thread's current namespace (those filled before a
// failure too); false when the call failed.
bool read_switchports(const std::string &vrf, std::vector<Switchport> &ports)
{
    // PVID 0 is no VLAN: the library leaves it where no VLAN carries the flag.
    auto list = std::make_unique<nlapi_switchports>();
    const int rc = nlapi_switchport_get_cfg(list.get());
    for (int i = 0; i < list->count && i < NLAPI_SWITCHPORTS_SIZE; ++i)
        ports.push_back(switchport_of(list->port[i], vrf));
    return rc == 0;
}

// The bridges of the thread's namespace that do not filter VLANs: the VLANs
// of their ports (none, on a kernel without VLAN filtering) are not applied.
// False when the links could not be read.
bool bridges_without_vlans(std::vector<std::string> &names)
{
    ifinfomsg all{};
    return tools::rtnl_dump(RTM_GETLINK, all, [&](const nlmsghdr &message) {
        const tools::Attributes at(message, sizeof(ifinfomsg), IFLA_MAX);
        const tools::Attributes info(at[IFLA_LINKINFO], IFLA_INFO_MAX);
        if (tools::attr_string(info[IFLA_INFO_KIND]) != "bridge")
            return;
        const tools::Attributes data(info[IFLA_INFO_DATA], IFLA_BR_MAX);
        if (tools::attr_u8(data[IFLA_BR_VLAN_FILTERING]) == 0)
            names.push_back(tools::attr_string(at[IFLA_IFNAME]));
    });
}

int run_show()
{
    std::vector<Switchport> ports;
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        cli::VrfScope scope(vrf);
        if (!scope.entered()) {
            cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
            return false;
        }
        if (!read_switchports(vrf, ports)) {
            cli::fail_call("cannot read the switch ports of VRF %s", vrf.c_str());
            return false;
        }
        std::vector<std::string> bridges;
        if (!bridges_without_vlans(bridges)) {
            cli::fail("cannot read the bridges of VRF %s: %s", vrf.c_str(), std::strerror(errno));
            return false;
        }
        for (const std::string &bridge : bridges)
            std::fprintf(stderr, "nlapi: %s does not filter VLANs (vlan_filtering 0) in VRF %s\n", bridge.c_str(),
                         vrf.c_str());
        return true;
    });
    if (cli::options().json) {
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const Switchport &port : ports)
            listed.push_back(switchport_json(port));
        cli::print_json(listed);
    } else {
        for (const Switchport &port : ports)
            std::printf("%s\n", switchport_line(port).c_str());
    }
    return status;
}

cli::Registrar switchport_object{
    {"switchport",
     "the VLANs of the switch ports and port channels of every VRF's bridge",
     {{"show", "",
       "each switch port and port channel of every VRF (or of --vrf): PVID, tagged and untagged VLANs; bonded "
       "members show their port channel's; a bridge that does not filter VLANs is named",
       nullptr, run_show}},
     "show"}};

} // namespace
