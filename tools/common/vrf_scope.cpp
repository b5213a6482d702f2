#include "vrf_scope.h"

#include "namespace_switch.h"

#include <helpers/kovr_helpers.h>
#include <nlapi.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tools {
namespace {

constexpr const char kNetnsDir[] = "/var/run/netns/";

nsx::NamespaceId default_namespace()
{
    const int fd = lh_netns_fd_get("1");
    const nsx::NamespaceId id = fd >= 0 ? nsx::NamespaceId::of_fd(fd) : nsx::NamespaceId{};
    if (fd >= 0)
        close(fd);
    return id;
}

} // namespace

bool thread_in_default_vrf()
{
    static const nsx::NamespaceId default_id = default_namespace();
    const nsx::NamespaceId own = nsx::NamespaceId::of_thread();
    return own.valid() && own == default_id;
}

std::string vrf_problem(const std::string &vrf)
{
    if (vrf == "1")
        return "";
    if (vrf.size() >= NLAPI_VRF_NAME_SIZE)
        return "the name is longer than " + std::to_string(NLAPI_VRF_NAME_SIZE - 1) + " bytes, the longest VRF name";
    // The library's rule of what is a VRF now.
    nlapi_vrf state{};
    if (nlapi_get_vrf(vrf.c_str(), &state) != 0)
        return nlapi_last_error();
    if (state.is_netns)
        return "";
    const std::string path = kNetnsDir + vrf;
    if (state.error == ENOENT)
        return "no such VRF (" + path + " does not exist)";
    if (state.error == EINVAL)
        return path + " is not a network namespace";
    return "cannot open " + path + ": " + std::strerror(state.error);
}

bool return_to_default_vrf()
{
    // Without the right to enter namespaces even the switch to the namespace
    // the thread is in fails: where it is counts, not the switch's result.
    const int saved = errno;
    nsx::Return back(nsx::Return::To::default_vrf);
    if (back.back() == 0)
        return true;
    const int error = errno;
    if (thread_in_default_vrf()) {
        errno = saved;
        return true;
    }
    errno = error;
    return false;
}

VrfScope::VrfScope(const std::string &vrf, Reason reason, Stranded stranded) : vrf_(vrf), stranded_(stranded)
{
    if (reason == Reason::explained) {
        why_ = vrf_problem(vrf);
        if (!why_.empty())
            return;
    }
    nsx::Return back(nsx::Return::To::default_vrf);
    if (nsx::enter(vrf.c_str(), back) != 0) {
        const std::string error = std::strerror(errno);
        why_ = reason == Reason::explained ? "cannot enter its namespace: " + error : error;
        // A failed switch leaves the thread where it was; make sure of it.
        come_back();
        return;
    }
    // The return is come_back()'s, which says when the thread is stranded.
    moved_ = !lh_netns_is_default(vrf.c_str());
    back.stay();
    entered_ = true;
}

VrfScope::~VrfScope()
{
    if (moved_)
        come_back();
}

void VrfScope::come_back() const
{
    if (!return_to_default_vrf())
        stranded_(vrf_);
}

} // namespace tools
