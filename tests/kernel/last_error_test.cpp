// nlapi_last_error against the real kernel: the reason of a refused request
// holds the library's lines, as syslog received them, and the kernel's own
// explanation, which syslog never sees; a success leaves ""; every thread
// reads its own.
#include "nlapi.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/rtnetlink.h>
#include <barrier>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

using nt::LogRecord;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

network_ip_prefix ipv4_prefix(const char *addr, uint32_t len)
{
    network_ip_prefix p{};
    p.version = 1;
    p.prefix_len = len;
    EXPECT_EQ(inet_pton(AF_INET, addr, p.addr), 1) << addr;
    return p;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += (out.empty() ? "" : "\n") + line;
    return out;
}

class LastError;
int address_on_missing_interface(LastError &t);
int delete_missing_neighbour(LastError &);

class LastError : public testing::Test {
protected:
    void SetUp() override
    {
        nt::add_vrf("2");
        nt::add_veth("veth1", "1", "veth2", "2");
        ASSERT_EQ(nlapi_cache_init(&cache), 0);
        ASSERT_EQ(nlapi_nliface_init(&veth2, 0, "veth2", "2", &cache), 0);
        nt::clear_log();
    }
    void TearDown() override { nlapi_cache_clear(&cache); }

public:
    nlapi_cache cache{};
    nlapi_nliface veth2{};
};

// An IPv4 address added through a handle of an interface the VRF lacks.
int address_on_missing_interface(LastError &t)
{
    nlapi_nliface missing{};
    EXPECT_EQ(nlapi_nliface_init(&missing, 0, "nosuch0", "2", &t.cache), 0);
    const network_ip_prefix p = ipv4_prefix("192.0.2.1", 24);
    return nlapi_interface_ipv4_address_add(&missing, &p);
}

// The deletion of a neighbour that is not there, over libnl.
int delete_missing_neighbour(LastError &)
{
    nlapi_arp arp{};
    arp.ip.version = 1;
    EXPECT_EQ(inet_pton(AF_INET, "192.0.2.99", arp.ip.addr), 1);
    std::strcpy(arp.ifname, "veth1");
    return nlapi_delete_neighbors(&arp, 1);
}

// One refused request: what the call returns, what syslog receives and the
// reason the thread reads afterwards (the kernel's line where it spoke).
struct Refusal {
    const char *what;
    std::function<int(LastError &)> call;
    int result;
    std::vector<LogRecord> logged;
    std::vector<std::string> reason;
    // A kernel line that older kernels (Debian 12's 6.1) do not send: the
    // reason is then the library's lines alone.
    const char *newer_kernels_say = nullptr;
};

TEST_F(LastError, RefusedRequestsLeaveTheLibrarysLinesAndTheKernelsOwnReason)
{
    const auto mtu_line = nt::debug("<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument");
    const auto add_line =
        nt::debug("<nlapi_interface_ipv4_address_add> netlink_send_request_ack failed: No such device");
    const auto missing_report = nt::report("nlapi_interface_ipv4_address_add", 341,
                                           "IS_LT check failed: nliface->ifindex (-1 < 0) !!!");
    const auto delete_line = nt::debug(
        "<nlapi_delete_neighbors> rtnl_neigh_delete failed: err_code = -12 - 'Object not found'");
    const auto class_report = nt::report("nlapi_get_class_stat", 155, "PTR_IS_NULL: class");
    const std::vector<Refusal> refusals = {
        {"an MTU beyond the device's maximum",
         [](LastError &t) { return nlapi_interface_set_mtu(&t.veth2, 100000); },
         -1,
         {mtu_line},
         {"kernel: mtu greater than device maximum", mtu_line.text}},
        {"an MTU below the device's minimum",
         [](LastError &t) { return nlapi_interface_set_mtu(&t.veth2, 10); },
         -1,
         {mtu_line},
         {"kernel: mtu less than device minimum", mtu_line.text}},
        {"an address on an interface that has gone",
         [](LastError &t) {
             nlapi_nliface gone{};
             nt::must(nt::in_vrf("2", "ip link add gone1 type veth peer name gone2"));
             EXPECT_EQ(nlapi_nliface_init(&gone, 0, "gone1", "2", &t.cache), 0);
             nt::must(nt::in_vrf("2", "ip link del gone1"));
             const network_ip_prefix p = ipv4_prefix("192.0.2.1", 24);
             return nlapi_interface_ipv4_address_add(&gone, &p);
         },
         -1,
         {add_line},
         {add_line.text},
         "kernel: ipv4: Device not found"},
        {"an address on an interface that does not exist", address_on_missing_interface, -1, {missing_report},
         {missing_report.text}},
        {"a neighbour that is not there, over libnl (the kernel does not say why)", delete_missing_neighbour, -1,
         {delete_line},
         {delete_line.text}},
        {"a class that does not exist",
         [](LastError &) {
             uint64_t bytes = 0, packets = 0, drops = 0;
             return nlapi_get_class_stat("veth1", &bytes, &packets, &drops, 0, 0x10099);
         },
         -1,
         {class_report},
         {class_report.text}},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        nt::clear_log();
        EXPECT_EQ(r.call(*this), r.result);
        EXPECT_THAT(nt::take_log(), ElementsAreArray(r.logged)) << "syslog receives the library's lines alone";
        std::vector<std::string> explained = r.reason;
        if (r.newer_kernels_say != nullptr)
            explained.insert(explained.begin(), r.newer_kernels_say);
        EXPECT_THAT(nlapi_last_error(), testing::AnyOf(joined(r.reason), joined(explained)));
    }
}

// The same VLAN request on a kernel with VLANs (an id it refuses) and on one
// without (the VM tier runs the first, a host without 8021q the second).
TEST_F(LastError, ARefusedVlanSaysWhyInTheKernelsWords)
{
    const bool has_vlans = nt::kernel_has_link_kind("vlan");
    nlapi_nliface vlan{};
    ASSERT_EQ(nlapi_nliface_init(&vlan, NLAPI_NLIFACE_NO_LOOKUP, has_vlans ? "veth1.fff" : "veth1.10", "2", &cache), 0);
    nt::clear_log();
    EXPECT_EQ(nlapi_create_interface_sub(&vlan, "1"), -1);
    const auto line = nt::debug(std::string("<nlapi_create_interface_sub> netlink_send_request_ack failed: ") +
                                (has_vlans ? "Numerical result out of range" : "Operation not supported"));
    EXPECT_THAT(nt::take_log(), ElementsAreArray({line}));
    EXPECT_EQ(nlapi_last_error(),
              joined({has_vlans ? "kernel: 8021q: Invalid VLAN id" : "kernel: Unknown device type", line.text}));
}

// The kernel names the attribute it refuses, here the one after a 4-byte
// attribute: IFLA_MTU, then an IFLA_GROUP too short for its 4 bytes.
TEST_F(LastError, TheKernelNamesTheAttributeAfterAFourByteOne)
{
    struct {
        nlmsghdr header;
        ifinfomsg link;
        rtattr mtu;
        uint32_t mtu_value;
        rtattr group;
        uint16_t group_value;
        uint16_t padding;
    } req{};
    static_assert(sizeof(req) == 48);
    req.header = {sizeof(req), RTM_NEWLINK, NLM_F_REQUEST, 0, 0};
    req.link.ifi_index = veth2.ifindex;
    req.mtu = {RTA_LENGTH(4), IFLA_MTU};
    req.mtu_value = 1400;
    req.group = {RTA_LENGTH(2), IFLA_GROUP};
    char errbuf[128];
    EXPECT_EQ(netlink_send_request_ack(veth2.fd, &req.header, errbuf, sizeof(errbuf)), -1);
    const int refused_with = errno; // ERANGE or EINVAL, as kernels go
    EXPECT_THAT(nlapi_last_error(), testing::EndsWith(" (attribute IFLA_GROUP)"));
    nlapi_failure failure{};
    ASSERT_EQ(nlapi_last_failure(&failure), 0);
    EXPECT_STREQ(failure.attribute, "IFLA_GROUP");
    EXPECT_NE(refused_with, 0);
    EXPECT_EQ(failure.error, refused_with);
}

// The reasons of the table above as fields: the cause's step and text, the
// system's error, a check's id, the kernel's words.
TEST_F(LastError, TheReasonAsFields)
{
    struct Case {
        const char *what;
        std::function<int(LastError &)> call;
        int error;
        int check;
        const char *step;
        const char *text;
        std::vector<std::string> kernel; // what kernels say (Debian 12's 6.1 may say less)
    };
    const Case cases[] = {
        {"an MTU beyond the device's maximum", [](LastError &t) { return nlapi_interface_set_mtu(&t.veth2, 100000); },
         EINVAL, 0, "nlapi_interface_set_mtu", "netlink_send_request_ack failed: Invalid argument",
         {"mtu greater than device maximum"}},
        {"an address on an interface that does not exist", address_on_missing_interface, 0, 341, "nlapi_interface_ipv4_address_add", "IS_LT check failed: nliface->ifindex (-1 < 0) !!!", {""}},
        {"a VRF that does not exist",
         [](LastError &t) {
             nlapi_nliface lost{};
             return nlapi_nliface_init(&lost, 0, "eth0", "nosuch", &t.cache);
         },
         ENOENT, 0, "nlapi_cache_insert_namespace", "lh_netns_fd_get failed for namespace 'nosuch'", {""}},
        {"a neighbour that is not there, over libnl", delete_missing_neighbour, ENOENT, 0, "nlapi_delete_neighbors", "rtnl_neigh_delete failed: err_code = -12 - 'Object not found'", {""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(*this), -1);
        nlapi_failure failure;
        std::memset(&failure, 0x5a, sizeof(failure));
        ASSERT_EQ(nlapi_last_failure(&failure), 0);
        EXPECT_EQ(failure.error, c.error);
        EXPECT_EQ(failure.check, c.check);
        EXPECT_STREQ(failure.step, c.step);
        EXPECT_STREQ(failure.text, c.text);
        EXPECT_THAT(std::string(failure.kernel), testing::AnyOfArray(c.kernel));
        EXPECT_STREQ(failure.attribute, "");
        EXPECT_STREQ(failure.missing_attribute, "");
    }
}

TEST_F(LastError, ASuccessLeavesNothingAndTheCallersOwnLogLinesKeepTheReason)
{
    EXPECT_EQ(nlapi_interface_set_mtu(&veth2, 100000), -1);
    const std::string reason = nlapi_last_error();
    EXPECT_NE(reason, "");
    log_add(LOG_DEBUG, "caller: setting the MTU failed");
    nlapi_log_err(LOG_ERR, "caller: %s", "still failing");
    EXPECT_EQ(nlapi_last_error(), reason) << "the logging functions neither clear nor add";

    EXPECT_EQ(nlapi_interface_set_mtu(&veth2, 1400), 0);
    EXPECT_STREQ(nlapi_last_error(), "");
}

// Calls that succeed past lines they wrote, or past a refusal they expect,
// leave "" all the same.
TEST_F(LastError, ASuccessPastItsOwnLinesLeavesNothing)
{
    // A link named like a WireGuard device without an IPv4 address: the
    // listing logs that and goes on.
    nt::add_veth("wgx0", "2", "wgx1", "2");
    auto ifaces = std::make_unique<nlapi_ifaces>();
    ifaces->count = 0;
    EXPECT_GT(nlapi_get_interfaces_composition(ifaces.get(), nullptr), 0);
    EXPECT_THAT(nt::take_log(), testing::Contains(nt::debug(
                                    "<fill_link_data> can not get inet IP address of interface 'wgx0'")));
    EXPECT_STREQ(nlapi_last_error(), "");

    // Clearing repeats its deletion until the kernel refuses it for want of addresses.
    const network_ip_prefix p = ipv4_prefix("192.0.2.1", 24);
    ASSERT_EQ(nlapi_interface_ipv4_address_add(&veth2, &p), 0);
    EXPECT_EQ(nlapi_interface_addresses_clear(&veth2, 1), 0);
    EXPECT_STREQ(nlapi_last_error(), "");
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// Whatever the syslog mask lets through, the reason holds every line.
TEST_F(LastError, TheSyslogMaskDoesNotFilterTheReason)
{
    const int mask = setlogmask(LOG_UPTO(LOG_ERR));
    EXPECT_EQ(nlapi_interface_set_mtu(&veth2, 100000), -1);
    setlogmask(mask);
    EXPECT_THAT(nt::take_log(), IsEmpty());
    EXPECT_EQ(nlapi_last_error(),
              joined({"kernel: mtu greater than device maximum",
                      "<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument"}));
}

// Two threads fail differently at the same time, each on its own cache, and
// each reads its own reason after both have failed.
TEST_F(LastError, EveryThreadReadsItsOwnReason)
{
    std::barrier both_failed(2);
    std::string reason_of_mtu;
    std::string reason_of_prefix;
    std::thread mtu([&] {
        nlapi_cache own{};
        nlapi_nliface iface{};
        ASSERT_EQ(nlapi_cache_init(&own), 0);
        ASSERT_EQ(nlapi_nliface_init(&iface, 0, "veth2", "2", &own), 0);
        EXPECT_EQ(nlapi_interface_set_mtu(&iface, 100000), -1);
        both_failed.arrive_and_wait();
        reason_of_mtu = nlapi_last_error();
        nlapi_cache_clear(&own);
    });
    std::thread prefix([&] {
        const network_ip_prefix p = ipv4_prefix("192.0.2.1", 33);
        EXPECT_EQ(nlapi_interface_ipv4_address_add(&veth2, &p), -1);
        both_failed.arrive_and_wait();
        reason_of_prefix = nlapi_last_error();
    });
    mtu.join();
    prefix.join();
    EXPECT_EQ(reason_of_mtu, joined({"kernel: mtu greater than device maximum",
                                     "<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument"}));
    EXPECT_EQ(reason_of_prefix, "<nlapi_interface_ipv4_address_add> invalid prefix length 33 (at most 32)");
    EXPECT_STREQ(nlapi_last_error(), "") << "this thread's last call succeeded";
}

} // namespace
