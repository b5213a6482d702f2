#include "vrfs.h"

#include "helpers/kovr_helpers.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>

namespace exporter {
namespace {

struct DirCloser {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};

[[noreturn]] void cannot_return(const std::string &vrf)
{
    log_message(LogLevel::error, "cannot return to the default VRF after VRF " + vrf + ": " + std::strerror(errno));
    std::_Exit(EXIT_FAILURE);
}

// Brings the thread back when the body returns or throws.
class DefaultVrfGuard {
public:
    explicit DefaultVrfGuard(const std::string &vrf) : vrf_(vrf) {}
    ~DefaultVrfGuard()
    {
        if (lh_netns_set_default() != 0)
            cannot_return(vrf_);
    }
    DefaultVrfGuard(const DefaultVrfGuard &) = delete;
    DefaultVrfGuard &operator=(const DefaultVrfGuard &) = delete;

private:
    const std::string &vrf_;
};

} // namespace

std::vector<std::string> list_vrfs()
{
    std::vector<std::string> vrfs{default_vrf};
    std::unique_ptr<DIR, DirCloser> dir(opendir("/var/run/netns/"));
    if (!dir)
        return vrfs;
    while (const dirent *entry = readdir(dir.get())) {
        if (entry->d_type == DT_REG && !lh_netns_is_default(entry->d_name))
            vrfs.emplace_back(entry->d_name);
    }
    std::sort(vrfs.begin() + 1, vrfs.end());
    return vrfs;
}

bool in_vrf(const std::string &vrf, const std::function<void()> &body)
{
    if (lh_netns_is_default(vrf.c_str())) {
        body();
        return true;
    }
    if (lh_netns_set(vrf.c_str()) != 0) {
        log_message(LogLevel::debug, "cannot enter VRF " + vrf + ": " + std::strerror(errno));
        // A failed switch leaves the thread where it was; make sure of it.
        return_to_default_vrf(vrf);
        return false;
    }
    DefaultVrfGuard back(vrf);
    body();
    return true;
}

void return_to_default_vrf(const std::string &vrf)
{
    if (lh_netns_set_default() != 0)
        cannot_return(vrf);
}

} // namespace exporter
