#include "vrfs.h"
#include "vrf_list.h"
#include "vrf_scope.h"

#include "log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace exporter {
namespace {

constexpr const char named_vrfs_directory[] = "/var/run/netns";

[[noreturn]] void cannot_return(const std::string &vrf)
{
    log_message(LogLevel::error, "cannot return to the default VRF after VRF " + vrf + ": " + std::strerror(errno));
    std::_Exit(EXIT_FAILURE);
}

} // namespace

std::vector<std::string> list_vrfs(std::string &why)
{
    why.clear();
    struct stat st{};
    if (stat(named_vrfs_directory, &st) != 0) {
        if (errno != ENOENT)
            why = std::string("cannot list ") + named_vrfs_directory + ": " + std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        why = std::string(named_vrfs_directory) + " is not a directory";
    } else if (access(named_vrfs_directory, R_OK | X_OK) != 0) {
        why = std::string("cannot list ") + named_vrfs_directory + ": " + std::strerror(errno);
    }
    return tools::vrf_list();
}

bool in_vrf(const std::string &vrf, const std::function<void()> &body, std::string &why)
{
    const tools::VrfScope scope(vrf, tools::VrfScope::Reason::explained, cannot_return);
    if (!scope.entered()) {
        why = scope.why();
        return false;
    }
    body();
    return true;
}

void return_to_default_vrf(const std::string &vrf)
{
    if (!tools::return_to_default_vrf())
        cannot_return(vrf);
}

} // namespace exporter
