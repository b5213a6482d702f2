// The VRFs of the machine: the one reader of /var/run/netns/ and the one
// rule of what a VRF is now, shared by the VRF list, the walks over every VRF
// and the tools.
//
// The VRFs are "1" (the namespace the process started in) and the entries of
// /var/run/netns/ whose directory type is a regular file: the walks over
// every VRF visit those, and the VRF list lists them. Such an entry is a VRF
// that can be entered when it is a network namespace now (a file of the
// namespace file system whose namespace is a network one) named by at most
// 31 bytes; a file left behind by a VRF being made or deleted, a bind mount
// of another kind of namespace, a name that went away or is too long, or a
// namespace that cannot be opened (no descriptor left, no permission) is a
// VRF that cannot be entered, and its state says why.
#ifndef NLAPI_VRFS_INTERNAL_H
#define NLAPI_VRFS_INTERNAL_H

#include "nlapi.h"

#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrfs {

inline constexpr const char netns_dir[] = "/var/run/netns/";

// What a name stands for now.
struct State {
    bool is_netns = false;
    int error = 0;                          // errno of what failed; 0 for a VRF
    char reason[NLAPI_VRF_REASON_SIZE] = ""; // the system's text, with what it found
};

// The state of the namespace file open at fd.
State state_of_fd(int fd) noexcept;
// The state of a VRF name ("1" and "" are the default VRF); dir, when not
// null, is the open /var/run/netns/ the name is an entry of.
State state_of(const char *vrf, DIR *dir = nullptr) noexcept;

// Whether a directory entry names a VRF: its type is a regular file. An
// entry of any other type, one of unknown type included, is none.
inline bool is_vrf_entry(const dirent *entry) noexcept
{
    return entry->d_type == DT_REG;
}

// The order the VRFs are shown in: runs of digits compare by their value
// ("2" before "10"), the rest byte by byte.
bool natural_less(std::string_view a, std::string_view b) noexcept;

struct DirCloser {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// /var/run/netns/, open; null with errno when it cannot be opened (ENOENT:
// the machine has no VRF but the default one).
DirHandle open_netns_dir() noexcept;

// The names of the VRF entries of the open /var/run/netns/ other than the
// default VRF's own, in natural order. Throws std::bad_alloc.
std::vector<std::string> sorted_entries(DIR *dir);

} // namespace vrfs

#endif
