// Interface handles for the configuration commands.
#include "cli.h"
#include "shared_verbs.h"

namespace cli {

int open_handle(Cache &cache, nlapi_nliface &handle, const std::string &ifname, const std::string &vrf, unsigned flags)
{
    if (const std::string why = tools::vrf_problem(vrf); !why.empty())
        return fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
    if (!cache.ok())
        return fail("cannot initialise the namespace cache");
    if (nlapi_nliface_init(&handle, flags, ifname.c_str(), vrf.c_str(), cache.get()) != 0)
        return fail("cannot resolve %s in VRF %s", ifname.c_str(), vrf.c_str());
    if ((flags & NLAPI_NLIFACE_NO_LOOKUP) == 0 && nlapi_nliface_is_exist(&handle) != 1)
        return fail("%s does not exist in VRF %s", ifname.c_str(), vrf.c_str());
    return kOk;
}

int configure(const std::string &ifname, const std::string &vrf, const char *what,
              const std::function<int(nlapi_nliface *)> &call)
{
    discard_library_lines();
    Cache cache;
    nlapi_nliface handle;
    if (const int status = open_handle(cache, handle, ifname, vrf); status != kOk)
        return status;
    if (call(&handle) != 0)
        return fail("cannot %s %s in VRF %s", what, ifname.c_str(), vrf.c_str());
    return kOk;
}

int remove_interface(const char *what, const std::string &name)
{
    if (!check_ifname(what, name))
        return kUsage;
    return configure(name, vrf_or_default(), "remove", [](nlapi_nliface *h) { return nlapi_remove_interface(h); });
}

} // namespace cli
