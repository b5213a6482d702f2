// Indexing a run of rtnetlink attributes by type, for every reply the
// library takes apart by hand (the tunnel queries' answers, the switchport
// dumps' links).
#ifndef NLAPI_RTATTR_INDEX_H
#define NLAPI_RTATTR_INDEX_H

#include "netlink_walk.h"

#include <linux/rtnetlink.h>

#include <algorithm>

// Indexes the attributes of len bytes from rta by type, as libnetlink's
// parse_rtattr does (types above max are ignored, the first of repeated ones
// counts), but reads nothing beyond the len bytes, however their last
// attribute ends, and prints nothing.
inline void index_rtattrs(rtattr *tb[], int max, rtattr *rta, int len) noexcept
{
    std::fill(tb, tb + max + 1, nullptr);
    nlwalk::for_each(rta, len, [&](rtattr *attr) {
        if (attr->rta_type <= max && tb[attr->rta_type] == nullptr)
            tb[attr->rta_type] = attr;
    });
}

#endif
