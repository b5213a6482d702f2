/*
 * Moves the calling thread into a VRF's network namespace for the life of a VrfScope and back
 * again. The constructor ends with either entered_ set or a reason in why_; moved_ is set only
 * after a real switch and decides whether the destructor has anything to undo. The scope has to
 * end on the thread that made it, as it is that thread which is moved.
 */
#include "vrf_scope.h"

#include <helpers/kovr_helpers.h>
#include <nlapi.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tools {
namespace {

constexpr const char kNetnsDir[] = "/var/run/netns/";

// Device and inode together identify a namespace, whichever path it was reached by.
struct NamespaceId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NamespaceId &) const = default;
};

NamespaceId default_namespace()
{
    NamespaceId id;
    const int fd = lh_netns_fd_get("1");
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0)
        id = {st.st_dev, st.st_ino};
    if (fd >= 0)
        close(fd);
    return id;
}

} // namespace

bool thread_in_default_vrf()
{
    static const NamespaceId default_id = default_namespace();
    struct stat st {};
    return stat("/proc/thread-self/ns/net", &st) == 0 && NamespaceId{st.st_dev, st.st_ino} == default_id;
}

std::string vrf_problem(const std::string &vrf)
{
    if (vrf == "1")
        return "";
    if (vrf.size() >= NLAPI_VRF_NAME_SIZE)
        return "the name is longer than " + std::to_string(NLAPI_VRF_NAME_SIZE - 1) + " bytes, the longest VRF name";
    const std::string path = kNetnsDir + vrf;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "no such VRF (" + path + " does not exist)"
                               : "cannot open " + path + ": " + std::strerror(errno);
    // A named namespace is mounted over its file, so the descriptor lies on nsfs; a plain file
    // without that mount is on another filesystem.
    struct statfs fs {};
    const bool is_netns = fstatfs(fd, &fs) == 0 && fs.f_type == NSFS_MAGIC;
    close(fd);
    if (!is_netns)
        return path + " is not a network namespace";
    return "";
}

bool return_to_default_vrf()
{
    // Without the right to enter namespaces even the switch to the namespace
    // the thread is in fails: where it is counts, not the switch's result.
    const int saved = errno;
    if (lh_netns_set_default() == 0)
        return true;
    const int error = errno;
    if (thread_in_default_vrf()) {
        errno = saved;
        return true;
    }
    // The check above may have changed errno, and the stranded handler relies on it.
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
    // moved_ stays false, so the destructor leaves the thread alone.
    if (lh_netns_is_default(vrf.c_str())) {
        entered_ = true;
        return;
    }
    if (lh_netns_set(vrf.c_str()) != 0) {
        // The text is taken first because come_back() can overwrite errno.
        const std::string error = std::strerror(errno);
        why_ = reason == Reason::explained ? "cannot enter its namespace: " + error : error;
        // A failed switch leaves the thread where it was; make sure of it.
        come_back();
        return;
    }
    moved_ = entered_ = true;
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
