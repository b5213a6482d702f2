// The filled QoS report (qos_report.h) as JSON.
#ifndef NLAPI_QOS_REPORT_WRITE_H
#define NLAPI_QOS_REPORT_WRITE_H

#include "qos_report.h"

#include <nlohmann/json.hpp>

namespace qos_report {

// The description with each entry's "done" and each object's counters
// ("found": false and no counters where the library wrote none; policers
// without "drops"), the groups in the record's order.
nlohmann::ordered_json to_json(const Report &report);

} // namespace qos_report

#endif
