// The way into a VRF and back (see namespace_switch.h).
#include "namespace_switch.h"

#include "helpers/kovr_helpers.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace nsx {
namespace {

// What a namespace of another kind than the network one is called.
const char *other_kind(int type)
{
    switch (type) {
    case CLONE_NEWNS:
        return "a mount namespace, not a network one";
    case CLONE_NEWUTS:
        return "a UTS namespace, not a network one";
    case CLONE_NEWIPC:
        return "an IPC namespace, not a network one";
    case CLONE_NEWUSER:
        return "a user namespace, not a network one";
    case CLONE_NEWPID:
        return "a PID namespace, not a network one";
    case CLONE_NEWCGROUP:
        return "a cgroup namespace, not a network one";
#ifdef CLONE_NEWTIME
    case CLONE_NEWTIME:
        return "a time namespace, not a network one";
#endif
    default:
        return "a namespace of another kind, not a network one";
    }
}

NamespaceId id_of(const struct stat &st)
{
    return NamespaceId{st.st_dev, st.st_ino};
}

} // namespace

NamespaceId NamespaceId::of_fd(int fd) noexcept
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? id_of(st) : NamespaceId{};
}

NamespaceId NamespaceId::of_path(const char *path) noexcept
{
    struct stat st {};
    return stat(path, &st) == 0 ? id_of(st) : NamespaceId{};
}

NamespaceId NamespaceId::of_thread() noexcept
{
    return of_path("/proc/thread-self/ns/net");
}

int join(int fd, int nstype) noexcept
{
    return setns(fd, nstype) == 0 ? 0 : -1;
}

int netns_problem(int fd, const char **found) noexcept
{
    *found = nullptr;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return errno;
    if (fs.f_type != NSFS_MAGIC) {
        struct stat st {};
        *found = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "a directory, not a namespace" : "not a namespace";
        return EINVAL;
    }
    // A kernel too old to say a namespace's kind (before 4.11) has it taken for a network one.
    const int type = ioctl(fd, NS_GET_NSTYPE);
    if (type >= 0 && type != CLONE_NEWNET) {
        *found = other_kind(type);
        return EINVAL;
    }
    return 0;
}

Return::Return(To to) noexcept : to_(to)
{
    if (to_ == To::previous)
        previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

Return::~Return()
{
    if (armed_)
        back();
    if (previous_ >= 0) {
        const int saved_errno = errno;
        close(previous_);
        errno = saved_errno;
    }
}

int Return::back() noexcept
{
    armed_ = false;
    if (to_ == To::default_vrf)
        return lh_netns_set_default() == 0 ? 0 : -1;
    if (previous_ < 0) {
        errno = EBADF;
        return -1;
    }
    return join(previous_, CLONE_NEWNET);
}

int enter(const char *vrf, Return &back) noexcept
{
    if (lh_netns_is_default(vrf) != 0)
        return 0;
    if (lh_netns_set(vrf) != 0)
        return -1;
    back.arm();
    return 0;
}

} // namespace nsx
