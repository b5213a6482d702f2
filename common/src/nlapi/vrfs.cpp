// The VRF list: the default VRF and the entries of /var/run/netns/ in the
// order the tools show them, each with what it is now (see vrfs_internal.h).
#include "vrfs_internal.h"

#include "helpers/kovr_helpers.h"
#include "last_error.h"
#include "namespace_switch.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <syslog.h>
#include <unistd.h>

#include "fd_owner.h"

namespace vrfs {
namespace {

State failed(int error, const char *found = nullptr)
{
    State state;
    state.error = error;
    if (found != nullptr)
        std::snprintf(state.reason, sizeof(state.reason), "%s: %s", std::strerror(error), found);
    else
        std::snprintf(state.reason, sizeof(state.reason), "%s", std::strerror(error));
    return state;
}

bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The end of the run of digits that starts at i.
size_t digits_end(std::string_view text, size_t i)
{
    while (i < text.size() && is_digit(text[i]))
        ++i;
    return i;
}

// The first significant digit of the run [i, end): leading zeros do not count.
size_t significant_start(std::string_view text, size_t i, size_t end)
{
    while (i + 1 < end && text[i] == '0')
        ++i;
    return i;
}

// Whether a name is no VRF name other than the default's (one path component
// of at most 31 bytes), with the state that says so.
bool name_problem(const char *vrf, State &state)
{
    const size_t len = strnlen(vrf, NLAPI_VRF_NAME_SIZE);
    if (len >= NLAPI_VRF_NAME_SIZE)
        state = failed(ENAMETOOLONG, "VRF names have at most 31 bytes");
    else if (len == 0 || std::strcmp(vrf, ".") == 0 || std::strcmp(vrf, "..") == 0 || std::strchr(vrf, '/') != nullptr)
        state = failed(EINVAL, "not a name of /var/run/netns/");
    else
        return false;
    return true;
}

void fill(nlapi_vrf &record, const char *name, const State &state)
{
    std::memset(&record, 0, sizeof(record));
    std::snprintf(record.name, sizeof(record.name), "%s", name);
    record.is_netns = state.is_netns ? 1 : 0;
    record.error = state.error;
    std::memcpy(record.reason, state.reason, sizeof(record.reason));
}

} // namespace

State state_of_fd(int fd) noexcept
{
    const char *found = nullptr;
    const int error = nsx::netns_problem(fd, &found);
    return error == 0 ? State{true} : failed(error, found);
}

State state_of(const char *vrf, DIR *dir) noexcept
{
    if (vrf == nullptr)
        return failed(EINVAL);
    const int saved_errno = errno;
    State state;
    if (lh_netns_is_default(vrf) != 0) {
        const FdOwner fd(lh_netns_fd_get("1"));
        state = fd.valid() ? state_of_fd(fd.get()) : failed(errno);
    } else if (!name_problem(vrf, state)) {
        // Non-blocking: a FIFO put there must not hold the call up.
        constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
        char path[sizeof(netns_dir) + NLAPI_VRF_NAME_SIZE];
        std::snprintf(path, sizeof(path), "%s%s", netns_dir, vrf);
        const FdOwner fd(dir != nullptr ? openat(dirfd(dir), vrf, flags) : open(path, flags));
        state = fd.valid() ? state_of_fd(fd.get()) : failed(errno);
    }
    errno = saved_errno;
    return state;
}

bool natural_less(std::string_view a, std::string_view b) noexcept
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            const size_t ei = digits_end(a, i), ej = digits_end(b, j);
            const size_t si = significant_start(a, i, ei), sj = significant_start(b, j, ej);
            // A longer run of significant digits is the larger number.
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            const int order = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (order != 0)
                return order < 0;
            if (ei - i != ej - j)
                return ei - i < ej - j;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

DirHandle open_netns_dir() noexcept
{
    return DirHandle(opendir(netns_dir));
}

std::vector<std::string> sorted_entries(DIR *dir)
{
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir))
        if (is_vrf_entry(entry) && lh_netns_is_default(entry->d_name) == 0)
            names.emplace_back(entry->d_name);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) { return natural_less(a, b); });
    return names;
}

} // namespace vrfs

extern "C" {

int nlapi_get_vrfs(nlapi_vrf *vrfs, int size) noexcept
{
    const LastErrorScope last_error_scope;
    if (size < 0 || (vrfs == nullptr && size > 0)) {
        log_add(LOG_DEBUG, "<%s> no room for the list: %d records at %p", __func__, size, static_cast<void *>(vrfs));
        errno = EINVAL;
        return -1;
    }
    const vrfs::DirHandle dir = vrfs::open_netns_dir();
    if (!dir && errno != ENOENT) {
        const int error = errno;
        log_add(LOG_DEBUG, "<%s> cannot open %s: %s", __func__, vrfs::netns_dir, std::strerror(error));
        errno = error;
        return -1;
    }
    try {
        const std::vector<std::string> names = dir ? vrfs::sorted_entries(dir.get()) : std::vector<std::string>{};
        if (names.size() >= static_cast<size_t>(INT32_MAX)) {
            log_add(LOG_DEBUG, "<%s> %zu entries in %s", __func__, names.size(), vrfs::netns_dir);
            errno = EOVERFLOW;
            return -1;
        }
        if (size > 0)
            vrfs::fill(vrfs[0], "1", vrfs::state_of("1"));
        const size_t stored = std::min(names.size(), static_cast<size_t>(size > 0 ? size - 1 : 0));
        for (size_t i = 0; i < stored; ++i)
            vrfs::fill(vrfs[i + 1], names[i].c_str(), vrfs::state_of(names[i].c_str(), dir.get()));
        return static_cast<int>(names.size()) + 1;
    } catch (const std::bad_alloc &) {
        log_add(LOG_DEBUG, "<%s> out of memory", __func__);
        errno = ENOMEM;
        return -1;
    }
}

int nlapi_get_vrf(const char *vrf, nlapi_vrf *vrf_state) noexcept
{
    const LastErrorScope last_error_scope;
    if (vrf == nullptr || vrf_state == nullptr) {
        log_add(LOG_DEBUG, "<%s> null argument", __func__);
        errno = EINVAL;
        return -1;
    }
    vrfs::fill(*vrf_state, vrf, vrfs::state_of(vrf));
    return 0;
}

} // extern "C"
