#include "kovr_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t vrf_name_size = 32;
constexpr const char netns_dir[] = "/var/run/netns/";

// The namespaces the process started in, opened when the library loads.
int default_netns_fd = -1;
int default_mntns_fd = -1;

__attribute__((constructor)) void open_default_namespaces()
{
    default_netns_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    default_mntns_fd = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool is_default_name(const char *vrf)
{
    return vrf[0] == '\0' || std::strcmp(vrf, "1") == 0;
}

// A VRF other than the default is one path component under /var/run/netns/.
bool is_valid_vrf_name(const char *vrf)
{
    size_t len = strnlen(vrf, vrf_name_size);
    if (len == 0 || len >= vrf_name_size)
        return false;
    if (std::strcmp(vrf, ".") == 0 || std::strcmp(vrf, "..") == 0)
        return false;
    return std::strchr(vrf, '/') == nullptr;
}

int open_vrf_netns(const char *vrf)
{
    if (vrf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (is_default_name(vrf)) {
        if (default_netns_fd < 0) {
            errno = EBADF;
            return -1;
        }
        return fcntl(default_netns_fd, F_DUPFD_CLOEXEC, 0);
    }
    if (!is_valid_vrf_name(vrf)) {
        errno = EINVAL;
        return -1;
    }
    char path[sizeof(netns_dir) + vrf_name_size];
    std::snprintf(path, sizeof(path), "%s%s", netns_dir, vrf);
    return open(path, O_RDONLY | O_CLOEXEC);
}

int enter_netns_of(const char *vrf)
{
    Fd fd(open_vrf_netns(vrf));
    if (fd.get() < 0)
        return -1;
    return setns(fd.get(), CLONE_NEWNET) == 0 ? 0 : -1;
}

// The thread's working directory by path: joining a mount namespace moves
// it to that namespace's root, and the same path there is where it was.
class WorkingDirectory {
public:
    WorkingDirectory() : known_(getcwd(path_, sizeof(path_)) != nullptr) {}
    // Back to the path (errno kept); a directory the namespace lacks leaves
    // the thread at its root.
    void restore() const
    {
        const int saved_errno = errno;
        if (known_ && chdir(path_) != 0) {
            // the namespace lacks the directory: the thread stays at its root
        }
        errno = saved_errno;
    }

private:
    char path_[PATH_MAX];
    bool known_;
};

// Joins a mount namespace; the working directory stays the path it was.
int join_mntns(int fd, const WorkingDirectory &cwd)
{
    const int rc = setns(fd, CLONE_NEWNS) == 0 ? 0 : -1;
    cwd.restore();
    return rc;
}

// A private mount namespace for the thread with /sys remounted while the
// thread is in the VRF's network namespace, so that sysfs shows its devices.
// When /sys cannot be remounted the thread goes back to the mount namespace
// it came from (rather than stay in a private one without /sys).
int enter_vrf_mntns(const char *vrf)
{
    Fd vrf_net(open_vrf_netns(vrf));
    if (vrf_net.get() < 0)
        return -1;
    Fd own_net(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (own_net.get() < 0)
        return -1;
    Fd own_mnt(open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    if (own_mnt.get() < 0)
        return -1;
    const WorkingDirectory cwd;
    if (setns(vrf_net.get(), CLONE_NEWNET) != 0)
        return -1;
    int rc = -1;
    int saved_errno = 0;
    if (unshare(CLONE_NEWNS) == 0) {
        if (mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0) {
            umount2("/sys", MNT_DETACH);
            rc = mount(vrf, "/sys", "sysfs", 0, nullptr) == 0 ? 0 : -1;
        }
        if (rc != 0) {
            saved_errno = errno;
            join_mntns(own_mnt.get(), cwd);
        }
    } else {
        saved_errno = errno;
    }
    if (setns(own_net.get(), CLONE_NEWNET) != 0 && rc == 0) {
        saved_errno = errno;
        rc = -1;
    }
    errno = saved_errno;
    return rc;
}

int enter_default_mntns()
{
    if (default_mntns_fd < 0) {
        errno = EBADF;
        return -1;
    }
    // setns() into a mount namespace needs a filesystem context of the
    // thread's own; threads share one until they unshare it.
    if (unshare(CLONE_FS) != 0)
        return -1;
    return join_mntns(default_mntns_fd, WorkingDirectory());
}

} // namespace

extern "C" {

const char *lh_process_self_name_get(void) noexcept
{
    return program_invocation_short_name;
}

int lh_process_self_pid_get(void) noexcept
{
    return static_cast<int>(getpid());
}

int lh_netns_fd_get(const char *vrf) noexcept
{
    return open_vrf_netns(vrf);
}

int lh_netns_eq(const char *a, const char *b) noexcept
{
    if (a == nullptr || b == nullptr)
        return 0;
    if (is_default_name(a) || is_default_name(b))
        return is_default_name(a) && is_default_name(b);
    return std::strncmp(a, b, vrf_name_size) == 0;
}

int lh_netns_is_default(const char *vrf) noexcept
{
    return vrf != nullptr && is_default_name(vrf);
}

int lh_netns_set(const char *vrf) noexcept
{
    return enter_netns_of(vrf);
}

int lh_netns_set_default(void) noexcept
{
    if (default_netns_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return setns(default_netns_fd, CLONE_NEWNET) == 0 ? 0 : -1;
}

int lh_mntns_set(const char *vrf) noexcept
{
    if (vrf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return is_default_name(vrf) ? enter_default_mntns() : enter_vrf_mntns(vrf);
}

} // extern "C"
