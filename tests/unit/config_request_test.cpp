// The configuration requests byte for byte, and the request exchange against
// a fake kernel that gives the answers the real one will not give on demand.
#include "fake_netlink.h"
#include "nlapi.h"
#include "request.h"
#include "testsupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <functional>
#include <linux/if_link.h>
#include <linux/if_vlan.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <string>

using nt::attr;
using nt::Bytes;
using nt::bytes_of;
using nt::bytes_of_text;
using nt::FakeNetlinkPeer;
using nt::message;
using nt::nest;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The numbers the requests are built with.
static_assert(NLM_F_REQUEST == 0x1 && NLM_F_ACK == 0x4 && (NLM_F_REQUEST | NLM_F_REPLACE) == 0x101);
// These assertions stop the build if the system headers define the flags otherwise, so the
// expected bytes below rest on known numbers: IFF_UP is 0x1 and IFF_MULTICAST 0x1000, together
// 0x1001.
static_assert((IFF_UP | IFF_MULTICAST) == 0x1001 && VLAN_FLAG_LOOSE_BINDING == 4);

// The flags of a request that changes or deletes something. Some tests build their record with
// NLM_F_REQUEST alone and still expect this value on the wire, because the exchange adds NLM_F_ACK
// itself.
constexpr uint16_t ack_flags = NLM_F_REQUEST | NLM_F_ACK;
// NLM_F_CREATE with NLM_F_EXCL asks the kernel to make a new object and to refuse if it already
// exists, so an add can never silently replace one.
constexpr uint16_t create_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
// The interface need not exist: the answers come from the peer's script, whatever index a request
// names.
constexpr int fake_ifindex = 7;

// Builds the 16-byte link header of an expected request. The change argument is the mask of flag
// bits the kernel is to touch: flags 0 with change IFF_UP takes a link down, IFF_UP in both brings
// it up, and 0 in both leaves the flags alone. Zero initialisation keeps the unnamed fields equal
// to those of the request.
Bytes ifinfo(int index, unsigned flags, unsigned change)
{
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    ifi.ifi_flags = flags;
    ifi.ifi_change = change;
    return bytes_of(ifi);
}

// Builds the 8-byte address header of an expected request. The casts to unsigned char keep the low
// eight bits, so a prefix length must already lie within 0 to 255 here; the scope stays zero.
Bytes ifaddr(int family, int prefixlen, int flags, int index)
{
    ifaddrmsg ifa{};
    ifa.ifa_family = static_cast<unsigned char>(family);
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefixlen);
    ifa.ifa_flags = static_cast<unsigned char>(flags);
    ifa.ifa_index = static_cast<uint32_t>(index);
    return bytes_of(ifa);
}

// The four bytes of a value in host order, which is how netlink carries integers. As an attribute
// they take 8 bytes, 4 of header and 4 of payload.
Bytes u32(uint32_t v)
{
    return bytes_of(v);
}

// Version 1 means IPv4 and 2 means IPv6. The copy has no bound, so the list must not be longer
// than the addr field. A shorter list leaves zeros behind it: {0x20, 0x01, 0x0d, 0xb8} gives
// 2001:db8::.
network_ip_prefix prefix_of(uint32_t version, std::initializer_list<uint8_t> addr, uint32_t len)
{
    network_ip_prefix p{};
    p.version = version;
    std::copy(addr.begin(), addr.end(), p.addr);
    p.prefix_len = len;
    return p;
}

// 2001:db8::1 in network byte order, from the range reserved for documentation.
const Bytes v6_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// Joins a handle to a scripted peer: the handle's socket is the library's end of the peer, so each
// configuration call sends its request to the script and reads the scripted answer. A test sets
// the script first, makes the call, then compares the recorded requests and the log. GoogleTest
// builds a new fixture for each test, so no answers or handle changes carry over.
class Requests : public testing::Test {
protected:
    void SetUp() override
    {
        // The C library opens its syslog socket with the first message: do
        // that before any descriptor count.
        log_add(7, "<test> start");
        // Drops the start record, so that a test comparing the whole log sees just what its own
        // calls wrote.
        nt::clear_log();
        handle.fd = peer.fd();
        handle.ifindex = fake_ifindex;
        // The name is not looked up in this fixture; it shows in log text, such as the one for
        // removing an interface that does not exist.
        std::strcpy(handle.ifname, "veth2");
        std::strcpy(handle.vrf, "2");
    }

    // Runs a call whose requests are all acknowledged; the call must not
    // move the thread or leak a descriptor. The probe is taken before the
    // peer's thread starts and checked after it ended.
    int run(const std::function<int()> &call, size_t acks = 1)
    {
        nt::CallProbe probe;
        // The answers must be arranged before the call, because the call blocks until its
        // acknowledgement arrives.
        peer.ack_all(acks);
        const int result = call();
        // The peer's thread has to end before the probe is checked, otherwise what the thread
        // holds could count as a change made by the call.
        peer.wait();
        probe.expect_unchanged();
        return result;
    }

    FakeNetlinkPeer peer;
    nlapi_nliface handle{};
};

// ---------------------------------------------------------------- exchange

struct ExchangeCase {
    // One answer script and what the exchange must make of it.
    const char *name;
    FakeNetlinkPeer::Script script;
    int result;
    // The error buffer after the call. It is filled with "untouched" beforehand, so that text
    // means the exchange wrote nothing into it.
    std::string text;
    // The errno expected afterwards; -1 means it is not compared, for failures that come from the
    // answer's form and not from an error code.
    int error;
    // How many requests the peer must have seen, resends included.
    size_t sends;
};

// Wraps one answer as the list of datagrams sent back for a single request. The repetition comes
// from the script, which holds one such list per request: Script(100, repeated(x)) answers a
// hundred requests with x once each.
std::vector<Bytes> repeated(const Bytes &answer)
{
    return {answer};
}

TEST_F(Requests, ExchangeTurnsEveryAnswerIntoAResultAndText)
{
    Bytes oversized = nt::ack(EEXIST);
    // The padding makes the answer 300 bytes, longer than the 256 the case names. The error code
    // sits at the front, so the exchange must still report EEXIST from an answer that is cut off.
    oversized.resize(300, 0xa5);
    // Ninety-nine refusals and then an acknowledgement make 100 sends, the last attempt the
    // exchange allows. With 100 refusals it gives up, again after 100 sends, so the two cases fix
    // the limit from both sides.
    FakeNetlinkPeer::Script enobufs_then_ack(99, repeated(nt::ack(ENOBUFS)));
    enobufs_then_ack.push_back(repeated(nt::ack(0)));
    const ExchangeCase cases[] = {
        {"acknowledged", {repeated(nt::ack(0))}, 0, "untouched", 0, 1},
        {"refused", {repeated(nt::ack(EEXIST))}, -1, strerror(EEXIST), EEXIST, 1},
        {"ENOBUFS 99 times, then acknowledged", enobufs_then_ack, 0, "untouched", 0, 100},
        {"ENOBUFS 100 times", FakeNetlinkPeer::Script(100, repeated(nt::ack(ENOBUFS))), -1,
         "attempts to send a message is ended", ENOBUFS, 100},
        {"end of file", {repeated(Bytes{})}, -1, "EOF on netlink", -1, 1},
        {"answer of another type", {repeated(nt::done())}, -1, "unknown message type", -1, 1},
        {"answer longer than 256 bytes", {repeated(oversized)}, -1, strerror(EEXIST), EEXIST, 1},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The record holds exactly this request: 16 bytes of netlink header, 16 of ifinfomsg and 8
        // for the MTU attribute, 40 in all. It is built anew for each case because the exchange
        // sets NLM_F_ACK in it.
        Request<ifinfomsg, 40> req(RTM_NEWLINK, NLM_F_REQUEST);
        req.family()->ifi_index = fake_ifindex;
        req.place_direct(IFLA_MTU, uint32_t{1400});
        // The expectation is assembled apart from the Request class, so a mistake in the class's
        // layout cannot hide in both sides of the comparison.
        const Bytes sent = message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0), attr(IFLA_MTU, u32(1400))});
        char errbuf[128] = "untouched";
        peer.answer(c.script);
        // An improbable value, so that the 0 expected after an acknowledgement proves that the
        // exchange sets errno itself and does not merely leave it alone.
        errno = 12345;
        EXPECT_EQ(netlink_send_request_ack(peer.fd(), req.header(), errbuf, sizeof(errbuf)), c.result);
        if (c.error >= 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(std::string(errbuf), c.text);
        EXPECT_NE(req.header()->nlmsg_flags & NLM_F_ACK, 0) << "the flag stays in the caller's record";
        const std::vector<Bytes> requests = peer.requests();
        EXPECT_EQ(requests.size(), c.sends);
        // A resend after ENOBUFS must be the same request byte for byte, so the hundredth is
        // compared like the first.
        for (const Bytes &r : requests)
            EXPECT_EQ(r, sent);
        EXPECT_THAT(nt::take_log(), IsEmpty());
    }
}

TEST_F(Requests, ErrorTextIsCutToTheBufferAndAlwaysTerminated)
{
    Request<ifinfomsg, 32> req(RTM_DELLINK, NLM_F_REQUEST);
    char errbuf[8];
    // The filling shows where writing stops: a byte that is still 'x' was not touched.
    std::memset(errbuf, 'x', sizeof(errbuf));
    peer.answer({repeated(nt::ack(EEXIST))});
    // A length of 1 leaves room for the terminator alone, so the text becomes empty and the byte
    // after it keeps its filling.
    EXPECT_EQ(netlink_send_request_ack(peer.fd(), req.header(), errbuf, 1), -1);
    EXPECT_EQ(errbuf[0], '\0');
    EXPECT_EQ(errbuf[1], 'x') << "nothing written past errbuf_len";

    peer.answer({repeated(nt::ack(EEXIST))});
    EXPECT_EQ(netlink_send_request_ack(peer.fd(), req.header(), errbuf, 5), -1);
    // Five bytes hold four characters and the terminator: "File exists" would become "File".
    EXPECT_EQ(std::string(errbuf), std::string(strerror(EEXIST)).substr(0, 4));

    peer.answer({repeated(nt::ack(EEXIST))});
    // With no buffer there is nowhere to put the text, whatever length is passed; the refusal
    // still comes back as -1 with errno set.
    EXPECT_EQ(netlink_send_request_ack(peer.fd(), req.header(), nullptr, 128), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(Requests, NullRequestAndFailedSendAreInternalErrors)
{
    char errbuf[128] = "";
    // A null request is turned down by the function that was called, before anything is sent. The
    // acknowledged exchange also fills the caller's error text, while the plain send has no buffer
    // and only logs.
    EXPECT_EQ(netlink_send_request_ack(peer.fd(), nullptr, errbuf, sizeof(errbuf)), -1);
    EXPECT_STREQ(errbuf, "internal error");
    EXPECT_EQ(netlink_send_request(peer.fd(), nullptr), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("netlink_send_request_ack", 36, "PTR_IS_NULL: req"),
                                            nt::report("netlink_send_request", 12, "PTR_IS_NULL: req")));

    Request<ifinfomsg, 32> req(RTM_DELLINK, NLM_F_REQUEST);
    peer.close_library_end();
    // Descriptor -1 makes the send itself fail with EBADF, so the exchange ends without waiting
    // for an answer.
    EXPECT_EQ(netlink_send_request_ack(-1, req.header(), errbuf, sizeof(errbuf)), -1);
    EXPECT_STREQ(errbuf, "internal error");
    // The huge count is the failed send's -1 printed as an unsigned 64-bit number, 2^64 - 1. The
    // 32 it is compared with is the request's length, 16 bytes of netlink header and 16 of
    // ifinfomsg.
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("netlink_send_request", 15, "IS_LT check failed: count (18446744073709551615 < 32) !!!"),
                            nt::debug("<netlink_send_request> can't send to netlink: Bad file descriptor")));
}

// An answer left queued on the socket is not taken for the answer of the
// next request: the error answer to a request sent without asking for an
// acknowledgement, or an acknowledgement an interrupted exchange left.
TEST_F(Requests, AnswersLeftOnTheSocketAreNotTakenForTheNextOnes)
{
    Request<ifinfomsg, 40> req(RTM_NEWLINK, NLM_F_REQUEST);
    req.family()->ifi_index = fake_ifindex;
    req.place_direct(IFLA_MTU, uint32_t{1});
    char errbuf[128] = "";
    // The two codes in a case always differ, so taking the stale answer would change the outcome:
    // in the first case it would give -1 with EINVAL instead of 0, in the second 0 instead of -1
    // with EPERM.
    const struct {
        const char *name;
        int left_behind; // the code of the answer already queued
        int answer;      // the code of the answer to the request
        int result;
    } cases[] = {
        {"an error answer to a request sent without acknowledgement, then an acknowledgement", EINVAL, 0, 0},
        {"an acknowledgement left behind, then a refusal", 0, EPERM, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer.answer({repeated(nt::ack(c.left_behind))});
        // The plain send does not read the socket, so the peer's answer to it stays queued for the
        // exchange that follows.
        ASSERT_EQ(netlink_send_request(peer.fd(), req.header()), 0);
        ASSERT_EQ(peer.requests().size(), 1u) << "the first answer is queued now";
        peer.answer({repeated(nt::ack(c.answer))});
        EXPECT_EQ(netlink_send_request_ack(peer.fd(), req.header(), errbuf, sizeof(errbuf)), c.result);
        // errno must carry the code of the new answer; for the acknowledgement that is 0, not the
        // EINVAL of the stale one.
        EXPECT_EQ(errno, c.answer);
        EXPECT_EQ(peer.requests().size(), 1u);
    }
    // Several stale answers are all discarded, and the socket stays blocking.
    for (int i = 0; i < 3; ++i) {
        peer.answer({repeated(nt::ack(EINVAL))});
        ASSERT_EQ(netlink_send_request(peer.fd(), req.header()), 0);
        // Called for its effect: once it returns the stale answer is queued, and the recorded
        // request is taken out, so the count below is 1 and not 4.
        peer.requests();
    }
    peer.answer({repeated(nt::ack(0))});
    EXPECT_EQ(netlink_send_request_ack(peer.fd(), req.header(), errbuf, sizeof(errbuf)), 0);
    EXPECT_EQ(peer.requests().size(), 1u);
    // Emptying the queue must not wait when nothing is there, yet the socket has to block again
    // afterwards, or the next exchange could return before its answer arrives.
    EXPECT_EQ(fcntl(peer.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

// The kernel drops a message shorter than a netlink header without an
// answer, and a wait for one would never end: such a request, and one longer
// than any request record, is refused unsent.
TEST_F(Requests, MalformedRequestLengthsAreRefusedUnsent)
{
    // Unmended, the wait for an answer that never comes ends here.
    const timeval one_second{1, 0};
    ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof(one_second)), 0);
    // As large as the greatest length tried, so that even a request sent by mistake would be read
    // from memory the test owns. The bytes after the header stay zero.
    std::vector<unsigned char> record(40000);
    auto *req = reinterpret_cast<nlmsghdr *>(record.data());
    req->nlmsg_type = RTM_NEWLINK;
    req->nlmsg_flags = NLM_F_REQUEST;
    // The lengths sit around both limits: 15 is one byte short of the 16-byte netlink header,
    // 32769 one past the 32768 still accepted. 0 and 40000 lie well outside.
    for (uint32_t len : {0u, 15u, 32769u, 40000u}) {
        SCOPED_TRACE(len);
        req->nlmsg_len = len;
        char errbuf[128] = "";
        EXPECT_EQ(netlink_send_request_ack(peer.fd(), req, errbuf, sizeof(errbuf)), -1);
        EXPECT_STREQ(errbuf, "internal error");
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<netlink_send_request_ack> malformed request: nlmsg_len " +
                                                          std::to_string(len))));
    }
    EXPECT_THAT(peer.requests(), IsEmpty());
    // The shortest and the longest request accepted.
    for (uint32_t len : {16u, 32768u}) {
        SCOPED_TRACE(len);
        req->nlmsg_len = len;
        // Both limits themselves go through: a bare header of 16 bytes and a request of 32768. The
        // peer does not judge the content, so the zeros after the header do not matter.
        peer.answer({repeated(nt::ack(0))});
        EXPECT_EQ(netlink_send_request_ack(peer.fd(), req, nullptr, 0), 0);
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

// A request that a record cannot hold is refused whole, with the caller's name and id.
TEST_F(Requests, AttributeAppendIsBoundByTheRecord)
{
    // The record holds 44 bytes, of which the two headers take 32. That leaves 12 for attributes.
    Request<ifinfomsg, 44> req(RTM_NEWLINK, NLM_F_REQUEST);
    // Three bytes of text and the 4-byte attribute header make 7, padded to 8, so the length grows
    // from 32 to 40.
    EXPECT_EQ(req.add("f", 9, IFLA_IFALIAS, "abc", 3), 0);
    EXPECT_EQ(req.header()->nlmsg_len, 40u);
    // Five bytes of text need 4 + 5 = 9, padded to 12, and 40 + 12 = 52 does not fit in 44. The
    // length must stay 40, so that a refused attribute leaves no trace in the request.
    EXPECT_EQ(req.add("f", 10, IFLA_IFALIAS, "abcde", 5), -1);
    EXPECT_EQ(req.header()->nlmsg_len, 40u);
    // Opening a nest costs just its 4-byte header. It starts at offset 40 and fills the record to
    // exactly 44, which is still allowed.
    const rtattr *nest_start = req.nest_begin("g", 11, IFLA_LINKINFO);
    ASSERT_NE(nest_start, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(nest_start) - req.bytes(), 40);
    // The record is full now, so another 4-byte header would need 48. The refusal is a null
    // pointer, and the caller's name and id appear in the report.
    EXPECT_EQ(req.nest_begin("g", 12, IFLA_LINKINFO), nullptr);
    EXPECT_EQ(req.header()->nlmsg_len, 44u);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("f", 10, "IS_LT check failed: sizeof(req) (44 < 52) !!!"),
                                            nt::report("g", 12, "IS_LT check failed: sizeof(req) (44 < 48) !!!")));
}

// ------------------------------------------------------------ link setters

struct RequestCase {
    // A configuration call and the one request it must send. The call takes the handle as its
    // argument, so that a table can be built apart from the handle it runs on.
    const char *name;
    std::function<int(nlapi_nliface *)> call;
    Bytes expected;
    size_t length; // the request's length as the record sizes fix it
};

TEST_F(Requests, LinkSettersSendOneNewlinkEach)
{
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The longest alias that fits: 32 bytes of headers, 4 of attribute header and 48 of text fill
    // the 84-byte record.
    const std::string alias48(48, 'a');
    // The lengths follow from padding each attribute to 4 bytes: a MAC address takes 4 + 6 = 10,
    // padded to 12, so 44 in all. An alias goes out without its terminating zero; with it, the
    // 48-byte alias would need 88 bytes and not 84. An empty alias is still sent, as a bare
    // attribute header.
    const RequestCase cases[] = {
        {"mtu", [](nlapi_nliface *h) { return nlapi_interface_set_mtu(h, 1400); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0), attr(IFLA_MTU, u32(1400))}), 40},
        {"shutdown", [](nlapi_nliface *h) { return nlapi_interface_set_shutdown(h, 1); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, IFF_UP)}), 32},
        {"no shutdown", [](nlapi_nliface *h) { return nlapi_interface_set_shutdown(h, 0); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, IFF_UP, IFF_UP)}), 32},
        {"group", [](nlapi_nliface *h) { return nlapi_interface_set_group(h, 42); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0), attr(IFLA_GROUP, u32(42))}), 40},
        {"mac", [&mac](nlapi_nliface *h) { return nlapi_interface_set_address(h, mac); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0), attr(IFLA_ADDRESS, Bytes(mac, mac + 6))}), 44},
        {"alias of 48 bytes", [&alias48](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, alias48.c_str()); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0), attr(IFLA_IFALIAS, bytes_of_text(alias48.c_str(), false))}),
         84},
        {"alias of 5 bytes", [](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, "wan-1"); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0), attr(IFLA_IFALIAS, bytes_of_text("wan-1", false))}),
         44},
        {"empty alias", [](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, ""); },
         message(RTM_NEWLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0), attr(IFLA_IFALIAS, Bytes{})}), 36},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run([&] { return c.call(&handle); }), 0);
        // Exactly one request per call. Fetching the list also empties it, so the next case starts
        // from nothing.
        EXPECT_THAT(peer.requests(), ElementsAre(c.expected));
        // Checks the expectation itself against a number worked out by hand, so an error in the
        // helpers that build it does not go unnoticed.
        EXPECT_EQ(c.expected.size(), c.length);
        EXPECT_THAT(nt::take_log(), IsEmpty());
    }
}

// A call that must be refused and the single log record it must leave.
struct RefusalCase {
    const char *name;
    std::function<int(nlapi_nliface *)> call;
    nt::LogRecord log;
};

TEST_F(Requests, SettersRefuseBadArgumentsWithoutSending)
{
    // The lowest bit of the first byte marks a multicast address, which cannot be an interface's
    // own.
    const uint8_t multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::string alias49(49, 'a');
    // The index check prints the same text in each setter, so the cases differ just in the
    // function name and the number it is reported with.
    const auto index_report = [](const char *func, int line) {
        return nt::report(func, line, "IS_LT check failed: nliface->ifindex (-1 < 0) !!!");
    };
    // The arguments other than the index are valid here, so the index check is what refuses the
    // call. No answers are scripted, since nothing may be sent.
    const RefusalCase no_index[] = {
        {"mtu", [](nlapi_nliface *h) { return nlapi_interface_set_mtu(h, 1400); }, index_report("nlapi_interface_set_mtu", 552)},
        {"shutdown", [](nlapi_nliface *h) { return nlapi_interface_set_shutdown(h, 1); },
         index_report("nlapi_interface_set_shutdown", 581)},
        {"group", [](nlapi_nliface *h) { return nlapi_interface_set_group(h, 1); }, index_report("nlapi_interface_set_group", 609)},
        {"mac", [&mac](nlapi_nliface *h) { return nlapi_interface_set_address(h, mac); },
         index_report("nlapi_interface_set_address", 638)},
        {"alias", [](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, "x"); },
         index_report("nlapi_interface_set_name_alias", 670)},
    };
    handle.ifindex = -1;
    for (const RefusalCase &c : no_index) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(&handle), -1);
        EXPECT_THAT(nt::take_log(), ElementsAre(c.log));
    }
    // The index is made valid again so that the calls below get past its check and reach the one
    // for the MAC address or the alias.
    handle.ifindex = fake_ifindex;
    const RefusalCase refused[] = {
        {"null handle", [](nlapi_nliface *) { return nlapi_interface_set_mtu(nullptr, 1); },
         nt::report("nlapi_interface_set_mtu", 551, "PTR_IS_NULL: nliface")},
        {"null handle", [](nlapi_nliface *) { return nlapi_interface_set_shutdown(nullptr, 1); },
         nt::report("nlapi_interface_set_shutdown", 580, "PTR_IS_NULL: nliface")},
        {"null handle", [](nlapi_nliface *) { return nlapi_interface_set_group(nullptr, 1); },
         nt::report("nlapi_interface_set_group", 608, "PTR_IS_NULL: nliface")},
        {"null handle", [&mac](nlapi_nliface *) { return nlapi_interface_set_address(nullptr, mac); },
         nt::report("nlapi_interface_set_address", 637, "PTR_IS_NULL: nliface")},
        {"null handle", [](nlapi_nliface *) { return nlapi_interface_set_name_alias(nullptr, "x"); },
         nt::report("nlapi_interface_set_name_alias", 668, "PTR_IS_NULL: nliface")},
        {"null mac", [](nlapi_nliface *h) { return nlapi_interface_set_address(h, nullptr); },
         nt::report("nlapi_interface_set_address", 639, "PTR_IS_NULL: mac")},
        {"multicast mac", [&multicast](nlapi_nliface *h) { return nlapi_interface_set_address(h, multicast); },
         nt::report("nlapi_interface_set_address", 640,
                    "IS_EQ check failed: network_mac_address_is_valid(mac) (0 == 0) !!!")},
        {"null alias", [](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, nullptr); },
         nt::report("nlapi_interface_set_name_alias", 669, "PTR_IS_NULL: alias")},
    };
    for (const RefusalCase &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(&handle), -1);
        EXPECT_THAT(nt::take_log(), ElementsAre(c.log));
    }
    // One byte more than fits: 4 + 49 = 53, padded to 56, and 32 + 56 = 88 exceeds the record's
    // 84. This case stands outside the table because it leaves two records, one from the append
    // and one from the setter that gives up.
    EXPECT_EQ(nlapi_interface_set_name_alias(&handle, alias49.c_str()), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_interface_set_name_alias", 678, "IS_LT check failed: sizeof(req) (84 < 88) !!!"),
                            nt::debug("<nlapi_interface_set_name_alias> netlink request not completed ")));
    EXPECT_THAT(peer.requests(), IsEmpty());
}

TEST_F(Requests, KernelRefusalIsLoggedWithItsText)
{
    // The refusal comes from the script and not from the MTU value; what matters is that the
    // error's text ends up in the log after the caller's name.
    peer.answer({repeated(nt::ack(EINVAL))});
    EXPECT_EQ(nlapi_interface_set_mtu(&handle, 10), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_interface_set_mtu> netlink_send_request_ack failed: Invalid argument")));
}

// --------------------------------------------------------------- addresses

TEST_F(Requests, AddressRequestsCarryTheAddressAndTheComputedBroadcast)
{
    using P = network_ip_prefix;
    const P v4_24 = prefix_of(1, {192, 0, 2, 10}, 24);
    const P v4_31 = prefix_of(1, {192, 0, 2, 10}, 31);
    const P v4_32 = prefix_of(1, {192, 0, 2, 10}, 32);
    const P v4_0 = prefix_of(1, {192, 0, 2, 10}, 0);
    const P v6_64 = prefix_of(2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 64);
    const auto v4 = [](uint16_t type, uint16_t flags, int len, Bytes broadcast) {
        return message(type, flags,
                       {ifaddr(AF_INET, len, 0, fake_ifindex), attr(IFA_LOCAL, {192, 0, 2, 10}), attr(IFA_BROADCAST, broadcast)});
    };
    // A /31 or /32 is added without a broadcast address, as `ip address add ... brd +` does.
    const auto v4_without_broadcast = [](int len) {
        return message(RTM_NEWADDR, create_flags, {ifaddr(AF_INET, len, 0, fake_ifindex), attr(IFA_LOCAL, {192, 0, 2, 10})});
    };
    const auto v6 = [](uint16_t type, uint16_t flags) {
        return message(type, flags, {ifaddr(AF_INET6, 64, 0, fake_ifindex), attr(IFA_LOCAL, v6_addr)});
    };
    const RequestCase cases[] = {
        {"/24", [&](nlapi_nliface *h) { return nlapi_interface_ipv4_address_add(h, &v4_24); },
         v4(RTM_NEWADDR, create_flags, 24, {192, 0, 2, 255}), 40},
        {"/31", [&](nlapi_nliface *h) { return nlapi_interface_ipv4_address_add(h, &v4_31); }, v4_without_broadcast(31),
         32},
        {"/32", [&](nlapi_nliface *h) { return nlapi_interface_address_add(h, &v4_32); }, v4_without_broadcast(32), 32},
        {"/0", [&](nlapi_nliface *h) { return nlapi_interface_address_add(h, &v4_0); },
         v4(RTM_NEWADDR, create_flags, 0, {255, 255, 255, 255}), 40},
        {"IPv4 deletion", [&](nlapi_nliface *h) { return nlapi_interface_ipv4_address_del(h, &v4_24); },
         v4(RTM_DELADDR, ack_flags, 24, {192, 0, 2, 255}), 40},
        {"IPv4 deletion by version", [&](nlapi_nliface *h) { return nlapi_interface_address_del(h, &v4_31); },
         v4(RTM_DELADDR, ack_flags, 31, {192, 0, 2, 11}), 40},
        {"IPv4 deletion of a /32", [&](nlapi_nliface *h) { return nlapi_interface_ipv4_address_del(h, &v4_32); },
         v4(RTM_DELADDR, ack_flags, 32, {192, 0, 2, 10}), 40},
        {"IPv6", [&](nlapi_nliface *h) { return nlapi_interface_ipv6_address_add(h, &v6_64); }, v6(RTM_NEWADDR, create_flags),
         44},
        {"IPv6 by version", [&](nlapi_nliface *h) { return nlapi_interface_address_add(h, &v6_64); },
         v6(RTM_NEWADDR, create_flags), 44},
        {"IPv6 deletion", [&](nlapi_nliface *h) { return nlapi_interface_ipv6_address_del(h, &v6_64); },
         v6(RTM_DELADDR, ack_flags), 44},
        {"IPv6 deletion by version", [&](nlapi_nliface *h) { return nlapi_interface_address_del(h, &v6_64); },
         v6(RTM_DELADDR, ack_flags), 44},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run([&] { return c.call(&handle); }), 0);
        EXPECT_THAT(peer.requests(), ElementsAre(c.expected));
        EXPECT_EQ(c.expected.size(), c.length);
        EXPECT_THAT(nt::take_log(), IsEmpty());
    }
}

TEST_F(Requests, AddressCallsCheckTheirArgumentsInOrder)
{
    const network_ip_prefix p = prefix_of(1, {192, 0, 2, 10}, 24);
    struct Lines {
        const char *func;
        int (*call)(nlapi_nliface *, const network_ip_prefix *);
        // The number each of the three checks is reported with.
        int nliface, prefix, ifindex;
    };
    const Lines lines[] = {
        {"nlapi_interface_ipv4_address_add", nlapi_interface_ipv4_address_add, 339, 340, 341},
        {"nlapi_interface_ipv6_address_add", nlapi_interface_ipv6_address_add, 295, 296, 297},
        {"nlapi_interface_address_add", nlapi_interface_address_add, 394, 395, 396},
        {"nlapi_interface_ipv4_address_del", nlapi_interface_ipv4_address_del, 449, 450, 451},
        {"nlapi_interface_ipv6_address_del", nlapi_interface_ipv6_address_del, 412, 413, 414},
        {"nlapi_interface_address_del", nlapi_interface_address_del, 497, 498, 499},
    };
    for (const Lines &l : lines) {
        SCOPED_TRACE(l.func);
        // Each of the three calls has one bad argument, so each leaves one report. The same IPv4
        // prefix serves the IPv6 functions as well, because these checks refuse before its content
        // matters.
        EXPECT_EQ(l.call(nullptr, &p), -1);
        EXPECT_EQ(l.call(&handle, nullptr), -1);
        handle.ifindex = -1;
        EXPECT_EQ(l.call(&handle, &p), -1);
        handle.ifindex = fake_ifindex;
        EXPECT_THAT(nt::take_log(),
                    ElementsAre(nt::report(l.func, l.nliface, "PTR_IS_NULL: nliface"),
                                nt::report(l.func, l.prefix, "PTR_IS_NULL: prefix"),
                                nt::report(l.func, l.ifindex, "IS_LT check failed: nliface->ifindex (-1 < 0) !!!")));
    }
    // Clearing takes a version instead of a prefix, so it has two checks and does not fit the
    // table.
    EXPECT_EQ(nlapi_interface_addresses_clear(nullptr, 1), -1);
    handle.ifindex = -1;
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 1), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::report("nlapi_interface_addresses_clear", 517, "PTR_IS_NULL: nliface"),
                            nt::report("nlapi_interface_addresses_clear", 518,
                                       "IS_LT check failed: nliface->ifindex (-1 < 0) !!!")));
    EXPECT_THAT(peer.requests(), IsEmpty());
}

// The request's prefix length is one byte: a longer prefix length than the
// family has (IPv4 256 would go out as /0, IPv6 384 as /128) is refused
// unsent, by every call that takes one. 32 and 128 are sent.
TEST_F(Requests, PrefixLengthsBeyondTheFamilysAreRefusedUnsent)
{
    // Unmended, a request would wait for an answer that never comes: it ends here.
    const timeval one_second{1, 0};
    ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof(one_second)), 0);
    // 33 and 129 are the first lengths past each limit. 256 and 384 would become 0 and 128 when
    // cut to one byte, so they would look valid on the wire. 0x80000000 would be negative as a
    // signed 32-bit number and slip under a signed comparison; the log must show it as 2147483648.
    const network_ip_prefix v4_33 = prefix_of(1, {192, 0, 2, 10}, 33);
    const network_ip_prefix v4_256 = prefix_of(1, {192, 0, 2, 10}, 256);
    const network_ip_prefix v4_huge = prefix_of(1, {192, 0, 2, 10}, 0x80000000u);
    const network_ip_prefix v6_129 = prefix_of(2, {0x20, 0x01, 0x0d, 0xb8}, 129);
    const network_ip_prefix v6_384 = prefix_of(2, {0x20, 0x01, 0x0d, 0xb8}, 384);
    const struct {
        int (*call)(nlapi_nliface *, const network_ip_prefix *);
        const network_ip_prefix *prefix;
        // The whole log text. For the calls that choose by version it names the family's function,
        // which shows that the check is made there, after the choice.
        const char *line;
    } cases[] = {
        {nlapi_interface_ipv4_address_add, &v4_33, "<nlapi_interface_ipv4_address_add> invalid prefix length 33 (at most 32)"},
        {nlapi_interface_ipv4_address_add, &v4_huge,
         "<nlapi_interface_ipv4_address_add> invalid prefix length 2147483648 (at most 32)"},
        {nlapi_interface_address_add, &v4_256, "<nlapi_interface_ipv4_address_add> invalid prefix length 256 (at most 32)"},
        {nlapi_interface_ipv4_address_del, &v4_33, "<nlapi_interface_ipv4_address_del> invalid prefix length 33 (at most 32)"},
        {nlapi_interface_address_del, &v4_256, "<nlapi_interface_ipv4_address_del> invalid prefix length 256 (at most 32)"},
        {nlapi_interface_ipv6_address_add, &v6_129,
         "<nlapi_interface_ipv6_address_add> invalid prefix length 129 (at most 128)"},
        {nlapi_interface_address_add, &v6_384, "<nlapi_interface_ipv6_address_add> invalid prefix length 384 (at most 128)"},
        {nlapi_interface_ipv6_address_del, &v6_129,
         "<nlapi_interface_ipv6_address_del> invalid prefix length 129 (at most 128)"},
        {nlapi_interface_address_del, &v6_384, "<nlapi_interface_ipv6_address_del> invalid prefix length 384 (at most 128)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.call(&handle, c.prefix), -1);
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug(c.line)));
    }
    EXPECT_THAT(peer.requests(), IsEmpty());

    const network_ip_prefix v4_32 = prefix_of(1, {192, 0, 2, 10}, 32);
    const network_ip_prefix v6_128 = prefix_of(2, {0x20, 0x01, 0x0d, 0xb8}, 128);
    EXPECT_EQ(run([&] { return nlapi_interface_address_add(&handle, &v4_32); }), 0);
    EXPECT_EQ(run([&] { return nlapi_interface_address_del(&handle, &v6_128); }), 0);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The prefix length is the second byte of ifaddrmsg, so it lies at 16 + 1 = 17.
    const size_t prefixlen_offset = NLMSG_HDRLEN + offsetof(ifaddrmsg, ifa_prefixlen);
    // The limits themselves must arrive unchanged in the byte; the 128 also shows that it is
    // treated as unsigned.
    EXPECT_EQ(requests[0].at(prefixlen_offset), 32);
    EXPECT_EQ(requests[1].at(prefixlen_offset), 128);
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Requests, UnknownVersionsAreRefusedWithoutSending)
{
    // Version 3 belongs to neither family. The prefix is otherwise valid, so the version alone
    // causes the refusal.
    const network_ip_prefix v3 = prefix_of(3, {192, 0, 2, 10}, 24);
    EXPECT_EQ(nlapi_interface_address_add(&handle, &v3), -1);
    EXPECT_EQ(nlapi_interface_address_del(&handle, &v3), -1);
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 5), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_interface_address_add> invalid ip address version"),
                                            nt::debug("<nlapi_interface_address_del> invalid ip address version"),
                                            nt::debug("<nlapi_interface_addresses_clear> invalid ip address version")));
    EXPECT_THAT(peer.requests(), IsEmpty());
}

TEST_F(Requests, RemovalsDoNothingOnceTheInterfaceMoved)
{
    // Marks the handle's interface as having changed its VRF. Removing addresses then counts as
    // done: the calls return 0 and send nothing.
    handle.vrf_changed = 1;
    const network_ip_prefix v4 = prefix_of(1, {192, 0, 2, 10}, 24);
    const network_ip_prefix v6 = prefix_of(2, {0x20, 0x01, 0x0d, 0xb8}, 64);
    const network_ip_prefix v3 = prefix_of(3, {}, 0);
    EXPECT_EQ(nlapi_interface_address_del(&handle, &v4), 0);
    // An unknown version also returns 0 here, without a log record, so the check for a moved
    // interface comes before the one for the version. The clear with version 5 below shows the
    // same.
    EXPECT_EQ(nlapi_interface_address_del(&handle, &v3), 0);
    EXPECT_EQ(nlapi_interface_ipv4_address_del(&handle, &v4), 0);
    EXPECT_EQ(nlapi_interface_ipv6_address_del(&handle, &v6), 0);
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 1), 0);
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 5), 0);
    EXPECT_THAT(peer.requests(), IsEmpty());
    EXPECT_EQ(run([&] { return nlapi_interface_address_add(&handle, &v4); }), 0);
    EXPECT_EQ(peer.requests().size(), 1u) << "additions still send";
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Requests, Ipv4ClearRepeatsTheDeletionUntilNoAddressIsLeft)
{
    // The answers here are not all acknowledgements, so the steps of run() are written out: probe,
    // script, call, wait, check.
    nt::CallProbe probe;
    // Each acknowledgement means one address is gone and the deletion is sent again. EADDRNOTAVAIL
    // says that none is left, which ends the loop as a success and not as an error.
    peer.answer({repeated(nt::ack(0)), repeated(nt::ack(0)), repeated(nt::ack(EADDRNOTAVAIL))});
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 1), 0);
    peer.wait();
    probe.expect_unchanged();
    // The request names no address, only the interface, so the kernel picks one that matches and
    // each repetition can be the same 24 bytes: 16 of netlink header and 8 of ifaddrmsg.
    const Bytes deletion = message(RTM_DELADDR, ack_flags, {ifaddr(AF_INET, 0, 0x10, fake_ifindex)});
    EXPECT_EQ(deletion.size(), 24u);
    EXPECT_THAT(peer.requests(), ElementsAre(deletion, deletion, deletion));
    EXPECT_THAT(nt::take_log(), IsEmpty());

    // A different error stops the loop at once: the second request is the last and the call fails,
    // although one deletion already succeeded.
    peer.answer({repeated(nt::ack(0)), repeated(nt::ack(EPERM))});
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 1), -1);
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug(
                                    "<nlapi_interface_addresses_clear> netlink_send_request_ack failed: Operation not permitted")));
}

// One message of an IPv6 address dump. NLM_F_MULTI marks it as part of a series, which the dumps
// in these tests close with nt::done().
Bytes dumped_address(int index, int prefixlen, std::initializer_list<Bytes> attrs)
{
    return message(RTM_NEWADDR, NLM_F_MULTI, {ifaddr(AF_INET6, prefixlen, 0, index), nt::concat(attrs)});
}

TEST_F(Requests, Ipv6ClearDeletesEveryAddressTheDumpShows)
{
    const Bytes link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const Bytes other = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08};
    const Bytes peer_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    // The two messages share one datagram, so the reader has to walk through it. The second
    // belongs to interface 8, and its address must not be deleted.
    const Bytes first_part = nt::concat({dumped_address(fake_ifindex, 64, {attr(IFA_ADDRESS, link_local)}),
                                         dumped_address(fake_ifindex + 1, 64, {attr(IFA_ADDRESS, other)})});
    // A point-to-point address: IFA_LOCAL is the interface's, IFA_ADDRESS the peer's.
    const Bytes second_part =
        nt::concat({dumped_address(fake_ifindex, 128, {attr(IFA_ADDRESS, peer_addr), attr(IFA_LOCAL, v6_addr)}), nt::done()});
    nt::CallProbe probe;
    // The first request, the dump, is answered with two datagrams. The second deletion is told
    // that its address is already gone, which must not make the clear fail.
    peer.answer({{first_part, second_part}, repeated(nt::ack(0)), repeated(nt::ack(EADDRNOTAVAIL))});
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 2), 0);
    peer.wait();
    probe.expect_unchanged();
    // The dump names no interface, so the choice by index is made when the answers are read. Each
    // deletion repeats the prefix length shown in the dump. Where IFA_LOCAL is present it is used,
    // otherwise IFA_ADDRESS; taking the peer's address would ask for one the interface does not
    // have.
    EXPECT_THAT(peer.requests(),
                ElementsAre(message(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, {ifaddr(AF_INET6, 0, 0, 0)}),
                            message(RTM_DELADDR, ack_flags, {ifaddr(AF_INET6, 64, 0, fake_ifindex), attr(IFA_LOCAL, link_local)}),
                            message(RTM_DELADDR, ack_flags, {ifaddr(AF_INET6, 128, 0, fake_ifindex), attr(IFA_LOCAL, v6_addr)})));
    EXPECT_THAT(nt::take_log(), IsEmpty());
}

TEST_F(Requests, Ipv6ClearFailsWhenTheDumpOrADeletionIsRefused)
{
    // An error in place of the dump's first message ends the clear before any deletion is sent.
    peer.answer({repeated(nt::ack(EPERM))});
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 2), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_interface_addresses_clear> address dump failed: Operation not permitted")));
    EXPECT_EQ(peer.requests().size(), 1u);

    const Bytes dump = nt::concat({dumped_address(fake_ifindex, 64, {attr(IFA_ADDRESS, v6_addr)}), nt::done()});
    // Here the dump succeeds and the deletion is refused, so the two requests are the dump and one
    // deletion, with no second attempt.
    peer.answer({{dump}, repeated(nt::ack(EPERM))});
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 2), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug(
                                    "<nlapi_interface_addresses_clear> netlink_send_request_ack failed: Operation not permitted")));
    EXPECT_EQ(peer.requests().size(), 2u);
}

// Every exchange on a cached socket passes over the answers left queued on it (an error answer
// to a request sent without an acknowledgement asked): the exchange of a request and its
// acknowledgement, a configuration call, and the IPv6 clear's own address dump.
TEST_F(Requests, EveryExchangeOnACachedSocketPassesOverStaleAnswers)
{
    // Used both to leave a stale answer behind and as the request of the first exchange.
    Request<ifinfomsg, 40> req(RTM_NEWLINK, NLM_F_REQUEST);
    req.family()->ifi_index = fake_ifindex;
    req.place_direct(IFLA_MTU, uint32_t{1});
    char errbuf[128] = "";
    const Bytes dump = nt::concat({dumped_address(fake_ifindex, 64, {attr(IFA_ADDRESS, v6_addr)}), nt::done()});
    const struct {
        const char *name;
        // The answers the exchange itself needs, which the peer sends after the stale one.
        FakeNetlinkPeer::Script answers;
        std::function<int()> call;
        size_t requests;
    } exchanges[] = {
        {"a request and its acknowledgement", {repeated(nt::ack(0))},
         [&] { return netlink_send_request_ack(peer.fd(), req.header(), errbuf, sizeof(errbuf)); }, 1},
        {"a configuration call", {repeated(nt::ack(0))}, [&] { return nlapi_interface_set_mtu(&handle, 1400); }, 1},
        {"the IPv6 clear's dump and its deletion", {{dump}, repeated(nt::ack(0))},
         [&] { return nlapi_interface_addresses_clear(&handle, 2); }, 2},
    };
    for (const auto &exchange : exchanges) {
        SCOPED_TRACE(exchange.name);
        // EINVAL would make the exchange fail if it were taken for its own answer, so a result of
        // 0 proves that it was passed over.
        peer.answer({repeated(nt::ack(EINVAL))});
        ASSERT_EQ(netlink_send_request(peer.fd(), req.header()), 0);
        ASSERT_EQ(peer.requests().size(), 1u) << "the stale answer is queued now";
        // Set just now, after the plain send has used up its own answer; the stale one is
        // therefore ahead in the queue.
        peer.answer(exchange.answers);
        EXPECT_EQ(exchange.call(), 0);
        EXPECT_EQ(peer.requests().size(), exchange.requests);
        EXPECT_THAT(nt::take_log(), IsEmpty());
    }
}

// More addresses than one round gathers: the dump is repeated until it shows none.
TEST_F(Requests, Ipv6ClearRepeatsTheDumpWhileAddressesRemain)
{
    std::vector<Bytes> many;
    // 70 addresses are six more than the 64 that one round gathers. Putting i in the last byte
    // makes them distinct.
    for (int i = 0; i < 70; ++i) {
        Bytes addr = v6_addr;
        addr[15] = static_cast<uint8_t>(i);
        many.push_back(dumped_address(fake_ifindex, 64, {attr(IFA_ADDRESS, addr)}));
    }
    Bytes first_round;
    for (const Bytes &m : many)
        first_round.insert(first_round.end(), m.begin(), m.end());
    Bytes done = nt::done();
    first_round.insert(first_round.end(), done.begin(), done.end());
    Bytes second_round;
    // The second dump starts at the address with index 64, as a kernel would show it after the
    // first round deleted those from 0 to 63.
    for (size_t i = 64; i < many.size(); ++i)
        second_round.insert(second_round.end(), many[i].begin(), many[i].end());
    second_round.insert(second_round.end(), done.begin(), done.end());

    // The script mirrors the expected course: a dump of 70, 64 acknowledgements, a dump of the
    // remaining 6, and 6 acknowledgements.
    FakeNetlinkPeer::Script script{{first_round}};
    script.insert(script.end(), 64, repeated(nt::ack(0)));
    script.push_back({second_round});
    script.insert(script.end(), 6, repeated(nt::ack(0)));
    peer.answer(script);
    EXPECT_EQ(nlapi_interface_addresses_clear(&handle, 2), 0);
    const std::vector<Bytes> requests = peer.requests();
    // 72 requests in all. The second round gathered fewer than 64 addresses, so it ends the clear
    // without a third dump; the script has no answer for one.
    ASSERT_EQ(requests.size(), 1u + 64u + 1u + 6u);
    // Request 0 is the first dump and 1 to 64 are its deletions, which puts the second dump at 65
    // and the last deletion at 71.
    EXPECT_EQ(requests[65], requests[0]) << "the second round dumps again";
    // The address is the last attribute of the dumped message and needs no padding, so the
    // message's final 16 bytes are the address.
    EXPECT_EQ(requests[71], message(RTM_DELADDR, ack_flags,
                                    {ifaddr(AF_INET6, 64, 0, fake_ifindex),
                                     attr(IFA_LOCAL, Bytes(many[69].end() - 16, many[69].end()))}));
}

// ---------------------------------------------------- removal, neighbour timing

TEST_F(Requests, RemovalForgetsTheIndexWhateverTheKernelSays)
{
    EXPECT_EQ(run([&] { return nlapi_remove_interface(&handle); }), 0);
    EXPECT_THAT(peer.requests(), ElementsAre(message(RTM_DELLINK, ack_flags, {ifinfo(fake_ifindex, 0, 0)})));
    // After a removal the handle no longer counts as existing, because its index is gone.
    EXPECT_EQ(nlapi_nliface_is_exist(&handle), 0);

    handle.ifindex = fake_ifindex;
    // The index is dropped even when the kernel refuses, so the handle cannot be used to try
    // again: the next removal fails with its own message and sends nothing.
    peer.answer({repeated(nt::ack(EOPNOTSUPP))});
    EXPECT_EQ(nlapi_remove_interface(&handle), -1);
    EXPECT_EQ(handle.ifindex, -1);
    EXPECT_EQ(nlapi_remove_interface(&handle), -1);
    EXPECT_EQ(nlapi_remove_interface(nullptr), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_remove_interface> netlink_send_request_ack failed: Operation not supported"),
                            nt::debug("<nlapi_remove_interface> can't remove 'veth2': interface does not exist"),
                            nt::report("nlapi_remove_interface", 270, "PTR_IS_NULL: nliface")));
    // Just the refused request; the one from the successful removal was taken out by the
    // comparison above.
    EXPECT_EQ(peer.requests().size(), 1u);
}

// Builds the expected neighbour table request. The table's name goes with its terminating zero,
// unlike an interface alias, and the time takes 8 bytes. The interface index lies inside the nest,
// next to the parameter it applies to.
Bytes neightbl(int family, const char *table, uint64_t time)
{
    ndtmsg ndt{};
    ndt.ndtm_family = static_cast<unsigned char>(family);
    return message(RTM_SETNEIGHTBL, NLM_F_REQUEST | NLM_F_REPLACE | NLM_F_ACK,
                   {bytes_of(ndt), attr(NDTA_NAME, bytes_of_text(table, true)),
                    nest(NDTA_PARMS, {attr(NDTPA_IFINDEX, u32(fake_ifindex)), attr(NDTPA_BASE_REACHABLE_TIME, bytes_of(time))})});
}

TEST_F(Requests, NeighbourTableRequestNamesTheFamilysTable)
{
    EXPECT_EQ(run([&] { return nlapi_interface_neightbl_set_base_reachable_time(&handle, 12345, 1); }), 0);
    // The value needs more than 32 bits, so a time cut short on the way would differ from the
    // expected bytes.
    EXPECT_EQ(run([&] { return nlapi_interface_neightbl_set_base_reachable_time(&handle, 0x1234567890ull, 2); }), 0);
    const std::vector<Bytes> requests = peer.requests();
    EXPECT_THAT(requests, ElementsAre(neightbl(AF_INET, "arp_cache", 12345), neightbl(AF_INET6, "ndisc_cache", 0x1234567890ull)));
    // Both names lead to the same length. "arp_cache" with its zero is 10 bytes, 14 with the
    // attribute header, padded to 16; "ndisc_cache" is 12, so 16 exactly. With 16 of netlink
    // header, 4 of ndtmsg and a nest of 4 + 8 + 12 = 24, that makes 60.
    for (const Bytes &r : requests)
        EXPECT_EQ(r.size(), 60u);

    EXPECT_EQ(nlapi_interface_neightbl_set_base_reachable_time(&handle, 1, 3), -1);
    EXPECT_EQ(nlapi_interface_neightbl_set_base_reachable_time(nullptr, 1, 1), -1);
    handle.ifindex = -1;
    EXPECT_EQ(nlapi_interface_neightbl_set_base_reachable_time(&handle, 1, 1), -1);
    const char *f = "nlapi_interface_neightbl_set_base_reachable_time";
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_interface_neightbl_set_base_reachable_time> invalid ip version"),
                                            nt::report(f, 698, "PTR_IS_NULL: nliface"),
                                            nt::report(f, 699, "IS_LT check failed: nliface->ifindex (-1 < 0) !!!")));
    EXPECT_THAT(peer.requests(), IsEmpty());
}

// -------------------------------------- creation and move, with a real cache

// VRF 2 holds eth0.64, the other end of eth0 in the default VRF: the handle
// finds it after the (fake) kernel acknowledged its creation.
class CacheRequests : public Requests {
protected:
    void SetUp() override
    {
        // The base part comes first: it opens the syslog socket and prepares the handle before the
        // cache adds its own descriptors.
        Requests::SetUp();
        nt::add_vrf("2");
        nt::add_vrf("3");
        nt::add_veth("eth0", "1", "eth0.64", "2");
        nt::add_veth("x", "1", "xp", "1");
        ASSERT_EQ(nlapi_cache_init(&cache), 0);
        // Lookup is left out on purpose: eth0.64 already exists in VRF 2, and a handle that knew
        // its index would be refused as existing when a test asks to create it.
        ASSERT_EQ(nlapi_nliface_init(&vlan, NLAPI_NLIFACE_NO_LOOKUP, "eth0.64", "2", &cache), 0);
        // Asking for the descriptor here makes sure VRF 3 has its place in the cache. The tests
        // count on VRF 1, 2 and 3 being at index 0, 1 and 2.
        ASSERT_EQ(nlapi_cache_get_namespace_fd(&cache, "3"), cache.namespace_fd[2]);
        // The real socket is kept aside so that TearDown can put it back.
        default_netlink_fd = cache.netlink_fd[0];
        cache.netlink_fd[0] = peer.fd(); // requests for VRF 1 go to the fake kernel
        nt::clear_log();
    }
    void TearDown() override
    {
        // Must come before the cache is cleared, otherwise the cache would be torn down holding
        // the peer's descriptor and the number of its own socket would be lost.
        cache.netlink_fd[0] = default_netlink_fd;
        nlapi_cache_clear(&cache);
    }
    static int index_in(const std::string &vrf, const std::string &ifname)
    {
        // Asks the ip tool inside the VRF, because the kernel hands out the indexes of these real
        // interfaces and they cannot be written down in advance. The answer is a JSON array with
        // one element.
        return nt::json(nt::in_vrf(vrf, "ip -j link show dev " + ifname))[0]["ifindex"].get<int>();
    }
    // The request that creates a VLAN interface. Index 0 lets the kernel choose one, IFLA_LINK
    // names the parent, and the namespace descriptor of VRF 2 has the new interface made there,
    // though the request goes out on the parent's socket. The interface name is sent without a
    // terminating zero, the kind "vlan" with one.
    Bytes vlan_request(const char *name, int parent, uint16_t id)
    {
        // The first member holds the flag values and the second the mask of those to change; both
        // are needed for loose binding to be switched on.
        const ifla_vlan_flags flags{VLAN_FLAG_LOOSE_BINDING, VLAN_FLAG_LOOSE_BINDING};
        return message(RTM_NEWLINK, create_flags,
                       {ifinfo(0, IFF_UP | IFF_MULTICAST, IFF_UP | IFF_MULTICAST), attr(IFLA_LINK, bytes_of(parent)),
                        attr(IFLA_IFNAME, bytes_of_text(name, false)),
                        attr(IFLA_NET_NS_FD, u32(static_cast<uint32_t>(cache.namespace_fd[1]))),
                        nest(IFLA_LINKINFO, {attr(IFLA_INFO_KIND, bytes_of_text("vlan", true)),
                                             nest(IFLA_INFO_DATA, {attr(IFLA_VLAN_ID, bytes_of(id)),
                                                                   attr(IFLA_VLAN_FLAGS, bytes_of(flags))})})});
    }

    nlapi_cache cache{};
    nlapi_nliface vlan{};
    // The cache's own socket for VRF 1 while the peer's stands in its place.
    int default_netlink_fd = -1;
};

TEST_F(CacheRequests, VlanIsRequestedOnTheParentsVrfForTheHandlesVrf)
{
    // The peer creates nothing; the call succeeds because eth0.64 is already in VRF 2 and is found
    // once the acknowledgement has come. The suffix 64 is read as hexadecimal, so the VLAN id is 6
    // * 16 + 4 = 100.
    EXPECT_EQ(run([&] { return nlapi_create_interface_sub(&vlan, "1"); }), 0);
    EXPECT_THAT(peer.requests(), ElementsAre(vlan_request("eth0.64", index_in("1", "eth0"), 100)));
    EXPECT_EQ(vlan.ifindex, index_in("2", "eth0.64"));
    EXPECT_EQ(vlan.fd, cache.netlink_fd[1]) << "the handle keeps its VRF's socket";
    EXPECT_THAT(nt::take_log(), IsEmpty());

    // The handle has an index since the call above, so a second creation is refused unsent. The
    // log names nlapi_create_interface_sub although the qinq call was made, so both go through the
    // same code.
    EXPECT_EQ(nlapi_create_interface_qinq(&vlan, "1"), -1);
    EXPECT_EQ(nlapi_create_interface_sub(nullptr, "1"), -1);
    EXPECT_EQ(nlapi_create_interface_sub(&vlan, nullptr), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_create_interface_sub> can't create 'eth0.64': interface is exist"),
                            nt::report("nlapi_create_interface_sub", 173, "PTR_IS_NULL: nliface"),
                            nt::report("nlapi_create_interface_sub", 174, "PTR_IS_NULL: parent_vrf")));
    EXPECT_THAT(peer.requests(), IsEmpty());
}

TEST_F(CacheRequests, VlanIdIsTheHexadecimalSuffix)
{
    const struct {
        const char *name;
        uint16_t id;
    } cases[] = {{"x.10", 16},        {"x.64", 100},       {"x.zz", 0xffff},    {"x.", 0xffff},
                 {"x.fff", 0xfff},     {"x.FfE", 0xffe},    {"x.0", 0},          {"x.0001", 1},
                 // Only one to four hexadecimal digits and nothing else:
                 // anything else is sent as 0xffff, which the kernel refuses.
                 {"x.10000", 0xffff},  {"x.1g", 0xffff},    {"x.0x10", 0xffff},  {"x. 10", 0xffff},
                 {"x.-1", 0xffff},     {"x.+1", 0xffff},    {"x.12345678", 0xffff}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nlapi_nliface h{};
        ASSERT_EQ(nlapi_nliface_init(&h, NLAPI_NLIFACE_NO_LOOKUP, c.name, "2", &cache), 0);
        // The request is acknowledged, but the peer makes no interface, so the lookup in VRF 2
        // that follows finds nothing and the call fails. The request was still sent and can be
        // compared.
        EXPECT_EQ(run([&] { return nlapi_create_interface_sub(&h, "1"); }), -1) << "no such interface appears in VRF 2";
        EXPECT_THAT(peer.requests(), ElementsAre(vlan_request(c.name, index_in("1", "x"), c.id)));
        EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_create_interface_sub> get_ifindex_by_ifname failed")));
    }
}

TEST_F(CacheRequests, NameWithoutParentIsRefusedBeforeSending)
{
    // "x10" and "eth0" have no dot, and ".x" has nothing before it. In each case no parent name
    // results, even though an interface eth0 exists in VRF 1.
    for (const char *name : {"x10", ".x", "eth0"}) {
        SCOPED_TRACE(name);
        nlapi_nliface h{};
        ASSERT_EQ(nlapi_nliface_init(&h, NLAPI_NLIFACE_NO_LOOKUP, name, "2", &cache), 0);
        nt::CallProbe probe;
        EXPECT_EQ(nlapi_create_interface_sub(&h, "1"), -1);
        probe.expect_unchanged();
        EXPECT_THAT(nt::take_log(),
                    ElementsAre(nt::debug("<nlapi_create_interface_sub> get_ifindex_by_ifname failed for parent interface")));
    }
    // The parent is looked up in the parent VRF, not in the handle's.
    nlapi_nliface h{};
    // xp exists in VRF 1, the handle's own VRF, but the parent is to be sought in VRF 2. A lookup
    // in the wrong VRF would find it and send a request.
    ASSERT_EQ(nlapi_nliface_init(&h, NLAPI_NLIFACE_NO_LOOKUP, "xp.5", "1", &cache), 0);
    EXPECT_EQ(nlapi_create_interface_sub(&h, "2"), -1);
    EXPECT_THAT(nt::take_log(),
                ElementsAre(nt::debug("<nlapi_create_interface_sub> get_ifindex_by_ifname failed for parent interface")));
    EXPECT_THAT(peer.requests(), IsEmpty());
}

TEST_F(CacheRequests, MoveSendsTheTargetNamespaceAndRenamesTheHandle)
{
    // The move needs a cache to turn the VRF's name into a namespace descriptor, and the base
    // fixture's handle has none.
    handle.nlcache = &cache;
    EXPECT_EQ(run([&] { return nlapi_interface_set_net_namespace(&handle, "3"); }), -1)
        << "the fake kernel moved nothing: veth2 is not in VRF 3";
    EXPECT_THAT(peer.requests(),
                ElementsAre(message(RTM_NEWLINK, ack_flags,
                                    {ifinfo(fake_ifindex, 0, 0), attr(IFLA_NET_NS_FD, u32(static_cast<uint32_t>(cache.namespace_fd[2])))})));
    // The handle carries the new VRF's name although the call failed: the kernel had acknowledged
    // the move, and only the lookup afterwards found nothing.
    EXPECT_STREQ(handle.vrf, "3");
    EXPECT_EQ(handle.vrf_changed, 0);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::debug("<nlapi_interface_set_net_namespace> get_ifindex_by_ifname failed")));

    nt::CallProbe probe;
    EXPECT_EQ(nlapi_interface_set_net_namespace(&handle, "nosuch"), -1);
    probe.expect_unchanged();
    // The name is replaced even when the VRF does not exist, so after a failure the handle's vrf
    // field does not tell where the interface is.
    EXPECT_STREQ(handle.vrf, "nosuch");
    const auto log = nt::take_log();
    // Without this stop, back() on an empty log would be undefined. Only the last record is
    // compared, since the failed lookup may log records of its own before it.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), nt::debug("<nlapi_interface_set_net_namespace> nlapi_cache_get_namespace_fd failed"));

    // 40 characters are more than the field holds: 31 are kept and the 32nd byte is the
    // terminator.
    const std::string long_name(40, 'v');
    EXPECT_EQ(nlapi_interface_set_net_namespace(&handle, long_name.c_str()), -1);
    EXPECT_EQ(std::string(handle.vrf), long_name.substr(0, 31)) << "the field stays terminated";
    nt::clear_log();

    EXPECT_EQ(nlapi_interface_set_net_namespace(nullptr, "3"), -1);
    EXPECT_EQ(nlapi_interface_set_net_namespace(&handle, nullptr), -1);
    // Set last, because the two null checks above it come before the index check and the order of
    // the reports is compared.
    handle.ifindex = -1;
    EXPECT_EQ(nlapi_interface_set_net_namespace(&handle, "3"), -1);
    const char *f = "nlapi_interface_set_net_namespace";
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report(f, 745, "PTR_IS_NULL: nliface"), nt::report(f, 746, "PTR_IS_NULL: name"),
                                            nt::report(f, 747, "IS_LT check failed: nliface->ifindex (-1 < 0) !!!")));
    EXPECT_THAT(peer.requests(), IsEmpty());
}

} // namespace
