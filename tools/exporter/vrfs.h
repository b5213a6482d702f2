// The VRFs a scrape visits, and running code inside one of them.
#ifndef NLAPI_EXPORTER_VRFS_H
#define NLAPI_EXPORTER_VRFS_H

#include <functional>
#include <string>
#include <vector>

namespace exporter {

inline constexpr const char default_vrf[] = "1";

// Every VRF in the order the tools show them (tools::vrf_list): the default
// "1" first, then the regular files of /var/run/netns/. A missing directory
// leaves the default VRF alone (a machine with no named VRF); one that is
// there but cannot be listed (not a directory, not readable) too, and `why`
// then says so ("" otherwise).
std::vector<std::string> list_vrfs(std::string &why);

// Runs body with the calling thread in the VRF's network namespace (in place
// for the default VRF; tools::VrfScope), then brings the thread back to the
// default one. False when the VRF cannot be entered, with the reason as the
// tool gives it in `why` ("/var/run/netns/x is not a network namespace");
// body has not run then. A thread that cannot be brought back would read
// every later VRF wrongly: the process logs it and ends.
bool in_vrf(const std::string &vrf, const std::function<void()> &body, std::string &why);

// After a library call that visits a VRF itself has failed: the call may
// have failed on its way back, so the thread is brought back here (or the
// process ends, as above).
void return_to_default_vrf(const std::string &vrf);

} // namespace exporter

#endif
