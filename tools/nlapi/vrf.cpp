// VRF names: the list of every VRF in the order the tool shows them, the walk
// that visits them one by one, and the tool's way of entering one.
#include "cli.h"
#include "vrf_list.h"

#include <optional>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace cli {
namespace {

void say_stranded(const std::string &)
{
    std::fprintf(stderr, "nlapi: cannot return to the default VRF: %s\n", std::strerror(errno));
}

// The network namespace a /proc or /var/run/netns path names; none when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> namespace_of(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

} // namespace

void warn_if_inside_a_vrf()
{
    // Where process 1's namespace cannot be read (inside some containers),
    // a named VRF's namespace is taken for another than the default one.
    const auto own = namespace_of("/proc/self/ns/net");
    const auto init = namespace_of("/proc/1/ns/net");
    if (!own || own == init)
        return;
    for (const std::string &vrf : all_vrfs()) {
        if (vrf == "1" || namespace_of("/var/run/netns/" + vrf) != own)
            continue;
        std::fprintf(stderr,
                     "nlapi: warning: running inside the namespace of VRF %s, not in that of process 1: here "
                     "VRF \"1\" is %s's namespace, so listings show %s twice and never the default VRF; run nlapi "
                     "outside `ip netns exec`\n",
                     vrf.c_str(), vrf.c_str(), vrf.c_str());
        return;
    }
}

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

std::string read_in_vrf(const std::string &vrf, const char *what, const std::function<bool()> &read)
{
    const VrfScope scope(vrf);
    if (!scope.entered())
        return scope.why();
    if (!read())
        return std::string(what) + ": " + std::strerror(errno);
    return "";
}

VrfScope::VrfScope(const std::string &vrf) : tools::VrfScope(vrf, Reason::explained, say_stranded) {}

} // namespace cli
