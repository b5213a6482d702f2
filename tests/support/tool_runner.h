// Running the nlapi tool of the same build tree (NLAPI_TOOL_PATH, which the
// tool tests' build defines) from a test: the same shell runners as
// testsupport.h, with the tool's path in front of the arguments.
#ifndef NLAPI_TOOL_RUNNER_H
#define NLAPI_TOOL_RUNNER_H

#include "testsupport.h"

#include <string>
#include <vector>

#ifndef NLAPI_TOOL_PATH
#error "the tool tests' build defines NLAPI_TOOL_PATH"
#endif

namespace nt {

inline std::string nlapi_path()
{
    return NLAPI_TOOL_PATH;
}
// `nlapi ARGS` (ARGS as a /bin/sh command line takes them): status and output.
inline Output nlapi(const std::string &args)
{
    return run(nlapi_path() + " " + args);
}
// Its standard output; a non-zero exit fails the test (nt::must).
inline std::string nlapi_must(const std::string &args)
{
    return must(nlapi_path() + " " + args);
}
// Its standard output as JSON (nt::json).
inline nlohmann::json nlapi_json(const std::string &args)
{
    return json(nlapi_path() + " " + args);
}

// Waits (10 s at most) until no IPv6 address of the VRFs is tentative: two
// listings compared then differ in nothing the kernel changes meanwhile
// (its duplicate address detection ends a second or two after a link is up).
inline void until_addresses_settled(const std::vector<std::string> &vrfs)
{
    std::string tentative;
    for (const std::string &vrf : vrfs)
        tentative += in_vrf(vrf, "ip -6 addr show tentative") + ";";
    must("for i in $(seq 200); do [ -z \"$(" + tentative + ")\" ] && exit 0; sleep 0.05; done; exit 1");
}

} // namespace nt

#endif
