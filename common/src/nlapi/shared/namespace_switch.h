// The one way of the library and the tools into a VRF and back, the one
// identity of a namespace and the one test of "is a network namespace".
// Compiled into the library (hidden) and into the tools (nlapi_shared).
//
//   nsx::Return back(nsx::Return::To::default_vrf);
//   if (nsx::enter("blue", back) != 0)
//       ... errno says why; the thread has not moved ...
//   ... the thread is in VRF blue until back.back() or the end of the scope ...
#ifndef NLAPI_NAMESPACE_SWITCH_H
#define NLAPI_NAMESPACE_SWITCH_H

#include <sys/types.h>

namespace nsx {

// A namespace as the kernel tells them apart: the device and inode of its
// file (a /proc/.../ns/ file, a bind mount of one under /var/run/netns/).
struct NamespaceId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool valid() const noexcept { return ino != 0; }
    bool operator==(const NamespaceId &) const = default;

    // Invalid when the file cannot be read.
    static NamespaceId of_fd(int fd) noexcept;
    static NamespaceId of_path(const char *path) noexcept;
    // The calling thread's network namespace.
    static NamespaceId of_thread() noexcept;
};

// setns(fd, nstype): the calling thread joins the namespace of fd (nstype 0:
// of any kind). 0, or -1 with errno (the thread has not moved).
int join(int fd, int nstype) noexcept;

// Whether the open file fd is a network namespace: 0 when it is, else the
// errno that says why not (EINVAL, or what reading the file failed with),
// with what was found in *found when there is more to say ("not a
// namespace", "a directory, not a namespace", "a mount namespace, not a
// network one"; null otherwise).
int netns_problem(int fd, const char **found) noexcept;

// Brings the calling thread back: to the default VRF (through the helper
// library, lh_netns_set_default) or to the network namespace it was in when
// the guard was made. back() returns it now; once armed, the end of the
// scope does so too, unless stay() says the thread is to stay.
class Return {
public:
    enum class To { default_vrf, previous };

    explicit Return(To to) noexcept;
    ~Return();
    Return(const Return &) = delete;
    Return &operator=(const Return &) = delete;

    // The thread has moved: bring it back at the end of the scope.
    void arm() noexcept { armed_ = true; }
    // Back now (whether armed or not): 0, or -1 with errno. Disarms.
    int back() noexcept;
    // The thread stays where it is.
    void stay() noexcept { armed_ = false; }
    // To::previous: whether the namespace the thread was in could be opened
    // (errno says why not). To::default_vrf: always.
    bool ready() const noexcept { return to_ == To::default_vrf || previous_ >= 0; }

private:
    To to_;
    int previous_ = -1; // To::previous: the thread's namespace at the start
    bool armed_ = false;
};

// Moves the calling thread into the VRF's network namespace by name, through
// the helper library (lh_netns_set); the default VRF is entered in place.
// `back` is armed when the thread moved. 0, or -1 with errno.
int enter(const char *vrf, Return &back) noexcept;

} // namespace nsx

#endif
