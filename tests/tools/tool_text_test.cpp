// The tool's readings and writings of text, without the kernel: the reason a
// failure sentence ends with, read from the library's text (the kernel's
// words without the attribute they name, never a check report), and the JSON
// lines of the monitor, the same text nlohmann::json prints for any name.
#include "cli.h"
#include "json_line.h"
#include "link_facts.h"

#include <linux/rtnetlink.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(ToolText, TheReasonIsTheKernelsWordsOrTheSystemsErrorNeverACheckReport)
{
    struct Case {
        const char *last_error;
        const char *reason;
    } cases[] = {
        // The kernel's words, without the attribute it named.
        {"kernel: mtu greater than device maximum (attribute IFLA_MTU)\n"
         "<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument\n",
         "mtu greater than device maximum"},
        // An attribute alone is all the kernel said: it stays.
        {"kernel: refused (attribute IFLA_GROUP)\n", "refused (attribute IFLA_GROUP)"},
        // The system's error text a log line ends with; libnl's quoted.
        {"<nlapi_interface_set_address> netlink_send_request_ack failed: Operation not supported\n",
         "Operation not supported"},
        {"<nlapi_cache_get> rtnl_link_alloc_cache failed: err_code = -12 - 'Object not found'\n", "Object not found"},
        // Check reports are detail: never the reason, whichever check wrote them.
        {"<nlapi(42):nlapi_interface_set_mtu:552> IS_LT check failed: nliface->ifindex (-1 < 0) !!!\n", ""},
        {"<nlapi(42):nlapi_interface_set_mtu:553> IS_EQ check failed: fd (-1 == -1) !!!\n", ""},
        {"<nlapi(42):nlapi_interface_set_mtu:554> IS_LE check failed: len (0 <= 0) !!!\n", ""},
        {"<nlapi(42):nlapi_nliface_init:200> PTR_IS_NULL: ch\n", ""},
        // A check report below a log line with a reason leaves that reason.
        {"<nlapi_interface_set_mtu> setns failed: Invalid argument\n"
         "<nlapi(42):nlapi_interface_set_mtu:552> IS_LT check failed: nliface->ifindex (-1 < 0) !!!\n",
         "Invalid argument"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last_error);
        const cli::LibraryReason reason = cli::reason_from_text(c.last_error);
        EXPECT_EQ(reason.reason, c.reason);
    }
    EXPECT_EQ(cli::reason_from_text("kernel: refused\n\nsecond line\n").lines,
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
