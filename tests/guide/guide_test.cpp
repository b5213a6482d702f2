// The examples of GUIDE.md, each run as its reader would run it: the set-up
// shown beside it, the program (compiled from the guide by the build), the
// checks shown after it. What the program prints must be the output the
// guide shows, and what it writes to the system log the guide's log lines
// (none, when the guide shows none).
#include "testsupport.h"
#include "tunnel_setup.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kExamples = NLAPI_GUIDE_EXAMPLES;

// The file's contents; false when there is no such file.
bool read_file(const std::string &path, std::string &text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> example_names()
{
    std::string names;
    if (!read_file(kExamples + "/examples.txt", names))
        return {};
    return lines_of(names);
}

// "<name(1234):..." as "<name(PID):...": a check report's process id.
std::string without_pid(std::string text)
{
    const size_t open = text.find('(');
    const size_t close = text.find("):", open);
    if (text.rfind('<', 0) == 0 && open != std::string::npos && close != std::string::npos &&
        text.find_first_not_of("0123456789", open + 1) == close)
        text.replace(open + 1, close - open - 1, "PID");
    return text;
}

std::string priority_name(int priority)
{
    static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return priority >= 0 && priority < 8 ? names[priority] : "?";
}

// The kernel features an example's needs= names.
void require(const std::string &feature)
{
    if (feature == "l2tp") {
        NLAPI_REQUIRE_L2TP();
    } else if (feature == "wireguard") {
        NLAPI_REQUIRE_WIREGUARD();
    } else if (feature == "vlan_bridge") {
        NLAPI_REQUIRE_VLAN_BRIDGE();
    } else if (feature == "bond") {
        NLAPI_REQUIRE_BOND();
    } else {
        NLAPI_REQUIRE_KERNEL(nt::kernel_has_link_kind(feature), "link kind " + feature);
    }
}

class GuideExample : public testing::TestWithParam<std::string> {
protected:
    std::string path(const std::string &suffix) const { return kExamples + "/" + GetParam() + suffix; }

    // Runs a shell block of the example (setup or check), if it has one.
    void run_block(const std::string &suffix) const
    {
        std::string text;
        if (read_file(path(suffix), text))
            nt::must("sh -e " + path(suffix));
    }
};

TEST_P(GuideExample, RunsAsTheGuideShows)
{
    std::string needs;
    ASSERT_TRUE(read_file(path(".needs"), needs));
    for (const std::string &feature : lines_of(needs)) {
        require(feature);
        if (IsSkipped() || HasFatalFailure())
            return;
    }
    run_block(".setup");
    ASSERT_FALSE(HasFatalFailure());

    nt::clear_log();
    const nt::Output result = nt::run(path(""));
    const std::vector<nt::LogRecord> log = nt::take_log();
    ASSERT_EQ(result.status, 0) << "standard output:\n" << result.out << "standard error:\n" << result.err;

    std::string expected;
    if (read_file(path(".output"), expected)) {
        EXPECT_EQ(result.out, expected);
    }
    std::vector<std::string> logged;
    for (const nt::LogRecord &record : log)
        logged.push_back(priority_name(record.priority) + " " + without_pid(record.text));
    std::vector<std::string> expected_log;
    std::string syslog;
    if (read_file(path(".syslog"), syslog)) {
        for (const std::string &line : lines_of(syslog)) {
            const size_t text = line.find(' ') + 1; // after the priority
            expected_log.push_back(line.substr(0, text) + without_pid(line.substr(text)));
        }
    }
    EXPECT_EQ(logged, expected_log) << "what the example wrote to the system log";

    run_block(".check");
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideExample, testing::ValuesIn(example_names()),
                         [](const testing::TestParamInfo<std::string> &param_info) { return param_info.param; });

} // namespace
