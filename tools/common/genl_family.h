// Whether the kernel has a generic netlink family ("l2tp", "wireguard"): the
// way to tell a query that failed because the kernel lacks the feature. The
// kernel loads the family's module on demand where it can.
#ifndef NLAPI_TOOLS_GENL_FAMILY_H
#define NLAPI_TOOLS_GENL_FAMILY_H

namespace tools {

enum class Family { present, absent, unknown }; // unknown: the controller could not be asked

Family genl_family(const char *name);

// What a failure names as its reason where the kernel lacks the family.
inline constexpr char l2tp_missing[] = "the kernel has no L2TP support (module l2tp_netlink)";
inline constexpr char wireguard_missing[] = "the kernel has no WireGuard support (module wireguard)";

} // namespace tools

#endif
