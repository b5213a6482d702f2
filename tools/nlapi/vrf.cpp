// VRF names: the list of every VRF in the order the tool shows them, why one
// cannot be entered, and the walk that visits them one by one.
#include "cli.h"
#include "vrf_list.h"

#include <helpers/kovr_helpers.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace cli {
namespace {

constexpr const char *kNetnsDir = "/var/run/netns/";

} // namespace

bool is_default_vrf(const std::string &vrf)
{
    return vrf == "1";
}

std::string vrf_or_default()
{
    return options().vrf.value_or("1");
}

std::vector<std::string> all_vrfs()
{
    return tools::vrf_list();
}

std::string vrf_problem(const std::string &vrf)
{
    if (is_default_vrf(vrf))
        return "";
    if (vrf.size() >= NLAPI_VRF_NAME_SIZE)
        return "the name is longer than " + std::to_string(NLAPI_VRF_NAME_SIZE - 1) + " bytes, the longest VRF name";
    const std::string path = kNetnsDir + vrf;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "no such VRF (" + path + " does not exist)"
                               : "cannot open " + path + ": " + std::strerror(errno);
    struct statfs fs {};
    const bool is_netns = fstatfs(fd, &fs) == 0 && fs.f_type == NSFS_MAGIC;
    close(fd);
    if (!is_netns)
        return path + " is not a network namespace";
    return "";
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
        if (const std::string why = vrf_problem(vrf); !why.empty()) {
            fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
            status = kFailed;
            continue;
        }
        if (!list(vrf))
            status = kFailed;
    }
    return status;
}

VrfScope::VrfScope(const std::string &vrf)
{
    if (const std::string why = vrf_problem(vrf); !why.empty()) {
        why_ = why;
        return;
    }
    if (is_default_vrf(vrf)) {
        entered_ = true;
        return;
    }
    moved_ = true;
    if (lh_netns_set(vrf.c_str()) != 0) {
        why_ = std::string("cannot enter its namespace: ") + std::strerror(errno);
        return;
    }
    entered_ = true;
}

VrfScope::~VrfScope()
{
    if (moved_ && lh_netns_set_default() != 0)
        std::fprintf(stderr, "nlapi: cannot return to the default VRF: %s\n", std::strerror(errno));
}

} // namespace cli
