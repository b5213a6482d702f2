// What the zone listing's kernel tests share.
#ifndef NLAPI_ZONE_SUPPORT_H
#define NLAPI_ZONE_SUPPORT_H

#include "nlapi.h"

#include <cstring>
#include <string>
#include <vector>

namespace nt {

// The member names of a zone record, in its order.
inline std::vector<std::string> zone_members(const nlapi_zone &zone)
{
    std::vector<std::string> names;
    for (int i = 0; i < zone.count; ++i)
        names.emplace_back(zone.ifaces[i], strnlen(zone.ifaces[i], sizeof(zone.ifaces[i])));
    return names;
}

} // namespace nt

#endif
