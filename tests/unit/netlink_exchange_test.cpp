// The one netlink exchange's rules: only the kernel's datagrams count (a
// datagram a process sends to the socket's port is passed over), answers go
// by sequence number, a dump the kernel interrupted is started again a
// bounded number of times, a datagram beyond the dump's room and a dump's end
// that carries an error fail it.
#include "fake_netlink.h"
#include "netlink_exchange.h"
#include "testsupport.h"

#include <cerrno>
#include <linux/rtnetlink.h>
#include <string>
#include <unistd.h>
#include <vector>

using nt::Bytes;
using nt::bytes_of;
using nt::FakeNetlinkPeer;
using nt::message;
using testing::ElementsAre;

namespace {

// What a dump's visitor saw: the port ids of the messages (their tags) and
// the restarts.
struct Seen {
    std::vector<uint32_t> tags;
    int restarts = 0;
};

const nlx::DumpVisitor seen_visitor{
    [](const nlmsghdr *m, void *context) { static_cast<Seen *>(context)->tags.push_back(m->nlmsg_pid); },
    [](void *context) {
        static_cast<Seen *>(context)->tags.clear();
        ++static_cast<Seen *>(context)->restarts;
    },
    nullptr};

Bytes tagged(uint16_t flags, uint32_t tag, uint32_t seq = 0)
{
    Bytes out = message(RTM_NEWADDR, static_cast<uint16_t>(NLM_F_MULTI | flags), {bytes_of(ifaddrmsg{})}, seq);
    nlmsghdr header;
    std::memcpy(&header, out.data(), sizeof(header));
    header.nlmsg_pid = tag;
    std::memcpy(out.data(), &header, sizeof(header));
    return out;
}

Bytes done_with(int code)
{
    return message(NLMSG_DONE, NLM_F_MULTI, {bytes_of(-code)});
}

struct DumpCase {
    const char *what;
    FakeNetlinkPeer::Script script;
    int result;
    int error;
    bool interrupted;
    std::vector<uint32_t> tags;
    int restarts;
    size_t requests;
};

TEST(NetlinkExchange, DumpsFollowTheRules)
{
    const Bytes interrupted_attempt = nt::concat({tagged(NLM_F_DUMP_INTR, 1), nt::done()});
    const Bytes whole_attempt = nt::concat({tagged(0, 2), tagged(0, 3), nt::done()});
    FakeNetlinkPeer::Script always_interrupted(nlx::dump_attempts, std::vector<Bytes>{interrupted_attempt});
    const DumpCase cases[] = {
        {"a late answer of another sequence number is passed over",
         {{tagged(0, 9, 5), message(NLMSG_DONE, NLM_F_MULTI, {bytes_of(0)}, 5), whole_attempt}}, 0, 0, false, {2, 3},
         0, 1},
        {"an interrupted dump is started again", {{interrupted_attempt}, {whole_attempt}}, 0, 0, false, {2, 3}, 1, 2},
        {"a dump interrupted every time, dump_attempts times", always_interrupted, 0, 0, true, {1},
         nlx::dump_attempts - 1, static_cast<size_t>(nlx::dump_attempts)},
        {"a datagram beyond the dump's room", {{Bytes(nlx::dump_room + 4, 0)}}, -1, EMSGSIZE, false, {}, 0, 1},
        {"a dump that ends with an error", {{nt::concat({tagged(0, 2), done_with(EPERM)})}}, -1, EPERM, false, {2},
         0, 1},
        {"a refused dump", {{nt::ack(EOPNOTSUPP)}}, -1, EOPNOTSUPP, false, {}, 0, 1},
        {"an acknowledgement where the dump's answers belong", {{nt::ack(0)}}, -1, EBADMSG, false, {}, 0, 1},
        {"the end of the socket", {{Bytes{}}}, -1, EPIPE, false, {}, 0, 1},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeNetlinkPeer peer;
        peer.answer(c.script);
        nlmsghdr req{sizeof(nlmsghdr), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 0, 0};
        Seen seen;
        nlx::DumpVisitor visitor = seen_visitor;
        visitor.context = &seen;
        bool interrupted = !c.interrupted;
        errno = 0;
        EXPECT_EQ(nlx::dump(peer.fd(), &req, visitor, &interrupted), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        } else {
            EXPECT_EQ(interrupted, c.interrupted);
        }
        EXPECT_EQ(seen.tags, c.tags);
        EXPECT_EQ(seen.restarts, c.restarts);
        EXPECT_EQ(peer.requests().size(), c.requests);
    }
}

// The batch receive of a socket that reads many datagrams: each one with the
// bytes held and its whole length; one that does not fit its room is told
// (truncated) and the next batch is read through rooms it fits (fewer of
// them); with nothing queued, 0.
TEST(NetlinkExchange, BatchesTellATruncatedDatagramAndGrowForIt)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const Bytes small(100, 1), large(nlx::Rooms::first_room + 8192, 2);
    for (const Bytes *datagram : {&small, &large, &small})
        ASSERT_EQ(send(pair[1], datagram->data(), datagram->size(), 0), static_cast<ssize_t>(datagram->size()));
    nlx::Rooms rooms;
    ASSERT_TRUE(rooms.allocate());
    EXPECT_EQ(rooms.count(), nlx::Rooms::max_batch);
    ASSERT_EQ(nlx::receive_batch(pair[0], rooms, MSG_DONTWAIT), 3);
    struct Held {
        size_t held, length;
        bool truncated;
        bool operator==(const Held &) const = default;
    };
    std::vector<Held> seen;
    for (const nlx::Datagram &d : rooms)
        seen.push_back({d.held, d.length, d.truncated});
    EXPECT_EQ(seen, (std::vector<Held>{{100, 100, false},
                                      {nlx::Rooms::first_room, large.size(), true},
                                      {100, 100, false}}));
    EXPECT_EQ(rooms.begin()[1].bytes[nlx::Rooms::first_room - 1], 2);

    ASSERT_EQ(send(pair[1], large.data(), large.size(), 0), static_cast<ssize_t>(large.size()));
    ASSERT_EQ(nlx::receive_batch(pair[0], rooms, MSG_DONTWAIT), 1);
    EXPECT_EQ(rooms.room(), 2 * nlx::Rooms::first_room);
    EXPECT_EQ(rooms.count(), nlx::Rooms::max_batch / 2);
    ASSERT_EQ(rooms.end() - rooms.begin(), 1);
    EXPECT_EQ(rooms.begin()->held, large.size());
    EXPECT_FALSE(rooms.begin()->truncated);
    EXPECT_EQ(rooms.begin()->bytes[large.size() - 1], 2);

    EXPECT_EQ(nlx::receive_batch(pair[0], rooms, MSG_DONTWAIT), 0);
    EXPECT_EQ(rooms.begin(), rooms.end());
    close(pair[0]);
    close(pair[1]);
}

// Against the kernel: a datagram another process sends to the socket's port
// (a forged end of the dump, here) is no answer; the kernel's are. So for the
// one receive and for the batch receive alike.
void expect_only_the_kernels_datagrams(bool batch)
{
    uint32_t port = 0;
    const int fd = nlx::open_socket(NETLINK_ROUTE, &port);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_NE(port, 0u);
    uint32_t forger_port = 0;
    const int forger = nlx::open_socket(NETLINK_ROUTE, &forger_port);
    ASSERT_GE(forger, 0) << strerror(errno);
    nlmsghdr forged{sizeof(nlmsghdr) + sizeof(int), NLMSG_DONE, NLM_F_MULTI, 1, forger_port};
    unsigned char bytes[sizeof(nlmsghdr) + sizeof(int)] = {};
    std::memcpy(bytes, &forged, sizeof(forged));
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    ASSERT_EQ(sendto(forger, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(bytes)));

    // Straight to the receive: the forged datagram is queued before the kernel's.
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } req{{sizeof(req), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {}};
    ASSERT_EQ(nlx::send_request(fd, &req.header), 0);
    alignas(nlmsghdr) unsigned char datagram[nlx::dump_room];
    bool truncated = true;
    nlx::Rooms rooms;
    if (batch) {
        ASSERT_GE(nlx::receive_batch(fd, rooms, 0), 2) << "the forged datagram and the kernel's";
        ASSERT_NE(rooms.begin(), rooms.end()) << "no datagram of the kernel's";
        truncated = rooms.begin()->truncated;
        std::memcpy(datagram, rooms.begin()->bytes, sizeof(nlmsghdr));
    } else {
        ASSERT_GT(nlx::receive(fd, datagram, sizeof(datagram), &truncated), 0);
    }
    EXPECT_FALSE(truncated);
    nlmsghdr first;
    std::memcpy(&first, datagram, sizeof(first));
    EXPECT_EQ(first.nlmsg_type, RTM_NEWLINK) << "the forged end of the dump was taken";
    EXPECT_EQ(first.nlmsg_pid, port);
    close(forger);
    close(fd);
}

TEST(NetlinkExchange, OnlyTheKernelsDatagramsCount)
{
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "receive_batch" : "receive");
        expect_only_the_kernels_datagrams(batch);
    }
}

} // namespace
