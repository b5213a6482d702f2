/* libKovrhelpers.so: process identity and namespace switching by VRF name. */
#ifndef KOVR_HELPERS_H
#define KOVR_HELPERS_H

#ifdef __cplusplus
extern "C" {
#define KOVR_NOEXCEPT noexcept
#else
#define KOVR_NOEXCEPT
#endif

#define KOVR_EXPORT __attribute__((visibility("default")))

/*
 * VRF names: "1" and "" name the default VRF, which is the network and mount
 * namespace the process started in. Any other name is a single path component
 * naming a file under /var/run/netns/, shorter than 32 bytes.
 */
KOVR_EXPORT const char *lh_process_self_name_get(void) KOVR_NOEXCEPT;
KOVR_EXPORT int lh_process_self_pid_get(void) KOVR_NOEXCEPT;
/* A new descriptor of the VRF's network namespace, or -1 with errno set. */
KOVR_EXPORT int lh_netns_fd_get(const char *vrf) KOVR_NOEXCEPT;
/* Non-zero when both names denote the same VRF. */
KOVR_EXPORT int lh_netns_eq(const char *a, const char *b) KOVR_NOEXCEPT;
/* Non-zero when the name denotes the default VRF. */
KOVR_EXPORT int lh_netns_is_default(const char *vrf) KOVR_NOEXCEPT;
/* Moves the calling thread into the VRF's network namespace: 0, or -1 with errno. */
KOVR_EXPORT int lh_netns_set(const char *vrf) KOVR_NOEXCEPT;
/* Moves the calling thread back into the default network namespace: 0, or -1. */
KOVR_EXPORT int lh_netns_set_default(void) KOVR_NOEXCEPT;
/*
 * Gives the calling thread a mount namespace in which /sys shows the VRF's
 * network devices (as `ip netns exec` does); for the default VRF, the
 * process's original mount namespace. 0, or non-zero with errno set.
 */
KOVR_EXPORT int lh_mntns_set(const char *vrf) KOVR_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
