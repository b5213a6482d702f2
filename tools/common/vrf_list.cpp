#include "vrf_list.h"

#include <cstring>

namespace tools {

std::vector<nlapi_vrf> vrf_states()
{
    // Room for the VRFs there were last time, then as many as the library says there are.
    static thread_local size_t room = 64;
    std::vector<nlapi_vrf> vrfs(room);
    for (;;) {
        const int total = nlapi_get_vrfs(vrfs.data(), static_cast<int>(vrfs.size()));
        if (total < 0) {
            vrfs.resize(1);
            std::memset(&vrfs[0], 0, sizeof(vrfs[0]));
            std::strcpy(vrfs[0].name, "1");
            vrfs[0].is_netns = 1;
            return vrfs;
        }
        const auto count = static_cast<size_t>(total);
        if (count <= vrfs.size()) {
            vrfs.resize(count);
            return vrfs;
        }
        room = count;
        vrfs.resize(count);
    }
}

std::vector<std::string> vrf_list()
{
    std::vector<std::string> names;
    for (const nlapi_vrf &vrf : vrf_states())
        names.emplace_back(vrf.name);
    return names;
}

} // namespace tools
