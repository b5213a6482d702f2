// What the soak tests share: their length, the process's resident memory, and
// the failures a walk over VRFs may report while VRFs come and go.
#ifndef NLAPI_SOAK_H
#define NLAPI_SOAK_H

#include "testsupport.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace soak {

// A soak's length: `seconds`, or NLAPI_SOAK_SECONDS for a longer (or shorter) run.
std::chrono::seconds length(int seconds);

// The process's resident set, in KiB.
long resident_kib();

// Whether the log lines of a failed walk say only that a VRF for which
// `churned` holds could not be entered (it was deleted, or not yet made,
// between the directory read and the switch), each with its cause on the
// next line, and that the walk failed for it.
bool only_vanished_vrfs(const std::vector<nt::LogRecord> &log,
                        const std::function<bool(const std::string &)> &churned);

// Text of log lines, for failure messages.
std::string describe(const std::vector<nt::LogRecord> &log);

} // namespace soak

#endif
