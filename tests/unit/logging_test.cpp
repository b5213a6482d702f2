// Log lines, level-filtered logging and check reports, read back from syslog.
#include "check.h"
#include "nlapi.h"
#include "testsupport.h"

#include <cstdio>
#include <unistd.h>

using nt::LogRecord;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Every test here compares the whole captured log, so it is emptied first; a line left over from
// an earlier test would break the comparison.
class Logging : public testing::Test {
protected:
    void SetUp() override { nt::clear_log(); }
};

TEST_F(Logging, LogAddWritesItsLineAtThePriorityGiven)
{
    log_add(7, "<%s> setns failed", "nlapi_set_namespace_fd");
    log_add(4, "plain %d", 42);
    EXPECT_THAT(nt::take_log(), ElementsAre(LogRecord{7, "<nlapi_set_namespace_fd> setns failed"}, LogRecord{4, "plain 42"}));
}

// Filtering depends on which function is called, not on the priority passed. The error logger
// writes at 3 and at 6, while the debug and info loggers write nothing, even when given 3 or 7.
TEST_F(Logging, OnlyTheErrorLevelIsEnabled)
{
    EXPECT_EQ(nlapi_syslog_use_get(), 1);
    EXPECT_EQ(nlapi_log_level_state_get_dbgs(), 0);
    EXPECT_EQ(nlapi_log_level_state_get_errors(), 1);
    // The lookup by level answers 1 for 6 alone among the levels tried, so even 3, syslog's error
    // priority, yields 0.
    for (int level : {0, 3, 4, 5, 7})
        EXPECT_EQ(log_level_state_get(level), 0) << level;
    EXPECT_EQ(log_level_state_get(6), 1);

    nlapi_log_dbg(3, "debug %s", "never");
    nlapi_log_inf(7, "info %s", "never");
    nlapi_log_err(3, "error %s %d", "written", 3);
    nlapi_log_err(6, "error at %s", "info priority");
    EXPECT_THAT(nt::take_log(), ElementsAre(LogRecord{3, "error written 3"}, LogRecord{6, "error at info priority"}));
}

// Each check reports when its condition holds and returns 1; a passing check writes nothing.
TEST_F(Logging, CheckReportsCarryProcessFunctionLineAndExpression)
{
    int value = 1;
    EXPECT_EQ(check_ptr_is_null("f", 200, "ch", &value), 0);
    EXPECT_EQ(check_is_lt("f", 1, "x", 0, 0), 0);
    EXPECT_EQ(check_is_lt_unsigned("f", 1, "x", 96, 84), 0);
    EXPECT_EQ(check_is_eq("f", 1, "x", 1, 2), 0);
    // The bound itself counts as a hit: 34 against 33 passes, while 33 against 33 below is
    // reported.
    EXPECT_EQ(check_is_le("f", 1, "x", 34, 33), 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());

    EXPECT_EQ(check_ptr_is_null("nlapi_cache_init", 200, "ch", nullptr), 1);
    EXPECT_EQ(check_is_lt("nlapi_interface_set_mtu", 552, "nliface->ifindex", -1, 0), 1);
    EXPECT_EQ(check_is_lt_unsigned("nlapi_interface_set_name_alias", 678, "sizeof(req)", 84, 96), 1);
    // The equality check reports when both sides match, so a validity function that returned 0 is
    // caught by comparing it with 0.
    EXPECT_EQ(check_is_eq("f", 640, "network_mac_address_is_valid(mac)", 0, 0), 1);
    EXPECT_EQ(check_is_le("nlapi_cache_insert_namespace", 58, "NLAPI_CACHE_VRFS_SIZE", 33, 33), 1);
    // Read as signed, UINT64_MAX would be -1 and fall below 40; the result 0 shows the comparison
    // stays unsigned.
    EXPECT_EQ(check_is_lt_unsigned("f", 15, "count", UINT64_MAX, 40), 0);
    // The extremes of the signed range must compare correctly and print in full, which a
    // subtraction or a narrower type would not manage.
    EXPECT_EQ(check_is_lt("f", 9, "big", INT64_MIN, INT64_MAX), 1);

    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_cache_init", 200, "PTR_IS_NULL: ch"),
                            nt::report("nlapi_interface_set_mtu", 552, "IS_LT check failed: nliface->ifindex (-1 < 0) !!!"),
                            nt::report("nlapi_interface_set_name_alias", 678, "IS_LT check failed: sizeof(req) (84 < 96) !!!"),
                            nt::report("f", 640, "IS_EQ check failed: network_mac_address_is_valid(mac) (0 == 0) !!!"),
                            nt::report("nlapi_cache_insert_namespace", 58,
                                       "IS_LE check failed: NLAPI_CACHE_VRFS_SIZE (33 <= 33) !!!"),
                            nt::report("f", 9,
                                       "IS_LT check failed: big (-9223372036854775808 < 9223372036854775807) !!!")));
}

// Spells the prefix out instead of using nt::report, which pins the process name, process id,
// function and line order. The test binary must therefore run under the name logging_test.
TEST_F(Logging, ReportsNameTheProcessAndItsId)
{
    check_ptr_is_null("g", 1, "p", nullptr);
    auto log = nt::take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "<logging_test(" + std::to_string(getpid()) + "):g:1> PTR_IS_NULL: p");
}

// Turns variadic arguments into the va_list that log_vwrite takes. The leading 0 selects the
// console form, which goes to stdout and not to syslog.
void console(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vwrite(0, priority, format, args);
    va_end(args);
}

TEST_F(Logging, ConsoleFormPrefixesEachLineByPriority)
{
    struct Case {
        int priority;
        const char *prefix;
    };
    // Priorities 1, 2 and 5 share the DEFAULT prefix with 8, which lies past syslog's highest
    // priority, 7.
    const Case cases[] = {{0, "EMERG: "}, {1, "DEFAULT: "}, {2, "DEFAULT: "}, {3, "ERROR: "}, {4, "WARNING: "},
                          {5, "DEFAULT: "}, {6, "INFO: "},   {7, "DEBUG: "},   {8, "DEFAULT: "}};
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        console(c.priority, "<%s> line %d", "f", c.priority);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.prefix) + "<f> line " + std::to_string(c.priority) + "\n");
    }
    // None of the console lines above may also reach syslog.
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

} // namespace
