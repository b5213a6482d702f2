// Interface handles for the configuration commands.
#include "cli.h"
#include "shared_verbs.h"

#include <net/if.h>

namespace cli {

// The checks go from the widest cause to the narrowest (VRF, cache, name, existence), so the
// message names the first obstacle. The handle is for use only after kOk, and it is set up with
// cache.get(), so keep the cache alive as long as the handle is used.
int open_handle(Cache &cache, nlapi_nliface &handle, const std::string &ifname, const std::string &vrf, unsigned flags)
{
    if (const std::string why = tools::vrf_problem(vrf); !why.empty())
        return fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
    if (!cache.ok())
        return fail_with(cache.failure(), "", "cannot initialise the namespace cache");
    if (nlapi_nliface_init(&handle, flags, ifname.c_str(), vrf.c_str(), cache.get()) != 0)
        return fail_call("cannot resolve %s in VRF %s", ifname.c_str(), vrf.c_str());
    // With NLAPI_NLIFACE_NO_LOOKUP a name that does not exist is accepted; otherwise an answer
    // other than 1 is reported as a missing interface.
    if ((flags & NLAPI_NLIFACE_NO_LOOKUP) == 0 && nlapi_nliface_is_exist(&handle) != 1)
        return missing_interface(ifname, vrf);
    return kOk;
}

int configure(const std::string &ifname, const std::string &vrf, const char *what,
              const std::function<int(nlapi_nliface *)> &call)
{
    Cache cache;
    nlapi_nliface handle;
    if (const int status = open_handle(cache, handle, ifname, vrf); status != kOk)
        return status;
    if (call(&handle) != 0)
        return fail_call("cannot %s %s in VRF %s", what, ifname.c_str(), vrf.c_str());
    return kOk;
}

int missing_interface(const std::string &ifname, const std::string &vrf)
{
    std::vector<std::string> elsewhere;
    for (const std::string &other : all_vrfs()) {
        if (other == vrf || !tools::vrf_problem(other).empty())
            continue;
        const VrfScope scope(other);
        // if_nametoindex searches the network namespace the thread is in, hence a scope for each
        // VRF.
        if (scope.entered() && if_nametoindex(ifname.c_str()) != 0)
            elsewhere.push_back(other);
    }
    std::string hint;
    // Joins the names as prose, so that three hits end the message with "(VRFs blue, green and red
    // have one)" and a single one with "(VRF blue has one)".
    for (size_t i = 0; i < elsewhere.size(); ++i)
        hint += (i == 0 ? "" : i + 1 == elsewhere.size() ? " and " : ", ") + elsewhere[i];
    if (elsewhere.empty())
        return fail("%s does not exist in VRF %s", ifname.c_str(), vrf.c_str());
    return fail("%s does not exist in VRF %s (VRF%s %s %s one)", ifname.c_str(), vrf.c_str(),
                elsewhere.size() == 1 ? "" : "s", hint.c_str(), elsewhere.size() == 1 ? "has" : "have");
}

int missing_everywhere(const std::string &ifname)
{
    if (options().vrf)
        return missing_interface(ifname, *options().vrf);
    return fail("%s does not exist in any VRF that could be read", ifname.c_str());
}

int remove_interface(const char *what, const std::string &name)
{
    if (!check_ifname(what, name))
        return kUsage;
    return configure(name, vrf_or_default(), "remove", [](nlapi_nliface *h) { return nlapi_remove_interface(h); });
}

} // namespace cli
