// nlapi vrfs, nlapi ifindex: the namespace cache and interface handles.
#include "cli.h"

#include <nlapi.h>

#include <cstring>
#include <memory>

namespace {

using cli::Cache;

int slot_of(const nlapi_cache &cache, const std::string &vrf)
{
    for (int i = 0; i < NLAPI_CACHE_VRFS_SIZE; ++i)
        if (vrf == cache.vrfs[i])
            return i;
    return -1;
}

int run_vrfs(cli::Args &args)
{
    if (!args.words.empty())
        return cli::usage_error(args, "vrfs");
    Cache cache;
    if (!cache.ok())
        return cli::fail("cannot initialise the namespace cache (see the system log)");
    int status = 0;
    if (args.json)
        std::printf("[");
    bool first = true;
    for (const std::string &vrf : cli::all_vrfs()) {
        int slot = -1;
        if (nlapi_cache_get_netlink_fd(cache.get(), vrf.c_str()) >= 0)
            slot = slot_of(*cache.get(), vrf);
        else
            status = 1;
        if (args.json) {
            std::printf("%s{\"vrf\":%s,\"slot\":%d}", first ? "" : ",", cli::json_string(vrf).c_str(), slot);
        } else if (slot >= 0) {
            std::printf("%-31s slot %d\n", vrf.c_str(), slot);
        } else {
            std::printf("%-31s (cannot be opened: see the system log)\n", vrf.c_str());
        }
        first = false;
    }
    if (args.json)
        std::printf("]\n");
    return status;
}

int run_ifindex(cli::Args &args)
{
    constexpr const char *usage = "ifindex IFNAME [VRF]";
    if (args.words.empty() || args.words.size() > 2)
        return cli::usage_error(args, usage);
    const std::string vrf = args.words.size() == 2 ? args.words[1] : "1";
    Cache cache;
    if (!cache.ok())
        return cli::fail("cannot initialise the namespace cache (see the system log)");
    nlapi_nliface handle;
    if (nlapi_nliface_init(&handle, 0, args.words[0].c_str(), vrf.c_str(), cache.get()) != 0)
        return cli::fail("cannot resolve %s in VRF %s (see the system log)", args.words[0].c_str(), vrf.c_str());
    if (args.json)
        std::printf("{\"ifname\":%s,\"vrf\":%s,\"ifindex\":%d,\"exists\":%s}\n", cli::json_string(handle.ifname).c_str(),
                    cli::json_string(vrf).c_str(), handle.ifindex, nlapi_nliface_is_exist(&handle) ? "true" : "false");
    else if (nlapi_nliface_is_exist(&handle))
        std::printf("%s in VRF %s: ifindex %d\n", handle.ifname, vrf.c_str(), handle.ifindex);
    else
        std::printf("%s in VRF %s: does not exist\n", handle.ifname, vrf.c_str());
    return nlapi_nliface_is_exist(&handle) ? 0 : 1;
}

cli::Registrar vrfs_command{{"vrfs", "vrfs", run_vrfs}};
cli::Registrar ifindex_command{{"ifindex", "ifindex IFNAME [VRF]", run_ifindex}};

} // namespace
