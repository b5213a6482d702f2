// What every test of the library uses: syslog read back as syslog receives
// it, the calling thread's network namespace, open descriptors, shell
// commands and iproute2's JSON, and skips for kernel features.
#ifndef NLAPI_TESTSUPPORT_H
#define NLAPI_TESTSUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nt {

// ------------------------------------------------------------------ syslog

struct LogRecord {
    int priority; // 0..7, the facility removed
    std::string text;
    bool operator==(const LogRecord &other) const = default;
};
std::ostream &operator<<(std::ostream &out, const LogRecord &record);

constexpr int kErr = 3;   // check reports
constexpr int kDebug = 7; // log lines

// Every message syslog received since the previous call, in order.
std::vector<LogRecord> take_log();
// Forgets what was received so far.
void clear_log();

// The process name and pid as they open every check report: "<name(pid):"
std::string report_prefix();
// A check report as the library writes it, e.g.
// report("nlapi_cache_init", 200, "PTR_IS_NULL: ch").
LogRecord report(const std::string &func, int line, const std::string &rest);
LogRecord debug(const std::string &text);

// -------------------------------------------------- namespace and descriptors

// The inode of the calling thread's network namespace.
ino_t thread_netns();
ino_t thread_mntns();
// The inode of a VRF's network namespace (named under /run/netns).
ino_t vrf_netns(const std::string &vrf);
int open_fd_count();
// The descriptors another process has open (-1 when /proc does not show them).
int fd_count(pid_t pid);

// The calling thread's working directory ("" when it has none).
std::string thread_cwd();
// Makes `path` (parent directories created) a second name of the VRF's
// network namespace, as `ip netns add` names one under /run/netns.
void bind_netns(const std::string &vrf, const std::string &path);

// Records the thread's network and mount namespaces, its working directory
// and the open descriptors; expect_unchanged() asserts all are as they were.
// No helper thread (a fake peer's) may start or end between the two: under
// the sanitizers a thread's start and exit hold descriptors of their own for
// a moment. Take the probe before a peer is given its script and check it
// after the peer has finished (FakeNetlinkPeer::wait()).
class CallProbe {
public:
    CallProbe();
    void expect_unchanged(const std::string &what = "") const;

private:
    ino_t netns_;
    ino_t mntns_;
    std::string cwd_;
    int fds_;
};

// ------------------------------------------------------------------- shell

struct Output {
    int status;
    std::string out; // standard output
    std::string err; // standard error
};
// Runs a /bin/sh command line.
Output run(const std::string &command);
// Runs it and fails the test (with its output) when it exits non-zero.
std::string must(const std::string &command);
// Runs it and parses its standard output as JSON; a command that fails or
// prints something that is not JSON fails the test (and gives null).
nlohmann::json json(const std::string &command);
// The names of a VRF's links, as ip lists them; an ip that fails fails the test.
std::vector<std::string> link_names(const std::string &vrf);
// Whether the VRF has a link of this name (from link_names: never false
// because ip could not answer).
bool link_exists(const std::string &vrf, const std::string &ifname);
// A command line run inside a VRF ("1" is the test's default namespace).
std::string in_vrf(const std::string &vrf, const std::string &command);
// The links of a VRF whose group ip names `group`, in ip's order.
std::vector<std::string> ip_group_members(const std::string &vrf, const std::string &group);

// Creates a VRF (a named network namespace) with its loopback up.
void add_vrf(const std::string &vrf);
// Makes VRFs prefix0 ... prefix<count - 1> with one ip -batch (their
// loopbacks left down): many VRFs in the time of a few.
void add_vrfs(const std::string &prefix, int count);
// A veth pair: `a` in vrf_a, `b` in vrf_b, both up.
void add_veth(const std::string &a, const std::string &vrf_a, const std::string &b, const std::string &vrf_b);

// Creates a link of this kind ("dummy", "bridge", ...) in a VRF, up;
// `options` follow the kind on ip's command line.
void add_link(const std::string &name, const std::string &kind, const std::string &vrf = "1",
              const std::string &options = "");
// A bond with these members (in the same VRF, each created as a dummy unless
// it exists), the bond and its members up.
void add_bond(const std::string &name, const std::vector<std::string> &members, const std::string &vrf = "1");
// The port channel "po1" as the switch configuration names it.
void add_bond_po1(const std::vector<std::string> &members = {"po1m1", "po1m2"}, const std::string &vrf = "1");
// A bridge with VLAN filtering on and these ports (each created as a dummy
// unless it exists), all up; `bridge vlan add` gives the ports their VLANs.
void add_vlan_bridge(const std::string &name, const std::vector<std::string> &ports, const std::string &vrf = "1");

// ------------------------------------------------------------- kernel features

// Whether these shell commands succeed in a throw-away network namespace:
// a probe for a feature that is not a link kind ("tc qdisc add ... prio").
bool kernel_can(const std::string &commands);

// Whether the running kernel can create a link of this kind ("vlan", "bond",
// "gre", "wireguard", ...): tried in a throw-away namespace.
bool kernel_has_link_kind(const std::string &kind);
// True inside the VM tier, where every feature must be there.
bool skips_forbidden();

} // namespace nt

// Skips the test, loudly, when the kernel lacks a feature; in the VM tier a
// missing feature fails the test instead.
#define NLAPI_REQUIRE_KERNEL(condition, feature)                                                                       \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            if (::nt::skips_forbidden())                                                                               \
                FAIL() << "the kernel lacks " << (feature) << ", which this tier must have";                           \
            GTEST_SKIP() << "SKIPPED: the running kernel lacks " << (feature) << " (the VM tier runs this test)";      \
        }                                                                                                              \
    } while (0)

#define NLAPI_REQUIRE_LINK_KIND(kind) NLAPI_REQUIRE_KERNEL(::nt::kernel_has_link_kind(kind), "link kind " kind)

// What the fixtures above need.
#define NLAPI_REQUIRE_BOND()                                                                                           \
    do {                                                                                                               \
        NLAPI_REQUIRE_LINK_KIND("bond");                                                                               \
        NLAPI_REQUIRE_LINK_KIND("dummy");                                                                              \
    } while (0)
#define NLAPI_REQUIRE_VLAN_BRIDGE()                                                                                    \
    do {                                                                                                               \
        NLAPI_REQUIRE_LINK_KIND("dummy");                                                                              \
        NLAPI_REQUIRE_KERNEL(::nt::kernel_can("ip link add nlapi_probe type bridge vlan_filtering 1"),                 \
                             "bridge VLAN filtering");                                                                 \
    } while (0)

#endif
