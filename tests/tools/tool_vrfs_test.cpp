// Every all-VRF command of the nlapi tool goes VRF by VRF: one broken entry
// under /var/run/netns/ costs only that VRF, which is named with its reason.
// The VRFs come in order, the cache's 33 slots are explained, -j output is
// JSON whatever the names hold, and the library's reasons reach standard
// error without a syslog daemon.
#include "testsupport.h"
#include "tool_runner.h"

#include <set>
#include <sstream>
#include <string>

using testing::HasSubstr;
using testing::Not;

namespace {

using nt::nlapi;

std::set<std::string> vrfs_in(const nlohmann::json &listed)
{
    std::set<std::string> vrfs;
    for (const nlohmann::json &entry : listed)
        vrfs.insert(entry.at("vrf").get<std::string>());
    return vrfs;
}

class BrokenVrf : public testing::Test {
protected:
    void SetUp() override
    {
        nt::add_vrf("red");
        nt::add_vrf("blue");
        for (const char *vrf : {"1", "red", "blue"}) {
            nt::must(nt::in_vrf(vrf, "ip link add n0 type veth peer name n1"));
            nt::must(nt::in_vrf(vrf, "ip neigh add 10.9.0.1 dev n0 lladdr 02:00:00:00:00:01 nud permanent"));
        }
        // A leftover plain file, as a VRF being created or deleted leaves one.
        nt::must("touch /var/run/netns/broken");
        nt::must("printf '0 zero\\n' >/run/nlapi-group && mount --bind /run/nlapi-group /etc/iproute2/group");
    }
    static constexpr const char *kBroken =
        "nlapi: cannot enter VRF broken: /var/run/netns/broken is not a network namespace\n";
};

TEST_F(BrokenVrf, EveryListingShowsTheGoodVrfsAndNamesTheBadOne)
{
    const std::set<std::string> good{"1", "blue", "red"};
    for (const char *listing : {"-j show", "-j link show", "-j addr show", "-j -s show", "-j -b show", "-j neigh",
                                "-j neigh show --all", "-j addrs", "-j vrfs", "-j qos"}) {
        SCOPED_TRACE(listing);
        const nt::Output out = nlapi(listing);
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.err, kBroken);
        const nlohmann::json listed = nlohmann::json::parse(out.out);
        EXPECT_EQ(vrfs_in(listed), good);
    }
    const nt::Output zones = nlapi("-j zones");
    EXPECT_EQ(zones.status, 1);
    EXPECT_EQ(zones.err, kBroken);
    const nlohmann::json zone_list = nlohmann::json::parse(zones.out);
    ASSERT_EQ(zone_list.size(), 1u);
    EXPECT_EQ(vrfs_in(zone_list[0]["ifaces"]), good);
    // The text forms as well.
    for (const char *listing : {"show", "neigh", "zones", "addrs", "vrfs", "qos"}) {
        SCOPED_TRACE(listing);
        const nt::Output out = nlapi(listing);
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.err, kBroken);
        EXPECT_THAT(out.out, HasSubstr("blue"));
        EXPECT_THAT(out.out, HasSubstr("red"));
    }
}

TEST_F(BrokenVrf, OneVrfNamedAloneIsNotHeldBackByTheBrokenOne)
{
    const nt::Output out = nlapi("-j neigh --vrf red");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(vrfs_in(nlohmann::json::parse(out.out)), std::set<std::string>{"red"});
    const nt::Output broken = nlapi("show --vrf broken");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, kBroken);
}

// A VRF that is entered but cannot be read fails the listing (exit 1) with the reason, and so
// does every VRF after it: here the zones, whose group file is corrupted.
TEST(ToolVrfs, AVrfEnteredButNotReadFailsTheListing)
{
    nt::add_vrf("red");
    nt::must("printf '0 zero\\nseven\\n' >/run/nlapi-group && mount --bind /run/nlapi-group /etc/iproute2/group");
    for (const char *listing : {"zones", "-j zones", "-j zones --vrf red"}) {
        SCOPED_TRACE(listing);
        const nt::Output out = nlapi(listing);
        EXPECT_EQ(out.status, 1);
        EXPECT_THAT(out.err, testing::StartsWith("nlapi: cannot read the security zones of /etc/iproute2/group\n"
                                                 "nlapi:   <nlapi_get_zones> File /etc/iproute2/group is corrupted at seven"));
    }
}

TEST(ToolVrfs, VrfsComeInOrderDefaultFirstNumbersByValue)
{
    for (const char *vrf : {"red", "10", "2", "blue", "1a", "9"})
        nt::add_vrf(vrf);
    const std::vector<std::string> order{"1", "1a", "2", "9", "10", "blue", "red"};
    std::vector<std::string> listed;
    for (const nlohmann::json &entry : nt::nlapi_json("-j vrfs"))
        listed.push_back(entry["vrf"]);
    EXPECT_EQ(listed, order);
    std::vector<std::string> shown;
    for (const nlohmann::json &entry : nt::nlapi_json("-j show lo"))
        shown.push_back(entry["vrf"]);
    EXPECT_EQ(shown, order);
}

// Past the 33 VRFs one cache holds, each VRF is placed where a daemon would
// reach it: in a further cache. That is no failure: every VRF opened.
TEST(ToolVrfs, PastTheCachesSlotsTheFurtherCacheIsNamed)
{
    std::string batch;
    for (int i = 1; i <= 34; ++i)
        batch += "ip netns add v" + std::to_string(i) + " && ";
    nt::must(batch + "true");
    const nt::Output out = nlapi("vrfs");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    const std::string pad(28, ' '); // names take 31 columns
    EXPECT_THAT(out.out, HasSubstr("v32" + pad + " slot 32\n"));
    EXPECT_THAT(out.out, HasSubstr("v33" + pad + " slot 1 of cache 2 (a namespace cache holds 33 VRFs, the default "
                                   "and 32 others: a daemon needs one cache more for every 32 VRFs beyond)\n"));
    EXPECT_THAT(out.out, HasSubstr("v34" + pad + " slot 2 of cache 2 "));
    EXPECT_THAT(out.out, Not(HasSubstr("no slot")));
    const nlohmann::json listed = nt::nlapi_json("-j vrfs");
    ASSERT_EQ(listed.size(), 35u);
    EXPECT_EQ(listed[0], (nlohmann::json{{"vrf", "1"}, {"cache", 1}, {"slot", 0}}));
    EXPECT_EQ(listed[32], (nlohmann::json{{"vrf", "v32"}, {"cache", 1}, {"slot", 32}}));
    EXPECT_EQ(listed[34], (nlohmann::json{{"vrf", "v34"}, {"cache", 2}, {"slot", 2}}));
}

// `ip netns exec red nlapi ...` makes red's namespace the tool's default VRF: said, once.
TEST(ToolVrfs, StartedInsideAVrfTheToolSaysSo)
{
    nt::add_vrf("red");
    const nt::Output inside = nt::run("ip netns exec red " + nt::nlapi_path() + " -j vrfs");
    EXPECT_EQ(inside.status, 0);
    EXPECT_EQ(inside.err, "nlapi: warning: running inside the namespace of VRF red, not in that of process 1: here "
                          "VRF \"1\" is red's namespace, so listings show red twice and never the default VRF; run "
                          "nlapi outside `ip netns exec`\n");
    EXPECT_TRUE(nlohmann::json::accept(inside.out));
    // The test's own namespace is no named VRF: nothing to say.
    EXPECT_EQ(nlapi("-j vrfs").err, "");
}

// Names may hold quotes, backslashes and bytes that are not ASCII, or not UTF-8.
TEST(ToolVrfs, JsonStaysJsonWhateverTheNamesHold)
{
    const std::string vrf = "q\"b\\é";
    nt::must("ip netns add 'q\"b\\é' && ip netns add \"$(printf 'x\\377')\"");
    nt::must(nt::in_vrf("'q\"b\\é'", "ip link set lo up"));
    nt::must("ip link add 'a\"b\\c' type veth peer name 'é0' && ip link set 'a\"b\\c' up && ip link set 'é0' up");
    nt::must("ip link add \"$(printf 'n\\377')\" type veth peer name plain0");
    nt::must("ip link set 'a\"b\\c' alias 'say \"hi\" \\ ü' && ip link set 'a\"b\\c' group 7");
    nt::must("ip neigh add 10.8.0.1 dev 'a\"b\\c' lladdr 02:00:00:00:08:01 nud permanent");
    nt::must("printf '7 \"quoted\\\\zone\"\\n' >/run/nlapi-group && mount --bind /run/nlapi-group /etc/iproute2/group");
    for (const char *listing : {"-j show", "-j -s -s show", "-j -b show", "-j neigh --all", "-j zones",
                                "-j addrs", "-j vrfs", "-j ifindex 'a\"b\\c'", "-j link show 'é0'"}) {
        SCOPED_TRACE(listing);
        const nt::Output out = nlapi(listing);
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_TRUE(nlohmann::json::accept(out.out)) << out.out;
    }
    const nlohmann::json shown = nt::nlapi_json("-j show");
    std::set<std::string> names, vrfs;
    for (const nlohmann::json &entry : shown) {
        names.insert(entry["ifname"].get<std::string>());
        vrfs.insert(entry["vrf"].get<std::string>());
        if (entry["ifname"] == "a\"b\\c") {
            EXPECT_EQ(entry["ifalias"], "say \"hi\" \\ ü");
        }
    }
    EXPECT_TRUE(names.count("a\"b\\c"));
    EXPECT_TRUE(names.count("é0"));
    EXPECT_TRUE(names.count("n\xEF\xBF\xBD")); // the byte that is not UTF-8 shows as U+FFFD
    EXPECT_TRUE(vrfs.count(vrf));
    EXPECT_TRUE(vrfs.count("x\xEF\xBF\xBD"));
    const nlohmann::json zones = nt::nlapi_json("-j zones");
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0]["name"], "\"quoted\\zone\"");
}

// Without a syslog daemon the library's reason still reaches the operator.
TEST(ToolVrfs, TheLibrarysReasonWithoutDevLog)
{
    nt::add_vrf("2");
    nt::add_veth("veth1", "1", "veth2", "2");
    const nt::Output out =
        nt::run("unshare -m sh -c 'mount --bind /dev/null /dev/log && " + nt::nlapi_path() + " set veth2 --vrf 2 mtu 65536'");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "nlapi: cannot set the MTU of veth2 in VRF 2 to 65536: mtu greater than device maximum\n"
                       "nlapi:   kernel: mtu greater than device maximum\n"
                       "nlapi:   <nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument\n");
    // With a listener the lines still reach the system log too.
    nt::clear_log();
    EXPECT_EQ(nlapi("set veth2 --vrf 2 mtu 65536").status, 1);
    EXPECT_THAT(nt::take_log(),
                testing::Contains(nt::debug("<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument")));
}

// Each VRF costs descriptors: under a soft limit far below what a few
// hundred VRFs need, the tool raises it to the hard limit and lists them
// all; where the hard limit is that low too, each VRF it cannot open is
// named with the reason, and the others are still listed.
TEST(ToolVrfs, EveryVrfUnderALowSoftLimit)
{
    constexpr int kVrfs = 200;
    nt::add_vrfs("v", kVrfs);
    const auto limited = [](const std::string &soft, const std::string &hard, const std::string &args) {
        return nt::run("ulimit -S -n " + soft + " && ulimit -H -n " + hard + " && " + nt::nlapi_path() + " " + args);
    };
    const nt::Output vrfs = limited("64", "4096", "-j vrfs");
    EXPECT_EQ(vrfs.status, 0) << vrfs.err;
    EXPECT_EQ(vrfs.err, "");
    const nlohmann::json listed = nlohmann::json::parse(vrfs.out);
    EXPECT_EQ(vrfs_in(listed).size(), static_cast<size_t>(kVrfs + 1));
    const nt::Output shown = limited("64", "4096", "-j show");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(vrfs_in(nlohmann::json::parse(shown.out)).size(), static_cast<size_t>(kVrfs + 1));

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Not under the sanitizers: their runtime needs a descriptor of its own
    // to look at memory, and with none left it reports errors that are none.)
    const nt::Output short_of = limited("64", "64", "-j vrfs");
    EXPECT_EQ(short_of.status, 1);
    EXPECT_THAT(short_of.err, HasSubstr(": Too many open files\n"));
    std::istringstream lines(short_of.err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("nlapi:   ", 0) != 0) {
            EXPECT_THAT(line, testing::MatchesRegex("nlapi: cannot (open|enter) VRF v[0-9]+: .*Too many open files")) << line;
        }
    EXPECT_GT(vrfs_in(nlohmann::json::parse(short_of.out)).size(), 10u); // those it could open
#endif
}

} // namespace
