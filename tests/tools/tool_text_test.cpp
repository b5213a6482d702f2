// The tool's readings and writings of text, without the kernel: the reason a
// failure sentence ends with, from the library's failure fields (the kernel's
// words without the attribute they name, never a check report's), the JSON
// lines of the monitor (the same text nlohmann::json prints for any name),
// and a link dump's message read to its end and no further.
#include "cli.h"
#include "json_line.h"
#include "link_facts.h"

#include <linux/rtnetlink.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A failure as nlapi_last_failure gives it.
nlapi_failure failure(int error, int check, const char *kernel = "", const char *attribute = "",
                      const char *missing = "")
{
    nlapi_failure f{};
    f.error = error;
    f.check = check;
    std::snprintf(f.kernel, sizeof(f.kernel), "%s", kernel);
    std::snprintf(f.attribute, sizeof(f.attribute), "%s", attribute);
    std::snprintf(f.missing_attribute, sizeof(f.missing_attribute), "%s", missing);
    return f;
}

TEST(ToolText, TheReasonIsTheKernelsWordsOrTheSystemsErrorNeverACheckReport)
{
    struct Case {
        nlapi_failure fields;
        const char *reason;
    } cases[] = {
        // The kernel's words, without the attribute it named (that is detail).
        {failure(EINVAL, 0, "mtu greater than device maximum", "IFLA_MTU"), "mtu greater than device maximum"},
        // An attribute alone is all the kernel said: it stays.
        {failure(EINVAL, 0, "", "IFLA_GROUP"), "refused (attribute IFLA_GROUP)"},
        {failure(EINVAL, 0, "", "", "IFLA_IFNAME"), "refused (missing attribute IFLA_IFNAME)"},
        // The system's error of the step that failed.
        {failure(EOPNOTSUPP, 0), "Operation not supported"},
        {failure(EMFILE, 0), "Too many open files"},
        // A check report is detail: never the reason, whatever the record's error says.
        {failure(0, 552), ""},
        {failure(EINVAL, 552), ""},
        {failure(0, 0), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(cli::reason_of(c.fields, "").reason, c.reason);
    }
    EXPECT_EQ(cli::reason_of(failure(0, 0), "kernel: refused\n\nsecond line\n").lines,
              (std::vector<std::string>{"kernel: refused", "second line"}));
}

TEST(ToolText, JsonLinesAreWhatNlohmannPrints)
{
    const std::string names[] = {"eth0", "", "a\"b", "back\\slash", "tab\there", std::string("nul\0x", 5), "\x7f",
                                 "caf\xc3\xa9", "bad\xff\xfe", "\x01\x1f"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string line;
        cli::JsonLine json(line);
        json.string("ifname", name).number("ifindex", -7).number("mtu", 4294967295u).boolean("secondary", true);
        cli::Words words;
        words.add("UP");
        words.add(name.c_str());
        json.strings("flags", words);
        json.close();
        nlohmann::ordered_json expected = {{"ifname", name}, {"ifindex", -7}, {"mtu", 4294967295u}, {"secondary", true}};
        expected["flags"] = {"UP", std::string(name.c_str())};
        EXPECT_EQ(line, expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
}

// A link message whose last attribute's length is no multiple of 4, in a
// buffer of exactly its length: its attributes are read to its end and no
// further (the sanitizer build sees a read past it).
TEST(ToolText, ALinkMessageIsNotReadPastItsLastAttribute)
{
    const char name[] = "lo"; // an attribute of 4 + 3 bytes
    const size_t length = NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_LENGTH(sizeof(name));
    const auto bytes = std::make_unique<uint32_t[]>((length + 3) / 4);
    std::memset(bytes.get(), 0, length);
    auto *message = reinterpret_cast<nlmsghdr *>(bytes.get());
    message->nlmsg_len = static_cast<uint32_t>(length);
    message->nlmsg_type = RTM_NEWLINK;
    static_cast<ifinfomsg *>(NLMSG_DATA(message))->ifi_index = 1;
    auto *attr = reinterpret_cast<rtattr *>(reinterpret_cast<uint8_t *>(bytes.get()) + NLMSG_LENGTH(sizeof(ifinfomsg)));
    attr->rta_type = IFLA_IFNAME;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof(name)));
    std::memcpy(RTA_DATA(attr), name, sizeof(name));
    ASSERT_EQ(length % 4, 3u);
    // The buffer holds exactly the message: a copy of that length, for the sanitizers to bound.
    std::vector<uint8_t> exact(reinterpret_cast<uint8_t *>(bytes.get()), reinterpret_cast<uint8_t *>(bytes.get()) + length);
    cli::LinkTableReader reader;
    reader.link(*reinterpret_cast<const nlmsghdr *>(exact.data()));
    const cli::LinkTable table = reader.finish();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(1).operstate, "UNKNOWN");
}

} // namespace
