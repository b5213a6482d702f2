// nlapi_last_error where the kernel will not produce the case: an extended
// acknowledgement that names the offending attribute (from a fake kernel,
// on the request exchange and on a libnl socket), a listing whose link cache
// fails inside it, and a reason too long for the record.
#include "fake_netlink.h"
#include "interpose.h"
#include "kernel_text.h"
#include "last_error.h"
#include "nlapi.h"
#include "rtnl_interpose.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <memory>
#include <netlink/errno.h>
#include <string>
#include <syslog.h>

using nt::attr;
using nt::Bytes;
using nt::bytes_of;
using nt::bytes_of_text;
using nt::FakeNetlinkPeer;
using nt::message;
using nt::nest;
using testing::ElementsAre;

namespace {

// The kernel's refusal with extended-ack attributes. `copy` is the copy of
// the request it carries: the whole request, or with `capped` its header alone.
Bytes refusal(int code, const Bytes &copy, std::initializer_list<Bytes> tlvs, bool capped = false)
{
    Bytes body = nt::concat({bytes_of(-code), copy});
    for (const Bytes &tlv : tlvs)
        body = nt::concat({body, tlv});
    return message(NLMSG_ERROR, static_cast<uint16_t>(NLM_F_ACK_TLVS | (capped ? NLM_F_CAPPED : 0)), {body});
}

Bytes text_tlv(const char *text)
{
    return attr(NLMSGERR_ATTR_MSG, bytes_of_text(text, true));
}

Bytes u32_tlv(uint16_t type, uint32_t value)
{
    return attr(type, bytes_of(value));
}

Bytes header_of(uint16_t type, uint32_t len)
{
    return bytes_of(nlmsghdr{len, type, NLM_F_REQUEST | NLM_F_ACK, 0, 0});
}

class LastError : public testing::Test {
protected:
    void SetUp() override
    {
        log_add(LOG_DEBUG, "<test> start"); // the C library's syslog socket, before any count
        nt::clear_log();
        fake::reset();
        fake::reset_rtnl();
    }
    void TearDown() override
    {
        fake::reset();
        fake::reset_rtnl();
    }
};

// The configuration call names the attribute in the request it sent: the
// kernel's copy is capped to its header here.
TEST_F(LastError, TheKernelsTextAndOffendingAttributeOnALineOfTheirOwn)
{
    FakeNetlinkPeer peer;
    nlapi_nliface handle{};
    handle.fd = peer.fd();
    handle.ifindex = 7;
    constexpr uint32_t mtu_offset = NLMSG_HDRLEN + sizeof(ifinfomsg);
    peer.answer({{refusal(EINVAL, header_of(RTM_NEWLINK, 40),
                          {text_tlv("mtu out of range"), u32_tlv(NLMSGERR_ATTR_OFFS, mtu_offset)}, true)}});
    EXPECT_EQ(nlapi_interface_set_mtu(&handle, 1), -1);
    peer.wait();
    const auto line = nt::debug("<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument");
    EXPECT_THAT(nt::take_log(), ElementsAre(line)) << "the kernel's text is no syslog line";
    EXPECT_EQ(std::string(nlapi_last_error()), "kernel: mtu out of range (attribute IFLA_MTU)\n" + line.text);
    // The same, as fields.
    nlapi_failure failure;
    std::memset(&failure, 0x5a, sizeof(failure));
    ASSERT_EQ(nlapi_last_failure(&failure), 0);
    EXPECT_EQ(failure.error, EINVAL);
    EXPECT_EQ(failure.check, 0);
    EXPECT_STREQ(failure.step, "nlapi_interface_set_mtu");
    EXPECT_STREQ(failure.text, "netlink_send_request_ack failed: Invalid argument");
    EXPECT_STREQ(failure.kernel, "mtu out of range");
    EXPECT_STREQ(failure.attribute, "IFLA_MTU");
    EXPECT_STREQ(failure.missing_attribute, "");

    // The next call starts afresh; an acknowledgement leaves nothing, and the caller's errno.
    peer.ack_all(1);
    errno = EBADF;
    EXPECT_EQ(nlapi_interface_set_mtu(&handle, 1500), 0);
    peer.wait();
    EXPECT_EQ(errno, EBADF) << "a call that succeeds leaves the caller's errno";
    EXPECT_STREQ(nlapi_last_error(), "");
    ASSERT_EQ(nlapi_last_failure(&failure), 0);
    const nlapi_failure none{};
    EXPECT_EQ(std::memcmp(&failure, &none, sizeof(failure)), 0);
    EXPECT_EQ(nlapi_last_failure(nullptr), -1);
}

// The names of the offending or missing attribute, found through the nests
// of the request (the caller's, or the copy in the answer).
TEST_F(LastError, TheOffendingAttributeIsNamedThroughItsNests)
{
    const Bytes vlan_request_body = nt::concat(
        {bytes_of(ifinfomsg{}), attr(IFLA_IFNAME, bytes_of_text("eth0.5", true)),
         nest(IFLA_LINKINFO, {attr(IFLA_INFO_KIND, bytes_of_text("vlan", true)),
                              nest(IFLA_INFO_DATA, {attr(1, bytes_of(uint16_t{5}))})})});
    const Bytes vlan_request = message(RTM_NEWLINK, NLM_F_REQUEST, {vlan_request_body});
    // Offsets into it: IFLA_IFNAME at 32 (12 bytes), IFLA_LINKINFO at 44,
    // its IFLA_INFO_KIND at 48 (12 bytes), IFLA_INFO_DATA at 60, the id at 64.
    // A request of two 4-byte attributes: IFLA_MTU at 32, IFLA_GROUP at 40.
    const Bytes mtu_group = message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK,
                                    {bytes_of(ifinfomsg{}), attr(IFLA_MTU, bytes_of(uint32_t{1500})),
                                     attr(IFLA_GROUP, bytes_of(uint32_t{42}))});
    struct Case {
        const char *what;
        Bytes answer;
        bool with_request;
        const char *line;
    };
    const Case cases[] = {
        {"a nested attribute, from the answer's copy",
         refusal(ERANGE, vlan_request, {text_tlv("8021q: Invalid VLAN id"), u32_tlv(NLMSGERR_ATTR_OFFS, 64)}), false,
         "kernel: 8021q: Invalid VLAN id (attribute IFLA_LINKINFO/IFLA_INFO_DATA/attribute 1)"},
        {"a nest itself, from the caller's request",
         refusal(EINVAL, header_of(RTM_NEWLINK, 76), {u32_tlv(NLMSGERR_ATTR_OFFS, 44)}, true), true,
         "kernel: refused (attribute IFLA_LINKINFO)"},
        {"a missing attribute",
         refusal(EINVAL, vlan_request, {text_tlv("no name"), u32_tlv(NLMSGERR_ATTR_MISS_TYPE, IFLA_IFNAME)}), false,
         "kernel: no name (missing attribute IFLA_IFNAME)"},
        {"an offset outside the attributes",
         refusal(EINVAL, header_of(RTM_NEWLINK, 76), {text_tlv("bad"), u32_tlv(NLMSGERR_ATTR_OFFS, 500)}, true), false,
         "kernel: bad (attribute the attribute at byte 500)"},
        {"the attribute after a 4-byte one",
         refusal(EINVAL, mtu_group, {text_tlv("bad group"), u32_tlv(NLMSGERR_ATTR_OFFS, 40)}), false,
         "kernel: bad group (attribute IFLA_GROUP)"},
        {"the payload of the attribute after a 4-byte one",
         refusal(EINVAL, mtu_group, {u32_tlv(NLMSGERR_ATTR_OFFS, 44)}), false, "kernel: refused (attribute IFLA_GROUP)"},
        {"the 4-byte attribute itself", refusal(EINVAL, mtu_group, {u32_tlv(NLMSGERR_ATTR_OFFS, 36)}), false,
         "kernel: refused (attribute IFLA_MTU)"},
        {"no text at all", refusal(EINVAL, vlan_request, {}), false, ""},
        {"an acknowledgement with a warning", refusal(0, vlan_request, {text_tlv("only a warning")}), false, ""},
        {"a text without its terminator",
         refusal(EINVAL, vlan_request, {attr(NLMSGERR_ATTR_MSG, bytes_of_text("cut", false))}), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char line[512];
        const auto *request = reinterpret_cast<const nlmsghdr *>(vlan_request.data());
        kernel_text_line(reinterpret_cast<const nlmsghdr *>(c.answer.data()), c.answer.size(),
                         c.with_request ? request : nullptr, KernelProtocol::route, line, sizeof(line));
        EXPECT_STREQ(line, c.line);
    }
}

// libnl reads the answers of the query side: its socket keeps the kernel's
// text, and libnl's result (and so the library's log line) is as before.
TEST_F(LastError, ALibnlSocketKeepsTheKernelsText)
{
    auto peer = std::make_unique<FakeNetlinkPeer>();
    fake::rtnl_peer_fd = peer->fd();
    peer->echo_sequence();
    const Bytes copy = message(RTM_DELNEIGH, NLM_F_REQUEST | NLM_F_ACK,
                               {bytes_of(ndmsg{}), attr(NDA_DST, bytes_of(uint32_t{0x6300000a}))});
    peer->answer({{refusal(ENOENT, copy,
                           {text_tlv("Neighbour entry not found"),
                            u32_tlv(NLMSGERR_ATTR_OFFS, NLMSG_HDRLEN + sizeof(ndmsg))})}});
    nlapi_arp arp{};
    arp.ip.version = 1;
    ASSERT_EQ(inet_pton(AF_INET, "10.0.0.99", arp.ip.addr), 1);
    std::strcpy(arp.ifname, "lo");
    EXPECT_EQ(nlapi_delete_neighbors(&arp, 1), -1);
    peer->wait();
    const auto line = nt::debug("<nlapi_delete_neighbors> rtnl_neigh_delete failed: err_code = -12 - 'Object not found'");
    EXPECT_THAT(nt::take_log(), ElementsAre(line));
    EXPECT_EQ(std::string(nlapi_last_error()),
              "kernel: Neighbour entry not found (attribute NDA_DST)\n" + line.text);
}

// A listing's link cache fails inside the listing: the reason of the outer
// call keeps what the inner calls wrote, in order.
TEST_F(LastError, ANestedCallKeepsItsCallersReason)
{
    fake::link_cache_script = [](struct nl_sock *, int, struct nl_cache **out) {
        *out = nullptr;
        return -NLE_NOMEM;
    };
    auto ifaces = std::make_unique<nlapi_ifaces>();
    ifaces->count = 0;
    EXPECT_EQ(nlapi_get_interfaces_composition(ifaces.get(), "1"), -1);
    const auto inner = nt::debug("<nlapi_link_alloc_cache> Couldn't get interfaces cache (link)");
    const auto outer = nt::report("nlapi_get_interfaces_from_vrf", 274,
                                  "IS_EQ check failed: count_ifaces_in_current_namespace (-1 == -1) !!!");
    EXPECT_THAT(nt::take_log(), ElementsAre(inner, outer));
    EXPECT_EQ(std::string(nlapi_last_error()), inner.text + "\n" + outer.text);
    // The cause is the innermost step: the first line.
    nlapi_failure failure{};
    ASSERT_EQ(nlapi_last_failure(&failure), 0);
    EXPECT_STREQ(failure.step, "nlapi_link_alloc_cache");
    EXPECT_STREQ(failure.text, "Couldn't get interfaces cache (link)");
    EXPECT_EQ(failure.check, 0);

    // What the outer call wrote before the inner one began stays too.
    {
        const LastErrorScope outer_call;
        log_add(LOG_DEBUG, "<outer> first");
        EXPECT_EQ(nlapi_cache_init(nullptr), -1);
    }
    const auto report = nt::report("nlapi_cache_init", 200, "PTR_IS_NULL: ch");
    EXPECT_EQ(std::string(nlapi_last_error()), "<outer> first\n" + report.text);
}

// The failure's cause as fields: a check report names its function and id;
// lines the call went on past are no cause; without errno, the code of a
// kernel refusal that gave no text is the system error.
TEST_F(LastError, TheCauseAsFieldsIsTheFailuresFirstLine)
{
    nlapi_failure failure{};
    errno = ENOENT; // the caller's, from before the call: no cause of the call's
    EXPECT_EQ(nlapi_cache_init(nullptr), -1);
    ASSERT_EQ(nlapi_last_failure(&failure), 0);
    EXPECT_EQ(failure.error, 0);
    EXPECT_EQ(failure.check, 200);
    EXPECT_STREQ(failure.step, "nlapi_cache_init");
    EXPECT_STREQ(failure.text, "PTR_IS_NULL: ch");

    {
        const LastErrorScope call;
        log_add(LOG_DEBUG, "<passing> over an entry");
        last_error_carry_on();
        last_error_note_kernel_code(ENOENT); // a refusal without text
        log_add(LOG_DEBUG, "<deleting> rtnl_neigh_delete failed");
        errno = EPERM; // after the cause: not the cause's
        log_add(LOG_DEBUG, "<outer> deleting failed");
    }
    ASSERT_EQ(nlapi_last_failure(&failure), 0);
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_STREQ(failure.step, "deleting");
    EXPECT_STREQ(failure.text, "rtnl_neigh_delete failed");
    EXPECT_STREQ(failure.kernel, "");
}

// The record keeps the newest lines that fit, says how many went, and cuts
// a line that is too long; it never grows with the number of lines.
TEST_F(LastError, AnOverflowKeepsTheNewestLinesAndSaysSomeWereDropped)
{
    const std::string long_line(3000, 'x');
    {
        const LastErrorScope scope;
        for (int i = 0; i < 1000; ++i)
            log_add(LOG_DEBUG, "<test> line %04d", i);
        log_add(LOG_DEBUG, "%s", long_line.c_str());
        log_add(LOG_DEBUG, "<test> last");
    }
    const std::string reason = nlapi_last_error();
    const std::string cut(last_error::line_limit, 'x');
    EXPECT_LE(reason.size(), last_error::text_limit + 48);
    EXPECT_TRUE(reason.ends_with("<test> line 0999\n" + cut + "\n<test> last")) << reason.substr(reason.size() - 60);
    const size_t first_break = reason.find('\n');
    const std::string mark = reason.substr(0, first_break);
    const std::string first_kept = reason.substr(first_break + 1, 16);
    ASSERT_EQ(first_kept.rfind("<test> line ", 0), 0u) << first_kept;
    const int kept_from = std::stoi(first_kept.substr(12));
    EXPECT_EQ(mark, "(" + std::to_string(kept_from) + " earlier lines dropped)");
    EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1 + (1000 - kept_from) + 1);
}

// Outside a call of the library nothing is kept; a call that logged and went
// on past its lines leaves nothing either.
TEST_F(LastError, OnlyAFailedCallLeavesAReason)
{
    nlapi_cache_init(nullptr);
    ASSERT_STRNE(nlapi_last_error(), "");
    {
        const LastErrorScope scope;
        log_add(LOG_DEBUG, "<test> passed over");
        last_error_carry_on();
    }
    EXPECT_STREQ(nlapi_last_error(), "");
    log_add(LOG_DEBUG, "<test> a caller's own line");
    EXPECT_STREQ(nlapi_last_error(), "");
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("nlapi_cache_init", 200, "PTR_IS_NULL: ch"),
                                            nt::debug("<test> passed over"), nt::debug("<test> a caller's own line")));
}

} // namespace
