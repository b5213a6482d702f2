#include "soak.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace soak {

// Text without a leading number reads as 0 and becomes 1 second.
std::chrono::seconds length(int seconds)
{
    if (const char *value = std::getenv("NLAPI_SOAK_SECONDS"))
        seconds = std::atoi(value);
    return std::chrono::seconds(seconds > 0 ? seconds : 1);
}

// The second number in statm counts resident pages: 300 pages of 4096 bytes give 300 * 4 = 1200
// KiB. An unreadable file gives -1.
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

} // namespace

bool only_vanished_vrfs(const std::vector<nt::LogRecord> &log,
                        const std::function<bool(const std::string &)> &churned)
{
    const std::string cannot = "cannot set '", namespace_end = "' namespace", failed = " failed";
    bool vanished = false;
    std::string cause_due; // "'X': ", the opening of the cause line that follows "cannot set 'X' namespace"
    for (const nt::LogRecord &record : log) {
        const auto rest = after_function(record.text);
        if (record.priority != nt::kDebug || !rest)
            return false;
        if (!cause_due.empty()) {
            if (rest->rfind(cause_due, 0) != 0 || rest->size() == cause_due.size())
                return false;
            cause_due.clear();
        } else if (rest->rfind(cannot, 0) == 0 && ends_with(*rest, namespace_end)) {
            const std::string vrf = rest->substr(cannot.size(), rest->size() - cannot.size() - namespace_end.size());
            if (!churned(vrf))
                return false;
            vanished = true;
            cause_due = "'" + vrf + "': ";
        } else if (!ends_with(*rest, failed) || rest->find(' ') != rest->size() - failed.size()) {
            return false; // only "<function> step failed"
        }
    }
    return vanished && cause_due.empty();
}

std::string describe(const std::vector<nt::LogRecord> &log)
{
    std::ostringstream out;
    for (const nt::LogRecord &record : log)
        out << "\n  " << record;
    return out.str();
}

} // namespace soak
