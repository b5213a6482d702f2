// The open-descriptor limit of a tool that holds descriptors per VRF (the
// namespace caches, a monitor's socket per VRF): at a thousand VRFs the
// usual soft limit of 1,024 runs out where the hard limit would serve.
#ifndef NLAPI_TOOLS_DESCRIPTOR_LIMIT_H
#define NLAPI_TOOLS_DESCRIPTOR_LIMIT_H

namespace tools {

// Raises the process's soft limit of open descriptors (RLIMIT_NOFILE) to its
// hard limit, as daemons that hold a descriptor per VRF do; false, with
// errno set, when the limits cannot be read or set.
bool raise_descriptor_limit();

} // namespace tools

#endif
