// The caller's namespace cache: one namespace descriptor, netlink socket and
// ioctl socket per VRF, each socket created inside its VRF.
#include "cache_internal.h"
#include "check.h"
#include "fd_owner.h"
#include "kernel_text.h"
#include "last_error.h"
#include "namespace_switch.h"
#include "nlapi.h"

#include "helpers/kovr_helpers.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>

namespace {

constexpr int default_slot = 0;

bool slot_is_free(const nlapi_cache *ch, int i)
{
    return ch->vrfs[i][0] == '\0' && ch->namespace_fd[i] == -1 && ch->netlink_fd[i] == -1 && ch->ioctl_fd[i] == -1;
}

// The first free slot after the default one, or NLAPI_CACHE_VRFS_SIZE when all are taken.
int first_free_slot(const nlapi_cache *ch)
{
    int i = 1;
    while (i < NLAPI_CACHE_VRFS_SIZE && !slot_is_free(ch, i))
        ++i;
    return i;
}

void mark_slot_empty(nlapi_cache *ch, int i)
{
    std::memset(ch->vrfs[i], 0, sizeof(ch->vrfs[i]));
    ch->namespace_fd[i] = -1;
    ch->netlink_fd[i] = -1;
    ch->ioctl_fd[i] = -1;
}

void close_if_open(int fd)
{
    if (fd != -1)
        close(fd);
}

using CacheFds = int[NLAPI_CACHE_VRFS_SIZE];

// The three getters differ only in the descriptor they return and in their report ids.
int cache_get_fd(const char *func, int ch_line, int vrf_line, nlapi_cache *ch, const char *vrf,
                 CacheFds nlapi_cache::*field)
{
    if (check_ptr_is_null(func, ch_line, "ch", ch) || check_ptr_is_null(func, vrf_line, "vrf", vrf))
        return -1;
    int idx = -1;
    int found = nlapi_cache_get_namespace_idx(ch, vrf, &idx);
    if (found < 0) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_get_namespace_idx failed", func);
        return -1;
    }
    if (found == 0)
        return (ch->*field)[idx];
    idx = nlapi_cache_insert_namespace(ch, vrf, 0);
    if (idx == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_insert_namespace failed", func);
        return -1;
    }
    return (ch->*field)[idx];
}

} // namespace

int nlapi_cache_get_namespace_idx(nlapi_cache *ch, const char *vrf, int *idx) noexcept
{
    if (check_ptr_is_null(__func__, 14, "ch", ch) || check_ptr_is_null(__func__, 15, "vrf", vrf))
        return -1;
    for (int i = 0; i < NLAPI_CACHE_VRFS_SIZE; ++i) {
        if (ch->vrfs[i][0] == '\0')
            return 1;
        if (lh_netns_eq(ch->vrfs[i], vrf) != 0) {
            *idx = i;
            return 0;
        }
    }
    return 1;
}

extern "C" {

int nlapi_cache_init(nlapi_cache *ch) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 200, "ch", ch))
        return -1;
    for (int i = 0; i < NLAPI_CACHE_VRFS_SIZE; ++i)
        mark_slot_empty(ch, i);
    if (nlapi_cache_insert_namespace(ch, "1", NLAPI_CACHE_INSERT_DEFAULT) == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_cache_insert_namespace failed", __func__);
        return -1;
    }
    return 0;
}

int nlapi_cache_insert_namespace(nlapi_cache *ch, const char *vrf, unsigned flags) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 34, "ch", ch) || check_ptr_is_null(__func__, 35, "vrf", vrf))
        return -1;
    // An empty name would make a slot that looks free and stops every lookup
    // (the getters find "" in the default VRF's slot before they insert).
    if (vrf[0] == '\0') {
        log_add(LOG_DEBUG, "<%s> empty VRF name", __func__);
        return -1;
    }
    // A name must fit its 32-byte field with its terminator.
    if (strnlen(vrf, NLAPI_VRF_NAME_SIZE) >= NLAPI_VRF_NAME_SIZE) {
        log_add(LOG_DEBUG, "<%s> VRF name '%.*s...' is too long", __func__, NLAPI_VRF_NAME_SIZE - 1, vrf);
        return -1;
    }
    const bool is_default = (flags & NLAPI_CACHE_INSERT_DEFAULT) != 0;
    const int slot = is_default ? default_slot : first_free_slot(ch);
    if (check_is_le(__func__, 58, "NLAPI_CACHE_VRFS_SIZE", NLAPI_CACHE_VRFS_SIZE, slot))
        return -1;

    // Declared so that they are released netlink socket first, then the
    // namespace descriptor, then the ioctl socket.
    FdOwner ioctl_fd;
    FdOwner namespace_fd(lh_netns_fd_get(vrf));
    FdOwner netlink_fd;
    if (namespace_fd.get() == -1) {
        log_add(LOG_DEBUG, "<%s> lh_netns_fd_get failed for namespace '%s'", __func__, vrf);
        return -1;
    }
    // The thread enters the VRF for the sockets alone (the default VRF's entry stays where it is).
    nsx::Return back(nsx::Return::To::default_vrf);
    if (nlapi_set_namespace_fd(namespace_fd.get()) == -1) {
        log_add(LOG_DEBUG, "<%s> nlapi_set_namespace_fd failed", __func__);
        return -1;
    }
    if (!is_default)
        back.arm();
    netlink_fd.reset(socket(AF_NETLINK, SOCK_DGRAM, 0));
    if (netlink_fd.valid()) {
        ask_for_kernel_text(netlink_fd.get());
        ioctl_fd.reset(socket(AF_INET, SOCK_DGRAM, 0));
    }
    if (!netlink_fd.valid() || !ioctl_fd.valid()) {
        // The thread is brought back before the failure is told (the guard, at the return).
        log_add(LOG_DEBUG, "<%s> can't create socket: %s", __func__, strerror(errno));
        return -1;
    }
    if (!is_default && back.back() == -1) {
        log_add(LOG_DEBUG, "<%s> lh_netns_set_default failed", __func__);
        return -1;
    }
    std::memset(ch->vrfs[slot], 0, sizeof(ch->vrfs[slot]));
    std::memcpy(ch->vrfs[slot], vrf, std::strlen(vrf));
    ch->namespace_fd[slot] = namespace_fd.release();
    ch->netlink_fd[slot] = netlink_fd.release();
    ch->ioctl_fd[slot] = ioctl_fd.release();
    return slot;
}

int nlapi_cache_get_namespace_fd(nlapi_cache *ch, const char *vrf) noexcept
{
    const LastErrorScope last_error_scope;
    return cache_get_fd(__func__, 122, 123, ch, vrf, &nlapi_cache::namespace_fd);
}

int nlapi_cache_get_netlink_fd(nlapi_cache *ch, const char *vrf) noexcept
{
    const LastErrorScope last_error_scope;
    return cache_get_fd(__func__, 148, 149, ch, vrf, &nlapi_cache::netlink_fd);
}

int nlapi_cache_get_ioctl_fd(nlapi_cache *ch, const char *vrf) noexcept
{
    const LastErrorScope last_error_scope;
    return cache_get_fd(__func__, 174, 175, ch, vrf, &nlapi_cache::ioctl_fd);
}

int nlapi_cache_clear(nlapi_cache *ch) noexcept
{
    const LastErrorScope last_error_scope;
    if (ch == nullptr) {
        log_add(LOG_DEBUG, "<%s> null cache", __func__);
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < NLAPI_CACHE_VRFS_SIZE; ++i) {
        close_if_open(ch->netlink_fd[i]);
        close_if_open(ch->namespace_fd[i]);
        close_if_open(ch->ioctl_fd[i]);
        // Emptied, so that a second clear cannot close descriptors that
        // something else has opened since.
        mark_slot_empty(ch, i);
    }
    return 0;
}

int nlapi_set_namespace_fd(int fd) noexcept
{
    const LastErrorScope last_error_scope;
    if (nsx::join(fd, 0) == -1) {
        log_add(LOG_DEBUG, "<%s> setns failed", __func__);
        return -1;
    }
    return 0;
}

} // extern "C"
