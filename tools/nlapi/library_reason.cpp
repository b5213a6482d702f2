// The reason of the library's last failed call, read from its text
// (nlapi_last_error()): the kernel's words where it gave them, else the
// system's error text a log line ends with. Check reports are detail, never
// the reason.
#include "cli.h"

#include <cstring>
#include <sstream>

namespace cli {
namespace {

constexpr const char kKernelLine[] = "kernel: ";

// A check report ("<nlapi(42):func:551> PTR_IS_NULL: nliface", "<...>
// IS_LT check failed: nliface->ifindex (-1 < 0) !!!"): the detail may show
// it, the sentence never.
bool is_check_report(const std::string &line)
{
    if (line.empty() || line[0] != '<')
        return false;
    const size_t end = line.find("> ");
    if (end == std::string::npos)
        return false;
    for (const char *name : {"PTR_IS_NULL: ", "IS_LT check failed: ", "IS_EQ check failed: ", "IS_LE check failed: "})
        if (line.compare(end + 2, std::strlen(name), name) == 0)
            return true;
    return false;
}

// The kernel's text of a "kernel: TEXT (attribute NAME)" line: TEXT, or the
// whole when the kernel only named an attribute ("refused (attribute IFLA_MTU)").
std::string kernel_text(const std::string &line)
{
    std::string text = line.substr(std::strlen(kKernelLine));
    const size_t attribute = text.find(" (");
    if (attribute != std::string::npos && text.compare(0, attribute, "refused") != 0)
        text.erase(attribute);
    return text;
}

// The system's error text a log line ends with ("... failed: File exists"),
// libnl's "err_code = -12 - 'Object not found'" as its quoted text.
std::string error_text(const std::string &line)
{
    const size_t failed = line.rfind("failed: ");
    if (failed == std::string::npos || is_check_report(line))
        return "";
    std::string text = line.substr(failed + std::strlen("failed: "));
    const size_t quote = text.find(" - '");
    if (text.rfind("err_code = ", 0) == 0 && quote != std::string::npos && text.back() == '\'')
        text = text.substr(quote + 4, text.size() - quote - 5);
    return text;
}

} // namespace

LibraryReason library_reason()
{
    return reason_from_text(nlapi_last_error());
}

LibraryReason reason_from_text(const std::string &last_error)
{
    LibraryReason out;
    std::istringstream text(last_error);
    for (std::string line; std::getline(text, line);)
        if (!line.empty())
            out.lines.push_back(line);
    for (const std::string &line : out.lines)
        if (line.rfind(kKernelLine, 0) == 0)
            out.reason = kernel_text(line);
    for (auto line = out.lines.rbegin(); out.reason.empty() && line != out.lines.rend(); ++line)
        out.reason = error_text(*line);
    return out;
}

} // namespace cli
