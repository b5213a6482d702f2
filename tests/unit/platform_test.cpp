// The platform stand-ins: the helper library's VRF names and namespace
// switches, the network-address library, the configuration library's
// interface descriptors and bit fields, and strlcpy.
#include "c_ext/c_ext.h"
#include "config/kovr_config.h"
#include "helpers/kovr_helpers.h"
#include "network/network.h"
#include "real_function.h"
#include "testsupport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Non-zero: mounting a sysfs fails with this errno (the helper library's
// call reaches this definition first).
int sysfs_mount_error = 0;

} // namespace

// Only sysfs mounts can be made to fail. Every other call is passed on unchanged, so bind mounts
// and the other steps of a namespace switch still take effect.
extern "C" int mount(const char *source, const char *target, const char *type, unsigned long flags,
                     const void *data) noexcept
{
    // The type may be null, as in a mount that only changes propagation, so it is tested before
    // strcmp reads it.
    if (sysfs_mount_error != 0 && type != nullptr && std::strcmp(type, "sysfs") == 0) {
        errno = sysfs_mount_error;
        return -1;
    }
    using Fn = int(const char *, const char *, const char *, unsigned long, const void *);
    // Calling mount by name here would recurse into this definition. The real function is looked
    // up once, on the first call passed on.
    static Fn *real = fake::real<Fn>("mount");
    return real(source, target, type, flags, data);
}

namespace {

// Two descriptors of one namespace have different numbers but the same inode, so the tests compare
// inodes. A failed fstat gives 0.
ino_t inode_of_fd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The default VRF has two spellings, "1" and the empty string. Null is neither.
TEST(HelperLibrary, DefaultVrfNamesAndEquality)
{
    EXPECT_NE(lh_netns_is_default("1"), 0);
    EXPECT_NE(lh_netns_is_default(""), 0);
    EXPECT_EQ(lh_netns_is_default("2"), 0);
    // "10" begins with "1": a prefix comparison would take it for the default.
    EXPECT_EQ(lh_netns_is_default("10"), 0);
    EXPECT_EQ(lh_netns_is_default(nullptr), 0);
    // Different strings, yet equal, since both name the default VRF.
    EXPECT_NE(lh_netns_eq("1", ""), 0);
    EXPECT_NE(lh_netns_eq("", "1"), 0);
    EXPECT_NE(lh_netns_eq("blue", "blue"), 0);
    EXPECT_EQ(lh_netns_eq("blue", "blu"), 0);
    EXPECT_EQ(lh_netns_eq("1", "blue"), 0);
    // This is the test executable's own name, so renaming the binary means changing it here too.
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
    // With these binds in place, "../blue" and "a/b" joined to the directory would open a
    // namespace. Without them the calls would fail merely because no such file exists.
    nt::bind_netns("blue", "/run/netns/a/b");
    const std::string too_long(32, 'x');
    for (const char *name : {".", "..", "../blue", "a/b", "/", "nonexistent", too_long.c_str()}) {
        const int fds = nt::open_fd_count();
        // Cleared so that a non-zero value afterwards comes from the lookup below.
        errno = 0;
        EXPECT_EQ(lh_netns_fd_get(name), -1) << name;
        EXPECT_NE(errno, 0) << name;
        EXPECT_EQ(lh_netns_set(name), -1) << name;
        // Counted after both calls, so a descriptor left open by either the failed lookup or the
        // failed switch shows.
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
    // The thread is back in its first mount namespace here, so the unchanged inode below shows
    // that a failed switch moves nothing.
    EXPECT_EQ(lh_mntns_set("missing"), -1);
    EXPECT_EQ(nt::thread_mntns(), mnt);
    // Covers all the switches above, the failed one included: none may keep a descriptor.
    EXPECT_EQ(nt::open_fd_count(), fds);
}

// Joining a mount namespace moves a thread to its root: the helper library
// keeps the working directory where it was, by its path.
TEST(HelperLibrary, MountSwitchesKeepTheWorkingDirectory)
{
    nt::add_vrf("blue");
    const std::string cwd = nt::thread_cwd();
    // Joining a namespace puts the thread at "/", so starting there would let the test pass with
    // nothing restored.
    ASSERT_NE(cwd, "/");
    nt::CallProbe probe;
    ASSERT_EQ(lh_mntns_set("blue"), 0);
    EXPECT_EQ(nt::thread_cwd(), cwd);
    ASSERT_EQ(lh_mntns_set("1"), 0);
    EXPECT_EQ(nt::thread_cwd(), cwd);
    // The thread is already in the default namespace: a repeated switch must succeed too.
    ASSERT_EQ(lh_mntns_set("1"), 0);
    probe.expect_unchanged("after returning to the default mount namespace");
}

// A VRF whose /sys cannot be remounted leaves the thread in the mount
// namespace it came from, not in a private one without /sys.
TEST(HelperLibrary, AFailedSysfsMountReturnsTheThreadToItsMountNamespace)
{
    nt::add_vrf("blue");
    struct stat sys_before;
    // Shows that /sys is there beforehand, so a failing stat at the end can be put down to the
    // switch.
    ASSERT_EQ(stat("/sys/class/net", &sys_before), 0);
    // Set after add_vrf, so that the setup's own mounts are not affected.
    sysfs_mount_error = EPERM;
    nt::CallProbe probe;
    errno = 0;
    EXPECT_NE(lh_mntns_set("blue"), 0);
    // The errno of the failed mount must outlast the thread's return to its old namespace.
    EXPECT_EQ(errno, EPERM);
    // The variable is shared by the whole program. The checks since it was set are EXPECTs, which
    // carry on after a failure, so this reset is reached.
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
    // The lowest bit of the first byte marks a group address: clear in 0x02, set in 0x01 and 0xff.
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
        // The result points into the record itself, so it lives no longer than ip does.
        EXPECT_EQ(network_ip_address_val_get(&ip), ip.addr);
    }
    ip.version = 3;
    EXPECT_EQ(network_ip_address_is_ip(&ip), 0);
    EXPECT_EQ(network_ip_address_is_ip(nullptr), 0);
}

TEST(CExtLibrary, StrlcpyTerminatesAndReportsTheSourceLength)
{
    // Filled without a terminator, so the string comparison below depends on strlcpy writing one.
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The result is the source's length, not the number copied: 6 is not below the size of 4,
    // which tells the caller that only "abc" fitted.
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'q';
    // With size 0 not even a terminator is written, but the source's length is still returned.
    EXPECT_EQ(strlcpy(buf, "zz", 0), 2u);
    EXPECT_EQ(buf[0], 'q');
}

// Type 0 as the mark of a refused name needs the three real type constants to be non-zero.
struct NameCase {
    const char *name;
    uint32_t type; // 0: the name does not parse
    uint32_t number;
};

TEST(ConfigLibrary, InterfaceNamesParseIntoDescriptors)
{
    constexpr uint32_t port = KOVRCONFIG_IFACE_TYPE_PORT;
    constexpr uint32_t channel = KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL;
    constexpr uint32_t eth = KOVRCONFIG_IFACE_TYPE_ETH;
    // Accepted are a lower-case prefix and a decimal number without sign, leading zero or anything
    // after it. For swp, 1 and 4094 parse while 0 and 4095 do not.
    const NameCase cases[] = {
        {"swp1", port, 1},      {"swp4094", port, 4094}, {"po1", channel, 1}, {"po12", channel, 12},
        {"eth1", eth, 1},       {"eth4094", eth, 4094},  {"swp0", 0, 0},      {"swp4095", 0, 0},
        {"swp01", 0, 0},        {"po007", 0, 0},         {"swp", 0, 0},       {"po", 0, 0},
        {"swp1a", 0, 0},        {"swp1.10", 0, 0},       {"swp+1", 0, 0},     {"swp-1", 0, 0},
        {" swp1", 0, 0},        {"Swp1", 0, 0},          {"port1", 0, 0},     {"pox", 0, 0},
        {"ge1", 0, 0},          {"bond0", 0, 0},         {"eth0", 0, 0},      {"", 0, 0},
        {"swp99999999999", 0, 0},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        Kovrconfig_iface_desc desc;
        // The pattern shows which fields the parser wrote: an untouched type reads 0xa5a5a5a5, and
        // sub is 0 only if it was set.
        std::memset(&desc, 0xa5, sizeof(desc));
        const int rc = Kovrconfig_ifname_parse_desc_try(c.name, &desc);
        if (c.type == 0) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(desc.type, 0xa5a5a5a5u) << "a name that does not parse leaves the descriptor";
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(desc.type, c.type);
        EXPECT_EQ(desc.number, c.number);
        EXPECT_EQ(desc.sub, 0);
        // Both predicates are checked for each parsed name, so an eth name must be neither a port
        // nor a port channel.
        EXPECT_EQ(Kovrconfig_iface_desc_is_port(&desc) != 0, c.type == port);
        EXPECT_EQ(Kovrconfig_iface_desc_is_port_channel(&desc) != 0, c.type == channel);
    }
    Kovrconfig_iface_desc desc{};
    EXPECT_NE(Kovrconfig_ifname_parse_desc_try(nullptr, &desc), 0);
    EXPECT_NE(Kovrconfig_ifname_parse_desc_try("swp1", nullptr), 0);
    EXPECT_EQ(Kovrconfig_iface_desc_is_port(nullptr), 0);
    EXPECT_EQ(Kovrconfig_iface_desc_is_port_channel(nullptr), 0);
}

TEST(ConfigLibrary, DescriptorsEqualWhenTypeAndNumberDo)
{
    Kovrconfig_iface_desc po1;
    Kovrconfig_iface_desc other;
    ASSERT_EQ(Kovrconfig_ifname_parse_desc_try("po1", &po1), 0);
    ASSERT_EQ(Kovrconfig_ifname_parse_desc_try("po1", &other), 0);
    other.sub = 7; // neither the sub-number nor padding tells two descriptors apart
    EXPECT_EQ(Kovrconfig_iface_desc_cmp(&po1, &other), 0);
    for (const char *name : {"po2", "swp1", "eth1"}) {
        ASSERT_EQ(Kovrconfig_ifname_parse_desc_try(name, &other), 0);
        EXPECT_NE(Kovrconfig_iface_desc_cmp(&po1, &other), 0) << name;
        // Swapping the arguments must flip the sign, as an ordering needs.
        EXPECT_EQ(Kovrconfig_iface_desc_cmp(&po1, &other) > 0, Kovrconfig_iface_desc_cmp(&other, &po1) < 0) << name;
    }
    EXPECT_NE(Kovrconfig_iface_desc_cmp(&po1, nullptr), 0);
    EXPECT_NE(Kovrconfig_iface_desc_cmp(nullptr, &po1), 0);
    // Two nulls do not compare equal either, so 0 implies two real descriptors.
    EXPECT_NE(Kovrconfig_iface_desc_cmp(nullptr, nullptr), 0);
}

TEST(ConfigLibrary, BitFieldSetsOnlyBitsWithinItsSize)
{
    Kovrconfig_bf_base bf;
    // All bits start set so that clearing is visible. The size is assigned afterwards because this
    // overwrites it.
    std::memset(&bf, 0xff, sizeof(bf));
    bf.size = 4094;
    Kovrconfig_bf_base_clear_all(&bf);
    EXPECT_EQ(bf.size, 4094);
    for (uint8_t byte : bf.bits)
        ASSERT_EQ(byte, 0);
    // Only 0, 9 and 4093 are below the size of 4094. 4094 and 4095 would still fit the storage, so
    // the size alone must keep them out.
    for (unsigned bit : {0u, 9u, 4093u, 4094u, 4095u, 4096u, 65535u, UINT_MAX})
        Kovrconfig_bf_base_set_bit(&bf, bit);
    EXPECT_EQ(bf.bits[0], 0x01);
    // Bit n is in byte n / 8 at position n % 8: bit 9 gives byte 1, position 1, so 0x02.
    EXPECT_EQ(bf.bits[1], 0x02);
    EXPECT_EQ(bf.bits[511], 0x20) << "bit 4093 only";
    int set = 0;
    for (uint8_t byte : bf.bits)
        set += __builtin_popcount(byte);
    // The total catches a stray bit in a byte not checked above.
    EXPECT_EQ(set, 3);

    // A size beyond the storage: bits beyond it are ignored as well.
    bf.size = 65535;
    Kovrconfig_bf_base_set_bit(&bf, 4095);
    Kovrconfig_bf_base_set_bit(&bf, 4096);
    // Bit 4095 is position 7 of byte 511: 0x80 joins the earlier 0x20. Bit 4096 would fall in byte
    // 512, past the array.
    EXPECT_EQ(bf.bits[511], 0xa0);
    // Nothing to compare here: the null calls pass by returning.
    Kovrconfig_bf_base_set_bit(nullptr, 1);
    Kovrconfig_bf_base_clear_all(nullptr);
}

} // namespace
