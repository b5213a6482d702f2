// The shared small tables: a link-layer address as text exactly to its
// field's end and never past it, a name copy that leaves nothing of an
// earlier name, state names as iproute2 writes them.
#include "testsupport.h"
#include "text_tables.h"

#include <linux/if.h>
#include <string>

namespace {

TEST(TextTables, LinkLayerAddressesFitOrAreRefused)
{
    const unsigned char mac[6] = {0x02, 0x00, 0xab, 0xcd, 0xef, 0x01};
    const struct {
        size_t len;
        size_t size;
        bool written;
        const char *text;
    } cases[] = {
        {6, 18, true, "02:00:ab:cd:ef:01"}, // exactly: 17 characters and the terminator
        {6, 17, false, "untouched"},
        {1, 3, true, "02"},
        {0, 1, true, ""},
        {0, 0, false, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + " bytes into " + std::to_string(c.size));
        char text[32] = "untouched";
        EXPECT_EQ(nltext::mac_text(mac, c.len, text, c.size), c.written);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(TextTables, ANameCopyIsCutAndLeavesNothingOfTheLastOne)
{
    char field[8];
    nltext::copy_bounded(field, "a-long-interface-name");
    EXPECT_EQ(std::string(field, sizeof(field)), std::string("a-long-") + '\0');
    nltext::copy_bounded(field, "ab");
    EXPECT_EQ(std::string(field, sizeof(field)), std::string("ab") + std::string(6, '\0'));
}

TEST(TextTables, StateNamesAsIproute2WritesThem)
{
    EXPECT_STREQ(nltext::oper_state_name(IF_OPER_UP), "UP");
    EXPECT_STREQ(nltext::oper_state_name(IF_OPER_LOWERLAYERDOWN), "LOWERLAYERDOWN");
    EXPECT_STREQ(nltext::oper_state_name(200), "UNKNOWN");
    std::string all;
    for (const nltext::NudName &n : nltext::nud_names)
        all += std::string(all.empty() ? "" : " ") + n.name;
    EXPECT_EQ(all, "INCOMPLETE REACHABLE STALE DELAY PROBE FAILED NOARP PERMANENT");
    EXPECT_EQ(nltext::nud_names[1].bit, NUD_REACHABLE);
}

} // namespace
