// VRF names: the list of every VRF in the order the tool shows them, the walk
// that visits them one by one, and the tool's way of entering one.
#include "cli.h"
#include "vrf_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

void say_stranded(const std::string &)
{
    std::fprintf(stderr, "nlapi: cannot return to the default VRF: %s\n", std::strerror(errno));
}

} // namespace

std::string vrf_or_default()
{
    return options().vrf.value_or("1");
}

std::vector<std::string> all_vrfs()
{
    return tools::vrf_list();
}

int for_each_vrf(const std::function<bool(const std::string &vrf)> &list)
{
    return for_each_vrf(options().vrf ? std::vector<std::string>{*options().vrf} : all_vrfs(), list);
}

int for_each_vrf(const std::vector<std::string> &vrfs, const std::function<bool(const std::string &vrf)> &list)
{
    int status = kOk;
    for (const std::string &vrf : vrfs) {
        discard_library_lines();
        if (const std::string why = tools::vrf_problem(vrf); !why.empty()) {
            fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
            status = kFailed;
            continue;
        }
        if (!list(vrf))
            status = kFailed;
    }
    return status;
}

VrfScope::VrfScope(const std::string &vrf) : tools::VrfScope(vrf, Reason::explained, say_stranded) {}

} // namespace cli
