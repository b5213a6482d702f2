// The L2TP query: the reply parser over every attribute it reads and the
// answers the kernel does not send (cut, oversized cookies, short payloads),
// the address copy-out, and the query's two requests, results and log lines
// against a fake kernel on the process-wide handle; the family lookup
// failing, silently, and retried by the next call; the socket not opening.
#include "fake_genl.h"
#include "testsupport.h"
#include "tunnel_internal.h"

#include <arpa/inet.h>
#include <linux/l2tp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

namespace {

using fake_genl::address;
using fake_genl::error_answer;
using fake_genl::NoFreeDescriptor;
using fake_genl::genl_message;
using nt::Bytes;

// The message type that the crafted answers carry. L2tpQuery stores the same number as the
// resolved family, so requests are expected with it too.
constexpr uint16_t kFamily = 0x1a;

// The type of `value` decides the payload's length, which is why callers spell out uint8_t{1} or
// uint64_t{11}. A plain int would make a 4-byte attribute.
template <typename T>
Bytes attr_of(uint16_t type, T value)
{
    return nt::attr(type, nt::bytes_of(value));
}

// The parser tests leave the sequence at 0. The query tests must pass the number of the request
// being answered.
Bytes l2tp_answer(uint8_t cmd, std::initializer_list<Bytes> attrs, uint32_t seq = 0)
{
    return genl_message(kFamily, cmd, attrs, seq);
}

// The buffer of the last parse: the reply's ifname points into it.
std::unique_ptr<unsigned char[]> last_answer;

// Parses `held` bytes of a message from a buffer of exactly that size, so
// that a read past them is caught.
int parse(const Bytes &message, l2tp_reply &reply, size_t held)
{
    // Replacing the buffer frees the one before it, so the ifname of a reply parsed earlier must
    // not be read after the next parse.
    last_answer.reset(new unsigned char[held]); // aligned as a received answer
    // The header is copied as it is, so a cut message still claims its full nlmsg_len while just
    // `held` bytes exist. That is the state a receive into a short buffer leaves.
    std::memcpy(last_answer.get(), message.data(), held);
    return l2tp_reply_parse(reinterpret_cast<const nlmsghdr *>(last_answer.get()), held, &reply);
}

int parse(const Bytes &message, l2tp_reply &reply)
{
    return parse(message, reply, message.size());
}

l2tp_reply zeroed_reply()
{
    l2tp_reply reply;
    // memset rather than an initializer, because same() compares raw bytes and the padding between
    // fields has to be zero as well.
    std::memset(&reply, 0, sizeof(reply));
    return reply;
}

bool same(const l2tp_reply &a, const l2tp_reply &b)
{
    // Compares padding and pointers along with the values. Both sides must come from one memset
    // reply or a memcpy of it; comparing replies that were filled separately could fail on padding
    // alone.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

std::string addr_text(const l2tp_addr &addr)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.family == AF_INET || addr.family == AF_INET6)
        inet_ntop(addr.family, addr.data, text, sizeof(text));
    return std::to_string(addr.family) + "/" + std::to_string(addr.bytelen) + "/" + std::to_string(addr.bitlen) +
           " " + text;
}

TEST(L2tpReply, EveryAttributeOfItsTableThenTheTunnelAnswerOnTop)
{
    const uint8_t cookie[4] = {1, 2, 3, 4};
    const uint8_t peer_cookie[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // The counters are a nested attribute with a padding attribute in the middle, which the parser
    // has to step over. The last value needs more than 32 bits, so a counter cut to 32 bits would
    // come out as 0x18.
    const Bytes stats = nt::nest(L2TP_ATTR_STATS,
                                 {attr_of(L2TP_ATTR_TX_PACKETS, uint64_t{11}), attr_of(L2TP_ATTR_TX_BYTES, uint64_t{12}),
                                  attr_of(L2TP_ATTR_TX_ERRORS, uint64_t{13}), attr_of(L2TP_ATTR_STATS_PAD, uint64_t{0}),
                                  attr_of(L2TP_ATTR_RX_PACKETS, uint64_t{14}), attr_of(L2TP_ATTR_RX_BYTES, uint64_t{15}),
                                  attr_of(L2TP_ATTR_RX_SEQ_DISCARDS, uint64_t{16}),
                                  attr_of(L2TP_ATTR_RX_OOS_PACKETS, uint64_t{17}),
                                  attr_of(L2TP_ATTR_RX_ERRORS, uint64_t{0x1000000000000018})});
    const Bytes session = l2tp_answer(
        L2TP_CMD_SESSION_GET,
        {attr_of(L2TP_ATTR_PW_TYPE, uint16_t{5}), attr_of(L2TP_ATTR_ENCAP_TYPE, uint16_t{1}),
         attr_of(L2TP_ATTR_OFFSET, uint16_t{0xfff0}), attr_of(L2TP_ATTR_DATA_SEQ, uint16_t{0x7}),
         attr_of(L2TP_ATTR_CONN_ID, uint32_t{7}), attr_of(L2TP_ATTR_PEER_CONN_ID, uint32_t{8}),
         attr_of(L2TP_ATTR_SESSION_ID, uint32_t{9}), attr_of(L2TP_ATTR_PEER_SESSION_ID, uint32_t{0xfffffffa}),
         attr_of(L2TP_ATTR_L2SPEC_TYPE, uint8_t{1}), attr_of(L2TP_ATTR_L2SPEC_LEN, uint8_t{4}),
         attr_of(L2TP_ATTR_UDP_CSUM, uint8_t{0}), nt::attr(L2TP_ATTR_COOKIE, Bytes(cookie, cookie + 4)),
         nt::attr(L2TP_ATTR_PEER_COOKIE, Bytes(peer_cookie, peer_cookie + 8)),
         attr_of(L2TP_ATTR_RECV_SEQ, uint8_t{0}), attr_of(L2TP_ATTR_SEND_SEQ, uint8_t{1}),
         attr_of(L2TP_ATTR_RECV_TIMEOUT, uint64_t{0x100000005}),
         nt::attr(L2TP_ATTR_IP_SADDR, address(AF_INET, "192.0.2.1")),
         nt::attr(L2TP_ATTR_IP_DADDR, address(AF_INET, "198.51.100.7")), attr_of(L2TP_ATTR_UDP_SPORT, uint16_t{1701}),
         attr_of(L2TP_ATTR_UDP_DPORT, uint16_t{1702}), attr_of(L2TP_ATTR_MTU, uint16_t{1460}),
         nt::attr(L2TP_ATTR_IFNAME, fake_genl::text_payload("l2tpeth0")), stats});
    l2tp_reply reply = zeroed_reply();
    ASSERT_EQ(parse(session, reply), 0);
    EXPECT_EQ(reply.pw_type, 5);
    EXPECT_EQ(reply.encap, 1u);
    // The top bit of the 16-bit value is set; it must widen to 0xfff0 and not be sign-extended to
    // 0xfffffff0.
    EXPECT_EQ(reply.offset, 0xfff0u);
    // Sent as 7: 7 & 3 = 3, the third bit is dropped.
    EXPECT_EQ(reply.data_seq, 3u) << "the low two bits";
    EXPECT_EQ(reply.tunnel_id, 7u);
    EXPECT_EQ(reply.peer_tunnel_id, 8u);
    EXPECT_EQ(reply.session_id, 9u);
    EXPECT_EQ(reply.peer_session_id, 0xfffffffau);
    EXPECT_EQ(reply.l2spec_type, 1);
    EXPECT_EQ(reply.l2spec_len, 4);
    EXPECT_EQ(reply.udp_csum, 1u) << "present, whatever its value";
    EXPECT_EQ(reply.cookie_len, 4);
    EXPECT_EQ(Bytes(reply.cookie, reply.cookie + 4), Bytes(cookie, cookie + 4));
    EXPECT_EQ(reply.peer_cookie_len, 8);
    EXPECT_EQ(Bytes(reply.peer_cookie, reply.peer_cookie + 8), Bytes(peer_cookie, peer_cookie + 8));
    // The attribute was sent with value 0 and still reads 1, as with udp_csum: for these flags it
    // is being there that counts.
    EXPECT_EQ(reply.recv_seq, 1u);
    EXPECT_EQ(reply.send_seq, 1u);
    // Sent as 0x100000005, of which the upper half is lost.
    EXPECT_EQ(reply.reorder_timeout, 5u) << "the low 32 bits";
    EXPECT_EQ(addr_text(reply.local_ip), "2/4/-1 192.0.2.1");
    EXPECT_EQ(addr_text(reply.peer_ip), "2/4/-1 198.51.100.7");
    EXPECT_EQ(reply.local_udp_port, 1701);
    EXPECT_EQ(reply.peer_udp_port, 1702);
    EXPECT_EQ(reply.mtu, 1460);
    ASSERT_NE(reply.ifname, nullptr);
    EXPECT_STREQ(reply.ifname, "l2tpeth0");
    EXPECT_EQ(reply.stats.tx_packets, 11u);
    EXPECT_EQ(reply.stats.tx_bytes, 12u);
    EXPECT_EQ(reply.stats.tx_errors, 13u);
    EXPECT_EQ(reply.stats.rx_packets, 14u);
    EXPECT_EQ(reply.stats.rx_bytes, 15u);
    // The field is named differently from its attribute: it takes L2TP_ATTR_RX_SEQ_DISCARDS, while
    // rx_oos_packets takes L2TP_ATTR_RX_OOS_PACKETS.
    EXPECT_EQ(reply.stats.rx_oos_discards, 16u);
    EXPECT_EQ(reply.stats.rx_oos_packets, 17u);
    EXPECT_EQ(reply.stats.rx_errors, 0x1000000000000018u);

    // The tunnel answer adds its own; the presence flags it lacks go to 0.
    reply.ifname = nullptr; // pointed into the session answer's buffer
    const Bytes tunnel = l2tp_answer(L2TP_CMD_TUNNEL_GET,
                                     {attr_of(L2TP_ATTR_CONN_ID, uint32_t{7}), attr_of(L2TP_ATTR_ENCAP_TYPE, uint16_t{0}),
                                      nt::attr(L2TP_ATTR_IP6_SADDR, address(AF_INET6, "2001:db8::1")),
                                      nt::attr(L2TP_ATTR_IP6_DADDR, address(AF_INET6, "2001:db8::2"))});
    // Parsed into the same reply, as a session answer followed by a tunnel answer. Values missing
    // from the second answer stay, the presence flags are set anew, and the IPv6 addresses replace
    // the IPv4 ones of the session.
    ASSERT_EQ(parse(tunnel, reply), 0);
    EXPECT_EQ(reply.udp_csum, 0u);
    EXPECT_EQ(reply.recv_seq, 0u);
    EXPECT_EQ(reply.send_seq, 0u);
    EXPECT_EQ(reply.encap, 0u);
    EXPECT_EQ(reply.session_id, 9u) << "kept from the session answer";
    EXPECT_EQ(reply.data_seq, 3u);
    EXPECT_EQ(reply.stats.rx_bytes, 15u);
    EXPECT_EQ(addr_text(reply.local_ip), "10/16/-1 2001:db8::1");
    EXPECT_EQ(addr_text(reply.peer_ip), "10/16/-1 2001:db8::2");
}

struct ParseCase {
    std::string name;
    Bytes message;
    // Fewer bytes than the message has make a cut answer; see parse for how the length in the
    // header then disagrees with what is there.
    size_t held; // 0: the whole message
    // The return value of l2tp_reply_parse: -EBADMSG for an error message, -1 when the headers are
    // not complete, 0 otherwise, even if some attributes were ignored.
    int result;
    // Checks the reply against the one before the parse.
    std::function<void(const l2tp_reply &after, const l2tp_reply &before)> check;
};

void PrintTo(const ParseCase &c, std::ostream *out)
{
    *out << c.name;
}

class L2tpReplyCases : public testing::TestWithParam<ParseCase> {};

TEST_P(L2tpReplyCases, Parse)
{
    const ParseCase &c = GetParam();
    l2tp_reply before = zeroed_reply();
    // Nonzero marks, so that a parse which clears the reply is noticed as well as one which fills
    // it. The peer cookie and its length are marked to show a write that runs past the cookie
    // field.
    before.tunnel_id = 0x55;
    before.peer_cookie_len = 77;
    std::memset(before.peer_cookie, 0xcc, sizeof(before.peer_cookie));
    l2tp_reply after;
    // memcpy carries the padding bytes over, which a plain assignment need not do and which same()
    // would then report as a change.
    std::memcpy(&after, &before, sizeof(after));
    EXPECT_EQ(parse(c.message, after, c.held == 0 ? c.message.size() : c.held), c.result);
    c.check(after, before);
}

// The check for answers that must not touch the reply, down to the marks that the test put there.
void unchanged(const l2tp_reply &after, const l2tp_reply &before)
{
    EXPECT_TRUE(same(after, before));
}

// Laid out as 20 bytes of headers and three attributes of 8 bytes each, 44 in total. The case that
// uses it holds 40, which keeps the header of the last address and loses its four bytes.
Bytes cut_tunnel_answer()
{
    return l2tp_answer(L2TP_CMD_TUNNEL_GET, {attr_of(L2TP_ATTR_CONN_ID, uint32_t{3}),
                                             nt::attr(L2TP_ATTR_IP_SADDR, address(AF_INET, "192.0.2.1")),
                                             nt::attr(L2TP_ATTR_IP_DADDR, address(AF_INET, "192.0.2.2"))});
}

// One byte after the last attribute, counted in the message's length.
Bytes with_trailing_byte()
{
    Bytes bytes = l2tp_answer(L2TP_CMD_TUNNEL_GET, {attr_of(L2TP_ATTR_CONN_ID, uint32_t{3})});
    bytes.push_back(0x2a);
    // The header has to count the extra byte, otherwise it would lie outside the message. One byte
    // is too little for an attribute header, so the walk must end there instead of reading a
    // length from it.
    reinterpret_cast<nlmsghdr *>(bytes.data())->nlmsg_len += 1;
    return bytes;
}

// The failing cases differ in how much is missing: 12 bytes do not hold the 16-byte netlink
// header, and a message without payload lacks the generic one behind it. A fault inside a single
// attribute is no failure; the parser passes over it and still returns 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, L2tpReplyCases,
    testing::Values(
        ParseCase{"ErrorAnswerLeavesTheReply", error_answer(ENOENT, 0), 0, -EBADMSG, unchanged},
        ParseCase{"NoGenericNetlinkHeader", nt::message(kFamily, 0, {}), 0, -1, unchanged},
        ParseCase{"ShorterThanANetlinkHeader", l2tp_answer(L2TP_CMD_TUNNEL_GET, {}), 12, -1, unchanged},
        ParseCase{"BothAddressKindsKeepTheIpv6One",
                  l2tp_answer(L2TP_CMD_TUNNEL_GET, {nt::attr(L2TP_ATTR_IP6_SADDR, address(AF_INET6, "2001:db8::9")),
                                                    nt::attr(L2TP_ATTR_IP_SADDR, address(AF_INET, "192.0.2.9"))}),
                  0, 0,
                  [](const l2tp_reply &after, const l2tp_reply &) {
                      // The IPv4 address comes later in the message and still loses, so the choice
                      // goes by kind and not by order.
                      EXPECT_EQ(addr_text(after.local_ip), "10/16/-1 2001:db8::9");
                  }},
        ParseCase{"FirstOfRepeatedAttributesCounts",
                  l2tp_answer(L2TP_CMD_SESSION_GET,
                              {attr_of(L2TP_ATTR_CONN_ID, uint32_t{1}), attr_of(L2TP_ATTR_CONN_ID, uint32_t{2})}),
                  0, 0, [](const l2tp_reply &after, const l2tp_reply &) { EXPECT_EQ(after.tunnel_id, 1u); }},
        ParseCase{"CookieLongerThanItsFieldIsCut",
                  l2tp_answer(L2TP_CMD_SESSION_GET,
                              {nt::attr(L2TP_ATTR_COOKIE, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})}),
                  0, 0,
                  [](const l2tp_reply &after, const l2tp_reply &before) {
                      // Sixteen bytes were sent; the length is cut along with the data, so
                      // cookie_len never exceeds what the field holds.
                      EXPECT_EQ(after.cookie_len, 8);
                      EXPECT_EQ(Bytes(after.cookie, after.cookie + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
                      EXPECT_EQ(after.peer_cookie_len, before.peer_cookie_len) << "the next field";
                      EXPECT_EQ(std::memcmp(after.peer_cookie, before.peer_cookie, 8), 0);
                  }},
        ParseCase{"PayloadsTooShortForTheirTypeAreIgnored",
                  l2tp_answer(L2TP_CMD_SESSION_GET,
                              {nt::attr(L2TP_ATTR_CONN_ID, Bytes{1, 2}), nt::attr(L2TP_ATTR_IP_SADDR, Bytes{192, 0, 2}),
                               nt::attr(L2TP_ATTR_IP6_DADDR, Bytes(15, 1)), nt::attr(L2TP_ATTR_PW_TYPE, Bytes{}),
                               nt::attr(L2TP_ATTR_IFNAME, nt::bytes_of_text("eth0", false)),
                               nt::nest(L2TP_ATTR_STATS, {nt::attr(L2TP_ATTR_TX_PACKETS, Bytes{1, 2, 3, 4})})}),
                  0, 0,
                  [](const l2tp_reply &after, const l2tp_reply &before) {
                      EXPECT_EQ(after.ifname, nullptr) << "a name without its terminator";
                      // Covers the rest of the attributes in this case: two bytes for a 32-bit id,
                      // 3 and 15 bytes for addresses, an empty type and a 4-byte counter. The
                      // fields they were meant for keep their old values.
                      EXPECT_TRUE(same(after, before));
                  }},
        ParseCase{"TrailingByteAfterTheLastAttribute", with_trailing_byte(), 0, 0,
                  [](const l2tp_reply &after, const l2tp_reply &) { EXPECT_EQ(after.tunnel_id, 3u); }},
        ParseCase{"HigherTypesAreIgnored",
                  l2tp_answer(L2TP_CMD_SESSION_GET, {attr_of(35, uint32_t{1}), attr_of(0x7fff, uint64_t{2})}), 0, 0,
                  unchanged},
        // Cut inside the second address: its length runs past what was received.
        ParseCase{"CutAnswerIsReadOnlyWithinWhatWasReceived", cut_tunnel_answer(), 20 + 8 + 8 + 4, 0,
                  [](const l2tp_reply &after, const l2tp_reply &) {
                      EXPECT_EQ(after.tunnel_id, 3u);
                      EXPECT_EQ(addr_text(after.local_ip), "2/4/-1 192.0.2.1");
                      // The last attribute claims 8 bytes but 4 are left, so it is dropped whole
                      // and the family stays at the 0 it had before.
                      EXPECT_EQ(after.peer_ip.family, 0);
                  }}),
    [](const testing::TestParamInfo<ParseCase> &case_info) { return case_info.param.name; });

TEST(L2tpAddrCopyOut, VersionAndAddressBytesOnly)
{
    l2tp_reply reply = zeroed_reply();
    ASSERT_EQ(parse(l2tp_answer(L2TP_CMD_TUNNEL_GET, {nt::attr(L2TP_ATTR_IP_SADDR, address(AF_INET, "192.0.2.1")),
                                                      nt::attr(L2TP_ATTR_IP6_DADDR, address(AF_INET6, "2001:db8::7"))}),
                    reply),
              0);
    network_ip_address out;
    // The pattern shows which bytes the copy writes: what still reads 0xcc afterwards was left
    // alone.
    std::memset(&out, 0xcc, sizeof(out));
    ASSERT_EQ(l2tp_addr_copy_out(reply.local_ip, &out), 0);
    // The record has its own numbering, 1 for IPv4 and 2 for IPv6, not the AF_ constants.
    EXPECT_EQ(out.version, 1u);
    EXPECT_EQ(Bytes(out.addr, out.addr + 4), address(AF_INET, "192.0.2.1"));
    // An IPv4 address fills 4 of the 32 bytes and the other 28 are not cleared, so a reader must
    // go by the version to know how many are valid.
    EXPECT_EQ(Bytes(out.addr + 4, out.addr + 32), Bytes(28, 0xcc));

    std::memset(&out, 0xcc, sizeof(out));
    ASSERT_EQ(l2tp_addr_copy_out(reply.peer_ip, &out), 0);
    EXPECT_EQ(out.version, 2u);
    EXPECT_EQ(Bytes(out.addr, out.addr + 16), address(AF_INET6, "2001:db8::7"));
    EXPECT_EQ(Bytes(out.addr + 16, out.addr + 32), Bytes(16, 0xcc));

    std::memset(&out, 0xcc, sizeof(out));
    // Neither a link-layer address nor an empty one has a version to report. Both give -1, and the
    // comparison of the whole record shows that the refusal comes before the first write.
    l2tp_addr none{};
    none.family = AF_PACKET;
    none.bytelen = 6;
    EXPECT_EQ(l2tp_addr_copy_out(none, &out), -1);
    EXPECT_EQ(l2tp_addr_copy_out(l2tp_addr{}, &out), -1);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&out), reinterpret_cast<uint8_t *>(&out) + sizeof(out)),
              Bytes(sizeof(out), 0xcc));
}

// ------------------------------------------------------------------ the query

constexpr uint32_t kSeq = 500;
// The interface asked for in the query tests; it also appears in the expected log lines.
constexpr const char *kIfname = "l2tpeth0";

// The process-wide handle on a fake kernel, the family already resolved.
class L2tpQuery : public testing::Test {
protected:
    void SetUp() override
    {
        L2tpState &state = l2tp_state();
        // A family of 0 or more marks the handle as open and resolved, so the query goes straight
        // to its session request.
        state.family = kFamily;
        state.handle = rtnl_handle{};
        state.handle.fd = peer_.fd();
        // Requests count up from here: the first one carries kSeq + 1, and the scripted answers
        // must use the same numbers.
        state.handle.seq = kSeq;
        fake_genl::kernel_fd = peer_.fd();
        // Drops lines left by earlier tests, since the cases compare the whole log.
        nt::clear_log();
    }
    void TearDown() override
    {
        L2tpState &state = l2tp_state();
        // The state outlives this test, while peer_ is destroyed after TearDown. The descriptor
        // must not stay in the shared handle, and a negative family makes a later query open its
        // own socket.
        state.family = -1;
        state.handle.fd = -1;
        fake_genl::kernel_fd = -1;
    }

    nt::FakeNetlinkPeer peer_;
};

// What an address record looks like if the query never wrote to it. Tests start from this record
// and also use it as the expected result on failure.
network_ip_address untouched_address()
{
    network_ip_address out;
    std::memset(&out, 0xcc, sizeof(out));
    return out;
}

// The address record that the query leaves: version and bytes, the rest as it was.
network_ip_address filled_address(int family, const char *text)
{
    // Starts from the same 0xcc pattern as the tests do, so the bytes behind an IPv4 address are
    // expected to survive the query.
    network_ip_address out = untouched_address();
    out.version = family == AF_INET ? 1 : 2;
    const Bytes bytes = address(family, text);
    std::memcpy(out.addr, bytes.data(), bytes.size());
    return out;
}

Bytes bytes_of_address(const network_ip_address &address_record)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&address_record);
    // The full record including the unused part of addr, so a stray write anywhere in it makes the
    // comparison fail.
    return Bytes(p, p + sizeof(address_record));
}

void expect_session_request(const Bytes &bytes, uint32_t seq)
{
    const fake_genl::Request req = fake_genl::parse_request(bytes);
    EXPECT_EQ(req.header.nlmsg_len, bytes.size());
    EXPECT_EQ(req.header.nlmsg_type, kFamily);
    EXPECT_EQ(req.header.nlmsg_flags, 0x201);
    EXPECT_EQ(req.header.nlmsg_seq, seq);
    EXPECT_EQ(req.genl.cmd, L2TP_CMD_SESSION_GET);
    EXPECT_EQ(req.genl.version, 1);
    // The name with its terminator is the one attribute of the request: a session is asked for by
    // interface, and the tunnel id is learnt from the answer.
    EXPECT_EQ(req.attrs, nt::attr(L2TP_ATTR_IFNAME, fake_genl::text_payload(kIfname)));
}

void expect_tunnel_request(const Bytes &bytes, uint32_t seq, uint32_t tunnel_id)
{
    const fake_genl::Request req = fake_genl::parse_request(bytes);
    // 16 bytes of netlink header, 4 of generic netlink header and 8 for the one attribute with the
    // tunnel id.
    EXPECT_EQ(req.header.nlmsg_len, 28u);
    EXPECT_EQ(req.header.nlmsg_type, kFamily);
    EXPECT_EQ(req.header.nlmsg_flags, 0x201);
    EXPECT_EQ(req.header.nlmsg_seq, seq);
    EXPECT_EQ(req.genl.cmd, L2TP_CMD_TUNNEL_GET);
    EXPECT_EQ(req.genl.version, 1);
    EXPECT_EQ(req.attrs, attr_of(L2TP_ATTR_CONN_ID, tunnel_id));
}

// The tunnel id matters most here, since the query puts it into its second request. The session id
// is not needed for the result.
Bytes session_answer(uint32_t tunnel_id, uint32_t seq)
{
    return l2tp_answer(L2TP_CMD_SESSION_GET,
                       {attr_of(L2TP_ATTR_CONN_ID, tunnel_id), attr_of(L2TP_ATTR_SESSION_ID, uint32_t{5}),
                        nt::attr(L2TP_ATTR_IFNAME, fake_genl::text_payload(kIfname))},
                       seq);
}

// Uses the attribute pair that belongs to the family, so one helper serves both IPv4 and IPv6
// tunnels.
Bytes tunnel_answer(int family, const char *local, const char *remote, uint32_t seq)
{
    const bool v4 = family == AF_INET;
    return l2tp_answer(L2TP_CMD_TUNNEL_GET,
                       {attr_of(L2TP_ATTR_CONN_ID, uint32_t{7}),
                        nt::attr(v4 ? L2TP_ATTR_IP_SADDR : L2TP_ATTR_IP6_SADDR, address(family, local)),
                        nt::attr(v4 ? L2TP_ATTR_IP_DADDR : L2TP_ATTR_IP6_DADDR, address(family, remote))},
                       seq);
}

TEST_F(L2tpQuery, TwoRequestsOnTheResolvedFamilyAndNoLookup)
{
    // One inner list per request, in the order in which the requests arrive. Two queries make four
    // requests on one handle, and each answer has to carry the sequence number of its own request.
    peer_.answer({{session_answer(7, kSeq + 1)},
                  {tunnel_answer(AF_INET, "192.0.2.1", "198.51.100.7", kSeq + 2)},
                  {session_answer(7, kSeq + 3)},
                  {tunnel_answer(AF_INET6, "2001:db8::1", "2001:db8::2", kSeq + 4)}});
    network_ip_address local = untouched_address();
    network_ip_address remote = untouched_address();
    ASSERT_EQ(nlapi_l2tp_query_iface(kIfname, &local, &remote), 0);
    EXPECT_EQ(bytes_of_address(local), bytes_of_address(filled_address(AF_INET, "192.0.2.1")));
    EXPECT_EQ(bytes_of_address(remote), bytes_of_address(filled_address(AF_INET, "198.51.100.7")));

    local = untouched_address();
    // Back to the pattern, or the addresses of the first query could pass for those of the second.
    remote = untouched_address();
    ASSERT_EQ(nlapi_l2tp_query_iface(kIfname, &local, &remote), 0);
    EXPECT_EQ(bytes_of_address(local), bytes_of_address(filled_address(AF_INET6, "2001:db8::1")));
    EXPECT_EQ(bytes_of_address(remote), bytes_of_address(filled_address(AF_INET6, "2001:db8::2")));

    // Session then tunnel, twice, each with a fresh sequence number; no
    // request to the controller.
    const std::vector<Bytes> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 4u);
    expect_session_request(requests[0], kSeq + 1);
    expect_tunnel_request(requests[1], kSeq + 2, 7);
    expect_session_request(requests[2], kSeq + 3);
    expect_tunnel_request(requests[3], kSeq + 4, 7);
    EXPECT_EQ(l2tp_state().family, kFamily);
    EXPECT_TRUE(nt::take_log().empty());
}

TEST_F(L2tpQuery, ANameTooLongForTheRequestIsNotSent)
{
    // The request buffer is bounded at 1024 bytes, so adding a name of 1100 fails before anything
    // is sent. The library prints its own line to stderr, and the query logs the same line as for
    // a session answer that did not come.
    const std::string name(1100, 'x');
    network_ip_address local = untouched_address();
    network_ip_address remote = untouched_address();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nlapi_l2tp_query_iface(name.c_str(), &local, &remote), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "addattr_l ERROR: message exceeded bound of 1024\n");
    EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("failed to receive session request for " + name)});
    EXPECT_TRUE(peer_.requests().empty());
    EXPECT_EQ(bytes_of_address(local), bytes_of_address(untouched_address()));
}

struct QueryCase {
    std::string name;
    // The answers by request; a case that ends at the session needs one, the others two.
    nt::FakeNetlinkPeer::Script script;
    int result;
    std::vector<nt::LogRecord> log;
    // The complete expected record, not just the address: a case in which the query leaves an
    // endpoint alone expects the 0xcc pattern.
    network_ip_address local;
    network_ip_address remote;
};

void PrintTo(const QueryCase &c, std::ostream *out)
{
    *out << c.name;
}

// Derives from the fixture to get its fake kernel and resolved family, and adds the parameter
// through WithParamInterface, as TestWithParam would bring in a second testing::Test base.
class L2tpQueryCases : public L2tpQuery, public testing::WithParamInterface<QueryCase> {};

TEST_P(L2tpQueryCases, ResultLogAndEndpoints)
{
    const QueryCase &c = GetParam();
    peer_.answer(c.script);
    network_ip_address local = untouched_address();
    network_ip_address remote = untouched_address();
    EXPECT_EQ(nlapi_l2tp_query_iface(kIfname, &local, &remote), c.result);
    EXPECT_EQ(nt::take_log(), c.log);
    EXPECT_EQ(bytes_of_address(local), bytes_of_address(c.local));
    EXPECT_EQ(bytes_of_address(remote), bytes_of_address(c.remote));
    EXPECT_EQ(l2tp_state().family, kFamily) << "a failure keeps the family and the handle";
    EXPECT_EQ(l2tp_state().handle.fd, peer_.fd());
}

// A tunnel answer longer than the 4096-byte answer buffer: the remote
// address lies beyond the cut.
Bytes oversized_tunnel_answer(uint32_t seq)
{
    // The local address ends at byte 20 + 8 + 8 = 36. The next attribute takes 4 + 4100 bytes, so
    // the remote address starts at 4140, behind the 4096 that are received, and the large
    // attribute itself runs past the cut.
    return l2tp_answer(L2TP_CMD_TUNNEL_GET,
                       {attr_of(L2TP_ATTR_CONN_ID, uint32_t{7}),
                        nt::attr(L2TP_ATTR_IP_SADDR, address(AF_INET, "192.0.2.1")),
                        nt::attr(L2TP_ATTR_MRU, Bytes(4100, 0)),
                        nt::attr(L2TP_ATTR_IP_DADDR, address(AF_INET, "192.0.2.2"))},
                       seq);
}

// The cookies are far longer than their 8-byte fields, yet the answer is 20 + 8 + 44 + 2004 = 2076
// bytes and fits the receive buffer. The query must still find tunnel 7 and go on to its second
// request.
Bytes session_with_cookies(uint32_t seq)
{
    return l2tp_answer(L2TP_CMD_SESSION_GET,
                       {attr_of(L2TP_ATTR_CONN_ID, uint32_t{7}), nt::attr(L2TP_ATTR_COOKIE, Bytes(40, 0xab)),
                        nt::attr(L2TP_ATTR_PEER_COOKIE, Bytes(2000, 0xcd))},
                       seq);
}

// A failure at either request gives 1, one log line and two untouched records. Once the tunnel
// answer is read the result is 0, even if an address is missing: that endpoint keeps its old
// bytes, so a caller who has to tell must set the records before the call. Tunnel id 0xfffffffe is
// logged as -2 because the line prints it as a signed number.
INSTANTIATE_TEST_SUITE_P(
    Answers, L2tpQueryCases,
    testing::Values(
        QueryCase{"NoSuchSession",
                  {{error_answer(ENODEV, kSeq + 1)}},
                  1,
                  {nt::debug("failed to receive session request for l2tpeth0")},
                  untouched_address(),
                  untouched_address()},
        QueryCase{"TunnelRequestFails",
                  {{session_answer(7, kSeq + 1)}, {error_answer(ENOENT, kSeq + 2)}},
                  1,
                  {nt::debug("failed to receive tunnel 7 request")},
                  untouched_address(),
                  untouched_address()},
        QueryCase{"TunnelIdPrintedSigned",
                  {{session_answer(0xfffffffe, kSeq + 1)}, {error_answer(ENOENT, kSeq + 2)}},
                  1,
                  {nt::debug("failed to receive tunnel -2 request")},
                  untouched_address(),
                  untouched_address()},
        QueryCase{"TunnelWithoutAddresses",
                  {{session_answer(7, kSeq + 1)},
                   {l2tp_answer(L2TP_CMD_TUNNEL_GET, {attr_of(L2TP_ATTR_CONN_ID, uint32_t{7})}, kSeq + 2)}},
                  0,
                  {},
                  untouched_address(),
                  untouched_address()},
        QueryCase{"OversizedCookies",
                  {{session_with_cookies(kSeq + 1)},
                   {tunnel_answer(AF_INET, "192.0.2.1", "198.51.100.7", kSeq + 2)}},
                  0,
                  {},
                  filled_address(AF_INET, "192.0.2.1"),
                  filled_address(AF_INET, "198.51.100.7")},
        QueryCase{"AnswerCutAtTheBuffer",
                  {{session_answer(7, kSeq + 1)}, {oversized_tunnel_answer(kSeq + 2)}},
                  0,
                  {},
                  filled_address(AF_INET, "192.0.2.1"),
                  untouched_address()}),
    [](const testing::TestParamInfo<QueryCase> &case_info) { return case_info.param.name; });

// ------------------------------------------------- opening and the lookup

class L2tpConnect : public testing::Test {
protected:
    void TearDown() override
    {
        L2tpState &state = l2tp_state();
        // A negative family means there is no open socket: the query closes it itself when the
        // lookup fails. Closing here in that case would act on a descriptor that is no longer the
        // handle's.
        if (state.family >= 0)
            rtnl_close(&state.handle);
        state.family = -1;
        // Tests in this group change the name to steer the lookup, and the state is shared by the
        // whole process.
        state.family_name = "l2tp";
    }
};

TEST_F(L2tpConnect, AFailedLookupReturnsOneSilentlyAndTheNextCallTriesAgain)
{
    L2tpState &state = l2tp_state();
    state.family_name = "nlapi-none"; // a family no kernel has
    nt::clear_log();
    network_ip_address local = untouched_address();
    network_ip_address remote = untouched_address();
    // Counted before the first call, as the baseline for both checks below: unchanged after a
    // failed lookup, one more after a successful one.
    const int fds = nt::open_fd_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nlapi_l2tp_query_iface(kIfname, &local, &remote), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RTNETLINK answers: No such file or directory\nError talking to the kernel\n");
    EXPECT_TRUE(nt::take_log().empty()) << "no log line of its own";
    EXPECT_LT(state.family, 0);
    EXPECT_EQ(nt::open_fd_count(), fds) << "the socket is closed";

    // The next call opens and looks up again; the controller's own family
    // resolves, and its answer to the session request is a failure.
    state.family_name = "nlctrl";
    EXPECT_EQ(nlapi_l2tp_query_iface(kIfname, &local, &remote), 1);
    EXPECT_EQ(state.family, GENL_ID_CTRL);
    // A failed session request does not undo the lookup; the handle is kept for later queries, and
    // TearDown closes it.
    EXPECT_EQ(nt::open_fd_count(), fds + 1) << "the handle stays open";
    EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("failed to receive session request for l2tpeth0")});
    EXPECT_EQ(bytes_of_address(local), bytes_of_address(untouched_address()));
}

TEST_F(L2tpConnect, SocketThatCannotBeOpened)
{
    nt::clear_log();
    network_ip_address local = untouched_address();
    network_ip_address remote = untouched_address();
    int result;
    {
        // The inner scope ends the limit right after the call, so the checks that follow run with
        // descriptors available again.
        const NoFreeDescriptor limit;
        result = nlapi_l2tp_query_iface(kIfname, &local, &remote);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("Cannot open generic netlink socket")});
    EXPECT_LT(l2tp_state().family, 0);
    EXPECT_EQ(bytes_of_address(local), bytes_of_address(untouched_address()));
}

TEST_F(L2tpConnect, NullArgumentsAreRefusedWithALogLineAndNothingOpened)
{
    network_ip_address local = untouched_address();
    network_ip_address remote = untouched_address();
    const int fds = nt::open_fd_count();
    // One argument is null in each round and the other two are valid. The first tuple spells out
    // its type, which the two braced lists after it are converted to.
    for (const auto &[ifname, a, b] : {std::tuple<const char *, network_ip_address *, network_ip_address *>{
                                           nullptr, &local, &remote},
                                       {kIfname, nullptr, &remote},
                                       {kIfname, &local, nullptr}}) {
        // Cleared in each round, so the check proves one line per refused call and not a sum over
        // the rounds.
        nt::clear_log();
        EXPECT_EQ(nlapi_l2tp_query_iface(ifname, a, b), 1);
        EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("<nlapi_l2tp_query_iface> null argument")});
    }
    EXPECT_LT(l2tp_state().family, 0) << "no family lookup";
    EXPECT_EQ(nt::open_fd_count(), fds);
    EXPECT_EQ(bytes_of_address(local), bytes_of_address(untouched_address()));
}

} // namespace
