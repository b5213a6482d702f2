#include "vrfs.h"
#include "vrf_list.h"
#include "vrf_scope.h"

#include "log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace exporter {
namespace {

[[noreturn]] void cannot_return(const std::string &vrf)
{
    log_message(LogLevel::error, "cannot return to the default VRF after VRF " + vrf + ": " + std::strerror(errno));
    std::_Exit(EXIT_FAILURE);
}

} // namespace

std::vector<std::string> list_vrfs()
{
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
