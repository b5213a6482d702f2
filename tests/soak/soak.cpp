#include "soak.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace soak {

std::chrono::seconds length(int seconds)
{
    if (const char *value = std::getenv("NLAPI_SOAK_SECONDS"))
        seconds = std::atoi(value);
    return std::chrono::seconds(seconds > 0 ? seconds : 1);
}

long resident_kib()
{
    long pages = 0, resident = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

bool only_vanished_vrfs(const std::vector<nt::LogRecord> &log, const std::regex &vrf)
{
    static const std::regex cannot_enter("<[a-z_]+> cannot set '([^']*)' namespace");
    static const std::regex step_failed("<[a-z_]+> [a-z_]+ failed");
    bool vanished = false;
    for (const nt::LogRecord &record : log) {
        std::smatch match;
        if (record.priority == nt::kDebug && std::regex_match(record.text, match, cannot_enter) &&
            std::regex_match(match[1].str(), vrf))
            vanished = true;
        else if (record.priority != nt::kDebug || !std::regex_match(record.text, step_failed))
            return false;
    }
    return vanished;
}

std::string describe(const std::vector<nt::LogRecord> &log)
{
    std::ostringstream out;
    for (const nt::LogRecord &record : log)
        out << "\n  " << record;
    return out.str();
}

} // namespace soak
