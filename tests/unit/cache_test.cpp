// The namespace cache against the real kernel, in the sandbox's namespaces.
#include "cache_internal.h"
#include "nlapi.h"
#include "testsupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using nt::LogRecord;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A namespace file's inode number identifies the namespace, so the tests compare inodes rather
// than descriptor numbers, which differ each time the same namespace is opened. A failed fstat,
// for example on the -1 of an empty slot, gives 0, which does not match a live namespace.
ino_t inode_of_fd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The network namespace a socket was created in.
ino_t netns_of_socket(int fd)
{
    // SIOCGSKNS answers with a new descriptor for the socket's namespace. It has to be closed
    // again below, or the open descriptor counts the tests compare would drift.
    int ns = ioctl(fd, SIOCGSKNS);
    if (ns < 0)
        return 0;
    ino_t ino = inode_of_fd(ns);
    close(ns);
    return ino;
}

// The name is looked up in the namespace of the socket passed in, whichever namespace the thread
// is in. A found interface gives its positive index and a failure gives the negated errno, so a
// caller can tell a missing interface (-ENODEV) from another error.
int ifindex_on(int ioctl_fd, const char *name)
{
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name) - 1);
    return ioctl(ioctl_fd, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : -errno;
}

// Each test gets its own cache and calls init() itself, so it can create VRFs or take a probe
// before the cache exists.
class NamespaceCache : public testing::Test {
protected:
    void SetUp() override
    {
        default_netns = nt::thread_netns();
        nt::clear_log();
    }
    void TearDown() override
    {
        // The cache member has no initialiser, so clearing it before a successful init would act
        // on indeterminate descriptor values. Tests that clear the cache themselves reset the
        // flag.
        if (initialised)
            nlapi_cache_clear(&cache);
    }
    void init()
    {
        // A failed ASSERT returns from this helper and not from the calling test; the flag then
        // stays false and TearDown leaves the cache alone.
        ASSERT_EQ(nlapi_cache_init(&cache), 0);
        initialised = true;
    }

    nlapi_cache cache;
    bool initialised = false;
    ino_t default_netns = 0;
};

TEST_F(NamespaceCache, InitFillsSlotZeroWithTheDefaultVrf)
{
    // Taken before init, so that the comparison at the end of the test spans both init and clear.
    nt::CallProbe probe;
    init();
    EXPECT_STREQ(cache.vrfs[0], "1");
    EXPECT_EQ(inode_of_fd(cache.namespace_fd[0]), default_netns);
    EXPECT_EQ(netns_of_socket(cache.netlink_fd[0]), default_netns);
    EXPECT_EQ(netns_of_socket(cache.ioctl_fd[0]), default_netns);
    // A free slot has an empty name and -1 in all three descriptors; 0 would not do as the mark,
    // because it is a valid descriptor.
    for (int i = 1; i < NLAPI_CACHE_VRFS_SIZE; ++i) {
        EXPECT_EQ(cache.vrfs[i][0], '\0');
        EXPECT_EQ(cache.namespace_fd[i], -1);
        EXPECT_EQ(cache.netlink_fd[i], -1);
        EXPECT_EQ(cache.ioctl_fd[i], -1);
    }
    EXPECT_EQ(nt::thread_netns(), default_netns);

    // "1" and "" both name the default VRF: no new slot, no switch.
    const int fds = nt::open_fd_count();
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, "1"), cache.netlink_fd[0]);
    EXPECT_EQ(nlapi_cache_get_ioctl_fd(&cache, ""), cache.ioctl_fd[0]);
    EXPECT_EQ(nt::open_fd_count(), fds);
    EXPECT_EQ(cache.vrfs[1][0], '\0');
    EXPECT_THAT(nt::take_log(), IsEmpty());

    // Cleared here and not in TearDown, because the probe has to compare the state after the
    // clear.
    nlapi_cache_clear(&cache);
    initialised = false;
    probe.expect_unchanged("after init and clear");
}

TEST_F(NamespaceCache, NewVrfsTakeTheNextSlotsWithSocketsInsideThem)
{
    nt::add_vrf("2");
    nt::add_vrf("3");
    // One end of the pair sits in each VRF, which gives each namespace an interface name the other
    // lacks.
    nt::add_veth("only2", "2", "only3", "3");
    init();

    const int fds = nt::open_fd_count();
    // The two VRFs are first looked up through different getters, to show that either one fills
    // the whole slot and not just the descriptor it returns.
    const int ioctl2 = nlapi_cache_get_ioctl_fd(&cache, "2");
    EXPECT_EQ(nt::thread_netns(), default_netns);
    const int netlink3 = nlapi_cache_get_netlink_fd(&cache, "3");
    EXPECT_EQ(nt::thread_netns(), default_netns);
    // Two new slots with a namespace, a netlink and an ioctl descriptor each make 2 * 3 = 6.
    EXPECT_EQ(nt::open_fd_count(), fds + 6);

    EXPECT_STREQ(cache.vrfs[1], "2");
    EXPECT_STREQ(cache.vrfs[2], "3");
    EXPECT_EQ(cache.vrfs[3][0], '\0');
    EXPECT_EQ(ioctl2, cache.ioctl_fd[1]);
    EXPECT_EQ(netlink3, cache.netlink_fd[2]);
    for (int slot : {1, 2}) {
        const ino_t vrf = nt::vrf_netns(slot == 1 ? "2" : "3");
        EXPECT_EQ(inode_of_fd(cache.namespace_fd[slot]), vrf) << slot;
        EXPECT_EQ(netns_of_socket(cache.netlink_fd[slot]), vrf) << slot;
        EXPECT_EQ(netns_of_socket(cache.ioctl_fd[slot]), vrf) << slot;
    }
    // The ioctl socket of VRF 2 sees VRF 2's interfaces only.
    EXPECT_GT(ifindex_on(cache.ioctl_fd[1], "only2"), 0);
    EXPECT_EQ(ifindex_on(cache.ioctl_fd[1], "only3"), -ENODEV);
    EXPECT_EQ(ifindex_on(cache.ioctl_fd[0], "only2"), -ENODEV);

    // Later lookups reuse the slots and open nothing.
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, "2"), cache.netlink_fd[1]);
    EXPECT_EQ(nlapi_cache_get_namespace_fd(&cache, "3"), cache.namespace_fd[2]);
    EXPECT_EQ(nlapi_cache_get_ioctl_fd(&cache, "3"), cache.ioctl_fd[2]);
    EXPECT_EQ(nt::open_fd_count(), fds + 6);
    EXPECT_EQ(nt::thread_netns(), default_netns);
    EXPECT_THAT(nt::take_log(), IsEmpty());

    int idx = -1;
    EXPECT_EQ(nlapi_cache_get_namespace_idx(&cache, "3", &idx), 0);
    EXPECT_EQ(idx, 2);
    // Not found is 1, distinct from the -1 for bad arguments, and the output is left untouched:
    // idx still holds the 2 from the lookup before.
    EXPECT_EQ(nlapi_cache_get_namespace_idx(&cache, "4", &idx), 1);
    EXPECT_EQ(idx, 2);
}

TEST_F(NamespaceCache, ThirtyThirdVrfIsRefusedAndCachedOnesKeepWorking)
{
    // The explicit exit stops at the first name that fails; without it the loop's status would be
    // that of the last command alone.
    nt::must("for i in $(seq 2 34); do ip netns add v$i || exit 1; done");
    init();
    // Slot 0 already holds "1", so v2 to v33 go into slots 1 to 32, with v(i) in slot i - 1, and
    // fill all 33 slots.
    for (int i = 2; i <= 33; ++i)
        ASSERT_GE(nlapi_cache_get_netlink_fd(&cache, ("v" + std::to_string(i)).c_str()), 0) << i;
    EXPECT_THAT(nt::take_log(), IsEmpty());

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, "v34"), -1);
    probe.expect_unchanged("after a refused VRF");
    // The insert logs its failed bound check first and the getter that called it adds its own
    // record, so one refusal gives two records in this order.
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_cache_insert_namespace", 58,
                                       "IS_LE check failed: NLAPI_CACHE_VRFS_SIZE (33 <= 33) !!!"),
                            nt::debug("<nlapi_cache_get_netlink_fd> nlapi_cache_insert_namespace failed")));
    // v17 is in slot 16 and v33 in slot 32, the last one, so the search must still reach the end
    // of a table that has no free slot to stop at.
    EXPECT_EQ(nlapi_cache_get_ioctl_fd(&cache, "v17"), cache.ioctl_fd[16]);
    EXPECT_EQ(nlapi_cache_get_namespace_fd(&cache, "v33"), cache.namespace_fd[32]);
    EXPECT_EQ(inode_of_fd(cache.namespace_fd[32]), nt::vrf_netns("v33"));
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(NamespaceCache, UnopenableVrfLeavesTheRecordAsItWas)
{
    nt::add_vrf("2");
    init();
    // Slot 1 is filled first, so that the snapshot below holds a live entry which the failures
    // must not disturb.
    ASSERT_GE(nlapi_cache_get_netlink_fd(&cache, "2"), 0);
    // Names that, taken as paths under /var/run/netns/, would reach VRF 2's
    // namespace: they must be refused as names, not found missing.
    nt::bind_netns("2", "/run/2");
    // This makes "a/b" resolvable as a path, as the bind before it does for "../2".
    nt::bind_netns("2", "/run/netns/a/b");
    const nlapi_cache before = cache;
    nt::clear_log();

    struct Case {
        const char *vrf;
        const char *getter;
        // The pointer lets one table drive all three getters, while the getter string supplies the
        // name expected in the log.
        int (*get)(nlapi_cache *, const char *);
    };
    const Case cases[] = {{"missing", "nlapi_cache_get_netlink_fd", nlapi_cache_get_netlink_fd},
                          {"..", "nlapi_cache_get_ioctl_fd", nlapi_cache_get_ioctl_fd},
                          {"a/b", "nlapi_cache_get_namespace_fd", nlapi_cache_get_namespace_fd},
                          {"../2", "nlapi_cache_get_netlink_fd", nlapi_cache_get_netlink_fd}};
    for (const Case &c : cases) {
        nt::CallProbe probe;
        EXPECT_EQ(c.get(&cache, c.vrf), -1) << c.vrf;
        probe.expect_unchanged(c.vrf);
        // Comparing the whole record also catches a half-filled slot, such as a name stored before
        // the open failed.
        EXPECT_EQ(std::memcmp(&before, &cache, sizeof(cache)), 0) << c.vrf;
        EXPECT_THAT(nt::take_log(),
                    ElementsAre(nt::debug("<nlapi_cache_insert_namespace> lh_netns_fd_get failed for namespace '" +
                                          std::string(c.vrf) + "'"),
                                nt::debug("<" + std::string(c.getter) + "> nlapi_cache_insert_namespace failed")));
    }
    // The same VRF is tried from the start once it exists.
    nt::add_vrf("missing");
    // Slot 2 comes right after VRF 2's slot, which shows that the four failures used up no slots.
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, "missing"), cache.netlink_fd[2]);
}

TEST_F(NamespaceCache, VrfNamesThatDoNotFitTheirFieldAreRefused)
{
    init();
    // The name field has 32 bytes: 31 characters and the terminator just fit, while 32 characters
    // leave no room for it.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    nt::add_vrf(name31);
    nt::add_vrf(name32);
    nt::clear_log();

    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, name31.c_str()), cache.netlink_fd[1]);
    // strnlen keeps the read inside the field even if the terminator were missing.
    EXPECT_EQ(std::string(cache.vrfs[1], strnlen(cache.vrfs[1], 32)), name31);

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, name32.c_str()), -1);
    probe.expect_unchanged("a 32-byte VRF name");
    EXPECT_EQ(cache.vrfs[2][0], '\0');
    // The message shows the first 31 characters followed by dots; name31 serves as that prefix
    // because both names are made of the same letter.
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_cache_insert_namespace> VRF name '" + name31 + "...' is too long"),
                            nt::debug("<nlapi_cache_get_netlink_fd> nlapi_cache_insert_namespace failed")));
}

// When the VRF's sockets cannot be created the thread comes back to the
// default namespace before the call fails.
TEST_F(NamespaceCache, SocketFailureReturnsTheThreadToTheDefaultVrf)
{
    nt::add_vrf("2");
    init();
    nt::clear_log();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int fds = nt::open_fd_count();
    for (int room : {1, 2}) { // the netlink socket fails, then the ioctl socket
        // Leave exactly `room` free descriptors under the limit.
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        struct rlimit tight = saved;
        // The limit bounds descriptor numbers, not their count. With 9 as the highest open one and
        // room 1, the limit is 11 and 10 is the one number left. The namespace descriptor takes
        // it, so the next open fails.
        tight.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> fillers;
        // The kernel hands out the lowest free number, so gaps below the highest would give the
        // call more than `room` descriptors. Going upwards, each dup lands in the gap just found.
        for (int fd = 0; fd <= highest; ++fd)
            if (fcntl(fd, F_GETFD) == -1)
                fillers.push_back(dup(0));
        const int rc = nlapi_cache_get_netlink_fd(&cache, "2");
        // Results are kept in locals so that the fillers are closed and the limit restored before
        // anything is checked; a check that ended the test earlier would leave the process with
        // the tight limit.
        const ino_t after = nt::thread_netns();
        for (int fd : fillers)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(rc, -1) << room;
        EXPECT_EQ(after, default_netns) << room;
        // The descriptors opened before the failure must have been closed again. This also gives
        // the second round the same starting point.
        EXPECT_EQ(nt::open_fd_count(), fds) << room;
        EXPECT_EQ(cache.vrfs[1][0], '\0') << room;
        EXPECT_THAT(nt::take_log(),
                    ElementsAre(nt::debug("<nlapi_cache_insert_namespace> can't create socket: Too many open files"),
                                nt::debug("<nlapi_cache_get_netlink_fd> nlapi_cache_insert_namespace failed")))
            << room;
    }
}

TEST_F(NamespaceCache, ClearEmptiesTheSlotsSoASecondClearClosesNothing)
{
    nt::add_vrf("2");
    init();
    ASSERT_GE(nlapi_cache_get_netlink_fd(&cache, "2"), 0);
    const int fds = nt::open_fd_count();
    const int old_fd = cache.netlink_fd[1];
    EXPECT_EQ(nlapi_cache_clear(&cache), 0);
    initialised = false;
    // Slot 0 and VRF 2's slot give up three descriptors each.
    EXPECT_EQ(nt::open_fd_count(), fds - 6);
    for (int i = 0; i < NLAPI_CACHE_VRFS_SIZE; ++i) {
        EXPECT_EQ(cache.vrfs[i][0], '\0');
        EXPECT_EQ(cache.namespace_fd[i], -1);
        EXPECT_EQ(cache.netlink_fd[i], -1);
        EXPECT_EQ(cache.ioctl_fd[i], -1);
    }
    // Something else now holds the old descriptor numbers: a second clear leaves them open.
    const int reused = open("/dev/null", O_RDONLY);
    // open returns the lowest free number and old_fd has just been freed, so the result cannot be
    // higher; it may be lower, since other descriptors were freed too.
    EXPECT_LE(reused, old_fd);
    EXPECT_EQ(nlapi_cache_clear(&cache), 0);
    // F_GETFD fails on a closed descriptor, so success shows that the second clear did not touch
    // this one.
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
}

TEST_F(NamespaceCache, NullArgumentsAreReported)
{
    init();
    int idx = 0;
    EXPECT_EQ(nlapi_cache_init(nullptr), -1);
    EXPECT_EQ(nlapi_cache_insert_namespace(nullptr, "2", 0), -1);
    EXPECT_EQ(nlapi_cache_insert_namespace(&cache, nullptr, 0), -1);
    EXPECT_EQ(nlapi_cache_get_namespace_idx(nullptr, "2", &idx), -1);
    EXPECT_EQ(nlapi_cache_get_namespace_idx(&cache, nullptr, &idx), -1);
    EXPECT_EQ(nlapi_cache_get_namespace_fd(nullptr, "1"), -1);
    EXPECT_EQ(nlapi_cache_get_namespace_fd(&cache, nullptr), -1);
    EXPECT_EQ(nlapi_cache_get_netlink_fd(nullptr, "1"), -1);
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, nullptr), -1);
    EXPECT_EQ(nlapi_cache_get_ioctl_fd(nullptr, "1"), -1);
    EXPECT_EQ(nlapi_cache_get_ioctl_fd(&cache, nullptr), -1);
    EXPECT_EQ(nlapi_set_namespace_fd(-1), -1);
    // Reset so that the EINVAL checked below must come from the clear call and not from an earlier
    // failure, such as the setns on -1 just before.
    errno = 0;
    EXPECT_EQ(nlapi_cache_clear(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // ElementsAre fixes both order and number: one record per call, in the order of the calls. A
    // getter given a null returns at its own check, so no record from an insert follows.
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_cache_init", 200, "PTR_IS_NULL: ch"),
                                            nt::report("nlapi_cache_insert_namespace", 34, "PTR_IS_NULL: ch"),
                                            nt::report("nlapi_cache_insert_namespace", 35, "PTR_IS_NULL: vrf"),
                                            nt::report("nlapi_cache_get_namespace_idx", 14, "PTR_IS_NULL: ch"),
                                            nt::report("nlapi_cache_get_namespace_idx", 15, "PTR_IS_NULL: vrf"),
                                            nt::report("nlapi_cache_get_namespace_fd", 122, "PTR_IS_NULL: ch"),
                                            nt::report("nlapi_cache_get_namespace_fd", 123, "PTR_IS_NULL: vrf"),
                                            nt::report("nlapi_cache_get_netlink_fd", 148, "PTR_IS_NULL: ch"),
                                            nt::report("nlapi_cache_get_netlink_fd", 149, "PTR_IS_NULL: vrf"),
                                            nt::report("nlapi_cache_get_ioctl_fd", 174, "PTR_IS_NULL: ch"),
                                            nt::report("nlapi_cache_get_ioctl_fd", 175, "PTR_IS_NULL: vrf"),
                                            nt::debug("<nlapi_set_namespace_fd> setns failed"),
                                            nt::debug("<nlapi_cache_clear> null cache")));
}

// Inserting the default entry directly enters slot 0's namespace and stays
// there; a VRF inserted again takes another slot and lookups find the first.
TEST_F(NamespaceCache, DirectInsertion)
{
    nt::add_vrf("2");
    init();
    // Insert returns the slot it filled and does not look for an existing entry, so the same name
    // gets slot 1 and then slot 2. Avoiding duplicates is left to the getters, which search first.
    EXPECT_EQ(nlapi_cache_insert_namespace(&cache, "2", 0), 1);
    EXPECT_EQ(nlapi_cache_insert_namespace(&cache, "2", 0), 2);
    int idx = -1;
    EXPECT_EQ(nlapi_cache_get_namespace_idx(&cache, "2", &idx), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(nt::thread_netns(), default_netns);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// An empty name would make a slot that looks free, at which every later
// lookup stops: each lookup of an uncached VRF would take another slot.
TEST_F(NamespaceCache, AnEmptyNameIsNotInserted)
{
    nt::add_vrf("2");
    init();
    const nlapi_cache before = cache;
    // Both the plain and the default form of insert must refuse the name and leave the record as
    // it was.
    for (unsigned flags : {0u, NLAPI_CACHE_INSERT_DEFAULT}) {
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_cache_insert_namespace(&cache, "", flags), -1);
        probe.expect_unchanged();
        EXPECT_EQ(std::memcmp(&before, &cache, sizeof(cache)), 0);
        // A single record here, because insert is called directly and no getter adds its own.
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_cache_insert_namespace> empty VRF name")));
    }
    // The getters find "" in the default VRF's slot; a VRF still takes slot 1.
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, ""), cache.netlink_fd[0]);
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, "2"), cache.netlink_fd[1]);
    // The repeated lookup must find slot 1 again; had it missed, slot 2 would now carry a name and
    // the next check would fail.
    EXPECT_EQ(nlapi_cache_get_netlink_fd(&cache, "2"), cache.netlink_fd[1]);
    EXPECT_EQ(cache.vrfs[2][0], '\0');
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

} // namespace
