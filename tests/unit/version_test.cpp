// The library's version and its records' layouts as a program that loads it
// at run time asks for them.
#include "nlapi.h"
#include "testsupport.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

TEST(VersionTest, IsTheProjectsVersionIntoEachPointerGiven)
{
    unsigned major = 99, minor = 99, patch = 99;
    ASSERT_EQ(nlapi_version(&major, &minor, &patch), 0);
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u", major, minor, patch);
    EXPECT_STREQ(text, NLAPI_TEST_VERSION);
    unsigned only_minor = 99;
    EXPECT_EQ(nlapi_version(nullptr, &only_minor, nullptr), 0);
    EXPECT_EQ(only_minor, minor);
    EXPECT_STREQ(nlapi_last_error(), "");
}

struct LayoutCase {
    const char *record;
    const char *field;
    size_t offset, size;
};

// A record, a field, a member of the event's union, a platform record's
// field and a reserved one: each as this build laid it out.
const LayoutCase layouts[] = {
    {"nlapi_iface", nullptr, 0, sizeof(nlapi_iface)},
    {"nlapi_iface", "stats", offsetof(nlapi_iface, stats), sizeof(nlapi_if_netstat)},
    {"nlapi_event", "data.link", offsetof(nlapi_event, data.link), sizeof(nlapi_event_link)},
    {"nlapi_event", "data.room", offsetof(nlapi_event, data), NLAPI_EVENT_DATA_SIZE},
    {"network_ip_address", "addr", offsetof(network_ip_address, addr), sizeof(network_ip_address::addr)},
    {"nlapi_monitor_stats", "reserved", offsetof(nlapi_monitor_stats, reserved), 3 * sizeof(uint64_t)},
};

TEST(RecordLayoutTest, GivesEachRecordsAndFieldsPlaceAndSize)
{
    for (const LayoutCase &c : layouts) {
        size_t offset = 1234, size = 1234;
        ASSERT_EQ(nlapi_record_layout(c.record, c.field, &offset, &size), 0) << c.record << " " << (c.field ? c.field : "");
        EXPECT_EQ(offset, c.offset) << c.record << " " << (c.field ? c.field : "");
        EXPECT_EQ(size, c.size) << c.record << " " << (c.field ? c.field : "");
    }
    size_t size = 0;
    EXPECT_EQ(nlapi_record_layout("nlapi_arp", "vrf", nullptr, &size), 0); // no room for the offset: none asked
    EXPECT_EQ(size, size_t{NLAPI_VRF_NAME_SIZE});
}

TEST(RecordLayoutTest, ANameItDoesNotKnowIsENOENTWithoutAReason)
{
    const char *const unknown[][2] = {{"nlapi_nosuch", nullptr}, {"nlapi_iface", "nosuch"}, {"nlapi_event", "link"},
                                      {"nlapi_iface_", nullptr}, {"nlapi_iface", ""}};
    nt::clear_log();
    for (const auto &name : unknown) {
        size_t offset = 7, size = 7;
        errno = 0;
        EXPECT_EQ(nlapi_record_layout(name[0], name[1], &offset, &size), -1) << name[0];
        EXPECT_EQ(errno, ENOENT) << name[0];
        EXPECT_EQ(offset + size, 14u) << "written for " << name[0];
        EXPECT_STREQ(nlapi_last_error(), "");
    }
    EXPECT_TRUE(nt::take_log().empty());
}

TEST(RecordLayoutTest, ANullRecordOrSizeIsEINVALWithItsReason)
{
    nt::clear_log();
    size_t size = 0;
    errno = 0;
    EXPECT_EQ(nlapi_record_layout(nullptr, nullptr, nullptr, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(nlapi_last_error(), "<nlapi_record_layout> no record name given");
    EXPECT_EQ(nlapi_record_layout("nlapi_iface", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(nlapi_last_error(), "<nlapi_record_layout> no room for the size given");
    const std::vector<nt::LogRecord> expected = {{LOG_DEBUG, "<nlapi_record_layout> no record name given"},
                                                 {LOG_DEBUG, "<nlapi_record_layout> no room for the size given"}};
    EXPECT_EQ(nt::take_log(), expected);
}

} // namespace
