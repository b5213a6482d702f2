// The VRF list against real namespaces: "1" first, then /var/run/netns/ in
// natural order, each entry with what it is now (a network namespace, a
// stale file, a bind mount of a mount namespace, a name too long), no
// directory; a caller's array grown to the total it returns; and the
// listings over every VRF, which a stale entry first in the directory ends,
// with the reason the list gives.
#include "nlapi.h"
#include "testsupport.h"
#include "vrf_scope.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

const std::string long_name(40, 'v');

struct Expected {
    std::string name;
    int is_netns;
    int error;
    std::string reason;
};

void expect_record(const nlapi_vrf &record, const Expected &expected)
{
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(std::string(record.name), expected.name);
    EXPECT_EQ(record.is_netns, expected.is_netns);
    EXPECT_EQ(record.error, expected.error);
    EXPECT_EQ(std::string(record.reason), expected.reason);
}

class Vrfs : public testing::Test {
protected:
    void SetUp() override
    {
        // What a router's /var/run/netns/ may hold besides VRFs: a namespace of another kind (its
        // bind mount made before /run/netns becomes a shared mount, which refuses it), a file a
        // VRF being made or deleted leaves, a directory, the default VRF's own name.
        nt::must("mkdir -p /run/netns && touch /run/netns/mnt && unshare --mount=/run/netns/mnt true");
        nt::add_vrf("red");
        nt::add_vrf("10");
        nt::add_vrf("2");
        nt::must("ip netns add " + long_name);
        nt::must("touch /run/netns/stale /run/netns/1 && mkdir /run/netns/dir");
        log_add(7, "<test> start");
        nt::clear_log();
    }

    const std::vector<Expected> expected_ = {
        {"1", 1, 0, ""},
        {"2", 1, 0, ""},
        {"10", 1, 0, ""},
        {"mnt", 0, EINVAL, "Invalid argument: a mount namespace, not a network one"},
        {"red", 1, 0, ""},
        {"stale", 0, EINVAL, "Invalid argument: not a namespace"},
        {long_name, 0, ENAMETOOLONG, "File name too long: VRF names have at most 31 bytes"},
    };
};

TEST_F(Vrfs, EveryVrfInTheToolsOrderWithWhatItIsNow)
{
    std::vector<nlapi_vrf> vrfs(16);
    nt::CallProbe probe;
    ASSERT_EQ(nlapi_get_vrfs(vrfs.data(), static_cast<int>(vrfs.size())), static_cast<int>(expected_.size()));
    probe.expect_unchanged();
    for (size_t i = 0; i < expected_.size(); ++i)
        expect_record(vrfs[i], expected_[i]);
    EXPECT_STREQ(nlapi_last_error(), "");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// An array too small is filled as far as it goes and the result says how
// far to grow it; the second call with the grown (reused) array has them all.
TEST_F(Vrfs, ASmallArrayIsFilledAndTheTotalSaysHowFarToGrowIt)
{
    const int total = static_cast<int>(expected_.size());
    EXPECT_EQ(nlapi_get_vrfs(nullptr, 0), total);
    std::vector<nlapi_vrf> vrfs(3);
    std::memset(vrfs.data(), 0x5a, vrfs.size() * sizeof(nlapi_vrf));
    const nlapi_vrf untouched = vrfs[2];
    ASSERT_EQ(nlapi_get_vrfs(vrfs.data(), 2), total);
    expect_record(vrfs[0], expected_[0]);
    expect_record(vrfs[1], expected_[1]);
    EXPECT_EQ(std::memcmp(&vrfs[2], &untouched, sizeof(nlapi_vrf)), 0) << "written past the size given";

    vrfs.resize(static_cast<size_t>(total));
    ASSERT_EQ(nlapi_get_vrfs(vrfs.data(), total), total);
    for (size_t i = 0; i < expected_.size(); ++i)
        expect_record(vrfs[i], expected_[i]);

    // What is no room at all.
    for (auto [array, size] : {std::pair{vrfs.data(), -1}, std::pair{static_cast<nlapi_vrf *>(nullptr), 2}}) {
        errno = 0;
        EXPECT_EQ(nlapi_get_vrfs(array, size), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(std::string(nlapi_last_error()).find("<nlapi_get_vrfs> no room for the list"), std::string::npos);
    }
    // A machine without /var/run/netns/ has the default VRF alone.
    nt::must("mount -t tmpfs none /run");
    ASSERT_EQ(nlapi_get_vrfs(vrfs.data(), total), 1);
    expect_record(vrfs[0], expected_[0]);
}

TEST_F(Vrfs, OneNameAsTheListGivesIt)
{
    const Expected cases[] = {
        {"1", 1, 0, ""},
        {"red", 1, 0, ""},
        {"mnt", 0, EINVAL, "Invalid argument: a mount namespace, not a network one"},
        {"stale", 0, EINVAL, "Invalid argument: not a namespace"},
        {"dir", 0, EINVAL, "Invalid argument: a directory, not a namespace"},
        {"missing", 0, ENOENT, "No such file or directory"},
        {"red/x", 0, EINVAL, "Invalid argument: not a name of /var/run/netns/"},
        {long_name, 0, ENAMETOOLONG, "File name too long: VRF names have at most 31 bytes"},
    };
    for (const Expected &c : cases) {
        nlapi_vrf record;
        std::memset(&record, 0x5a, sizeof(record));
        ASSERT_EQ(nlapi_get_vrf(c.name.c_str(), &record), 0);
        expect_record(record, c);
    }
    nlapi_vrf record{};
    EXPECT_EQ(nlapi_get_vrf(nullptr, &record), -1);
    EXPECT_EQ(nlapi_get_vrf("red", nullptr), -1);
}

// The tools decide by the same rule: a namespace of another kind is no VRF
// (entering it would fail); a stale file, a missing name neither.
TEST_F(Vrfs, TheToolsTakeTheLibrarysRule)
{
    const struct {
        const char *vrf;
        std::string problem;
    } cases[] = {
        {"red", ""},
        {"1", ""},
        {"mnt", "/var/run/netns/mnt is not a network namespace"},
        {"stale", "/var/run/netns/stale is not a network namespace"},
        {"missing", "no such VRF (/var/run/netns/missing does not exist)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vrf);
        EXPECT_EQ(tools::vrf_problem(c.vrf), c.problem);
        const tools::VrfScope scope(c.vrf, tools::VrfScope::Reason::explained, [](const std::string &) {
            ADD_FAILURE() << "stranded";
        });
        EXPECT_EQ(scope.entered(), c.problem.empty());
        if (std::string(c.vrf) == "red") {
            EXPECT_EQ(nt::thread_netns(), nt::vrf_netns("red"));
        }
    }
    EXPECT_TRUE(tools::thread_in_default_vrf());
}

// The listings over every VRF visit the entries the VRF list lists: a stale
// file first in the directory is one they cannot enter, and it ends each of
// them with -1, its cause on the line after "cannot set", the same reason as
// the list gives.
TEST_F(Vrfs, AStaleEntryFirstEndsTheListingsOverEveryVrfWithTheListsReason)
{
    nt::must("rm /run/netns/stale && touch /run/netns/stale"); // newest: first in the directory
    ASSERT_EQ(nt::must("ls -f /run/netns | grep -v '^[.]' | head -1"), "stale\n");
    nlapi_vrf stale;
    ASSERT_EQ(nlapi_get_vrf("stale", &stale), 0);
    ASSERT_EQ(stale.is_netns, 0);
    auto expect_ended_at_stale = [&stale](const std::string &step, const std::string &walk) {
        std::vector<nt::LogRecord> expected = {nt::debug("<" + step + "> cannot set 'stale' namespace"),
                                               nt::debug("<" + step + "> 'stale': " + stale.reason)};
        if (step != walk)
            expected.push_back(nt::debug("<" + walk + "> " + step + " failed"));
        EXPECT_THAT(nt::take_log(), testing::ElementsAreArray(expected)) << walk;
        nlapi_failure failure;
        ASSERT_EQ(nlapi_last_failure(&failure), 0);
        EXPECT_EQ(std::string(failure.step), step);
        EXPECT_STREQ(failure.text, "cannot set 'stale' namespace");
        EXPECT_EQ(failure.error, stale.error);
    };

    nt::CallProbe probe;
    auto ifaces = std::make_unique<nlapi_ifaces>();
    ifaces->count = 0;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces.get(), nullptr), -1);
    probe.expect_unchanged();
    EXPECT_EQ(ifaces->count, 0);
    expect_ended_at_stale("nlapi_get_interfaces_from_vrf", "nlapi_get_interfaces_composition");

    auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    EXPECT_EQ(nlapi_get_arps_composition(arps.get(), nullptr), -1);
    probe.expect_unchanged();
    expect_ended_at_stale("nlapi_get_arps_from_vrf", "nlapi_get_arps_composition");

    auto zones = std::make_unique<nlapi_zones>();
    std::memset(zones.get(), 0, sizeof(nlapi_zones));
    EXPECT_EQ(nlapi_get_zones_composition_from_all_namespaces(zones.get()), -1);
    probe.expect_unchanged();
    expect_ended_at_stale("nlapi_get_zones_composition_from_all_namespaces",
                          "nlapi_get_zones_composition_from_all_namespaces");
}

} // namespace
