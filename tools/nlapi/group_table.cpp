/*
 * Translates interface group numbers to names and back through one table, read at the first lookup
 * and kept until the process ends, so later edits of the file are not seen. Without the file only
 * group 0 has a name.
 */
#include "group_table.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace cli {
namespace {

constexpr const char kGroupFile[] = "/etc/iproute2/group";

std::map<uint32_t, std::string> read_table()
{
    std::map<uint32_t, std::string> names{{0, "default"}};
    FILE *file = std::fopen(kGroupFile, "re");
    if (file == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        const char *p = line + std::strspn(line, " \t");
        unsigned number = 0;
        char name[64];
        // Hexadecimal is tried first, because %u would read "0x10 inside" as number 0 with the
        // name "x10".
        if (*p == '#' ||
            (std::sscanf(p, "0x%x %63s", &number, name) != 2 && std::sscanf(p, "%u %63s", &number, name) != 2))
            continue;
        names[number] = name;
    }
    std::fclose(file);
    return names;
}

const std::map<uint32_t, std::string> &table()
{
    static const std::map<uint32_t, std::string> names = read_table();
    return names;
}

} // namespace

std::string group_name(uint32_t group)
{
    const auto found = table().find(group);
    return found != table().end() ? found->second : std::to_string(group);
}

std::optional<uint32_t> group_number(const std::string &name)
{
    // Numbers are visited in ascending order, so a name given twice yields the lowest.
    for (const auto &[number, text] : table())
        if (text == name)
            return number;
    return std::nullopt;
}

} // namespace cli
