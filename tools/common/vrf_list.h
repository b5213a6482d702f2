// The VRFs of this machine in the order the tools show them: the default VRF
// "1" first, then the regular files of /var/run/netns/ (the default VRF's own
// entry, if any, not repeated) in natural order, where runs of digits compare
// by their value ("2" before "10") and the rest byte by byte.
#ifndef NLAPI_TOOLS_VRF_LIST_H
#define NLAPI_TOOLS_VRF_LIST_H

#include <string>
#include <vector>

namespace tools {

bool natural_less(const std::string &a, const std::string &b);
std::vector<std::string> vrf_list();

} // namespace tools

#endif
