// The l2tp collector's helper processes, with a stand-in helper (a shell
// script speaking the helpers' protocol inside its VRF, since this machine's
// kernel may lack L2TP; the VM tier runs the real one through the exporter):
// one helper per VRF kept across queries, a new one when the VRF is made
// anew or the helper died, a helper that does not answer in time ended, an
// answer that does not fit the question refused, and the helpers of VRFs no
// longer asked ended and reaped; and the exporter's own helper's reason for
// a failed query.
#include "exporter_support.h"
#include "genl_family.h"
#include "l2tp_helpers.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char stand_in[] = "/run/nlapi-l2tp-helper";

// Answers each name with its own namespace as the peer address; names
// starting with "bad" fail (with the library's reason), with "slow" get no
// answer at all, with "mute" no line, with "twice" two lines, with "other" a
// line for another name.
void write_stand_in()
{
    std::ofstream(stand_in) << R"sh(#!/bin/sh
[ "$1" = --l2tp.query-in-vrf ] || exit 2
[ "$2" = 1 ] || exec ip netns exec "$2" "$0" "$1" 1
while IFS= read -r line; do
  for name in $(printf '%s' "$line" | tr '\t' ' '); do
    case $name in
      bad*) printf '%s\t0\tfailed to receive session request for %s\n' "$name" "$name" ;;
      slow*) exec sleep 600 ;;
      mute*) ;;
      twice*) printf '%s\t1\t\t\n' "$name" "$name" ;;
      other*) printf 'someone\t1\t\t\n' ;;
      *) printf '%s\t1\t192.0.2.1\t%s\n' "$name" "$(readlink /proc/self/ns/net)" ;;
    esac
  done
  printf '\n'
done
)sh";
    ASSERT_EQ(chmod(stand_in, 0755), 0);
}

std::string netns_text(const std::string &vrf)
{
    return "net:[" + std::to_string(nt::vrf_netns(vrf)) + "]";
}

bool reaped(pid_t pid)
{
    // Neither running nor a zombie: the pool waited for it.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

class L2tpHelpersTest : public testing::Test {
protected:
    void SetUp() override
    {
        write_stand_in();
        nt::add_vrf("red");
        nt::add_vrf("blue");
    }
};

TEST_F(L2tpHelpersTest, OneHelperPerVrfKeptAndRenewedWhenItsVrfIsMadeAgain)
{
    exporter::L2tpHelpers helpers({stand_in, exporter::l2tp_helper_flag});
    std::vector<exporter::L2tpEndpoints> found;
    std::string why;
    ASSERT_TRUE(helpers.query("red", {"l2tpeth0", "l2tp_b"}, found, why)) << why;
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].device, "l2tp_b");
    EXPECT_EQ(found[1].local, "192.0.2.1");
    EXPECT_EQ(found[1].peer, netns_text("red"));
    ASSERT_TRUE(helpers.query("blue", {"l2tpeth0"}, found, why)) << why;
    EXPECT_EQ(found[0].peer, netns_text("blue"));
    const auto first = helpers.helpers();
    ASSERT_EQ(first.size(), 2u);

    // Kept: the same processes answer again.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(helpers.query("red", {"l2tpeth0"}, found, why)) << why;
    EXPECT_EQ(helpers.helpers(), first);

    // red made anew: a new helper, in the new namespace; the old one reaped.
    nt::must("ip netns del red");
    nt::add_vrf("red");
    ASSERT_TRUE(helpers.query("red", {"l2tpeth0"}, found, why)) << why;
    EXPECT_EQ(found[0].peer, netns_text("red"));
    EXPECT_NE(helpers.helpers().at("red"), first.at("red"));
    EXPECT_TRUE(reaped(first.at("red")));

    // A helper that died is started again.
    const pid_t blue = helpers.helpers().at("blue");
    kill(blue, SIGKILL);
    ASSERT_TRUE(helpers.query("blue", {"l2tpeth0"}, found, why)) << why;
    EXPECT_NE(helpers.helpers().at("blue"), blue);

    // A failed query fails the VRF and names the interface; the helper stays.
    const pid_t kept = helpers.helpers().at("blue");
    EXPECT_FALSE(helpers.query("blue", {"l2tpeth0", "bad1"}, found, why));
    EXPECT_EQ(why, "cannot query L2TP interface bad1: failed to receive session request for bad1");
    EXPECT_EQ(helpers.helpers().at("blue"), kept);

    // Only the helpers of VRFs still asked stay.
    const auto before = helpers.helpers();
    helpers.keep_only({"blue"});
    EXPECT_EQ(helpers.helpers().size(), 1u);
    EXPECT_TRUE(reaped(before.at("red")));
    helpers.keep_only({});
    EXPECT_TRUE(helpers.helpers().empty());
    EXPECT_TRUE(reaped(before.at("blue")));
}

TEST_F(L2tpHelpersTest, HelpersThatDoNotAnswerAreEndedInTime)
{
    // 1 ms: a wait cut to whole milliseconds would not wait at all.
    for (const auto answer_time : {std::chrono::milliseconds(1), std::chrono::milliseconds(300)}) {
        exporter::L2tpHelpers helpers({stand_in, exporter::l2tp_helper_flag}, answer_time);
        std::vector<exporter::L2tpEndpoints> found;
        std::string why;
        const auto start = Clock::now();
        EXPECT_FALSE(helpers.query("red", {"slow0"}, found, why));
        const auto took = Clock::now() - start;
        EXPECT_EQ(why, "the L2TP helper did not answer");
        // Once, and once more with a fresh helper: never less than the answer
        // time each (the deadline is rounded up), and far less than the
        // helper's own 600 s, with the margin of a busy machine for the starts.
        EXPECT_GE(took, 2 * answer_time) << answer_time.count() << " ms";
        EXPECT_LT(took, 2 * answer_time + std::chrono::seconds(20)) << answer_time.count() << " ms";
        EXPECT_TRUE(helpers.helpers().empty());
    }

    exporter::L2tpHelpers helpers({stand_in, exporter::l2tp_helper_flag}, std::chrono::milliseconds(300));
    std::vector<exporter::L2tpEndpoints> found;
    std::string why;
    // A helper that cannot enter its VRF ends at once.
    nt::must("touch /run/netns/stale");
    EXPECT_FALSE(helpers.query("stale", {"l2tpeth0"}, found, why));
    EXPECT_EQ(why, "the L2TP helper did not answer");
    EXPECT_TRUE(helpers.helpers().empty());
}

// An answer that is not one line for each name asked, in its order, fails
// the VRF: no endpoints, whatever the lines that fit say.
TEST_F(L2tpHelpersTest, AnswersThatDoNotFitTheQuestionFailTheVrf)
{
    struct Case {
        std::vector<std::string> names;
        std::string why;
    } cases[] = {
        {{"l2tpeth0", "mute1"}, "the L2TP helper's answer has 1 line for 2 interfaces"},
        {{"mute0", "mute1"}, "the L2TP helper's answer has 0 lines for 2 interfaces"},
        {{"twice0"}, "the L2TP helper's answer has 2 lines for 1 interface"},
        {{"l2tpeth0", "other1"}, "the L2TP helper answered for \"someone\" where other1 was asked"},
    };
    exporter::L2tpHelpers helpers({stand_in, exporter::l2tp_helper_flag});
    std::vector<exporter::L2tpEndpoints> found{{"stale", "", ""}};
    std::string why;
    for (const Case &c : cases) {
        EXPECT_FALSE(helpers.query("red", c.names, found, why)) << c.why;
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(found.empty()) << c.why;
    }
    // The helper stays in step: the next question gets its own answer.
    ASSERT_TRUE(helpers.query("red", {"l2tpeth0"}, found, why)) << why;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].peer, netns_text("red"));
}

// The exporter's own helper passes on why its query failed: the library's
// reason where the kernel has L2TP (a name that is no session), the kernel's
// lack of it where it has none (the library then says nothing).
TEST_F(L2tpHelpersTest, TheHelperSaysWhyItsQueryFailed)
{
    exporter::L2tpHelpers helpers({NLAPI_EXPORTER_PATH, exporter::l2tp_helper_flag});
    std::vector<exporter::L2tpEndpoints> found;
    std::string why;
    EXPECT_FALSE(helpers.query("red", {"l2tpeth9"}, found, why));
    if (tools::genl_family("l2tp") == tools::Family::absent)
        EXPECT_EQ(why, "cannot query L2TP interface l2tpeth9: the kernel has no L2TP support (module l2tp_netlink)");
    else
        EXPECT_THAT(why, testing::StartsWith("cannot query L2TP interface l2tpeth9: failed to receive session "
                                             "request for l2tpeth9"));
    EXPECT_EQ(helpers.helpers().size(), 1u) << "a failed query keeps its helper";
}

// Through the exporter: each VRF whose L2TP query fails says why in its
// warn line, the default VRF's asked in the exporter itself and red's
// through its helper. The sessions are loopbacks renamed: links without a
// kind named like a session, as 6.1's l2tpeth ones are, whichever the
// kernel has.
TEST_F(L2tpHelpersTest, TheExporterSaysWhyEachVrfsQueryFailed)
{
    nt::must(nt::in_vrf("1", "sh -c 'ip link set lo down && ip link set lo name l2tp_a && ip link set l2tp_a up'"));
    nt::must(nt::in_vrf("red", "sh -c 'ip link set lo down && ip link set lo name l2tp_b && ip link set l2tp_b up'"));
    const std::string reason = tools::genl_family("l2tp") == tools::Family::absent
                                   ? "the kernel has no L2TP support (module l2tp_netlink)"
                                   : "failed to receive session request for ";
    xt::Exporter exporter({"--collector.disable-defaults", "--collector.l2tp"});
    xt::scrape();
    const std::string log = exporter.log();
    for (const auto &[vrf, device] : {std::pair{"1", "l2tp_a"}, std::pair{"red", "l2tp_b"}}) {
        const std::string line = std::string("level=warn msg=\"cannot read VRF ") + vrf +
                                 " (l2tp): cannot query L2TP interface " + device + ": " + reason;
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

TEST_F(L2tpHelpersTest, HelpersEndWithThePool)
{
    std::map<std::string, pid_t> pids;
    {
        exporter::L2tpHelpers helpers({stand_in, exporter::l2tp_helper_flag});
        std::vector<exporter::L2tpEndpoints> found;
        std::string why;
        ASSERT_TRUE(helpers.query("red", {"l2tpeth0"}, found, why)) << why;
        ASSERT_TRUE(helpers.query("1", {"l2tpeth0"}, found, why)) << why;
        EXPECT_EQ(found[0].peer, "net:[" + std::to_string(nt::thread_netns()) + "]");
        pids = helpers.helpers();
    }
    ASSERT_EQ(pids.size(), 2u);
    for (const auto &[vrf, pid] : pids)
        EXPECT_TRUE(reaped(pid)) << vrf;
}

} // namespace
