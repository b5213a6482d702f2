// The reason of the library's last failed call, from the fields it gives
// (nlapi_last_failure): the kernel's words where it gave them, else the
// system's error of the step that failed. A check report's refusal has no
// reason of its own: its line is detail. The lines shown as the detail are
// nlapi_last_error()'s, as the system log receives them.
#include "cli.h"

#include <cstring>
#include <sstream>

namespace cli {

LibraryReason library_reason()
{
    nlapi_failure failure{};
    if (nlapi_last_failure(&failure) != 0)
        failure = nlapi_failure{};
    return reason_of(failure, nlapi_last_error());
}

LibraryReason reason_of(const nlapi_failure &failure, const std::string &last_error)
{
    LibraryReason out;
    std::istringstream text(last_error);
    for (std::string line; std::getline(text, line);)
        if (!line.empty())
            out.lines.push_back(line);
    if (failure.kernel[0] != '\0') {
        out.reason = field(failure.kernel); // the attribute it named is detail
    } else if (failure.attribute[0] != '\0' || failure.missing_attribute[0] != '\0') {
        // The kernel named an attribute and said no more: that is all there is.
        out.reason = "refused";
        if (failure.attribute[0] != '\0')
            out.reason += " (attribute " + field(failure.attribute) + ")";
        if (failure.missing_attribute[0] != '\0')
            out.reason += " (missing attribute " + field(failure.missing_attribute) + ")";
    } else if (failure.check == 0 && failure.error != 0) {
        out.reason = std::strerror(failure.error);
    }
    return out;
}

} // namespace cli
