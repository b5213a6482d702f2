// Security zones: group files bind-mounted over /etc/iproute2/group inside the
// test's own mount namespace, and interface groups in several VRFs, against
// the group names `ip -j link` shows from the same file.
#include "nlapi.h"
#include "testsupport.h"
#include "zone_support.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Source of the bind mount. Tests that change the group file after mounting write to this path.
constexpr const char kFixture[] = "/run/nlapi-group";

void write_file(const std::string &path, const std::string &content)
{
    // Mode "w" truncates the existing file in place and keeps its inode, which is why a later
    // write shows through the bind mount. A file renamed over this path would leave the mount on
    // the old one. The ASSERT below leaves only this helper, not the calling test.
    FILE *out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr) << path;
    std::fputs(content.c_str(), out);
    std::fclose(out);
}

// The group file every later reading sees; rewriting it changes the mounted file.
void use_group_file(const std::string &content)
{
    // The source must exist before it can be bind-mounted, so the file is written first.
    write_file(kFixture, content);
    nt::must(std::string("mount --bind ") + kFixture + " /etc/iproute2/group");
}

// Sets only the number on the link; which zone name goes with it depends on the group file.
void add_to_group(const std::string &vrf, const std::string &ifname, int group)
{
    nt::must(nt::in_vrf(vrf, "ip link set " + ifname + " group " + std::to_string(group)));
}

// Each test gets a new record and an emptied log, so whatever take_log() returns stems from the
// test itself.
class Zones : public testing::Test {
protected:
    void SetUp() override { nt::clear_log(); }

    // make_unique value-initializes the record, so a test starts with "initialized" and "count" at
    // 0 unless it sets them. It lives on the heap because it has room for 256 zones of up to 4094
    // names each.
    std::unique_ptr<nlapi_zones> zones = std::make_unique<nlapi_zones>();
};

// Decimal and 0x numbers, trailing comments, blank and comment lines; each
// zone lists exactly the interfaces that ip puts in its group.
TEST_F(Zones, GroupFileFormsAndMembersMatchIp)
{
    // Eight lines give four zones: the comment, the empty line, the line of blanks and the
    // indented comment give none. 0x10 is 16 and 0x1F is 31, and the last line has no newline, so
    // the end of the file must end a line too.
    use_group_file("# zones of this router\n"
                   "0\tzero\n"
                   "0x10 sixteen # a trailing comment\n"
                   "\n"
                   "   \t \n"
                   "  \t# an indented comment\n"
                   "7 seven\n"
                   "0x1F thirty-one");
    nt::add_veth("z16a", "1", "z16b", "1");
    nt::add_veth("z7", "1", "z99", "1");
    add_to_group("1", "z16a", 16);
    add_to_group("1", "z16b", 16);
    add_to_group("1", "z7", 7);
    add_to_group("1", "z99", 99);

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), 4);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());
    EXPECT_EQ(zones->initialized, 1);
    ASSERT_EQ(zones->count, 4);
    // Zones keep the order of the file, not of their numbers: "sixteen" stands before "seven".
    const std::pair<const char *, uint32_t> expected[] = {
        {"zero", 0}, {"sixteen", 16}, {"seven", 7}, {"thirty-one", 31}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_STREQ(zones->zone[i].name, expected[i].first);
        EXPECT_EQ(zones->zone[i].group, expected[i].second);
        // Both sides are ordered vectors, so the library must list the members in the same order
        // as ip, not just the same set.
        EXPECT_EQ(nt::zone_members(zones->zone[i]), nt::ip_group_members("1", expected[i].first));
    }
    EXPECT_THAT(nt::zone_members(zones->zone[1]), testing::UnorderedElementsAre("z16a", "z16b"));
    // A group without interfaces still keeps its zone.
    EXPECT_THAT(nt::zone_members(zones->zone[3]), IsEmpty());
    for (int i = 0; i < 4; ++i)
        EXPECT_THAT(nt::zone_members(zones->zone[i]), testing::Not(testing::Contains("z99"))) << "group 99 has no zone";
}

TEST_F(Zones, CorruptedLineFailsTheQueryAndLeavesTheRecordUninitialized)
{
    // The bad line stands between two good ones, so the checks show both that "zero" was stored
    // before it and that "one" was not read after it.
    use_group_file("0 zero\n  \tnot-a-number here\n1 one\n");
    // As "initialized" stays 0, the second attempt reads the file again. The count is still 1
    // then, not 2, so a new reading starts from the first zone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), -1);
        probe.expect_unchanged();
        // The innermost function logs first. Its message quotes the bad line without the leading
        // blanks but with its own newline, hence the two at the end.
        EXPECT_THAT(
            nt::take_log(),
            ElementsAre(nt::debug("<nlapi_get_zones> File /etc/iproute2/group is corrupted at not-a-number here\n\n"),
                        nt::debug("<nlapi_zones_initialize> Failed to get security zones mapping"),
                        nt::debug("<nlapi_get_zones_composition_all> Failed to init security zones info")));
        EXPECT_EQ(zones->initialized, 0);
        EXPECT_EQ(zones->count, 1) << "the zone before the bad line stays";
        EXPECT_STREQ(zones->zone[0].name, "zero");
        EXPECT_EQ(zones->zone[0].count, 0);
    }
}

TEST_F(Zones, ThreeHundredLinesGiveTheFirst256Zones)
{
    // The numbers run from 0 to 299, so the last zone kept is zone255 at index 255. The other 44
    // lines are dropped without an error or a log line.
    std::string content;
    for (int i = 0; i < 300; ++i)
        content += std::to_string(i) + " zone" + std::to_string(i) + "\n";
    use_group_file(content);
    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), 256);
    EXPECT_THAT(nt::take_log(), IsEmpty());
    EXPECT_STREQ(zones->zone[255].name, "zone255");
    EXPECT_EQ(zones->zone[255].group, 255u);
    EXPECT_THAT(nt::zone_members(zones->zone[0]), ElementsAre("lo"));
}

// The file is read once per record: a second query of the same record does
// not see the file change and lists every interface again.
TEST_F(Zones, GroupFileIsReadOncePerRecord)
{
    use_group_file("0 zero\n");
    nt::add_veth("r0", "1", "r1", "1");
    // Taken before the file is broken, because ip reads the same file and could not resolve "zero"
    // afterwards.
    const std::vector<std::string> once = nt::ip_group_members("1", "zero");
    ASSERT_THAT(once, testing::UnorderedElementsAre("lo", "r0", "r1"));
    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), 1);
    write_file(kFixture, "this file is broken now\n");
    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), 1);
    EXPECT_THAT(nt::take_log(), IsEmpty());
    // A repeated query appends to the members already there and does not clear them, so the three
    // names appear twice in the same order. A caller that wants a clean list needs a new record.
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(nt::zone_members(zones->zone[0]), twice);

    // A new record does read the changed file and fails, which proves that the success above came
    // from the record's stored zones.
    auto fresh = std::make_unique<nlapi_zones>();
    EXPECT_EQ(nlapi_get_zones_composition_all(fresh.get()), -1);
    EXPECT_EQ(nt::take_log().size(), 3u);
}

TEST_F(Zones, MissingGroupFileMeansNoZones)
{
    // The empty tmpfs hides the whole directory, so the group file cannot be opened. That counts
    // as success with no zones, unlike a corrupted file, which gives -1.
    nt::must("mount -t tmpfs none /etc/iproute2");
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), 0);
    EXPECT_EQ(nlapi_get_zones_composition_from_all_namespaces(zones.get()), 0);
    probe.expect_unchanged();
    EXPECT_EQ(zones->initialized, 1);
    EXPECT_EQ(zones->count, 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Every VRF's interfaces join the zones in walk order, the current namespace
// first; the default VRF's own directory entry is passed over.
TEST_F(Zones, AllNamespacesAddEachVrfsInterfacesOnce)
{
    use_group_file("0 zero\n5 five\n");
    nt::add_vrf("v1");
    nt::add_vrf("v2");
    // Gives the current namespace an entry of its own under /run/netns. If the walk did not pass
    // over it, the links of VRF 1 would be listed twice.
    nt::must("touch /run/netns/1 && mount --bind /proc/$$/ns/net /run/netns/1");
    // Each namespace ends up with one link in group 5: d0, a0 and b1. b0 stays in group 0, so VRF
    // v2 adds to both zones.
    nt::add_veth("d0", "1", "a0", "v1");
    add_to_group("1", "d0", 5);
    add_to_group("v1", "a0", 5);
    nt::add_veth("b0", "v2", "b1", "v2");
    add_to_group("v2", "b1", 5);

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_zones_composition_from_all_namespaces(zones.get()), 2);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), IsEmpty());

    std::vector<std::string> walk_order{"1"};
    DIR *dir = opendir("/run/netns");
    ASSERT_NE(dir, nullptr);
    // readdir's order is not specified, so the expected walk is read from the directory itself.
    // The DT_REG test leaves out "." and "..", which are directories.
    while (const dirent *entry = readdir(dir))
        if (entry->d_type == DT_REG && std::strcmp(entry->d_name, "1") != 0)
            walk_order.emplace_back(entry->d_name);
    closedir(dir);
    ASSERT_EQ(walk_order.size(), 3u);
    for (const auto &[index, group] : {std::pair{0, "zero"}, std::pair{1, "five"}}) {
        std::vector<std::string> expected;
        for (const std::string &vrf : walk_order)
            for (const std::string &name : nt::ip_group_members(vrf, group))
                expected.push_back(name);
        EXPECT_EQ(nt::zone_members(zones->zone[index]), expected) << group;
    }
    EXPECT_THAT(nt::zone_members(zones->zone[0]), testing::Contains("b0"));
    const std::vector<std::string> zero = nt::zone_members(zones->zone[0]);
    // One lo for each of the namespaces 1, v1 and v2; a fourth would mean that one of them was
    // walked twice.
    EXPECT_EQ(std::count(zero.begin(), zero.end(), "lo"), 3);
}

// A VRF that cannot be entered ends the walk with -1; the names of the
// namespaces before it stay and the thread is back in the default VRF.
TEST_F(Zones, LaterVrfThatCannotBeEnteredFailsTheWalk)
{
    use_group_file("0 zero\n");
    nt::must("mkdir -p /run/netns && touch /run/netns/broken");
    nt::add_vrf("ok");
    ASSERT_EQ(nt::must("ls /run/netns -f | grep -v '^[.]' | tr '\\n' ' '"), "ok broken ");

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_zones_composition_from_all_namespaces(zones.get()), -1);
    probe.expect_unchanged();
    EXPECT_THAT(
        nt::take_log(),
        ElementsAre(nt::debug("<nlapi_get_zones_composition_from_all_namespaces> cannot set 'broken' namespace"),
                    nt::debug("<nlapi_get_zones_composition_from_all_namespaces> 'broken': Invalid argument: not a "
                              "namespace")));
    EXPECT_THAT(nt::zone_members(zones->zone[0]), ElementsAre("lo", "lo"));
}

// A full zone takes no further name: it is refused, with one line for the zone.
TEST_F(Zones, FullZoneRefusesFurtherInterfacesWithOneLine)
{
    // Setting "initialized" by hand keeps the group file out of it, so the zones can be laid out
    // freely. One place is left in "full" for the three links of group 9: one is stored and two
    // are refused. f3 stays in group 0, which has no zone here, and is not counted.
    zones->initialized = 1;
    zones->count = 2;
    std::strcpy(zones->zone[0].name, "full");
    zones->zone[0].group = 9;
    zones->zone[0].count = NLAPI_ZONE_IFACES_SIZE - 1;
    std::strcpy(zones->zone[1].name, "next");
    zones->zone[1].group = 10;
    nt::add_veth("f0", "1", "f1", "1");
    nt::add_veth("f2", "1", "f3", "1");
    for (const char *name : {"f0", "f1", "f2"})
        add_to_group("1", name, 9);

    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), 2);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug(
                    "<nlapi_get_zones_composition_all> zone 'full' is full (4094 interfaces): 2 more not listed")));
    EXPECT_EQ(zones->zone[0].count, NLAPI_ZONE_IFACES_SIZE);
    const std::vector<std::string> in_group = nt::ip_group_members("1", "9");
    ASSERT_THAT(in_group, testing::UnorderedElementsAre("f0", "f1", "f2"));
    // The last free place goes to the first link in ip's order.
    EXPECT_EQ(std::string(zones->zone[0].ifaces[NLAPI_ZONE_IFACES_SIZE - 1]), in_group[0]);
    EXPECT_STREQ(zones->zone[1].name, "next") << "nothing was written past the full zone";
    EXPECT_EQ(zones->zone[1].count, 0);

    // With no place left, all three links are refused this time and the count stays at its limit.
    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), 2);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug(
                    "<nlapi_get_zones_composition_all> zone 'full' is full (4094 interfaces): 3 more not listed")));
    EXPECT_EQ(zones->zone[0].count, NLAPI_ZONE_IFACES_SIZE);
}

// The zone count of an initialised record indexes its zones: a count outside
// 0..256 is refused before anything is written; 256 itself is taken.
TEST_F(Zones, ACountOutsideTheRecordIsRefused)
{
    zones->initialized = 1;
    // The first value above the limit of 256, one further out, and a negative one.
    for (int count : {NLAPI_ZONES_SIZE + 1, 300, -1}) {
        SCOPED_TRACE(count);
        zones->count = count;
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), -1);
        EXPECT_EQ(nlapi_get_zones_composition_from_all_namespaces(zones.get()), -1);
        probe.expect_unchanged();
        // Both calls log the same line under the first function's name, so the walk over all
        // namespaces meets this check through that function.
        const auto line = nt::debug("<nlapi_get_zones_composition_all> nlapi zones count = '" + std::to_string(count) +
                                    "' (max '256')");
        EXPECT_THAT(nt::take_log(), ElementsAre(line, line));
        EXPECT_EQ(zones->count, count);
    }
    zones->count = NLAPI_ZONES_SIZE;
    // Groups 1000 to 1255 hold none of the test's links. Only the last zone is then set to group
    // 0, so lo is found only if the search reaches index 255.
    for (int i = 0; i < NLAPI_ZONES_SIZE; ++i)
        zones->zone[i].group = 1000u + static_cast<uint32_t>(i);
    zones->zone[NLAPI_ZONES_SIZE - 1].group = 0;
    EXPECT_EQ(nlapi_get_zones_composition_all(zones.get()), NLAPI_ZONES_SIZE);
    EXPECT_THAT(nt::zone_members(zones->zone[NLAPI_ZONES_SIZE - 1]), ElementsAre("lo"));
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Zones, NullRecordIsRefused)
{
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_zones_composition_all(nullptr), -1);
    EXPECT_EQ(nlapi_get_zones_composition_from_all_namespaces(nullptr), -1);
    probe.expect_unchanged();
    // Here each function reports the null pointer under its own name, unlike the count check
    // above. The numbers 118 and 159 are part of the comparison, so a library change that alters
    // either one fails this test.
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_get_zones_composition_all", 118, "PTR_IS_NULL: zones"),
                            nt::report("nlapi_get_zones_composition_from_all_namespaces", 159, "PTR_IS_NULL: zones")));
}

} // namespace
