// The WireGuard query: the device answer taken apart against its three
// policies (every peer in reply order, every allowed IP of a peer, IPv6
// ones whole, public keys only), the stops at a failing entry or a failed
// allocation with their log lines, answers cut at the buffer; the query's
// lookup and request against a fake kernel, its results and what it leaves
// in the device record and the answer buffer; the socket not opening.
#include "fake_genl.h"
#include "testsupport.h"
#include "tunnel_internal.h"

#include <linux/wireguard.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fake_genl::address;
using fake_genl::error_answer;
using fake_genl::genl_message;
using nt::Bytes;

// The fake lookup hands this number out as the wireguard family, so the dump request must come
// back with it as its message type. Answers built here carry the same type.
constexpr uint16_t kFamily = 0x22;
// This fill and the preshared one differ from the fills used for public keys, so a run of either
// in a parsed record can only come from a secret key in the answer.
constexpr uint8_t kPrivate = 0x5a; // fills the device's private key
constexpr uint8_t kPreshared = 0xa5; // fills every preshared key
constexpr int kPeerAttr11 = 11;

// The payload length follows from T, so callers spell the type out: uint16_t{25} makes a two-byte
// payload, where a plain 25 would make four bytes and no longer match a 16-bit attribute.
template <typename T>
Bytes attr_of(uint16_t type, T value)
{
    return nt::attr(type, nt::bytes_of(value));
}

// Sets the nested flag on top of the type. Entries of a list (peers, allowed IPs) are passed type
// 0, because only their position in the list matters.
Bytes nested(uint16_t type, std::initializer_list<Bytes> attrs)
{
    return nt::nest(static_cast<uint16_t>(type | NLA_F_NESTED), attrs);
}

Bytes allowed_ip(int family, const char *text, uint8_t cidr)
{
    return nested(0, {attr_of(WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(family)),
                      nt::attr(WGALLOWEDIP_A_IPADDR, address(family, text)), attr_of(WGALLOWEDIP_A_CIDR_MASK, cidr)});
}

// Two 64-bit fields without padding, so its bytes are the 16-byte payload of the handshake
// attribute, seconds first.
struct Handshake {
    int64_t sec;
    int64_t nsec;
};

// A peer entry as the kernel sends it; allowed_ips are allowed_ip() entries.
Bytes peer(uint8_t key, Handshake handshake, uint64_t rx, uint64_t tx, std::initializer_list<Bytes> allowed_ips,
           std::initializer_list<Bytes> more = {})
{
    // The preshared key, the keepalive interval of 25 and the protocol version are always sent, so
    // that tests can show what the parser leaves out of its record. The attributes in `more` come
    // after the allowed IPs; an empty list adds nothing.
    return nested(0, {nt::attr(WGPEER_A_PUBLIC_KEY, Bytes(32, key)),
                      nt::attr(WGPEER_A_PRESHARED_KEY, Bytes(32, kPreshared)),
                      nt::attr(WGPEER_A_LAST_HANDSHAKE_TIME, nt::bytes_of(handshake)),
                      attr_of(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, uint16_t{25}), attr_of(WGPEER_A_RX_BYTES, rx),
                      attr_of(WGPEER_A_TX_BYTES, tx), attr_of(WGPEER_A_PROTOCOL_VERSION, uint32_t{1}),
                      nested(WGPEER_A_ALLOWEDIPS, allowed_ips), nt::concat(more)});
}

// Bare attributes without a message header, to be placed first in device_answer(). The private key
// is among them so that expect_no_secret() has something to look for.
Bytes device_attrs()
{
    return nt::concat({attr_of(WGDEVICE_A_LISTEN_PORT, uint16_t{51820}), attr_of(WGDEVICE_A_FWMARK, uint32_t{0}),
                       attr_of(WGDEVICE_A_IFINDEX, uint32_t{5}),
                       nt::attr(WGDEVICE_A_IFNAME, fake_genl::text_payload("wg0")),
                       nt::attr(WGDEVICE_A_PRIVATE_KEY, Bytes(32, kPrivate)),
                       nt::attr(WGDEVICE_A_PUBLIC_KEY, Bytes(32, 0x01))});
}

// Sequence number 0 is enough when the message goes straight to the parser. A test that sends it
// through the fake kernel must set the number the request will have.
Bytes device_answer(std::initializer_list<Bytes> attrs, uint32_t seq = 0)
{
    return genl_message(kFamily, WG_CMD_GET_DEVICE, attrs, seq, NLM_F_MULTI);
}

// The peers differ on purpose: the first has an allowed IP of each family and the extra attribute
// 11, the second has no handshake and an empty allowed IP list, the third has a single IPv4 entry.
Bytes three_peers()
{
    return device_answer(
        {device_attrs(),
         nested(WGDEVICE_A_PEERS,
                {peer(0x11, {1700000000, 123456789}, 1000, 2000,
                      {allowed_ip(AF_INET, "10.0.0.0", 24), allowed_ip(AF_INET6, "fd00::1", 128)},
                      {attr_of(kPeerAttr11, uint16_t{9})}),
                 peer(0x22, {0, 0}, 0, 0, {}), peer(0x33, {5, 6}, 7, 8, {allowed_ip(AF_INET, "192.0.2.7", 32)})})});
}

// Fails the allocation numbered fail_at (from 1); counts every one.
int allocations = 0;
// 0 fails nothing: the counter is raised before it is compared, so the first call already compares
// 1.
int fail_at = 0;
// Takes calloc's parameters so the parser can use it in calloc's place, and passes on zeroed
// memory whenever it does not fail.
void *counting_calloc(size_t count, size_t size)
{
    ++allocations;
    return allocations == fail_at ? nullptr : std::calloc(count, size);
}

// Parses `held` bytes of the answer from a buffer of exactly that size.
void parse(const Bytes &message, nlapi_wg_device &dev, size_t held = 0, int fail_allocation = 0)
{
    // 0 stands for the whole message; any other value must not exceed the message's size, since
    // that many bytes are copied from it. A smaller value leaves the length in the message header
    // unchanged, so the header then claims more than the buffer holds.
    held = held == 0 ? message.size() : held;
    // A heap block with no spare bytes, so that a read past `held` leaves the allocation and a
    // memory checker can report it. A larger or static buffer would hide such a read.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[held]);
    std::memcpy(exact.get(), message.data(), held);
    // Both counters are globals, so they are reset for each parse; otherwise the number of the
    // failing allocation would depend on the tests run before.
    allocations = 0;
    fail_at = fail_allocation;
    wg_reply_parse(reinterpret_cast<const nlmsghdr *>(exact.get()), held, &dev, counting_calloc);
}

// Collects the peers by following next_peer, so the vector shows list order. The pointers still
// belong to the device record and are good only until it is freed.
std::vector<const nlapi_wg_peer *> peers_of(const nlapi_wg_device &dev)
{
    std::vector<const nlapi_wg_peer *> out;
    for (const nlapi_wg_peer *p = dev.first_peer; p != nullptr; p = p->next_peer)
        out.push_back(p);
    return out;
}

// An allowed IP as text: "family address/cidr".
std::string ip_text(const nlapi_wg_allowedip &ip)
{
    // inet_ntop writes nothing for a family it does not know, so such an entry reads "?" instead
    // of uninitialised text. The family is printed as its number: 2 for AF_INET and 10 for
    // AF_INET6 on Linux.
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(ip.family, ip.ip, text, sizeof(text));
    return std::to_string(ip.family) + " " + text + "/" + std::to_string(ip.cidr);
}

// Besides collecting the texts, this checks that last_allowedip is the entry the links end at; for
// an empty list both must be null.
std::vector<std::string> allowed_ips_of(const nlapi_wg_peer &p)
{
    std::vector<std::string> out;
    const nlapi_wg_allowedip *last = nullptr;
    for (const nlapi_wg_allowedip *ip = p.first_allowedip; ip != nullptr; ip = ip->next_allowedip) {
        out.push_back(ip_text(*ip));
        last = ip;
    }
    EXPECT_EQ(p.last_allowedip, last) << "the list's tail";
    return out;
}

// Whether four or more bytes in a row hold `fill`.
bool holds_run(const void *data, size_t size, uint8_t fill)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t run = 0;
    for (size_t i = 0; i < size; ++i) {
        // A different byte starts the count again, so 5a 5a 00 5a 5a does not match while 5a 5a 5a
        // 5a does. Shorter runs pass, as they can turn up by chance in a pointer or a counter.
        run = bytes[i] == fill ? run + 1 : 0;
        if (run >= 4)
            return true;
    }
    return false;
}

// Peers and allowed IPs are reached through pointers, so a scan of the device record alone would
// miss them. Each record is scanned over its full size, padding and unfilled fields included.
void expect_no_secret(const nlapi_wg_device &dev)
{
    EXPECT_FALSE(holds_run(&dev, sizeof(dev), kPrivate) || holds_run(&dev, sizeof(dev), kPreshared));
    for (const nlapi_wg_peer *p : peers_of(dev)) {
        EXPECT_FALSE(holds_run(p, sizeof(*p), kPrivate) || holds_run(p, sizeof(*p), kPreshared));
        for (const nlapi_wg_allowedip *ip = p->first_allowedip; ip != nullptr; ip = ip->next_allowedip)
            EXPECT_FALSE(holds_run(ip, sizeof(*ip), kPrivate) || holds_run(ip, sizeof(*ip), kPreshared));
    }
}

// A device record owning what a parse hands over.
struct Device {
    nlapi_wg_device dev{};
    // Clears the padding as well as the fields, which zeroed() depends on because it compares raw
    // bytes.
    Device() { std::memset(&dev, 0, sizeof(dev)); }
    // Frees through the list pointers, so they must be null or valid by the time this runs. A test
    // that fills the record with a byte pattern has to see it overwritten or clear it itself.
    ~Device() { nlapi_wg_device_free(&dev); }
    // A copy would share the lists and free them a second time.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
};

TEST(WgReply, DeviceWithThreePeersInReplyOrderEachWithEveryAllowedIp)
{
    Device d;
    nt::clear_log();
    parse(three_peers(), d.dev);
    EXPECT_STREQ(d.dev.ifname, "wg0");
    EXPECT_EQ(d.dev.ifindex, 5u);
    EXPECT_EQ(d.dev.listen_port, 51820);
    EXPECT_EQ(Bytes(d.dev.public_key, d.dev.public_key + 32), Bytes(32, 0x01));
    // The answer did carry a private key of 0x5a bytes; the record must show zeros in its place.
    EXPECT_EQ(Bytes(d.dev.private_key, d.dev.private_key + 32), Bytes(32, 0));
    EXPECT_EQ(d.dev.flags, 0u);
    EXPECT_EQ(d.dev.fwmark, 0u);

    const std::vector<const nlapi_wg_peer *> peers = peers_of(d.dev);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(d.dev.last_peer, peers[2]);
    const uint8_t keys[3] = {0x11, 0x22, 0x33};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(peers[i]->public_key, peers[i]->public_key + 32), Bytes(32, keys[i])) << i;
        EXPECT_EQ(Bytes(peers[i]->preshared_key, peers[i]->preshared_key + 32), Bytes(32, 0)) << i;
        // The answer gives 25 for every peer, yet the parser leaves the field at zero.
        EXPECT_EQ(peers[i]->persistent_keepalive_interval, 0) << "not filled";
    }
    EXPECT_EQ(peers[0]->last_handshake_time.tv_sec, 1700000000);
    EXPECT_EQ(peers[0]->last_handshake_time.tv_nsec, 123456789);
    EXPECT_EQ(peers[0]->rx_bytes, 1000u);
    EXPECT_EQ(peers[0]->tx_bytes, 2000u);
    EXPECT_EQ(peers[0]->peer_attr11, 9);
    EXPECT_EQ(allowed_ips_of(*peers[0]), (std::vector<std::string>{"2 10.0.0.0/24", "10 fd00::1/128"}));

    EXPECT_EQ(peers[1]->last_handshake_time.tv_sec, 0) << "never shook hands";
    EXPECT_EQ(peers[1]->last_handshake_time.tv_nsec, 0);
    EXPECT_EQ(peers[1]->first_allowedip, nullptr);
    EXPECT_EQ(peers[1]->last_allowedip, nullptr);

    EXPECT_EQ(peers[2]->rx_bytes, 7u);
    EXPECT_EQ(peers[2]->tx_bytes, 8u);
    EXPECT_EQ(allowed_ips_of(*peers[2]), (std::vector<std::string>{"2 192.0.2.7/32"}));
    expect_no_secret(d.dev);
    EXPECT_TRUE(nt::take_log().empty());

    // The destructor of `d` frees the same record again when the test ends, so freeing must reset
    // both list pointers, as the next two checks require.
    nlapi_wg_device_free(&d.dev);
    EXPECT_EQ(d.dev.first_peer, nullptr);
    EXPECT_EQ(d.dev.last_peer, nullptr);
}

// One answer with what parsing it must log and leave behind. `held` and `fail_allocation` go to
// parse() unchanged.
struct ReplyCase {
    std::string name;
    Bytes message;
    size_t held; // 0: the whole message
    int fail_allocation; // 0: none
    std::vector<nt::LogRecord> log;
    std::function<void(const nlapi_wg_device &)> check;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failure
// messages, instead of the bytes of the whole struct.
void PrintTo(const ReplyCase &c, std::ostream *out)
{
    *out << c.name;
}

class WgReplyCases : public testing::TestWithParam<ReplyCase> {};

// The log is compared in full, so a case with an empty `log` also states that nothing is logged.
// Whatever was parsed before a stop is still owned by `d` and freed with it.
TEST_P(WgReplyCases, Parse)
{
    const ReplyCase &c = GetParam();
    Device d;
    nt::clear_log();
    parse(c.message, d.dev, c.held, c.fail_allocation);
    EXPECT_EQ(nt::take_log(), c.log);
    c.check(d.dev);
    expect_no_secret(d.dev);
}

// Compares raw bytes, padding included, so the record must have been cleared with memset
// beforehand, either by Device or by the query under test.
void zeroed(const nlapi_wg_device &dev)
{
    nlapi_wg_device zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&dev, &zero, sizeof(dev)), 0);
}

// The first peer of three_peers(), alone on the list.
void first_peer_only(const nlapi_wg_device &dev)
{
    const std::vector<const nlapi_wg_peer *> peers = peers_of(dev);
    // A count of one shows two things: the failing second peer was not linked in, and parsing
    // stopped there instead of going on to the third. ASSERT is needed because the next lines
    // index the vector.
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]->public_key[0], 0x11);
    EXPECT_EQ(dev.last_peer, peers[0]);
    EXPECT_EQ(allowed_ips_of(*peers[0]), (std::vector<std::string>{"2 10.0.0.0/24", "10 fd00::1/128"}));
}

// Puts the given entry between two good peers. The one after it tells a stop from a skip: if the
// parser merely passed over the bad entry, peer 0x33 would be on the list.
Bytes second_peer_failing(Bytes second)
{
    return device_answer(
        {device_attrs(),
         nested(WGDEVICE_A_PEERS,
                {peer(0x11, {1, 2}, 1, 2, {allowed_ip(AF_INET, "10.0.0.0", 24), allowed_ip(AF_INET6, "fd00::1", 128)}),
                 second, peer(0x33, {0, 0}, 0, 0, {})})});
}

// Has a valid family and address but a CIDR attribute with no payload, which fails the policy.
// Used after a good allowed IP, it shows that the whole peer is dropped and not just the bad
// entry.
Bytes bad_allowed_ip()
{
    return nested(0, {attr_of(WGALLOWEDIP_A_FAMILY, uint16_t{AF_INET}),
                      nt::attr(WGALLOWEDIP_A_IPADDR, address(AF_INET, "10.1.0.0")),
                      nt::attr(WGALLOWEDIP_A_CIDR_MASK, Bytes{})});
}

// Every length here is unusual, yet none stops the parse: a 31-byte key, a handshake of 8 bytes
// that holds only seconds, a 20-byte address and an allowed IP with no attributes at all.
Bytes odd_peer()
{
    return device_answer(
        {nested(WGDEVICE_A_PEERS,
                {nested(0, {nt::attr(WGPEER_A_PUBLIC_KEY, Bytes(31, 0x44)),
                            nt::attr(WGPEER_A_LAST_HANDSHAKE_TIME, nt::bytes_of(int64_t{77})),
                            nested(WGPEER_A_ALLOWEDIPS,
                                   {nested(0, {attr_of(WGALLOWEDIP_A_FAMILY, uint16_t{AF_INET6}),
                                               nt::attr(WGALLOWEDIP_A_IPADDR, Bytes(20, 0xfe)),
                                               attr_of(WGALLOWEDIP_A_CIDR_MASK, uint8_t{64})}),
                                    nested(0, {})})})})});
}

// A failed EXPECT does not end the caller, so a missing peer is replaced by a zeroed one and the
// caller's checks can go on without following a null pointer. It is static because a reference to
// it is returned.
const nlapi_wg_peer &only_peer(const nlapi_wg_device &dev)
{
    static const nlapi_wg_peer none{};
    EXPECT_TRUE(dev.first_peer != nullptr && dev.first_peer == dev.last_peer);
    return dev.first_peer != nullptr ? *dev.first_peer : none;
}

// The allocation numbers count from the start of each parse. In second_peer_failing() the first
// peer takes 1 and its two allowed IPs take 2 and 3, the second peer takes 4, so 5 is that peer's
// own allowed IP. The overlong name of 18 characters is cut to 15, which leaves room for the
// terminating zero in a 16-byte field.
INSTANTIATE_TEST_SUITE_P(
    Answers, WgReplyCases,
    testing::Values(
        ReplyCase{"ErrorAnswer", error_answer(ENODEV, 0), 0, 0, {}, zeroed},
        ReplyCase{"ShorterThanTheHeaders", nt::message(kFamily, 0, {}), 0, 0, {}, zeroed},
        ReplyCase{"NoPeersAttribute", device_answer({device_attrs()}), 0, 0, {},
                  [](const nlapi_wg_device &dev) {
                      EXPECT_STREQ(dev.ifname, "wg0");
                      EXPECT_EQ(dev.listen_port, 51820);
                      EXPECT_EQ(dev.first_peer, nullptr);
                      EXPECT_EQ(dev.last_peer, nullptr);
                  }},
        ReplyCase{"DeviceAttributeFailingItsPolicy",
                  device_answer({attr_of(WGDEVICE_A_IFINDEX, uint32_t{5}), nt::attr(WGDEVICE_A_LISTEN_PORT, Bytes{1}),
                                 nt::attr(WGDEVICE_A_IFNAME, fake_genl::text_payload("wg0"))}),
                  0, 0, {},
                  [](const nlapi_wg_device &dev) {
                      // The one-byte listen port ends the indexing. The interface index stood
                      // before it and is kept; the name stood after it and stays empty.
                      EXPECT_EQ(dev.ifindex, 5u) << "indexed before the failing attribute";
                      EXPECT_EQ(dev.listen_port, 0);
                      EXPECT_STREQ(dev.ifname, "");
                  }},
        ReplyCase{"NameLongerThanItsField",
                  device_answer({nt::attr(WGDEVICE_A_IFNAME, nt::bytes_of_text("wireguard-tunnel-7", false))}), 0, 0,
                  {}, [](const nlapi_wg_device &dev) { EXPECT_STREQ(dev.ifname, "wireguard-tunne"); }},
        ReplyCase{"PeerFailingItsPolicy",
                  second_peer_failing(nested(0, {nt::attr(WGPEER_A_RX_BYTES, Bytes(4, 1))})), 0, 0,
                  {nt::debug("nla_parse_nested failed")}, first_peer_only},
        ReplyCase{"AllowedIpFailingItsPolicy",
                  second_peer_failing(peer(0x22, {0, 0}, 0, 0, {allowed_ip(AF_INET, "10.2.0.0", 16), bad_allowed_ip()})),
                  0, 0, {nt::debug("nla_parse_nested failed")}, first_peer_only},
        // Allocations: the first peer, its two allowed IPs, then the second peer.
        ReplyCase{"PeerCannotBeAllocated", three_peers(), 0, 4, {}, first_peer_only},
        ReplyCase{"AllowedIpCannotBeAllocated", second_peer_failing(peer(0x22, {0, 0}, 0, 0, {allowed_ip(AF_INET, "10.2.0.0", 16)})),
                  0, 5, {nt::debug("<get_response> malloc failed")}, first_peer_only},
        ReplyCase{"ShortHandshakeKeyOfAnotherLengthLongAddress", odd_peer(), 0, 0, {},
                  [](const nlapi_wg_device &dev) {
                      const nlapi_wg_peer &p = only_peer(dev);
                      EXPECT_EQ(p.last_handshake_time.tv_sec, 77);
                      EXPECT_EQ(p.last_handshake_time.tv_nsec, 0);
                      EXPECT_EQ(Bytes(p.public_key, p.public_key + 32), Bytes(32, 0)) << "not a whole key";
                      ASSERT_NE(p.first_allowedip, nullptr);
                      // Twenty bytes were sent and the first sixteen fill the field; the cidr
                      // check after it would show if the other four had spilled over.
                      EXPECT_EQ(Bytes(p.first_allowedip->ip, p.first_allowedip->ip + 16), Bytes(16, 0xfe));
                      EXPECT_EQ(p.first_allowedip->cidr, 64);
                      ASSERT_NE(p.first_allowedip->next_allowedip, nullptr) << "an empty entry is an entry";
                      EXPECT_EQ(p.first_allowedip->next_allowedip->family, 0);
                  }},
        // A key one byte longer than a key is not a key either, device's or peer's.
        ReplyCase{"KeysOfThirtyThreeBytes",
                  device_answer({nt::attr(WGDEVICE_A_PUBLIC_KEY, Bytes(33, 0x55)),
                                 nested(WGDEVICE_A_PEERS, {nested(0, {nt::attr(WGPEER_A_PUBLIC_KEY, Bytes(33, 0x44)),
                                                                      attr_of(WGPEER_A_RX_BYTES, uint64_t{9})})})}),
                  0, 0, {},
                  [](const nlapi_wg_device &dev) {
                      EXPECT_EQ(Bytes(dev.public_key, dev.public_key + 32), Bytes(32, 0)) << "not a whole key";
                      const nlapi_wg_peer &p = only_peer(dev);
                      EXPECT_EQ(Bytes(p.public_key, p.public_key + 32), Bytes(32, 0)) << "not a whole key";
                      // A key of the wrong length leaves only the key at zero; the peer and its
                      // other attributes are still taken.
                      EXPECT_EQ(p.rx_bytes, 9u);
                  }},
        // Cut inside the peer list: the list runs past what was received.
        ReplyCase{"CutAnswerIsReadOnlyWithinWhatWasReceived", three_peers(), 300, 0, {},
                  [](const nlapi_wg_device &dev) {
                      // The headers take 20 bytes and the device attributes 104, so the peer list
                      // starts at offset 124. Its first peer alone would end at 344, past the 300
                      // bytes held. The name lies before the cut and is read, while the list does
                      // not fit and is left out as a whole.
                      EXPECT_STREQ(dev.ifname, "wg0");
                      EXPECT_EQ(dev.first_peer, nullptr);
                  }}),
    [](const testing::TestParamInfo<ReplyCase> &case_info) { return case_info.param.name; });

// ------------------------------------------------------------------ the query

constexpr uint32_t kSeq = 900;

// Runs the query on a handle whose descriptor belongs to the fake kernel. Sequence numbers count
// up from kSeq: the family lookup is sent as 901 and the device dump as 902, so answers must be
// built with kSeq + 1 and kSeq + 2.
class WireguardQuery : public testing::Test {
protected:
    void SetUp() override
    {
        handle_.fd = peer_.fd();
        handle_.seq = kSeq;
        // A global, which is why TearDown sets it back to -1; otherwise later tests would find the
        // descriptor of a peer that is gone.
        fake_genl::kernel_fd = peer_.fd();
        // A non-zero fill, so that answer_wiped() can only hold if the query cleared the entire
        // buffer.
        std::memset(answer_, 0x77, sizeof(answer_));
        // The pattern tells an untouched record from a zeroed one. It also makes the list pointers
        // invalid, so the query has to overwrite the record, or the test has to clear it, before
        // device_ is destroyed.
        std::memset(&device_.dev, 0xcc, sizeof(device_.dev));
        nt::clear_log();
    }
    void TearDown() override { fake_genl::kernel_fd = -1; }

    int query(const char *ifname = "wg0") { return wireguard_get_iface_on(&handle_, ifname, &device_.dev, answer_); }
    bool answer_wiped() const
    {
        for (unsigned char byte : answer_)
            if (byte != 0)
                return false;
        return true;
    }
    bool device_untouched() const { return !holds_other_than(&device_.dev, sizeof(device_.dev), 0xcc); }
    static bool holds_other_than(const void *data, size_t size, uint8_t fill)
    {
        const auto *bytes = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] != fill)
                return true;
        return false;
    }

    nt::FakeNetlinkPeer peer_;
    rtnl_handle handle_{};
    // Aligned for nlmsghdr because a plain byte array has no alignment of its own and the answer
    // is read through message headers.
    alignas(nlmsghdr) unsigned char answer_[wg_answer_size];
    Device device_;
};

TEST_F(WireguardQuery, LooksTheFamilyUpThenDumpsTheDevice)
{
    // The dump's answer carries the request's sequence number.
    Bytes answer = three_peers();
    // three_peers() is built with sequence number 0, so the number is written into the finished
    // message. The lookup took kSeq + 1, which makes the dump kSeq + 2.
    reinterpret_cast<nlmsghdr *>(answer.data())->nlmsg_seq = kSeq + 2;
    // One inner list per request, in the order the requests arrive: first the family answer, then
    // the device message with the end marker that closes the dump.
    peer_.answer({{fake_genl::family_answer(kFamily, kSeq + 1)}, {answer, nt::done()}});
    ASSERT_EQ(query(), 0);
    EXPECT_EQ(peers_of(device_.dev).size(), 3u);
    EXPECT_STREQ(device_.dev.ifname, "wg0");
    EXPECT_TRUE(answer_wiped()) << "the answer held the private and preshared keys";
    EXPECT_TRUE(nt::take_log().empty());

    const std::vector<Bytes> requests = peer_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const fake_genl::Request lookup = fake_genl::parse_request(requests[0]);
    EXPECT_EQ(lookup.header.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(lookup.attrs, nt::attr(CTRL_ATTR_FAMILY_NAME, fake_genl::text_payload("wireguard")));
    const fake_genl::Request dump = fake_genl::parse_request(requests[1]);
    EXPECT_EQ(dump.header.nlmsg_len, requests[1].size());
    // 16 bytes of netlink header, 4 of generic netlink header and 8 for the name attribute, which
    // is a 4-byte attribute header and "wg0" with its terminating zero.
    EXPECT_EQ(dump.header.nlmsg_len, 28u);
    EXPECT_EQ(dump.header.nlmsg_type, kFamily);
    // NLM_F_REQUEST (0x1), NLM_F_ACK (0x4) and NLM_F_DUMP (0x300) together.
    EXPECT_EQ(dump.header.nlmsg_flags, 0x305);
    EXPECT_EQ(dump.header.nlmsg_seq, kSeq + 2);
    EXPECT_EQ(dump.genl.cmd, WG_CMD_GET_DEVICE);
    EXPECT_EQ(dump.genl.version, 1);
    EXPECT_EQ(dump.attrs, nt::attr(WGDEVICE_A_IFNAME, fake_genl::text_payload("wg0")));
}

TEST_F(WireguardQuery, NoFamilyLeavesTheDeviceUntouched)
{
    peer_.answer({{error_answer(ENOENT, kSeq + 1)}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(query(), 1);
    // The lookup reports its failure on stderr and not through the log, so stderr is captured here
    // and the log is checked to be empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "RTNETLINK answers: No such file or directory\nError talking to the kernel\n");
    EXPECT_TRUE(device_untouched());
    EXPECT_TRUE(nt::take_log().empty()) << "no log line of its own";
    EXPECT_EQ(peer_.requests().size(), 1u) << "no device request";
    std::memset(&device_.dev, 0, sizeof(device_.dev)); // nothing for the owner to free
}

TEST_F(WireguardQuery, ANameTooLongForTheRequestIsNotSent)
{
    peer_.answer({{fake_genl::family_answer(kFamily, kSeq + 1)}});
    // 1100 characters cannot fit the request's bound of 1024 bytes. The lookup does not involve
    // this name, so it succeeds first and only building the device request fails.
    const std::string name(1100, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(query(name.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "addattr_l ERROR: message exceeded bound of 1024\n");
    EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("failed to receive session request for " + name)});
    EXPECT_EQ(peer_.requests().size(), 1u) << "the lookup alone";
    // The record held the 0xcc fill before the call, so zeros here show that the query clears it
    // before it builds the request. A failed lookup, by contrast, leaves the fill in place.
    zeroed(device_.dev);
}

// `dump_answer` holds the messages sent in reply to the second request; the lookup before it
// succeeds in every case.
struct QueryCase {
    std::string name;
    std::vector<Bytes> dump_answer;
    int result;
    std::vector<nt::LogRecord> log;
};

void PrintTo(const QueryCase &c, std::ostream *out)
{
    *out << c.name;
}

// WireguardQuery already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class WireguardQueryCases : public WireguardQuery, public testing::WithParamInterface<QueryCase> {};

// Each of these answers leaves the device record zeroed.
TEST_P(WireguardQueryCases, ResultLogAndAZeroedDevice)
{
    const QueryCase &c = GetParam();
    peer_.answer({{fake_genl::family_answer(kFamily, kSeq + 1)}, c.dump_answer});
    EXPECT_EQ(query(), c.result);
    EXPECT_EQ(nt::take_log(), c.log);
    zeroed(device_.dev);
    // The buffer must be cleared after failures and empty answers too, not just after a device was
    // parsed.
    EXPECT_TRUE(answer_wiped());
}

// An acknowledgement and an empty dump both give result 0 with a zeroed record, so 0 alone does
// not tell a caller that a device was filled in. Only the error answer gives 1 and a log line
// naming the interface.
INSTANTIATE_TEST_SUITE_P(
    Answers, WireguardQueryCases,
    testing::Values(QueryCase{"NoSuchDevice",
                              {error_answer(ENODEV, kSeq + 2)},
                              1,
                              {nt::debug("failed to receive session request for wg0")}},
                    QueryCase{"Acknowledgement", {error_answer(0, kSeq + 2)}, 0, {}},
                    QueryCase{"EmptyDump", {nt::message(NLMSG_DONE, NLM_F_MULTI, {nt::bytes_of(0)}, kSeq + 2)}, 0, {}}),
    [](const testing::TestParamInfo<QueryCase> &case_info) { return case_info.param.name; });

TEST(WireguardGetIface, SocketThatCannotBeOpenedLeavesTheDeviceUntouched)
{
    // A plain record and not a Device, whose destructor would try to follow the 0xcc pointers left
    // in place here.
    nlapi_wg_device dev;
    std::memset(&dev, 0xcc, sizeof(dev));
    nt::clear_log();
    int result;
    {
        // The shortage of descriptors lasts only for this block, so the checks below run after it
        // has ended. `result` is declared outside for the same reason.
        const fake_genl::NoFreeDescriptor limit;
        result = nlapi_wireguard_get_iface("wg0", &dev);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("Cannot open generic netlink socket")});
    const auto *bytes = reinterpret_cast<const uint8_t *>(&dev);
    EXPECT_EQ(Bytes(bytes, bytes + sizeof(dev)), Bytes(sizeof(dev), 0xcc));
}

TEST(WireguardGetIface, NullArgumentsAreRefusedWithALogLine)
{
    nlapi_wg_device dev{};
    // Each argument is null once while the other is valid, so neither check can stand in for the
    // other. The first element names the pair type, which the bare braces of the second rely on.
    for (const auto &[ifname, device] : {std::pair<const char *, nlapi_wg_device *>{nullptr, &dev}, {"wg0", nullptr}}) {
        nt::clear_log();
        EXPECT_EQ(nlapi_wireguard_get_iface(ifname, device), 1);
        EXPECT_EQ(nt::take_log(), std::vector<nt::LogRecord>{nt::debug("<nlapi_wireguard_get_iface> null argument")});
    }
}

} // namespace
