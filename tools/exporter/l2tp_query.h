// The L2TP query keeps one socket for the life of the process, in the
// namespace of its first call: a long-lived process can ask one VRF only.
// The l2tp collector therefore asks in a short-lived child of its own, the
// exporter's binary started as
//   nlapi-exporter --l2tp.query-in-vrf VRF IFNAME...
// which enters the VRF, queries each session interface and writes one line
// per interface: "IFNAME\t1\tLOCAL\tPEER" (an end without an address empty)
// or "IFNAME\t0" when the query failed.
#ifndef NLAPI_EXPORTER_L2TP_QUERY_H
#define NLAPI_EXPORTER_L2TP_QUERY_H

namespace exporter {

inline constexpr char l2tp_query_flag[] = "--l2tp.query-in-vrf";

// The child's main: argv[1] is the flag. 0, or 1 when the VRF cannot be entered.
int l2tp_query_main(int argc, char **argv);

} // namespace exporter

#endif
