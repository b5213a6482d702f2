// nlapi zones: the security zones (the named groups of /etc/iproute2/group)
// and their interfaces in every VRF (or in that of --vrf), with the VRF of each.
#include "cli.h"

#include <nlapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Member {
    std::string ifname, vrf;
};
// Members arrive VRF by VRF, so those of one VRF stand next to each other; print_zone relies on
// that.
struct Zone {
    std::string name;
    uint32_t group = 0;
    std::vector<Member> members;
};

// --all means one thing in this tool (every entry of `neigh`); zones lists every VRF without it.
bool all_given = false;

void declare_zones(cli::Declare &d)
{
    // Declaring the flag here lets run_zones refuse it with a reason of its own.
    d.flag("--all", all_given, "refused: zones lists every VRF unless --vrf names one");
}

void print_zone(const Zone &zone)
{
    std::string line = zone.name + " group " + std::to_string(zone.group) + ":";
    const std::string *vrf = nullptr;
    for (const Member &member : zone.members) {
        // A VRF heading is written only where the VRF changes: eth0 and eth1 in VRF 1 and eth2 in
        // VRF blue give "inside group 16: vrf 1: eth0 eth1; vrf blue: eth2".
        if (vrf == nullptr || *vrf != member.vrf) {
            line += std::string(vrf ? ";" : "") + " vrf " + member.vrf + ":";
            vrf = &member.vrf;
        }
        line += " " + member.ifname;
    }
    std::printf("%s\n", line.c_str());
}

nlohmann::ordered_json json_zone(const Zone &zone)
{
    // Made an array at once, so a zone without interfaces is written as [] and not as null.
    nlohmann::ordered_json ifaces = nlohmann::ordered_json::array();
    for (const Member &member : zone.members)
        ifaces.push_back({{"ifname", member.ifname}, {"vrf", member.vrf}});
    return {{"name", zone.name}, {"group", zone.group}, {"ifaces", ifaces}};
}

int run_zones()
{
    if (all_given)
        return cli::bad_argument("zones takes no --all: it lists every VRF unless --vrf names one");
    // About 33 MB, zeroed once: each VRF's names are written over the previous ones.
    auto record = std::make_unique<nlapi_zones>();
    std::vector<Zone> zones;
    bool group_file_failed = false;
    // A VRF that fails turns the status into a failure, but the walk goes on and the zones
    // gathered from the others are still printed.
    int status = cli::for_each_vrf([&](const std::string &vrf) {
        if (group_file_failed)
            return false; // said once for every VRF
        cli::VrfScope scope(vrf);
        if (!scope.entered()) {
            cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
            return false;
        }
        // Zeroes the counts the previous VRF left, so that its interfaces do not carry over into
        // this one; on the first pass count is 0 and the loop does nothing.
        for (int i = 0; i < record->count && i < NLAPI_ZONES_SIZE; ++i)
            record->zone[i].count = 0;
        if (nlapi_get_zones_composition_all(record.get()) < 0) {
            // A failure with initialized at 0 is put down to the group file, which the later VRFs
            // would need too, so they are skipped; other failures concern this VRF alone.
            group_file_failed = record->initialized == 0;
            if (group_file_failed)
                cli::fail_call("cannot read the security zones of /etc/iproute2/group");
            else
                cli::fail_call("cannot list the security zones of VRF %s", vrf.c_str());
            return false;
        }
        const int count = std::min(record->count, NLAPI_ZONES_SIZE);
        // The first VRF that succeeds supplies names and groups. Members are then added by
        // position, which holds as long as each VRF lists the zones in the same order.
        if (zones.empty()) {
            for (int i = 0; i < count; ++i)
                zones.push_back({cli::field(record->zone[i].name), record->zone[i].group, {}});
        }
        for (int i = 0; i < count && i < static_cast<int>(zones.size()); ++i) {
            const nlapi_zone &zone = record->zone[i];
            for (int k = 0; k < zone.count && k < NLAPI_ZONE_IFACES_SIZE; ++k)
                zones[static_cast<size_t>(i)].members.push_back({cli::field(zone.ifaces[k]), vrf});
        }
        return true;
    });
    if (cli::options().json) {
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const Zone &zone : zones)
            listed.push_back(json_zone(zone));
        cli::print_json(listed);
    } else {
        for (const Zone &zone : zones)
            print_zone(zone);
    }
    return status;
}

cli::Registrar zones_object{{"zones",
                             "security zones: the named groups of /etc/iproute2/group and their interfaces",
                             {{"", "",
                               "the zones with their interfaces in every VRF (or in that of --vrf), each with its VRF",
                               declare_zones, run_zones}}}};

} // namespace
