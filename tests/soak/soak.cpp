#include "soak.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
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

namespace {

// "<function> rest": the rest, or nothing when the line has another form.
std::optional<std::string> after_function(const std::string &text)
{
    const size_t close = text.find("> ");
    if (text.empty() || text[0] != '<' || close == std::string::npos)
        return std::nullopt;
    return text.substr(close + 2);
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The VRF a line "cannot set 'X' namespace: REASON" or "passed over 'X': REASON"
// names after its opening (`rest`), when it is one of those.
std::optional<std::string> vrf_named(const std::string &rest, const std::string &opening, const std::string &closing)
{
    if (rest.rfind(opening, 0) != 0)
        return std::nullopt;
    const size_t end = rest.find(closing, opening.size());
    if (end == std::string::npos)
        return std::nullopt;
    return rest.substr(opening.size(), end - opening.size());
}

} // namespace

bool only_vanished_vrfs(const std::vector<nt::LogRecord> &log,
                        const std::function<bool(const std::string &)> &churned)
{
    const std::string failed = " failed";
    bool vanished = false;
    for (const nt::LogRecord &record : log) {
        const auto rest = after_function(record.text);
        if (record.priority != nt::kDebug || !rest)
            return false;
        if (const auto vrf = vrf_named(*rest, "cannot set '", "' namespace")) {
            if (!churned(*vrf))
                return false;
            vanished = true;
        } else if (const auto passed = vrf_named(*rest, "passed over '", "': ")) {
            if (!churned(*passed))
                return false;
        } else if (!ends_with(*rest, failed) || rest->find(' ') != rest->size() - failed.size()) {
            return false; // only "<function> step failed"
        }
    }
    return vanished;
}

bool only_passed_over_vrfs(const std::vector<nt::LogRecord> &log,
                           const std::function<bool(const std::string &)> &churned)
{
    for (const nt::LogRecord &record : log) {
        const auto rest = after_function(record.text);
        const auto vrf = rest ? vrf_named(*rest, "passed over '", "': ") : std::nullopt;
        if (record.priority != nt::kDebug || !vrf || !churned(*vrf))
            return false;
    }
    return true;
}

std::string describe(const std::vector<nt::LogRecord> &log)
{
    std::ostringstream out;
    for (const nt::LogRecord &record : log)
        out << "\n  " << record;
    return out.str();
}

} // namespace soak
