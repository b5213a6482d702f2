// Interface handles and joining a VRF, against the real kernel.
#include "cache_internal.h"
#include "interpose.h"
#include "nlapi.h"
#include "testsupport.h"

#include <cstring>
#include <dirent.h>
#include <set>
#include <string>

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Reads the sysfs mounted in the thread's current mount namespace, so the result depends on that
// mount and not only on the network namespace. A directory that cannot be opened gives an empty
// set.
std::set<std::string> sys_class_net()
{
    std::set<std::string> names;
    DIR *dir = opendir("/sys/class/net");
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}

// Asks the ip tool inside the VRF, which gives the tests a value that does not come from the
// library they check. No link found gives -1.
int kernel_ifindex(const std::string &vrf, const std::string &name)
{
    nlohmann::json links = nt::json(nt::in_vrf(vrf, "ip -j link show " + name));
    return links.is_array() && !links.empty() ? links[0]["ifindex"].get<int>() : -1;
}

class InterfaceHandle : public testing::Test {
protected:
    void SetUp() override
    {
        // The VRF has to exist before one end of the veth pair can be placed in it. VRF 1 is the
        // default one and needs no creating.
        nt::add_vrf("2");
        nt::add_veth("e1", "1", "e2", "2");
        ASSERT_EQ(nlapi_cache_init(&cache), 0);
        // Drops what the setup logged, so that each test's take_log sees only its own calls.
        nt::clear_log();
    }
    void TearDown() override
    {
        // An assertion that ends a test early can leave an injected error set; the fakes are reset
        // before the cache is cleared and before the next test starts.
        fake::reset();
        nlapi_cache_clear(&cache);
    }

    nlapi_cache cache;
    nlapi_nliface handle;
};

TEST_F(InterfaceHandle, ResolvesIndexAndSocketOfItsVrf)
{
    // The lookup concerns another VRF, yet the calling thread must be in its own namespace again
    // when init returns.
    const ino_t netns = nt::thread_netns();
    ASSERT_EQ(nlapi_nliface_init(&handle, 0, "e2", "2", &cache), 0);
    EXPECT_EQ(nt::thread_netns(), netns);
    EXPECT_EQ(handle.ifindex, kernel_ifindex("2", "e2"));
    // The handle shares the cache's netlink socket for its VRF, here slot 1, while the default VRF
    // has slot 0. Clearing the cache therefore ends the use of its handles.
    EXPECT_EQ(handle.fd, cache.netlink_fd[1]);
    EXPECT_STREQ(handle.ifname, "e2");
    EXPECT_STREQ(handle.vrf, "2");
    // The handle keeps a pointer to the cache, through which the join functions find their
    // descriptors, so the cache must stay in place as long as the handle is used.
    EXPECT_EQ(handle.nlcache, &cache);
    EXPECT_EQ(nlapi_nliface_is_exist(&handle), 1);
    EXPECT_EQ(nlapi_nliface_vrf_is_changed(&handle), 0);

    // The same name in the default VRF is another interface, or none.
    nlapi_nliface other;
    ASSERT_EQ(nlapi_nliface_init(&other, 0, "e1", "1", &cache), 0);
    EXPECT_EQ(other.ifindex, kernel_ifindex("1", "e1"));
    EXPECT_EQ(other.fd, cache.netlink_fd[0]);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(InterfaceHandle, MissingInterfaceOrNoLookupLeavesTheIndexUnset)
{
    struct Case {
        const char *name;
        unsigned flags;
    };
    // Opening the slot here keeps its new descriptors out of the probes below, which compare the
    // thread's state before and after each init.
    ASSERT_GE(nlapi_cache_get_netlink_fd(&cache, "2"), 0); // VRF 2's slot, opened once
    // e1 lives in the default VRF only; e2 exists but is not looked up.
    for (const Case &c : {Case{"e1", 0}, Case{"absent", 0}, Case{"e2", NLAPI_NLIFACE_NO_LOOKUP}}) {
        nt::CallProbe probe;
        // A missing interface is no failure of init: it returns 0 with a usable socket, and
        // callers learn of the absence from the index of -1 or from nlapi_nliface_is_exist.
        ASSERT_EQ(nlapi_nliface_init(&handle, c.flags, c.name, "2", &cache), 0) << c.name;
        EXPECT_EQ(handle.ifindex, -1) << c.name;
        EXPECT_EQ(handle.fd, cache.netlink_fd[1]) << c.name;
        EXPECT_EQ(nlapi_nliface_is_exist(&handle), 0) << c.name;
        probe.expect_unchanged(c.name);
    }
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(InterfaceHandle, NamesThatDoNotFitTheKernelFieldAreRefused)
{
    // The kernel's name field has 16 bytes including the terminator, so 15 characters is the
    // longest name that fits. The three lengths lie just below, at and above that limit.
    const std::string name15(15, 'a'), name16(16, 'b'), name17(17, 'c');
    nt::must(nt::in_vrf("2", "ip link add " + name15 + " type veth peer name p15"));
    ASSERT_EQ(nlapi_nliface_init(&handle, 0, name15.c_str(), "2", &cache), 0);
    EXPECT_EQ(handle.ifindex, kernel_ifindex("2", name15));
    EXPECT_EQ(std::string(handle.ifname), name15);
    EXPECT_THAT(nt::take_log(), IsEmpty());

    // 17 bytes fail the size check of the lookup itself (16 < 17). A name of exactly 16 passes
    // that check and is refused by a separate one, with a different message.
    EXPECT_EQ(nlapi_nliface_init(&handle, 0, name17.c_str(), "2", &cache), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("get_ifindex_by_ifname", 39, "IS_LT check failed: sizeof(ifr.ifr_name) (16 < 17) !!!"),
                            nt::debug("<nlapi_nliface_init> get_ifindex_by_ifname failed")));

    // Sixteen bytes leave no room for the terminator: the kernel would look
    // up the first fifteen (here an existing interface) instead.
    const std::string cut = name15 + "x";
    EXPECT_EQ(nlapi_nliface_init(&handle, 0, cut.c_str(), "2", &cache), -1);
    // The index stays unset after the refusal, although an interface with the first fifteen
    // characters exists.
    EXPECT_EQ(handle.ifindex, -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<get_ifindex_by_ifname> interface name '" + cut + "' is too long"),
                                            nt::debug("<nlapi_nliface_init> get_ifindex_by_ifname failed")));

    // Without a lookup get_ifindex_by_ifname is not reached, so init has to check the length
    // itself, and the message carries its name.
    EXPECT_EQ(nlapi_nliface_init(&handle, NLAPI_NLIFACE_NO_LOOKUP, name16.c_str(), "2", &cache), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_nliface_init> interface name '" + name16 + "' is too long")));

    // A VRF name of 32 characters is refused as well; the message shows the first 31 of them
    // followed by dots.
    const std::string vrf32(32, 'v');
    EXPECT_EQ(nlapi_nliface_init(&handle, 0, "e2", vrf32.c_str(), &cache), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_nliface_init> VRF name '" + vrf32.substr(0, 31) + "...' is too long")));
}

TEST_F(InterfaceHandle, UnknownVrfFailsTheInit)
{
    nt::CallProbe probe;
    // The messages run from the innermost function outwards. With a lookup, the VRF is first
    // needed for the ioctl socket, so the failure comes up through get_ifindex_by_ifname.
    EXPECT_EQ(nlapi_nliface_init(&handle, 0, "e2", "nowhere", &cache), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_cache_insert_namespace> lh_netns_fd_get failed for namespace 'nowhere'"),
                            nt::debug("<nlapi_cache_get_ioctl_fd> nlapi_cache_insert_namespace failed"),
                            nt::debug("<get_ifindex_by_ifname> nlapi_cache_get_ioctl_fd failed"),
                            nt::debug("<nlapi_nliface_init> get_ifindex_by_ifname failed")));
    // Without a lookup the netlink socket is the first thing needed. The namespace is tried again
    // and fails again, so the earlier failure has not left an entry in the cache.
    EXPECT_EQ(nlapi_nliface_init(&handle, NLAPI_NLIFACE_NO_LOOKUP, "e2", "nowhere", &cache), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_cache_insert_namespace> lh_netns_fd_get failed for namespace 'nowhere'"),
                            nt::debug("<nlapi_cache_get_netlink_fd> nlapi_cache_insert_namespace failed"),
                            nt::debug("<nlapi_nliface_init> nlapi_cache_get_netlink_fd failed")));
}

// Joining a VRF moves the thread's network and mount namespaces: /sys/class/net
// shows the VRF's interfaces inside and the default VRF's after leaving.
TEST_F(InterfaceHandle, JoinAndLeaveTheInterfaceVrf)
{
    const ino_t default_net = nt::thread_netns();
    const ino_t default_mnt = nt::thread_mntns();
    const int fds = nt::open_fd_count();
    const std::set<std::string> default_sys = sys_class_net();
    // Makes sure that the default view holds an interface VRF 2 lacks; otherwise the comparisons
    // of the two views would prove little.
    ASSERT_TRUE(default_sys.count("e1"));
    ASSERT_EQ(nlapi_nliface_init(&handle, 0, "e2", "2", &cache), 0);
    // Counted after init, which opens the VRF's descriptors and leaves them in the cache. Joining
    // and leaving must not add to this number, though it is above the count taken before init.
    const int fds_with_vrf = nt::open_fd_count();

    ASSERT_EQ(nlapi_join_interface_vrf(&handle), 0);
    EXPECT_EQ(nt::thread_netns(), nt::vrf_netns("2"));
    EXPECT_NE(nt::thread_mntns(), default_mnt);
    // Exactly the VRF's own loopback and its end of the veth pair; e1 would still be listed if
    // only the network namespace had changed.
    EXPECT_EQ(sys_class_net(), (std::set<std::string>{"lo", "e2"}));

    ASSERT_EQ(nlapi_join_default_vrf(&handle), 0);
    EXPECT_EQ(nt::thread_netns(), default_net);
    EXPECT_EQ(nt::thread_mntns(), default_mnt);
    EXPECT_EQ(sys_class_net(), default_sys);
    EXPECT_EQ(nt::open_fd_count(), fds_with_vrf);
    EXPECT_GT(fds_with_vrf, fds);
    EXPECT_THAT(nt::take_log(), IsEmpty());

    // An interface of the default VRF: both calls leave the thread where it is.
    nlapi_nliface local;
    ASSERT_EQ(nlapi_nliface_init(&local, 0, "e1", "1", &cache), 0);
    EXPECT_EQ(nlapi_join_interface_vrf(&local), 0);
    EXPECT_EQ(nt::thread_netns(), default_net);
    EXPECT_EQ(nt::thread_mntns(), default_mnt);
    EXPECT_EQ(nlapi_join_default_vrf(&local), 0);
    EXPECT_EQ(nt::thread_mntns(), default_mnt);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Joining and leaving a VRF brings the thread back whole: network and mount
// namespace, working directory, descriptors.
TEST_F(InterfaceHandle, JoinThenLeaveLeavesTheThreadAsItWas)
{
    // Init comes before the probe, so the descriptors it leaves in the cache are not taken for a
    // leak of the join.
    ASSERT_EQ(nlapi_nliface_init(&handle, 0, "e2", "2", &cache), 0);
    // Entering a mount namespace sets the working directory to its root. A thread that started in
    // / would look unchanged even if the directory were not restored.
    ASSERT_NE(nt::thread_cwd(), "/") << "a working directory that joining a mount namespace would change";
    nt::CallProbe probe;
    ASSERT_EQ(nlapi_join_interface_vrf(&handle), 0);
    EXPECT_EQ(nlapi_join_default_vrf(&handle), 0);
    probe.expect_unchanged("after joining VRF 2 and leaving it");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// When the mount namespace cannot follow (the VRF was deleted since it was
// cached, say), the thread goes back to the network namespace it was in.
TEST_F(InterfaceHandle, AFailedMountSwitchReturnsTheThreadWhereItWas)
{
    ASSERT_EQ(nlapi_nliface_init(&handle, 0, "e2", "2", &cache), 0);
    // Makes the mount switch fail with this errno. The network namespace has been switched by
    // then, so the join has something to undo.
    fake::mntns_set_error = ENOENT;
    {
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_join_interface_vrf(&handle), -1);
        probe.expect_unchanged("after a failed join");
    }
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<change_netns> lh_mntns_set failed: " + std::string(strerror(ENOENT)))));

    // Inside the VRF, a failed return keeps the thread in the VRF, whole.
    fake::mntns_set_error = 0;
    // A real join, so that the failed return below starts inside the VRF.
    ASSERT_EQ(nlapi_join_interface_vrf(&handle), 0);
    fake::mntns_set_error = EPERM;
    {
        // This probe takes its starting state inside VRF 2, so unchanged here means still in the
        // VRF, with its mounts and working directory.
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_join_default_vrf(&handle), -1);
        probe.expect_unchanged("after a failed return to the default VRF");
    }
    EXPECT_EQ(nt::thread_netns(), nt::vrf_netns("2"));
    // The injected error stays until it is cleared; with it the thread could not leave the VRF and
    // would carry its namespaces into later tests.
    fake::mntns_set_error = 0;
    EXPECT_EQ(nlapi_join_default_vrf(&handle), 0);
    // One message only: the successful join and the final return log nothing.
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<change_netns> lh_mntns_set failed: " + std::string(strerror(EPERM)))));
}

TEST_F(InterfaceHandle, JoinFailsForAVrfThatCannotBeOpened)
{
    ASSERT_EQ(nlapi_nliface_init(&handle, NLAPI_NLIFACE_NO_LOOKUP, "e2", "2", &cache), 0);
    // The join goes by the VRF name stored in the handle and looks it up in the cache. This name
    // has no entry, so the namespace has to be opened, which fails before the thread has moved.
    std::strcpy(handle.vrf, "gone");
    nt::CallProbe probe;
    EXPECT_EQ(nlapi_join_interface_vrf(&handle), -1);
    probe.expect_unchanged();
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_cache_insert_namespace> lh_netns_fd_get failed for namespace 'gone'"),
                            nt::debug("<nlapi_cache_get_namespace_fd> nlapi_cache_insert_namespace failed"),
                            nt::debug("<change_netns> nlapi_cache_get_namespace_fd failed")));
}

TEST_F(InterfaceHandle, NullArgumentsAreReported)
{
    // Only serves as a valid output pointer, so that the name or the VRF is the one null argument
    // in the direct lookups.
    int ifindex = 0;
    // Each call has a single null argument, and each leaves one report with no follow-up message,
    // so the check returns before any other work is done.
    EXPECT_EQ(nlapi_nliface_init(nullptr, 0, "e2", "2", &cache), -1);
    EXPECT_EQ(nlapi_nliface_init(&handle, 0, nullptr, "2", &cache), -1);
    EXPECT_EQ(nlapi_nliface_init(&handle, 0, "e2", nullptr, &cache), -1);
    EXPECT_EQ(nlapi_nliface_init(&handle, 0, "e2", "2", nullptr), -1);
    EXPECT_EQ(nlapi_nliface_is_exist(nullptr), -1);
    EXPECT_EQ(nlapi_nliface_vrf_is_changed(nullptr), -1);
    EXPECT_EQ(nlapi_join_interface_vrf(nullptr), -1);
    EXPECT_EQ(nlapi_join_default_vrf(nullptr), -1);
    // Called directly, because init rejects a null name or VRF before it gets to the lookup.
    EXPECT_EQ(get_ifindex_by_ifname(&cache, nullptr, 2, "2", &ifindex), -1);
    EXPECT_EQ(get_ifindex_by_ifname(&cache, "e2", 2, nullptr, &ifindex), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_nliface_init", 70, "PTR_IS_NULL: nliface"),
                                            nt::report("nlapi_nliface_init", 71, "PTR_IS_NULL: ifname"),
                                            nt::report("nlapi_nliface_init", 72, "PTR_IS_NULL: vrf"),
                                            nt::report("nlapi_nliface_init", 73, "PTR_IS_NULL: nlcache"),
                                            nt::report("nlapi_nliface_is_exist", 103, "PTR_IS_NULL: nliface"),
                                            nt::report("nlapi_nliface_vrf_is_changed", 110, "PTR_IS_NULL: nliface"),
                                            nt::report("nlapi_join_interface_vrf", 142, "PTR_IS_NULL: nliface"),
                                            nt::report("nlapi_join_default_vrf", 158, "PTR_IS_NULL: nliface"),
                                            nt::report("get_ifindex_by_ifname", 33, "PTR_IS_NULL: ifname"),
                                            nt::report("get_ifindex_by_ifname", 34, "PTR_IS_NULL: vrf")));
}

// The lookup takes the first len bytes of the name.
TEST_F(InterfaceHandle, LookupUsesTheGivenLength)
{
    // A value that is neither an index nor the -1 of an unset handle, so it shows whether the
    // lookup wrote to it.
    int ifindex = -5;
    // Two bytes of the name give e2, which exists; the rest of the string is ignored.
    EXPECT_EQ(get_ifindex_by_ifname(&cache, "e2.64", 2, "2", &ifindex), 0);
    EXPECT_EQ(ifindex, kernel_ifindex("2", "e2"));
    ifindex = -5;
    // All five bytes name an interface that does not exist. The result is 1, distinct from the -1
    // of an error, and the output is left alone.
    EXPECT_EQ(get_ifindex_by_ifname(&cache, "e2.64", 5, "2", &ifindex), 1);
    EXPECT_EQ(ifindex, -5);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

} // namespace
