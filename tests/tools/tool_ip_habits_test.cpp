// The habits ip taught, in the nlapi tool: command lines typed as for ip
// (abbreviated objects and verbs, `dev IFNAME`, several properties on one
// `set`, `address` for the MAC, group names, iproute2's option spellings),
// each with its effect read back from the kernel with ip.
#include "testsupport.h"
#include "tool_runner.h"

#include <functional>
#include <string>

using nlohmann::json;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

json link(const std::string &vrf, const std::string &dev)
{
    return nt::json(nt::in_vrf(vrf, "ip -j -d link show dev " + dev))[0];
}

std::vector<std::string> addresses(const std::string &vrf, const std::string &dev)
{
    std::vector<std::string> out;
    const json listed = nt::json(nt::in_vrf(vrf, "ip -j addr show dev " + dev));
    for (const json &info : listed[0]["addr_info"])
        out.push_back(info["local"].get<std::string>() + "/" + std::to_string(info["prefixlen"].get<int>()));
    return out;
}

class ToolIpHabits : public testing::Test {
protected:
    void SetUp() override
    {
        nt::add_vrf("2");
        nt::add_veth("x0", "1", "x1", "2");
        nt::must("printf '0 default\\n7 inside\\n' >/run/nlapi-group && mount --bind /run/nlapi-group "
                 "/etc/iproute2/group");
        nt::must("ip neigh add 10.9.0.1 dev x0 lladdr 02:00:00:00:09:01 nud permanent");
    }
};

TEST_F(ToolIpHabits, IpStyleCommandLinesChangeTheKernelAsIpWould)
{
    struct Case {
        std::string args;
        std::function<void()> check;
    } cases[] = {
        // First: taking x0 down flushes its neighbours.
        {"n del 10.9.0.1 dev x0", [] { EXPECT_EQ(nt::json("ip -j neigh show dev x0 nud permanent"), json::array()); }},
        {"link set dev x0 mtu 1300", [] { EXPECT_EQ(link("1", "x0")["mtu"], 1300); }},
        {"l set x0 mtu 1400 down alias 'to two'",
         [] {
             const json l = link("1", "x0");
             EXPECT_EQ(l["mtu"], 1400);
             EXPECT_THAT(l["flags"], Not(Contains("UP")));
             EXPECT_EQ(l["ifalias"], "to two");
         }},
        {"set dev x0 up address 02:00:00:00:0a:01 group inside",
         [] {
             const json l = link("1", "x0");
             EXPECT_THAT(l["flags"], Contains("UP"));
             EXPECT_EQ(l["address"], "02:00:00:00:0a:01");
             EXPECT_EQ(l["group"], "inside");
         }},
        {"li se dev x0 mac 02:00:00:00:0a:02 group 0",
         [] {
             EXPECT_EQ(link("1", "x0")["address"], "02:00:00:00:0a:02");
             EXPECT_EQ(link("1", "x0")["group"], "default");
         }},
        {"a add 192.0.2.1/24 dev x0", [] { EXPECT_THAT(addresses("1", "x0"), Contains("192.0.2.1/24")); }},
        {"addr a 2001:db8::1/64 dev x0", [] { EXPECT_THAT(addresses("1", "x0"), Contains("2001:db8::1/64")); }},
        {"a d 192.0.2.1/24 dev x0", [] { EXPECT_THAT(addresses("1", "x0"), Not(Contains("192.0.2.1/24"))); }},
        {"-4 a add dev x0 198.51.100.1/24", [] { EXPECT_THAT(addresses("1", "x0"), Contains("198.51.100.1/24")); }},
        {"--vrf 2 l set dev x1 mtu 1280 alias 'in two'",
         [] {
             EXPECT_EQ(link("2", "x1")["mtu"], 1280);
             EXPECT_EQ(link("2", "x1")["ifalias"], "in two");
         }},
        {"ntable dev x0 4 20000",
         [] {
             EXPECT_THAT(nt::must("ip ntable show dev x0 name arp_cache"), HasSubstr("base_reachable 20000"));
         }},
        {"l mo dev x0 --to 2", [] { EXPECT_TRUE(nt::link_exists("2", "x0")); }},
        {"l del dev x0 --vrf 2", [] { EXPECT_FALSE(nt::link_exists("2", "x0")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const nt::Output out = nt::nlapi(c.args);
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.err, "");
        c.check();
    }
}

// Several properties go in the order given; the first the kernel refuses
// stops them, and the tool says which were applied and which were not.
TEST_F(ToolIpHabits, ASetStopsAtTheFirstRefusalAndSaysWhatWasApplied)
{
    const nt::Output out = nt::nlapi("l set dev x0 alias first mtu 65536 down"); // a veth carries at most 65535
    EXPECT_EQ(out.status, 1);
    EXPECT_THAT(out.err, StartsWith("nlapi: cannot set the MTU of x0 in VRF 1 to 65536: "));
    EXPECT_THAT(out.err, testing::EndsWith("\nnlapi: applied before it: alias first; not applied: mtu 65536, down\n"));
    const json l = link("1", "x0");
    EXPECT_EQ(l["ifalias"], "first");
    EXPECT_EQ(l["mtu"], 1500);
    EXPECT_THAT(l["flags"], Contains("UP")); // add_veth brings both ends up
    const nt::Output first = nt::nlapi("set x0 mtu 65536 alias second");
    EXPECT_EQ(first.status, 1);
    EXPECT_THAT(first.err, testing::EndsWith("\nnlapi: applied before it: none; not applied: mtu 65536, alias second\n"));
    EXPECT_EQ(link("1", "x0")["ifalias"], "first");
}

// What ip's options and abbreviations show: the same as the tool's own spellings.
TEST_F(ToolIpHabits, IpSpellingsShowWhatTheToolsOwnDo)
{
    // (The counters of lo, which carries nothing here, stay put between the two.)
    const std::pair<const char *, const char *> same[] = {
        {"-br l", "-b link show"},
        {"-brief a sh dev x0", "-b addr show x0"},
        {"-json vrfs", "-j vrfs"},
        {"-stats -stats l sh lo", "-s -s link show lo"},
        {"-statistics show dev lo", "-s link show lo"},
        {"-6 a", "-6 addr show"},
        {"li", "link show"},
        {"h a", "help addr"},
    };
    // The link-local addresses of x0 and x1 settled first: one tentative in
    // the first listing and no longer in the second is no difference of spellings.
    nt::until_addresses_settled({"1", "2"});
    for (const auto &[ip_style, own] : same) {
        SCOPED_TRACE(ip_style);
        const nt::Output a = nt::nlapi(ip_style);
        const nt::Output b = nt::nlapi(own);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.out, b.out);
    }
    EXPECT_THAT(nt::nlapi_must("-br l"), StartsWith("lo "));
}

} // namespace
