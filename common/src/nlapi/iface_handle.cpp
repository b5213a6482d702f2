// The interface handle, and switching the calling thread between VRFs.
#include "cache_internal.h"
#include "check.h"
#include "fd_owner.h"
#include "last_error.h"
#include "namespace_switch.h"
#include "text_tables.h"
#include "nlapi.h"

#include "helpers/kovr_helpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <syslog.h>

int get_ifindex_by_ifname(nlapi_cache *cache, const char *ifname, size_t len, const char *vrf, int *ifindex) noexcept
{
    if (check_ptr_is_null(__func__, 33, "ifname", ifname) || check_ptr_is_null(__func__, 34, "vrf", vrf))
        return -1;
    struct ifreq ifr;
    if (check_is_lt_unsigned(__func__, 39, "sizeof(ifr.ifr_name)", sizeof(ifr.ifr_name), len))
        return -1;
    // A 16-byte name leaves no room for the terminator: the kernel would cut
    // it and find another interface.
    if (len == sizeof(ifr.ifr_name)) {
        log_add(LOG_DEBUG, "<%s> interface name '%.*s' is too long", __func__, static_cast<int>(len), ifname);
        return -1;
    }
    const int fd = nlapi_cache_get_ioctl_fd(cache, vrf);
    if (fd < 0) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_ioctl_fd failed", __func__);
        return -1;
    }
    std::memset(&ifr, 0, sizeof(ifr));
    std::memcpy(ifr.ifr_name, ifname, len);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) == 0) {
        *ifindex = ifr.ifr_ifindex;
        return 0;
    }
    if (errno == ENODEV)
        return 1;
    log_add(LOG_DEBUG, "<%s> can't call ioctl: %s", __func__, strerror(errno));
    return -1;
}

// The thread's network and mount namespace move together: when the mount
// namespace cannot follow, the thread goes back to the network namespace it
// was in, so that a failure leaves it where it was.
int change_netns(nlapi_cache *cache, const char *vrf) noexcept
{
    const int fd = nlapi_cache_get_namespace_fd(cache, vrf);
    if (fd == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_namespace_fd failed", __func__);
        return -1;
    }
    nsx::Return back(nsx::Return::To::previous);
    if (!back.ready()) {
        log_add(LOG_DEBUG, "<%s> cannot open the thread's network namespace: %s", __func__, strerror(errno));
        return -1;
    }
    if (nlapi_set_namespace_fd(fd) != 0) {
        log_add(LOG_DEBUG, "<%s> nlapi_set_namespace_fd failed", __func__);
        return -1;
    }
    if (lh_mntns_set(vrf) != 0) {
        log_add(LOG_DEBUG, "<%s> lh_mntns_set failed: %s", __func__, strerror(errno));
        if (back.back() != 0)
            log_add(LOG_DEBUG, "<%s> cannot return to the previous network namespace", __func__);
        return -1;
    }
    back.stay(); // joined: the thread stays in the VRF
    return 0;
}

extern "C" {

int nlapi_nliface_init(nlapi_nliface *nliface, unsigned flags, const char *ifname, const char *vrf,
                       nlapi_cache *nlcache) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 70, "nliface", nliface) || check_ptr_is_null(__func__, 71, "ifname", ifname) ||
        check_ptr_is_null(__func__, 72, "vrf", vrf) || check_ptr_is_null(__func__, 73, "nlcache", nlcache))
        return -1;
    std::memset(nliface->ifname, 0, sizeof(nliface->ifname));
    std::memset(nliface->vrf, 0, sizeof(nliface->vrf));
    nliface->nlcache = nullptr;
    nliface->vrf_changed = 0;
    nliface->fd = -1;
    nliface->ifindex = -1;

    const bool look_up = (flags & NLAPI_NLIFACE_NO_LOOKUP) == 0;
    const size_t name_len = std::strlen(ifname);
    // Without a lookup nothing else would refuse a name that cannot be kept
    // terminated in its field.
    if (!look_up && name_len >= sizeof(nliface->ifname)) {
        log_add(LOG_DEBUG, "<%s> interface name '%s' is too long", __func__, ifname);
        return -1;
    }
    if (strnlen(vrf, sizeof(nliface->vrf)) >= sizeof(nliface->vrf)) {
        log_add(LOG_DEBUG, "<%s> VRF name '%.*s...' is too long", __func__, NLAPI_VRF_NAME_SIZE - 1, vrf);
        return -1;
    }
    nltext::copy_bounded(nliface->ifname, ifname);
    nltext::copy_bounded(nliface->vrf, vrf);
    nliface->nlcache = nlcache;

    if (look_up && get_ifindex_by_ifname(nlcache, ifname, name_len, vrf, &nliface->ifindex) < 0) {
        log_add(LOG_DEBUG, "<%s> get_ifindex_by_ifname failed", __func__);
        return -1;
    }
    nliface->fd = nlapi_cache_get_netlink_fd(nlcache, vrf);
    if (nliface->fd == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_netlink_fd failed", __func__);
        return -1;
    }
    return 0;
}

int nlapi_nliface_is_exist(nlapi_nliface *nliface) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 103, "nliface", nliface))
        return -1;
    return nliface->ifindex != -1 ? 1 : 0;
}

int nlapi_nliface_vrf_is_changed(nlapi_nliface *nliface) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 110, "nliface", nliface))
        return -1;
    return nliface->vrf_changed;
}

int nlapi_join_interface_vrf(nlapi_nliface *nliface) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 142, "nliface", nliface))
        return -1;
    if (lh_netns_is_default(nliface->vrf) != 0)
        return 0;
    return change_netns(nliface->nlcache, nliface->vrf) == 0 ? 0 : -1;
}

int nlapi_join_default_vrf(nlapi_nliface *nliface) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 158, "nliface", nliface))
        return -1;
    // The thread never left the default VRF for an interface of it.
    if (lh_netns_is_default(nliface->vrf) != 0)
        return 0;
    return change_netns(nliface->nlcache, "1") == 0 ? 0 : -1;
}

} // extern "C"
