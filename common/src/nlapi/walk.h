// The walks over VRFs that the listing queries share.
//
// A per-VRF step enters one VRF (unless it is the default), runs a worker
// there, tags the records the worker added and returns to the default VRF.
// The composition walk runs one such step for every VRF named in
// /var/run/netns/ and sums their results. The all-namespaces walk runs its
// worker in the thread's current namespace and then in every other VRF,
// moving straight from one to the next, and returns to the default VRF once
// at the end.
#ifndef NLAPI_WALK_H
#define NLAPI_WALK_H

#include "check.h"
#include "helpers/kovr_helpers.h"
#include "namespace_switch.h"
#include "nlapi.h"
#include "vrfs_internal.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <syslog.h>

namespace walk {

using vrfs::netns_dir;
// The capacity of the interface and neighbour lists: a composition walk
// starts no further step once its total has reached it.
inline constexpr int total_limit = 32768;

using DirHandle = vrfs::DirHandle;

// After lh_netns_set(vrf) failed: "<name> cannot set 'vrf' namespace" and,
// right after it, its cause "<name> 'vrf': REASON": what the name stands for
// when it is no network namespace now ("Invalid argument: not a namespace"),
// else the text of the switch's own error. errno is the cause's error.
inline void log_cannot_set(const char *name, const char *vrf)
{
    const int switch_error = errno;
    const vrfs::State state = vrfs::state_of(vrf);
    const int cause = state.is_netns ? switch_error : state.error;
    errno = cause;
    log_add(LOG_DEBUG, "<%s> cannot set '%s' namespace", name, vrf);
    log_add(LOG_DEBUG, "<%s> '%s': %s", name, vrf, state.is_netns ? strerror(switch_error) : state.reason);
    errno = cause;
}

// Brings the thread back to the default VRF: 0, or -1 after "<name> cannot
// set default namespace".
inline int return_to_default(const char *name, nsx::Return &back)
{
    if (back.back() == -1) {
        log_add(LOG_DEBUG, "<%s> cannot set default namespace", name);
        return -1;
    }
    return 0;
}

// One VRF: worker() returns a count (>= 0) or a negative value for failure;
// on success tag(count) writes the VRF's name into the records it added.
// Log lines name the step (step_name).
template <class Worker, class Tag>
int vrf_step(const char *step_name, const char *vrf, Worker &&worker, Tag &&tag)
{
    const bool is_default = lh_netns_is_default(vrf) != 0;
    nsx::Return back(nsx::Return::To::default_vrf);
    if (nsx::enter(vrf, back) == -1) {
        log_cannot_set(step_name, vrf);
        return_to_default(step_name, back);
        return -1;
    }
    const int count = worker();
    if (count < 0) {
        return_to_default(step_name, back); // in the default VRF too: the worker may have moved
        return -1;
    }
    tag(count);
    if (is_default)
        return count;
    return return_to_default(step_name, back) == 0 ? count : -1;
}

// Every VRF of /var/run/netns/ in directory order: step(vrf, total) is the
// per-VRF step, given the running total (the position of its first record).
// Only regular files are VRFs (vrfs::is_vrf_entry). A failed step (a VRF
// that cannot be entered included) logs "<func> step_name failed" and ends
// the walk with -1.
// Only a missing directory means that there are no VRFs: any other failure
// to open it (EMFILE, ENOMEM, EACCES, ...) is logged and fails the walk.
template <class Step>
int composition_walk(const char *func, const char *step_name, Step &&step)
{
    DirHandle dir = vrfs::open_netns_dir();
    if (!dir) {
        if (errno == ENOENT)
            return 0;
        log_add(LOG_DEBUG, "<%s> cannot open %s: %s", func, netns_dir, strerror(errno));
        return -1;
    }
    int total = 0;
    for (;;) {
        const bool below_limit = total < total_limit;
        const dirent *entry = readdir(dir.get());
        if (entry == nullptr || !below_limit)
            return total;
        if (!vrfs::is_vrf_entry(entry))
            continue;
        const int count = step(entry->d_name, total);
        if (count < 0) {
            log_add(LOG_DEBUG, "<%s> %s failed", func, step_name);
            return -1;
        }
        total += count;
    }
}

// The worker in the current namespace, then in every VRF other than the
// default one; a VRF that cannot be entered ends the walk with -1. worker(vrf)
// is given the namespace's name as the walk knows it ("" for the current
// one, then the directory entry's name) and returns its result (negative:
// failure, which ends the walk with that value). complete() may end the walk
// early (it is asked before the directory is opened and after every
// directory read); open_failure() is the result when /var/run/netns/ cannot
// be opened, and result() the result of a walk that visited every VRF.
template <class Worker, class Complete, class OpenFailure, class Result>
int all_namespaces_walk(const char *func, Worker &&worker, Complete &&complete, OpenFailure &&open_failure,
                        Result &&result)
{
    const int first = worker("");
    if (first < 0)
        return -1;
    if (complete())
        return result();
    DirHandle dir;
    nsx::Return back(nsx::Return::To::default_vrf);
    // Closes the directory and returns the thread to the default VRF: every
    // return after the directory was opened goes through it.
    auto set_def_vrf_and_exit = [&dir, &back](int ret) {
        dir.reset();
        return return_to_default("set_def_vrf_and_exit", back) == 0 ? ret : -1;
    };
    dir = vrfs::open_netns_dir();
    if (!dir)
        return open_failure();
    while (const dirent *entry = readdir(dir.get())) {
        if (complete())
            return set_def_vrf_and_exit(0);
        if (!vrfs::is_vrf_entry(entry) || lh_netns_is_default(entry->d_name) != 0)
            continue;
        if (nsx::enter(entry->d_name, back) == -1) {
            log_cannot_set(func, entry->d_name);
            return set_def_vrf_and_exit(-1);
        }
        const int rc = worker(entry->d_name);
        if (rc < 0)
            return set_def_vrf_and_exit(rc);
    }
    return set_def_vrf_and_exit(result());
}

} // namespace walk

#endif
