// iproute2's words for the bits the kernel reports, shared by the commands
// that show them (link show, neigh, monitor).
#ifndef NLAPI_TOOL_IP_WORDS_H
#define NLAPI_TOOL_IP_WORDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// The IFF_* flags as `ip link` names them, in its order ("NO-CARRIER" for a
// link that is up without IFF_RUNNING).
std::vector<std::string> link_flag_words(unsigned flags);
// The NUD_* bits of a neighbour's state as `ip neigh` names them ("NONE": none).
std::vector<std::string> neigh_state_words(uint32_t state);

} // namespace cli

#endif
