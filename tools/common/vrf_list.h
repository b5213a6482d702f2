// The VRFs of this machine in the order the tools show them: the library's
// VRF list (nlapi_get_vrfs), the default VRF "1" first, then the regular
// files of /var/run/netns/ (the default VRF's own entry, if any, not
// repeated) in natural order, where runs of digits compare by their value
// ("2" before "10") and the rest byte by byte.
#ifndef NLAPI_TOOLS_VRF_LIST_H
#define NLAPI_TOOLS_VRF_LIST_H

#include <nlapi.h>

#include <string>
#include <vector>

namespace tools {

// Each VRF with its state now; "1" alone when /var/run/netns/ cannot be read.
std::vector<nlapi_vrf> vrf_states();
// Their names.
std::vector<std::string> vrf_list();

} // namespace tools

#endif
