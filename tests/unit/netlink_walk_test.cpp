// The one walk over netlink messages and attributes: a last record whose
// length is not a multiple of 4 ends the walk, whatever lies behind the
// bytes received (an unsigned count of the bytes left would wrap there and
// walk on into them). And the library's own dump reader, fed such a
// datagram behind a larger one, visits nothing twice.
#include "fake_netlink.h"
#include "netlink_walk.h"
#include "request.h"
#include "testsupport.h"

#include <cstring>
#include <linux/if_addr.h>
#include <string>
#include <vector>

using nt::attr;
using nt::Bytes;
using nt::bytes_of;
using nt::FakeNetlinkPeer;
using testing::ElementsAre;

namespace {

nlmsghdr header(uint32_t len, uint16_t type, uint32_t seq, uint32_t pid = 0)
{
    return nlmsghdr{len, type, 0, seq, pid};
}

// A message of exactly `len` bytes (its header and zeroed payload), tagged
// with seq, padded to 4 bytes.
Bytes message_of_length(uint32_t len, uint16_t type, uint32_t seq)
{
    Bytes out = bytes_of(header(len, type, seq));
    out.resize(NLMSG_ALIGN(len), 0);
    return out;
}

// Bytes in memory: the first `received` of them are the datagram, the rest
// is what an earlier, longer datagram left in the reader's buffer.
struct WalkCase {
    const char *what;
    Bytes memory;
    size_t received;
    std::vector<uint32_t> visited; // the sequence numbers of the messages visited
};

TEST(NetlinkWalk, MessagesEndWithTheBytesReceived)
{
    const Bytes stale = message_of_length(20, RTM_NEWLINK, 99);
    // The monitor's fuzz input: NLMSG_DONE of nlmsg_len 17 in a 17-byte datagram.
    Bytes done17 = {0x11, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x78};
    const WalkCase cases[] = {
        {"one message of 17 bytes in 17", nt::concat({done17, Bytes(3, 0), stale}), 17, {0}},
        {"one message of 37 bytes in 37", nt::concat({message_of_length(37, RTM_NEWLINK, 1), stale}), 37, {1}},
        {"a last message of 37 bytes after an aligned one",
         nt::concat({message_of_length(20, RTM_NEWLINK, 1), message_of_length(37, RTM_NEWLINK, 2), stale}), 57,
         {1, 2}},
        {"a message longer than the bytes left",
         nt::concat({message_of_length(20, RTM_NEWLINK, 1), message_of_length(40, RTM_NEWLINK, 2)}), 56, {1}},
        {"a message shorter than its header", nt::concat({message_of_length(20, RTM_NEWLINK, 1), Bytes(16, 0), stale}),
         56, {1}},
        {"fewer bytes than a header", nt::concat({Bytes(12, 0), stale}), 12, {}},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> visited;
        const auto *memory = reinterpret_cast<const nlmsghdr *>(c.memory.data());
        EXPECT_TRUE(nlwalk::for_each_message(memory, c.received, [&](const nlmsghdr *m) { visited.push_back(m->nlmsg_seq); }));
        EXPECT_EQ(visited, c.visited);
    }
}

// The monitor's second input, as an attribute walk: a link message of
// nlmsg_len 37 in a 40-byte datagram, whose last attribute (rta_len 5)
// ends at byte 37; behind it in memory, a stale attribute.
TEST(NetlinkWalk, AttributesEndWithTheirMessage)
{
    ifinfomsg ifi{};
    Bytes memory = nt::concat({bytes_of(header(37, RTM_NEWLINK, 0)), bytes_of(ifi), bytes_of(rtattr{5, IFLA_MTU}),
                               Bytes{1, 0, 0, 0}, attr(IFLA_GROUP, bytes_of(uint32_t{7}))});
    std::vector<unsigned> types;
    nlwalk::for_each_attribute(reinterpret_cast<const nlmsghdr *>(memory.data()), sizeof(ifinfomsg),
                               [&](const rtattr *a) { types.push_back(a->rta_type); });
    EXPECT_THAT(types, ElementsAre(IFLA_MTU));

    // A nest whose last attribute is cut the same way, and a walk that its visitor stops.
    const Bytes nest = nt::concat({bytes_of(rtattr{4 + 8 + 5, IFLA_LINKINFO}), attr(IFLA_INFO_KIND, Bytes{'v', 0}),
                                   bytes_of(rtattr{5, IFLA_INFO_DATA}), Bytes{1, 0, 0, 0},
                                   attr(IFLA_INFO_SLAVE_KIND, Bytes{'b', 0})});
    types.clear();
    nlwalk::for_each_nested(reinterpret_cast<const rtattr *>(nest.data()), [&](const rtattr *a) { types.push_back(a->rta_type); });
    EXPECT_THAT(types, ElementsAre(IFLA_INFO_KIND, IFLA_INFO_DATA));
    types.clear();
    EXPECT_FALSE(nlwalk::for_each_nested(reinterpret_cast<const rtattr *>(nest.data()), [&](const rtattr *a) {
        types.push_back(a->rta_type);
        return false;
    }));
    EXPECT_THAT(types, ElementsAre(IFLA_INFO_KIND));
}

// A message of the dump's sequence number (0), tagged in its port id.
Bytes tagged(uint32_t len, uint16_t type, uint32_t tag)
{
    Bytes out = bytes_of(header(len, type, 0, tag));
    out.resize(NLMSG_ALIGN(len), 0);
    return out;
}

// request_dump reads every datagram into one buffer. A datagram whose last
// message is 37 bytes long, after a longer one, ends there: the message the
// longer datagram left at byte 40 of the buffer is not visited again.
TEST(NetlinkWalk, TheDumpReaderVisitsEveryMessageOnce)
{
    FakeNetlinkPeer peer;
    const Bytes first = nt::concat({tagged(40, RTM_NEWLINK, 1), tagged(40, RTM_NEWADDR, 2), Bytes(16, 0)});
    const Bytes second = tagged(37, RTM_NEWADDR, 3);
    peer.answer({{first, Bytes(second.begin(), second.begin() + 37), nt::done()}});
    Request<ifaddrmsg, 24> dump(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    std::vector<uint32_t> visited;
    bool interrupted = true;
    const nlx::DumpVisitor visitor{
        [](const nlmsghdr *m, void *context) { static_cast<std::vector<uint32_t> *>(context)->push_back(m->nlmsg_pid); },
        nullptr, &visited};
    const int rc = request_dump(peer.fd(), dump.header(), visitor, &interrupted);
    peer.wait();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(interrupted);
    EXPECT_THAT(visited, ElementsAre(1u, 2u, 3u));
}

} // namespace
