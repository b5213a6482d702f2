// Stand-ins that a unit test executable defines for libnl, libc and helper
// library functions: the library's objects, linked into the executable, call
// these instead of the shared libraries' own. Each one counts its calls and,
// unless a test scripted something else, forwards to the real function.
// Include this header in exactly one source file of an executable.
#ifndef NLAPI_TEST_INTERPOSE_H
#define NLAPI_TEST_INTERPOSE_H

#include "helpers/kovr_helpers.h"
#include "real_function.h"

#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>

#include <cerrno>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace fake {

// rtnl_link_alloc_cache: `script` decides each call's result; returning 1
// means "call the real one".
inline int link_cache_calls = 0;
inline std::function<int(struct nl_sock *, int, struct nl_cache **)> link_cache_script;
inline int nl_connect_result = 0; // non-zero: nl_connect fails with it
inline int usleep_calls = 0;
inline int netns_set_calls = 0;
inline int netns_set_default_calls = 0;
inline int readdir_calls = 0; // reads of any directory stream
// lh_netns_set_default still moves the thread back but reports -1.
inline bool netns_set_default_fails = false;
// Non-zero: lh_mntns_set fails with this errno, without switching.
inline int mntns_set_error = 0;
// A VRF that cannot be entered: lh_netns_set refuses this name with EPERM, as the helper library
// does for a namespace the process may not join, without switching.
inline std::string netns_set_refused;
inline int mntns_set_calls = 0;
// An entry that readdir gives with type DT_UNKNOWN, as a file system that stores no types does.
inline std::string unknown_type_entry;

inline void reset()
{
    link_cache_calls = 0;
    link_cache_script = nullptr;
    nl_connect_result = 0;
    usleep_calls = 0;
    netns_set_calls = 0;
    netns_set_default_calls = 0;
    readdir_calls = 0;
    netns_set_default_fails = false;
    mntns_set_error = 0;
    mntns_set_calls = 0;
    netns_set_refused.clear();
    unknown_type_entry.clear();
}

inline int real_link_alloc_cache(struct nl_sock *sock, int family, struct nl_cache **cache)
{
    using Fn = int(struct nl_sock *, int, struct nl_cache **);
    static Fn *fn = real<Fn>("rtnl_link_alloc_cache");
    return fn(sock, family, cache);
}

} // namespace fake

extern "C" {

int rtnl_link_alloc_cache(struct nl_sock *sock, int family, struct nl_cache **cache)
{
    ++fake::link_cache_calls;
    if (fake::link_cache_script) {
        const int rc = fake::link_cache_script(sock, family, cache);
        if (rc != 1)
            return rc;
    }
    return fake::real_link_alloc_cache(sock, family, cache);
}

int nl_connect(struct nl_sock *sock, int protocol)
{
    if (fake::nl_connect_result != 0)
        return fake::nl_connect_result;
    using Fn = int(struct nl_sock *, int);
    static Fn *fn = fake::real<Fn>("nl_connect");
    return fn(sock, protocol);
}

int usleep(useconds_t us)
{
    ++fake::usleep_calls;
    using Fn = int(useconds_t);
    static Fn *fn = fake::real<Fn>("usleep");
    return fn(us);
}

int lh_netns_set(const char *vrf) noexcept
{
    ++fake::netns_set_calls;
    if (vrf != nullptr && !fake::netns_set_refused.empty() && fake::netns_set_refused == vrf) {
        errno = EPERM;
        return -1;
    }
    using Fn = int(const char *);
    static Fn *fn = fake::real<Fn>("lh_netns_set");
    return fn(vrf);
}

int lh_netns_set_default(void) noexcept
{
    ++fake::netns_set_default_calls;
    using Fn = int();
    static Fn *fn = fake::real<Fn>("lh_netns_set_default");
    const int rc = fn();
    return fake::netns_set_default_fails ? -1 : rc;
}

int lh_mntns_set(const char *vrf) noexcept
{
    ++fake::mntns_set_calls;
    if (fake::mntns_set_error != 0) {
        errno = fake::mntns_set_error;
        return -1;
    }
    using Fn = int(const char *);
    static Fn *fn = fake::real<Fn>("lh_mntns_set");
    return fn(vrf);
}

struct dirent *readdir(DIR *dir)
{
    ++fake::readdir_calls;
    using Fn = struct dirent *(DIR *);
    static Fn *fn = fake::real<Fn>("readdir");
    struct dirent *entry = fn(dir);
    if (entry != nullptr && !fake::unknown_type_entry.empty() && fake::unknown_type_entry == entry->d_name)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

} // extern "C"

#endif
