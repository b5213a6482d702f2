// VRF names: the list of every VRF in the order the tool shows them, why one
// cannot be entered, and the walk that visits them one by one.
#include "cli.h"

#include <helpers/kovr_helpers.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace cli {
namespace {

constexpr const char *kNetnsDir = "/var/run/netns/";

// Natural order: runs of digits compare by their value, the rest byte by byte.
bool natural_less(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            // Leading zeros do not count; a longer run of significant digits is larger.
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            const int order = a.compare(si, ei - si, b, sj, ej - sj);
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

} // namespace

bool is_default_vrf(const std::string &vrf)
{
    return vrf == "1";
}

std::string vrf_or_default()
{
    return options().vrf.value_or("1");
}

std::vector<std::string> all_vrfs()
{
    std::vector<std::string> named;
    if (DIR *dir = opendir(kNetnsDir)) {
        while (const struct dirent *entry = readdir(dir))
            if (entry->d_type == DT_REG && !is_default_vrf(entry->d_name))
                named.emplace_back(entry->d_name);
        closedir(dir);
    }
    std::sort(named.begin(), named.end(), natural_less);
    named.insert(named.begin(), "1");
    return named;
}

std::string vrf_problem(const std::string &vrf)
{
    if (is_default_vrf(vrf))
        return "";
    if (vrf.size() >= NLAPI_VRF_NAME_SIZE)
        return "the name is longer than " + std::to_string(NLAPI_VRF_NAME_SIZE - 1) + " bytes, the longest VRF name";
    const std::string path = kNetnsDir + vrf;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "no such VRF (" + path + " does not exist)"
                               : "cannot open " + path + ": " + std::strerror(errno);
    struct statfs fs {};
    const bool is_netns = fstatfs(fd, &fs) == 0 && fs.f_type == NSFS_MAGIC;
    close(fd);
    if (!is_netns)
        return path + " is not a network namespace";
    return "";
}

int for_each_vrf(const std::function<bool(const std::string &vrf)> &list)
{
    return for_each_vrf(options().vrf ? std::vector<std::string>{*options().vrf} : all_vrfs(), list);
}

int for_each_vrf(const std::vector<std::string> &vrfs, const std::function<bool(const std::string &vrf)> &list)
{
    int status = kOk;
    for (const std::string &vrf : vrfs) {
        discard_library_lines();
        if (const std::string why = vrf_problem(vrf); !why.empty()) {
            fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
            status = kFailed;
            continue;
        }
        if (!list(vrf))
            status = kFailed;
    }
    return status;
}

VrfScope::VrfScope(const std::string &vrf)
{
    if (const std::string why = vrf_problem(vrf); !why.empty()) {
        why_ = why;
        return;
    }
    if (is_default_vrf(vrf)) {
        entered_ = true;
        return;
    }
    moved_ = true;
    if (lh_netns_set(vrf.c_str()) != 0) {
        why_ = std::string("cannot enter its namespace: ") + std::strerror(errno);
        return;
    }
    entered_ = true;
}

VrfScope::~VrfScope()
{
    if (moved_ && lh_netns_set_default() != 0)
        std::fprintf(stderr, "nlapi: cannot return to the default VRF: %s\n", std::strerror(errno));
}

} // namespace cli
