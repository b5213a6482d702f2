// nlapi vrfs, nlapi ifindex: the namespace cache and interface handles.
#include "cli.h"

#include <nlapi.h>

#include <cstdio>
#include <string>

namespace {

int slot_of(const nlapi_cache &cache, const std::string &vrf)
{
    for (int i = 0; i < NLAPI_CACHE_VRFS_SIZE; ++i)
        if (vrf == cli::field(cache.vrfs[i]))
            return i;
    return -1;
}

// Whether the VRF opens in a cache of its own (when the shared one is full).
bool opens_alone(const std::string &vrf)
{
    cli::Cache spare;
    return spare.ok() && nlapi_cache_get_netlink_fd(spare.get(), vrf.c_str()) >= 0;
}

constexpr const char *kNoSlot = "no slot: a namespace cache holds 33 VRFs, the default and 32 others";

int run_vrfs()
{
    cli::Cache cache;
    if (!cache.ok())
        return cli::fail("cannot initialise the namespace cache");
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    int used = 1; // slot 0 is the default VRF's
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        nlohmann::ordered_json entry = {{"vrf", vrf}};
        if (used >= NLAPI_CACHE_VRFS_SIZE && slot_of(*cache.get(), vrf) < 0) {
            if (!opens_alone(vrf)) {
                cli::fail("cannot open VRF %s", vrf.c_str());
                return false;
            }
            entry["slot"] = nullptr;
            entry["note"] = kNoSlot;
            if (!cli::options().json)
                std::printf("%-31s %s\n", vrf.c_str(), kNoSlot);
        } else {
            if (nlapi_cache_get_netlink_fd(cache.get(), vrf.c_str()) < 0) {
                cli::fail("cannot open VRF %s", vrf.c_str());
                return false;
            }
            const int slot = slot_of(*cache.get(), vrf);
            used = std::max(used, slot + 1);
            entry["slot"] = slot;
            if (!cli::options().json)
                std::printf("%-31s slot %d\n", vrf.c_str(), slot);
        }
        listed.push_back(entry);
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    return status;
}

std::string ifname;

void declare_ifindex(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
}

int run_ifindex()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    const std::string vrf = cli::vrf_or_default();
    cli::Cache cache;
    nlapi_nliface handle;
    if (const int status = cli::open_handle(cache, handle, ifname, vrf, NLAPI_NLIFACE_NO_LOOKUP); status != cli::kOk)
        return status;
    if (nlapi_nliface_init(&handle, 0, ifname.c_str(), vrf.c_str(), cache.get()) != 0)
        return cli::fail("cannot resolve %s in VRF %s", ifname.c_str(), vrf.c_str());
    const bool exists = nlapi_nliface_is_exist(&handle) == 1;
    if (cli::options().json)
        cli::print_json({{"ifname", ifname}, {"vrf", vrf}, {"ifindex", handle.ifindex}, {"exists", exists}});
    else if (exists)
        std::printf("%s in VRF %s: ifindex %d\n", ifname.c_str(), vrf.c_str(), handle.ifindex);
    else
        std::printf("%s in VRF %s: does not exist\n", ifname.c_str(), vrf.c_str());
    return exists ? cli::kOk : cli::kFailed;
}

cli::Registrar vrfs_object{{"vrfs",
                            "every VRF and the namespace-cache slot it takes",
                            {{"", "", "the default VRF, then /var/run/netns/ by name", nullptr, run_vrfs}}}};
cli::Registrar ifindex_object{{"ifindex",
                               "resolve an interface handle",
                               {{"", "IFNAME", "the interface's index in the VRF of --vrf, else the default VRF",
                                 declare_ifindex, run_ifindex}}}};

} // namespace
