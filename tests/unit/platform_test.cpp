// The platform stand-ins: the helper library's VRF names and namespace
// switches, the network-address library and strlcpy.
#include "c_ext/c_ext.h"
#include "helpers/kovr_helpers.h"
#include "network/network.h"
#include "testsupport.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Non-zero: mounting a sysfs fails with this errno (the helper library's
// call reaches this definition first).
int sysfs_mount_error = 0;

} // namespace

extern "C" int mount(const char *source, const char *target, const char *type, unsigned long flags,
                     const void *data) noexcept
{
    if (sysfs_mount_error != 0 && type != nullptr && std::strcmp(type, "sysfs") == 0) {
        errno = sysfs_mount_error;
        return -1;
    }
    using Fn = int(const char *, const char *, const char *, unsigned long, const void *);
    static Fn *real = reinterpret_cast<Fn *>(dlsym(RTLD_NEXT, "mount"));
    return real(source, target, type, flags, data);
}

namespace {

ino_t inode_of_fd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(HelperLibrary, DefaultVrfNamesAndEquality)
{
    EXPECT_NE(lh_netns_is_default("1"), 0);
    EXPECT_NE(lh_netns_is_default(""), 0);
    EXPECT_EQ(lh_netns_is_default("2"), 0);
    EXPECT_EQ(lh_netns_is_default("10"), 0);
    EXPECT_EQ(lh_netns_is_default(nullptr), 0);
    EXPECT_NE(lh_netns_eq("1", ""), 0);
    EXPECT_NE(lh_netns_eq("", "1"), 0);
    EXPECT_NE(lh_netns_eq("blue", "blue"), 0);
    EXPECT_EQ(lh_netns_eq("blue", "blu"), 0);
    EXPECT_EQ(lh_netns_eq("1", "blue"), 0);
    EXPECT_STREQ(lh_process_self_name_get(), "platform_test");
    EXPECT_EQ(lh_process_self_pid_get(), getpid());
}

TEST(HelperLibrary, VrfNamesAreSinglePathComponents)
{
    nt::add_vrf("blue");
    const int fd = lh_netns_fd_get("blue");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(inode_of_fd(fd), nt::vrf_netns("blue"));
    close(fd);
    const int def = lh_netns_fd_get("1");
    ASSERT_GE(def, 0);
    EXPECT_EQ(inode_of_fd(def), nt::thread_netns());
    close(def);

    // Names that, were they taken as paths, would reach a real namespace:
    // /var/run/blue and /var/run/netns/a/b both name VRF blue's.
    nt::bind_netns("blue", "/run/blue");
    nt::bind_netns("blue", "/run/netns/a/b");
    const std::string too_long(32, 'x');
    for (const char *name : {".", "..", "../blue", "a/b", "/", "nonexistent", too_long.c_str()}) {
        const int fds = nt::open_fd_count();
        errno = 0;
        EXPECT_EQ(lh_netns_fd_get(name), -1) << name;
        EXPECT_NE(errno, 0) << name;
        EXPECT_EQ(lh_netns_set(name), -1) << name;
        EXPECT_EQ(nt::open_fd_count(), fds) << name;
    }
    EXPECT_EQ(lh_netns_fd_get(nullptr), -1);
}

TEST(HelperLibrary, SwitchesOnlyTheCallingThread)
{
    nt::add_vrf("blue");
    const ino_t home = nt::thread_netns();
    const int fds = nt::open_fd_count();
    ASSERT_EQ(lh_netns_set("blue"), 0);
    EXPECT_EQ(nt::thread_netns(), nt::vrf_netns("blue"));
    ASSERT_EQ(lh_netns_set_default(), 0);
    EXPECT_EQ(nt::thread_netns(), home);

    const ino_t mnt = nt::thread_mntns();
    ASSERT_EQ(lh_mntns_set("blue"), 0);
    EXPECT_NE(nt::thread_mntns(), mnt);
    EXPECT_EQ(nt::thread_netns(), home) << "the mount switch must not move the network namespace";
    ASSERT_EQ(lh_mntns_set("1"), 0);
    EXPECT_EQ(nt::thread_mntns(), mnt);
    EXPECT_EQ(lh_mntns_set("missing"), -1);
    EXPECT_EQ(nt::thread_mntns(), mnt);
    EXPECT_EQ(nt::open_fd_count(), fds);
}

// Joining a mount namespace moves a thread to its root: the helper library
// keeps the working directory where it was, by its path.
TEST(HelperLibrary, MountSwitchesKeepTheWorkingDirectory)
{
    nt::add_vrf("blue");
    const std::string cwd = nt::thread_cwd();
    ASSERT_NE(cwd, "/");
    nt::CallProbe probe;
    ASSERT_EQ(lh_mntns_set("blue"), 0);
    EXPECT_EQ(nt::thread_cwd(), cwd);
    ASSERT_EQ(lh_mntns_set("1"), 0);
    EXPECT_EQ(nt::thread_cwd(), cwd);
    ASSERT_EQ(lh_mntns_set("1"), 0);
    probe.expect_unchanged("after returning to the default mount namespace");
}

// A VRF whose /sys cannot be remounted leaves the thread in the mount
// namespace it came from, not in a private one without /sys.
TEST(HelperLibrary, AFailedSysfsMountReturnsTheThreadToItsMountNamespace)
{
    nt::add_vrf("blue");
    struct stat sys_before;
    ASSERT_EQ(stat("/sys/class/net", &sys_before), 0);
    sysfs_mount_error = EPERM;
    nt::CallProbe probe;
    errno = 0;
    EXPECT_NE(lh_mntns_set("blue"), 0);
    EXPECT_EQ(errno, EPERM);
    sysfs_mount_error = 0;
    probe.expect_unchanged("after a failed /sys remount");
    struct stat sys_after;
    EXPECT_EQ(stat("/sys/class/net", &sys_after), 0) << "the thread has no /sys";
}

TEST(NetworkLibrary, MacAndIpRecords)
{
    const uint8_t unicast[6] = {0x02, 0, 0, 0, 0, 1};
    const uint8_t multicast[6] = {0x01, 0, 0x5e, 0, 0, 1};
    const uint8_t zero[6] = {};
    const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_NE(network_mac_address_is_valid(unicast), 0);
    EXPECT_EQ(network_mac_address_is_valid(multicast), 0);
    EXPECT_EQ(network_mac_address_is_valid(zero), 0);
    EXPECT_EQ(network_mac_address_is_valid(broadcast), 0);
    EXPECT_EQ(network_mac_address_is_valid(nullptr), 0);

    network_ip_address ip{};
    EXPECT_EQ(network_ip_address_is_ip(&ip), 0);
    EXPECT_EQ(network_ip_address_val_get(&ip), nullptr);
    for (uint32_t version : {1u, 2u}) {
        ip.version = version;
        EXPECT_NE(network_ip_address_is_ip(&ip), 0);
        EXPECT_EQ(network_ip_address_val_get(&ip), ip.addr);
    }
    ip.version = 3;
    EXPECT_EQ(network_ip_address_is_ip(&ip), 0);
    EXPECT_EQ(network_ip_address_is_ip(nullptr), 0);
}

TEST(CExtLibrary, StrlcpyTerminatesAndReportsTheSourceLength)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'q';
    EXPECT_EQ(strlcpy(buf, "zz", 0), 2u);
    EXPECT_EQ(buf[0], 'q');
}

} // namespace
