// The interface groups of /etc/iproute2/group, as iproute2 names them: "0x10
// inside" or "16 inside" per line, 0 called "default" unless the file names
// it otherwise. The listings print the names, `link set ... group` takes them.
#ifndef NLAPI_GROUP_TABLE_H
#define NLAPI_GROUP_TABLE_H

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// The group's name, or its number as text when the file names it not.
std::string group_name(uint32_t group);
// The number of the group that name names; none when the file has no such name.
std::optional<uint32_t> group_number(const std::string &name);

} // namespace cli

#endif
