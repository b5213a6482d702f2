#include "vrfs.h"
#include "vrf_list.h"

#include "helpers/kovr_helpers.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace exporter {
namespace {

struct DirCloser {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};

[[noreturn]] void cannot_return(const std::string &vrf)
{
    log_message(LogLevel::error, "cannot return to the default VRF after VRF " + vrf + ": " + std::strerror(errno));
    std::_Exit(EXIT_FAILURE);
}

struct NamespaceId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NamespaceId &) const = default;
};

NamespaceId default_namespace()
{
    NamespaceId id;
    const int fd = lh_netns_fd_get(default_vrf);
    struct stat st{};
    if (fd >= 0 && fstat(fd, &st) == 0)
        id = {st.st_dev, st.st_ino};
    if (fd >= 0)
        close(fd);
    return id;
}

bool thread_in_default_vrf()
{
    static const NamespaceId default_id = default_namespace();
    struct stat st{};
    return stat("/proc/thread-self/ns/net", &st) == 0 && NamespaceId{st.st_dev, st.st_ino} == default_id;
}

// Brings the thread back when the body returns or throws.
class DefaultVrfGuard {
public:
    explicit DefaultVrfGuard(const std::string &vrf) : vrf_(vrf) {}
    ~DefaultVrfGuard() { return_to_default_vrf(vrf_); }
    DefaultVrfGuard(const DefaultVrfGuard &) = delete;
    DefaultVrfGuard &operator=(const DefaultVrfGuard &) = delete;

private:
    const std::string &vrf_;
};

} // namespace

std::vector<std::string> list_vrfs()
{
    return tools::vrf_list();
}

bool in_vrf(const std::string &vrf, const std::function<void()> &body)
{
    if (lh_netns_is_default(vrf.c_str())) {
        body();
        return true;
    }
    if (lh_netns_set(vrf.c_str()) != 0) {
        log_message(LogLevel::debug, "cannot enter VRF " + vrf + ": " + std::strerror(errno));
        // A failed switch leaves the thread where it was; make sure of it.
        return_to_default_vrf(vrf);
        return false;
    }
    DefaultVrfGuard back(vrf);
    body();
    return true;
}

void return_to_default_vrf(const std::string &vrf)
{
    // Without the right to enter namespaces even the switch to the namespace
    // the thread is in fails: where it is counts, not the switch's result.
    if (lh_netns_set_default() == 0 || thread_in_default_vrf())
        return;
    cannot_return(vrf);
}

} // namespace exporter
