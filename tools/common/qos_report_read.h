// A QoS report described in JSON, read into the report record
// (qos_report.h). The format (README, "QoS report files"):
//
//   {"entries": [
//     {"vrf": "1", "ifname": "eth0",
//      "policy": ["1:"],
//      "qos_class": ["1:10", "1:20"],
//      "acl": [{"rules": [{"parent": "1:", "handle": "800::800"}]}],
//      "policer": [{"parent": "1:", "handle": "800::801"}],
//      "dscp": [...], "mpls_exp": [...], "protocol_nhrp": [...], "app": [...]}]}
//
// Handles are written as tc writes them (tc_handle.h): qdiscs and classes
// "1:", "1:10", "ffff:", "root"; classifiers u32's "800::800" or a number
// ("0x5", "5").
#ifndef NLAPI_QOS_REPORT_READ_H
#define NLAPI_QOS_REPORT_READ_H

#include "qos_report.h"

#include <memory>
#include <string>

namespace qos_report {

// Reads a description from a file or from text. Null, with `error` saying
// what and where, when it cannot be read, is not JSON, or does not fit the
// format or the record's capacities. The groups are read in the library's
// order: of two faults the first in that order is the one named.
std::unique_ptr<Report> read_file(const std::string &path, std::string &error);
std::unique_ptr<Report> parse(const std::string &text, std::string &error);

} // namespace qos_report

#endif
