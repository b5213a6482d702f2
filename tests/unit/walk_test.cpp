// The walks over VRFs, seen through the interface listing (and, for the
// all-namespaces form, through a worker of the test's own): order of visits,
// the namespace switches, the total limit, and every failure path. The
// helper library's switches and the directory reads are counted by the
// stand-ins of interpose.h.
#include "interpose.h"
#include "nlapi.h"
#include "query_internal.h"
#include "testsupport.h"
#include "walk.h"

#include <netlink/cache.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// The regular files of /run/netns in the order readdir gives them: the
// order the walks visit them in.
std::vector<std::string> vrfs_in_directory_order()
{
    std::vector<std::string> names;
    walk::DirHandle dir(opendir("/run/netns"));
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir.get()))
        if (entry->d_type == DT_REG)
            names.emplace_back(entry->d_name);
    return names;
}

// The VRF name of each record, in list order, one entry per run of equal names.
std::vector<std::string> vrf_runs(const nlapi_ifaces &ifaces)
{
    std::vector<std::string> runs;
    for (int i = 0; i < ifaces.count; ++i)
        if (runs.empty() || runs.back() != ifaces.iface[i].vrf)
            runs.emplace_back(ifaces.iface[i].vrf);
    return runs;
}

int records_of(const nlapi_ifaces &ifaces, const std::string &vrf)
{
    int n = 0;
    for (int i = 0; i < ifaces.count; ++i)
        n += vrf == ifaces.iface[i].vrf;
    return n;
}

class Walk : public testing::Test {
protected:
    void SetUp() override
    {
        nt::clear_log();
        fake::reset();
        ifaces_->count = 0;
    }
    void TearDown() override { fake::reset(); }

    // Three VRFs with 2, 3 and 4 links (lo and veth ends).
    void add_three_vrfs()
    {
        for (const char *vrf : {"red", "green", "blue"})
            nt::add_vrf(vrf);
        nt::add_veth("r0", "red", "g0", "green");
        nt::add_veth("g1", "green", "b0", "blue");
        nt::add_veth("b1", "blue", "b2", "blue");
    }
    // Scripts an empty link cache (a namespace libnl shows no link of) for one VRF.
    static void empty_link_cache_in(const std::string &vrf)
    {
        const ino_t target = nt::vrf_netns(vrf);
        fake::link_cache_script = [target](struct nl_sock *, int family, struct nl_cache **out) {
            return nt::thread_netns() == target ? fake::real_link_alloc_cache(nullptr, family, out) : 1;
        };
    }

    std::unique_ptr<nlapi_ifaces> ifaces_ = std::make_unique<nlapi_ifaces>();
};

TEST_F(Walk, NullIfacesIsReportedByEachLevel)
{
    EXPECT_EQ(nlapi_get_interfaces(nullptr), -1);
    EXPECT_EQ(nlapi_get_interfaces_from_vrf(nullptr, "1"), -1);
    EXPECT_EQ(nlapi_get_interfaces_from_vrf(ifaces_.get(), nullptr), -1);
    EXPECT_EQ(nlapi_get_interfaces_composition(nullptr, nullptr), -1);
    EXPECT_EQ(fake::netns_set_calls + fake::netns_set_default_calls, 0);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_get_interfaces", 212, "PTR_IS_NULL: ifaces"),
                                            nt::report("nlapi_get_interfaces_from_vrf", 260, "PTR_IS_NULL: ifaces"),
                                            nt::report("nlapi_get_interfaces_from_vrf", 261, "PTR_IS_NULL: vrf"),
                                            nt::report("nlapi_get_interfaces_composition", 299, "PTR_IS_NULL: ifaces")));
}

TEST_F(Walk, MissingDirectoryListsNothing)
{
    nt::must("rm -rf /run/netns");
    ASSERT_NE(access("/var/run/netns/", F_OK), 0);
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), 0);
    probe.expect_unchanged();
    EXPECT_EQ(ifaces_->count, 0);
    EXPECT_EQ(fake::netns_set_calls + fake::netns_set_default_calls, 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Only a missing directory means "no VRFs": a directory that cannot be
// opened for another reason fails both composition walks, with the reason.
TEST_F(Walk, ADirectoryThatCannotBeOpenedFailsTheWalk)
{
    auto arps = std::make_unique<nlapi_arp[]>(NLAPI_ARPS_SIZE);
    // The calls first, the checks after: under the sanitizers a check needs
    // descriptors of its own (their memory probe opens a pipe).
    int interfaces = 0;
    int neighbours = 0;
    const auto walk_both = [&] {
        interfaces = nlapi_get_interfaces_composition(ifaces_.get(), nullptr);
        neighbours = nlapi_get_arps_composition(arps.get(), nullptr);
    };
    const auto expect_failure = [&](const std::string &reason) {
        EXPECT_EQ(interfaces, -1);
        EXPECT_EQ(neighbours, -1);
        EXPECT_EQ(ifaces_->count, 0);
        EXPECT_EQ(fake::netns_set_calls + fake::netns_set_default_calls, 0);
        EXPECT_THAT(nt::take_log(),
                    ElementsAre(nt::debug("<nlapi_get_interfaces_composition> cannot open /var/run/netns/: " + reason),
                                nt::debug("<nlapi_get_arps_composition> cannot open /var/run/netns/: " + reason)));
    };
    {
        SCOPED_TRACE("no descriptor left (EMFILE)");
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        std::vector<int> fillers;
        for (int fd = 0; fd <= highest; ++fd)
            if (fcntl(fd, F_GETFD) == -1)
                fillers.push_back(dup(0));
        struct rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(highest + 1);
        const int limited = setrlimit(RLIMIT_NOFILE, &tight);
        if (limited == 0)
            walk_both();
        const int restored = setrlimit(RLIMIT_NOFILE, &saved);
        for (int fd : fillers)
            close(fd);
        ASSERT_EQ(limited, 0);
        ASSERT_EQ(restored, 0);
        expect_failure(strerror(EMFILE));
    }
    {
        SCOPED_TRACE("not a directory (ENOTDIR)");
        nt::must("rm -rf /run/netns && touch /run/netns");
        nt::CallProbe probe;
        walk_both();
        probe.expect_unchanged();
        expect_failure(strerror(ENOTDIR));
    }
}

TEST_F(Walk, DirectoryWithoutRegularFilesListsNothing)
{
    nt::must("mkdir -p /run/netns/subdir");
    nt::CallProbe probe;
    fake::readdir_calls = 0;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), 0);
    EXPECT_EQ(fake::readdir_calls, 4); // ".", "..", "subdir", end
    probe.expect_unchanged();
    EXPECT_EQ(ifaces_->count, 0);
    EXPECT_EQ(fake::netns_set_calls + fake::netns_set_default_calls, 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Walk, EveryVrfIsVisitedInDirectoryOrderAndItsRecordsTagged)
{
    add_three_vrfs();
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), 9);
    probe.expect_unchanged();
    EXPECT_EQ(ifaces_->count, 9);
    EXPECT_THAT(vrf_runs(*ifaces_), ElementsAreArray(vrfs_in_directory_order()));
    EXPECT_EQ(records_of(*ifaces_, "red"), 2);
    EXPECT_EQ(records_of(*ifaces_, "green"), 3);
    EXPECT_EQ(records_of(*ifaces_, "blue"), 4);
    EXPECT_EQ(fake::netns_set_calls, 3);
    EXPECT_EQ(fake::netns_set_default_calls, 3);
    EXPECT_THAT(nt::take_log(), IsEmpty());

    // A second listing appends after the first.
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), 9);
    EXPECT_EQ(ifaces_->count, 18);
    EXPECT_EQ(std::string(ifaces_->iface[9].name), ifaces_->iface[0].name);
    EXPECT_EQ(std::string(ifaces_->iface[9].vrf), ifaces_->iface[0].vrf);
}

TEST_F(Walk, OneVrfAloneIsOneStep)
{
    add_three_vrfs();
    nt::CallProbe probe;
    fake::readdir_calls = 0;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), "green"), 3);
    EXPECT_EQ(fake::readdir_calls, 0);
    probe.expect_unchanged();
    EXPECT_EQ(ifaces_->count, 3);
    EXPECT_THAT(vrf_runs(*ifaces_), ElementsAre("green"));
    EXPECT_EQ(fake::netns_set_calls, 1);
    EXPECT_EQ(fake::netns_set_default_calls, 1);
}

// The default VRF's names list the thread's own namespace with no switch at
// all, also when the directory has an entry of that name (which is then not
// entered: "1" is always the default namespace).
TEST_F(Walk, TheDefaultVrfIsListedWithoutASwitch)
{
    nt::add_veth("d0", "1", "d1", "1");
    for (const char *name : {"1", ""}) {
        fake::reset();
        ifaces_->count = 0;
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), name), 3) << name;
        probe.expect_unchanged();
        EXPECT_EQ(records_of(*ifaces_, name), 3) << name;
        EXPECT_EQ(fake::netns_set_calls + fake::netns_set_default_calls, 0) << name;
    }
    nt::add_vrf("1");
    nt::add_vrf("red");
    fake::reset();
    ifaces_->count = 0;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), 4);
    EXPECT_EQ(records_of(*ifaces_, "1"), 3);
    EXPECT_EQ(records_of(*ifaces_, "red"), 1);
    EXPECT_EQ(fake::netns_set_calls, 1);
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// A regular file that is not a namespace cannot be entered: its line once,
// the walk's line, -1, the thread back home and the earlier VRFs' records kept.
TEST_F(Walk, AVrfThatCannotBeEnteredEndsTheWalk)
{
    add_three_vrfs();
    nt::must("touch /run/netns/bogus");
    const std::vector<std::string> order = vrfs_in_directory_order();
    std::vector<std::string> before;
    for (const std::string &vrf : order) {
        if (vrf == "bogus")
            break;
        before.push_back(vrf);
    }
    int expected_count = 0;
    for (const std::string &vrf : before)
        expected_count += vrf == "red" ? 2 : vrf == "green" ? 3 : 4;

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), -1);
    probe.expect_unchanged();
    EXPECT_EQ(ifaces_->count, expected_count);
    EXPECT_THAT(vrf_runs(*ifaces_), ElementsAreArray(before));
    EXPECT_EQ(fake::netns_set_calls, static_cast<int>(before.size()) + 1);
    EXPECT_EQ(fake::netns_set_default_calls, static_cast<int>(before.size()) + 1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_get_interfaces_from_vrf> cannot set 'bogus' namespace"),
                            nt::debug("<nlapi_get_interfaces_from_vrf> 'bogus': Invalid argument: not a namespace"),
                            nt::debug("<nlapi_get_interfaces_composition> nlapi_get_interfaces_from_vrf failed")));
}

TEST_F(Walk, AVrfWithAnEmptyLinkCacheFailsTheStep)
{
    add_three_vrfs();
    empty_link_cache_in("green");
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), "green"), -1);
    probe.expect_unchanged();
    EXPECT_EQ(ifaces_->count, 0);
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    const auto step_failed =
        nt::report("nlapi_get_interfaces_from_vrf", 274,
                   "IS_EQ check failed: count_ifaces_in_current_namespace (-1 == -1) !!!");
    EXPECT_THAT(nt::take_log(), ElementsAre(step_failed));

    std::vector<std::string> before;
    for (const std::string &vrf : vrfs_in_directory_order()) {
        if (vrf == "green")
            break;
        before.push_back(vrf);
    }
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), -1);
    EXPECT_THAT(vrf_runs(*ifaces_), ElementsAreArray(before));
    EXPECT_THAT(nt::take_log(),
                ElementsAre(step_failed,
                            nt::debug("<nlapi_get_interfaces_composition> nlapi_get_interfaces_from_vrf failed")));
}

// A worker failing in the default VRF still goes through the return to it.
TEST_F(Walk, AFailedWorkerInTheDefaultVrfStillReturnsToIt)
{
    fake::link_cache_script = [](struct nl_sock *, int family, struct nl_cache **out) {
        return fake::real_link_alloc_cache(nullptr, family, out);
    };
    EXPECT_EQ(nlapi_get_interfaces_from_vrf(ifaces_.get(), "1"), -1);
    EXPECT_EQ(fake::netns_set_calls, 0);
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    EXPECT_EQ(nt::take_log().size(), 1u);
}

// A failed return to the default VRF turns a good listing into -1; the
// records stay written and tagged.
TEST_F(Walk, AFailedReturnToTheDefaultVrfFailsTheStep)
{
    add_three_vrfs();
    fake::netns_set_default_fails = true;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), "blue"), -1);
    EXPECT_EQ(ifaces_->count, 4);
    EXPECT_THAT(vrf_runs(*ifaces_), ElementsAre("blue"));
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_interfaces_from_vrf> cannot set default namespace")));

    // A VRF that cannot be entered, then no way back: both lines.
    nt::must("touch /run/netns/bogus");
    EXPECT_EQ(nlapi_get_interfaces_from_vrf(ifaces_.get(), "bogus"), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_interfaces_from_vrf> cannot set 'bogus' namespace"),
                                            nt::debug("<nlapi_get_interfaces_from_vrf> 'bogus': Invalid argument: "
                                                      "not a namespace"),
                                            nt::debug("<nlapi_get_interfaces_from_vrf> cannot set default namespace")));
}

// Right after "cannot set 'x' namespace" the step writes its cause: what the
// name stands for now, or the switch's own error for a namespace. The
// failure's fields name the step, its first line and the cause's error.
TEST_F(Walk, TheCauseOfAVrfThatCannotBeEnteredIsOnTheNextLine)
{
    // A mount namespace's bind mount, made before /run/netns becomes a shared mount (which refuses it).
    nt::must("mkdir -p /run/netns && touch /run/netns/mnt && unshare --mount=/run/netns/mnt true");
    nt::must("touch /run/netns/stale");
    nt::add_vrf("refused");
    fake::netns_set_refused = "refused";
    const std::string long_name(40, 'v');
    const struct {
        std::string vrf;
        int error;
        std::string cause;
    } cases[] = {
        {"stale", EINVAL, "Invalid argument: not a namespace"},
        {"mnt", EINVAL, "Invalid argument: a mount namespace, not a network one"},
        {"missing", ENOENT, "No such file or directory"},
        {long_name, ENAMETOOLONG, "File name too long: VRF names have at most 31 bytes"},
        {"refused", EPERM, "Operation not permitted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vrf);
        const std::string cannot = "cannot set '" + c.vrf + "' namespace";
        const std::string cause = "'" + c.vrf + "': " + c.cause;
        errno = 0;
        EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), c.vrf.c_str()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_get_interfaces_from_vrf> " + cannot),
                                                nt::debug("<nlapi_get_interfaces_from_vrf> " + cause)));
        EXPECT_EQ(std::string(nlapi_last_error()),
                  "<nlapi_get_interfaces_from_vrf> " + cannot + "\n<nlapi_get_interfaces_from_vrf> " + cause);
        nlapi_failure failure;
        ASSERT_EQ(nlapi_last_failure(&failure), 0);
        EXPECT_STREQ(failure.step, "nlapi_get_interfaces_from_vrf");
        EXPECT_EQ(std::string(failure.text), cannot);
        EXPECT_EQ(failure.error, c.error);
    }
    EXPECT_EQ(ifaces_->count, 0);
}

// The total limit, with a step of the test's own: once the total reaches
// 32768 the walk reads one more entry and stops.
TEST_F(Walk, CompositionStopsOnceTheTotalReachesTheListsCapacity)
{
    for (const char *vrf : {"a", "b", "c", "d"})
        nt::must(std::string("touch /run/netns/") + vrf);
    const std::vector<std::string> order = vrfs_in_directory_order();
    struct Case {
        std::vector<int> results; // per visited VRF, in order
        int visited;
        int total;
    };
    const Case cases[] = {
        {{32768, 1, 1, 1}, 1, 32768},
        {{16384, 16384, 1, 1}, 2, 32768},
        {{16383, 16384, 5, 1}, 3, 32772},
        {{1, 2, 3, 4}, 4, 10},
        {{0, 0, 40000, 1}, 3, 40000},
    };
    for (const Case &c : cases) {
        std::vector<std::string> visited;
        fake::readdir_calls = 0;
        const int total = walk::composition_walk("f", "step", [&](const char *name, int start) {
            int before = 0;
            for (size_t i = 0; i < visited.size(); ++i)
                before += c.results[i];
            EXPECT_EQ(start, before);
            visited.emplace_back(name);
            return c.results[visited.size() - 1];
        });
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(static_cast<int>(visited.size()), c.visited);
        EXPECT_THAT(visited, ElementsAreArray(order.begin(), order.begin() + c.visited));
        // ".", "..", one read per visited VRF, and the read that ends the walk.
        EXPECT_EQ(fake::readdir_calls, c.visited + 3);
    }
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// ----------------------------------------------------- all-namespaces walk

struct AllNamespaces : Walk {
    // Runs the walk with a worker that notes the thread's namespace.
    int walk(std::function<int()> worker_result = [] { return 0; }, int open_failure = 7)
    {
        seen_.clear();
        names_.clear();
        return walk::all_namespaces_walk(
            "nlapi_walker",
            [&](const char *vrf) {
                seen_.push_back(nt::thread_netns());
                names_.emplace_back(vrf);
                return worker_result();
            },
            [] { return false; }, [open_failure] { return open_failure; }, [] { return 42; });
    }
    std::vector<ino_t> seen_;
    std::vector<std::string> names_; // the names the worker was given
};

TEST_F(AllNamespaces, StartsInTheCurrentNamespaceThenVisitsEveryOtherVrf)
{
    add_three_vrfs();
    nt::add_vrf("1"); // the default VRF's own entry is passed over
    nt::must("mkdir /run/netns/subdir");
    std::vector<ino_t> expected{nt::thread_netns()};
    std::vector<std::string> expected_names{""};
    for (const std::string &vrf : vrfs_in_directory_order())
        if (vrf != "1") {
            expected.push_back(nt::vrf_netns(vrf));
            expected_names.push_back(vrf);
        }
    nt::CallProbe probe;
    EXPECT_EQ(walk(), 42);
    probe.expect_unchanged();
    EXPECT_THAT(seen_, ElementsAreArray(expected));
    EXPECT_THAT(names_, ElementsAreArray(expected_names)) << "the current namespace is named \"\"";
    EXPECT_EQ(fake::netns_set_calls, 3);
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(AllNamespaces, DirectoryStates)
{
    nt::must("rm -rf /run/netns");
    // Missing: the open failure's result, no switch.
    EXPECT_EQ(walk(), 7);
    EXPECT_EQ(seen_.size(), 1u);
    EXPECT_EQ(fake::netns_set_calls + fake::netns_set_default_calls, 0);
    // Only ".", ".." and a subdirectory: the first namespace alone, then one switch home.
    nt::must("mkdir -p /run/netns/subdir");
    nt::CallProbe probe;
    EXPECT_EQ(walk(), 42);
    probe.expect_unchanged();
    EXPECT_EQ(seen_.size(), 1u);
    EXPECT_EQ(fake::netns_set_calls, 0);
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(AllNamespaces, FailuresEndTheWalkAtHome)
{
    nt::add_vrf("red");
    // The first worker fails: -1 at once, nothing opened, no switch.
    EXPECT_EQ(walk([] { return -5; }), -1);
    EXPECT_EQ(seen_.size(), 1u);
    EXPECT_EQ(fake::netns_set_calls + fake::netns_set_default_calls, 0);
    // A later worker's failure is the walk's result, after the return home.
    nt::CallProbe probe;
    EXPECT_EQ(walk([this] { return seen_.size() == 2 ? -3 : 0; }), -3);
    probe.expect_unchanged();
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    // A VRF that cannot be entered: its line once, -1, home again.
    nt::must("touch /run/netns/bogus");
    fake::reset();
    EXPECT_EQ(walk(), -1);
    probe.expect_unchanged();
    EXPECT_EQ(fake::netns_set_default_calls, 1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_walker> cannot set 'bogus' namespace"),
                                            nt::debug("<nlapi_walker> 'bogus': Invalid argument: not a namespace")));
    // No way home: the exit routine's line, -1.
    nt::must("rm /run/netns/bogus");
    fake::netns_set_default_fails = true;
    EXPECT_EQ(walk(), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<set_def_vrf_and_exit> cannot set default namespace")));
}

// Only an entry whose directory type is a regular file is a VRF: one of
// unknown type is passed over by both walks, even a network namespace, and
// the VRF list does not list it either.
TEST_F(AllNamespaces, AnEntryOfUnknownTypeIsNoVrf)
{
    add_three_vrfs();
    fake::unknown_type_entry = "green";
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces_.get(), nullptr), 6);
    probe.expect_unchanged();
    EXPECT_EQ(records_of(*ifaces_, "green"), 0);
    EXPECT_EQ(fake::netns_set_calls, 2);

    EXPECT_EQ(walk(), 42);
    EXPECT_THAT(names_, testing::UnorderedElementsAre("", "red", "blue"));

    std::vector<nlapi_vrf> vrfs(8);
    ASSERT_EQ(nlapi_get_vrfs(vrfs.data(), static_cast<int>(vrfs.size())), 3);
    EXPECT_STREQ(vrfs[0].name, "1");
    EXPECT_STREQ(vrfs[1].name, "blue");
    EXPECT_STREQ(vrfs[2].name, "red");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(AllNamespaces, ACompleteWalkEndsEarly)
{
    add_three_vrfs();
    int workers = 0;
    auto run = [&](int complete_after) {
        workers = 0;
        fake::reset();
        return walk::all_namespaces_walk(
            "nlapi_walker", [&](const char *) { return ++workers, 0; }, [&] { return workers >= complete_after; },
            [] { return -9; }, [] { return 42; });
    };
    // Complete after the first namespace: its result, no directory, no switch.
    EXPECT_EQ(run(1), 42);
    EXPECT_EQ(workers, 1);
    EXPECT_EQ(fake::readdir_calls, 0);
    EXPECT_EQ(fake::netns_set_default_calls, 0);
    // Complete after the second: 0 through the exit routine.
    nt::CallProbe probe;
    EXPECT_EQ(run(2), 0);
    probe.expect_unchanged();
    EXPECT_EQ(workers, 2);
    EXPECT_EQ(fake::netns_set_calls, 1);
    EXPECT_EQ(fake::netns_set_default_calls, 1);
}

} // namespace
