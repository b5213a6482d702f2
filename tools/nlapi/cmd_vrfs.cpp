// nlapi vrfs, nlapi ifindex: the namespace cache and interface handles.
#include "cli.h"

#include <nlapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Shows where VRFs land in the library's namespace caches, and resolves one interface name to its
// index. For vrfs, each VRF is opened through a growing row of caches, and its slot is then found
// by searching the cache's name table, where -1 means the name is not there. ifindex needs just
// one cache and a handle initialised from the name. Both report through the shared text or JSON
// output and return an exit status.
int slot_of(const nlapi_cache &cache, const std::string &vrf)
{
    for (int i = 0; i < NLAPI_CACHE_VRFS_SIZE; ++i)
        if (vrf == cli::field(cache.vrfs[i]))
            return i;
    return -1;
}

// Namespace caches as a daemon would need them for every VRF: the first
// holds the default VRF and 32 others, each further one 32 more.
class Caches {
public:
    // The cache (1, 2, ...) and slot the VRF takes; none when it cannot be opened.
    std::optional<std::pair<int, int>> place(const std::string &vrf)
    {
        // A call adds at most one cache: a new one starts with used_ at 1, so the test for a full
        // cache cannot skip it.
        for (size_t i = 0;; ++i) {
            if (i == caches_.size()) {
                caches_.push_back(std::make_unique<cli::Cache>());
                used_.push_back(1); // slot 0 is the default VRF's
                if (!caches_.back()->ok())
                    return std::nullopt;
            }
            nlapi_cache &cache = *caches_[i]->get();
            // A full cache still serves a VRF that already has a slot in it. With 33 slots taken
            // in order, the default VRF and 32 others fill cache 1, and the next VRF gets cache 2,
            // slot 1.
            if (slot_of(cache, vrf) < 0 && used_[i] >= NLAPI_CACHE_VRFS_SIZE)
                continue;
            if (nlapi_cache_get_netlink_fd(&cache, vrf.c_str()) < 0)
                return std::nullopt;
            const int slot = slot_of(cache, vrf);
            used_[i] = std::max(used_[i], slot + 1);
            return std::pair{static_cast<int>(i) + 1, slot};
        }
    }

private:
    std::vector<std::unique_ptr<cli::Cache>> caches_;
    // Runs parallel to caches_: for each cache, one more than the highest slot seen taken.
    std::vector<int> used_;
};

int run_vrfs()
{
    Caches caches;
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        const std::optional<std::pair<int, int>> place = caches.place(vrf);
        if (!place) {
            // The system's error where the library's lines give none ("Too many open files").
            const int error = errno;
            const cli::LibraryReason library = cli::library_reason();
            cli::fail_with(library, library.reason.empty() ? std::strerror(error) : "", "cannot open VRF %s",
                           vrf.c_str());
            return false;
        }
        const auto [cache, slot] = *place;
        listed.push_back({{"vrf", vrf}, {"cache", cache}, {"slot", slot}});
        if (cli::options().json)
            return true;
        if (cache == 1)
            std::printf("%-31s slot %d\n", vrf.c_str(), slot);
        else
            std::printf("%-31s slot %d of cache %d (a namespace cache holds 33 VRFs, the default and 32 others: a "
                        "daemon needs one cache more for every 32 VRFs beyond)\n",
                        vrf.c_str(), slot, cache);
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    return status;
}

std::string ifname;

void declare_ifindex(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
}

int run_ifindex()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    const std::string vrf = cli::vrf_or_default();
    cli::Cache cache;
    nlapi_nliface handle;
    if (const int status = cli::open_handle(cache, handle, ifname, vrf); status != cli::kOk)
        return status; // "IFNAME does not exist in VRF 1" among them
    if (cli::options().json)
        cli::print_json({{"ifname", ifname}, {"vrf", vrf}, {"ifindex", handle.ifindex}, {"exists", true}});
    else
        std::printf("%s in VRF %s: ifindex %d\n", ifname.c_str(), vrf.c_str(), handle.ifindex);
    return cli::kOk;
}

cli::Registrar vrfs_object{{"vrfs",
                            "every VRF and the namespace-cache slot it takes",
                            {{"", "",
                              "the default VRF, then /var/run/netns/ by name, each with its slot (and, past the "
                              "33 a cache holds, the further cache a daemon needs)",
                              nullptr, run_vrfs}}}};
cli::Registrar ifindex_object{{"ifindex",
                               "resolve an interface handle",
                               {{"", "IFNAME", "the interface's index in the VRF of --vrf, else the default VRF",
                                 declare_ifindex, run_ifindex}}}};

} // namespace
