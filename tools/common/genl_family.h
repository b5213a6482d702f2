// Whether the kernel has a generic netlink family ("l2tp", "wireguard"): the
// way to tell a query that failed because the kernel lacks the feature. The
// kernel loads the family's module on demand where it can.
#ifndef NLAPI_TOOLS_GENL_FAMILY_H
#define NLAPI_TOOLS_GENL_FAMILY_H

namespace tools {

enum class Family { present, absent, unknown }; // unknown: the controller could not be asked

Family genl_family(const char *name);

} // namespace tools

#endif
