// The address list's datagram judgement and block building, fed with crafted
// dumps (replies the kernel will not send on demand), the index map, and the
// restart when a link appears between the two real dumps.
#include "ipaddrs/getifaddrs.h"
#include "ipaddrs/ifaddrs_build.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using ifaddrs_build::Datagram;

// The port id shared by the handle and the crafted messages. judge_datagram matches a message by
// port and sequence together, so the case that sends with kPid + 1 and the right sequence is still
// ignored.
constexpr uint32_t kPid = 777;

// A datagram put together message by message, attribute by attribute.
class DatagramBuilder {
public:
    // Closes the message before it and opens a new one, so attributes appended afterwards belong
    // to the latest message. A chain such as link(...).attr(...).link(...) therefore needs no
    // explicit end between messages.
    DatagramBuilder &message(uint16_t type, uint32_t seq, const void *header, size_t header_size,
                             uint32_t pid = kPid)
    {
        close_message();
        start_ = bytes_.size();
        // The length goes in as 0 because the attributes still to come are not known;
        // close_message writes the real value over it.
        nlmsghdr nlh{0, type, NLM_F_MULTI, seq, pid};
        append(&nlh, sizeof(nlh));
        append(header, header_size);
        return *this;
    }
    DatagramBuilder &link(uint32_t seq, int index, unsigned flags, unsigned short type = 1)
    {
        ifinfomsg ifi{};
        ifi.ifi_index = index;
        ifi.ifi_flags = flags;
        ifi.ifi_type = type;
        return message(RTM_NEWLINK, seq, &ifi, sizeof(ifi));
    }
    DatagramBuilder &address(uint32_t seq, int family, int prefix_len, int index)
    {
        ifaddrmsg ifa{};
        ifa.ifa_family = static_cast<uint8_t>(family);
        ifa.ifa_prefixlen = static_cast<uint8_t>(prefix_len);
        ifa.ifa_index = static_cast<uint32_t>(index);
        return message(RTM_NEWADDR, seq, &ifa, sizeof(ifa));
    }
    DatagramBuilder &done(uint32_t seq)
    {
        int zero = 0;
        return message(NLMSG_DONE, seq, &zero, sizeof(zero));
    }
    // A size below sizeof(nlmsgerr) cuts the payload. With 2, two bytes of the code are copied and
    // padded to four, so the message is 16 + 4 = 20 bytes long instead of the full 16 + 20 = 36.
    DatagramBuilder &error(uint32_t seq, int code, size_t size = sizeof(nlmsgerr))
    {
        nlmsgerr err{};
        err.error = code;
        return message(NLMSG_ERROR, seq, &err, size);
    }
    DatagramBuilder &attr(uint16_t type, const void *data, size_t size)
    {
        // rta_len holds the header and the payload without padding, while append pads the buffer.
        // A 3-byte payload gives rta_len 7 and takes up 8 bytes, which is how a reader of
        // attributes expects to step over it.
        rtattr rta{static_cast<unsigned short>(RTA_LENGTH(size)), type};
        append(&rta, sizeof(rta));
        append(data, size);
        return *this;
    }
    // The terminating zero is part of the payload: "lo" is sent as 3 bytes, and a label of 16
    // characters as 17.
    DatagramBuilder &attr(uint16_t type, const std::string &text) { return attr(type, text.c_str(), text.size() + 1); }
    DatagramBuilder &inet(uint16_t type, const char *text)
    {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return attr(type, &a, sizeof(a));
    }

    // The datagram, with the netlink_res that keeps it for the request `seq`.
    netlink_res *chunk(uint32_t seq)
    {
        // Without this the last message would keep length 0. The result points into bytes_ and at
        // chunk_, so appending afterwards may leave nlh dangling, and the builder has to outlive
        // the chunk.
        close_message();
        chunk_ = netlink_res{nullptr, reinterpret_cast<nlmsghdr *>(bytes_.data()), bytes_.size(), seq};
        return &chunk_;
    }
    // data() and size() both go through chunk(0), which overwrites chunk_ but not the bytes.
    // Either may run first when both are arguments of one call, since closing a closed message
    // does nothing.
    const nlmsghdr *data() { return chunk(0)->nlh; }
    size_t size() { return chunk(0)->size; }

private:
    void append(const void *data, size_t size)
    {
        const auto *from = static_cast<const unsigned char *>(data);
        bytes_.insert(bytes_.end(), from, from + size);
        // Zero padding to a multiple of four after each piece keeps the next header or attribute
        // aligned. The padding also ends up in nlmsg_len, because close_message measures the
        // buffer as it stands.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }
    void close_message()
    {
        if (start_ == kNone)
            return;
        const uint32_t length = static_cast<uint32_t>(bytes_.size() - start_);
        // nlmsg_len is the first field of nlmsghdr, so the length is written at the very start of
        // the message. memcpy avoids a typed write into a byte buffer.
        std::memcpy(bytes_.data() + start_, &length, sizeof(length));
        start_ = kNone;
    }

    // Marks that no message is open. Zero cannot serve, because the first message starts at offset
    // 0.
    static constexpr size_t kNone = SIZE_MAX;
    std::vector<unsigned char> bytes_;
    size_t start_ = kNone;
    netlink_res chunk_{};
};

netlink_handle handle(uint32_t pid, uint32_t seq)
{
    netlink_handle h{};
    // No socket is needed: the judging and building tests hand over memory directly. The restart
    // test passes this handle to __netlink_open, which has to supply a real descriptor.
    h.fd = -1;
    h.pid = pid;
    h.seq = seq;
    return h;
}

// The two dumps of one attempt: links answering seq 10, addresses answering 11.
struct Dumps {
    DatagramBuilder links;
    DatagramBuilder addrs;
    // Judged as __netlink_request judges them, then built.
    int build(ifaddrs **head)
    {
        // Each dump is ended here, so a test adds just its links and addresses. Call build once
        // per Dumps, after the last message has been added, since a second call would append
        // another pair of end messages.
        links.done(10);
        addrs.done(11);
        netlink_handle h = handle(kPid, 10);
        netlink_res *first = links.chunk(10);
        netlink_res *second = addrs.chunk(11);
        EXPECT_EQ(ifaddrs_build::judge_datagram(h, 0, 0, first->nlh, first->size), Datagram::done);
        // The address dump answers the next sequence number. Left at 10, the handle would make
        // judge_datagram ignore the second datagram. The same handle is kept for both, so the
        // links counted in newlink are still there when the list is built.
        h.seq = 11;
        EXPECT_EQ(ifaddrs_build::judge_datagram(h, 0, 0, second->nlh, second->size), Datagram::done);
        // Chains the chunks in the order of the dumps, links before addresses, as the builder has
        // to know a link's index before an address can refer to it. The chunks stay owned by the
        // two DatagramBuilders.
        first->next = second;
        h.nlm_list = first;
        h.end_ptr = second;
        return ifaddrs_build::build_ifaddrs(h, head);
    }
};

// Collects the entries in list order so that tests can index them. The pointers refer to the list
// itself and are dead once nlapi_freeifaddrs has run on the head.
std::vector<const ifaddrs *> walk(const ifaddrs *head)
{
    std::vector<const ifaddrs *> out;
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
        out.push_back(ifa);
    return out;
}

const ifaddrs_storage *storage(const ifaddrs *ifa)
{
    // Works because the ifaddrs handed out is the `ifa` member at the start of its
    // ifaddrs_storage. Use it just on entries that build_ifaddrs made.
    return reinterpret_cast<const ifaddrs_storage *>(ifa);
}

bool all_zero(const void *data, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// ------------------------------------------------------------- datagrams

struct JudgeCase {
    // Becomes part of the test's name, so it may hold letters, digits and underscores but no
    // spaces or dashes.
    const char *name;
    // The port id the datagram came from; 0 is the kernel. A nonzero sender makes the datagram
    // ignored even if it carries a matching error reply.
    uint32_t sender;
    int msg_flags;
    void (*fill)(DatagramBuilder &);
    Datagram verdict;
    int error; // errno after a failed verdict
    int links = 0; // RTM_NEWLINK messages counted
};

// The handle in these cases has port kPid and sequence 5. Messages are judged in order and those
// of another sequence or port are stepped over: an error for sequence 4 does no harm before a link
// for 5. A done message ends the walk, so the link after it is not counted and an error after it
// is not seen. A datagram with no matching message is ignored.
const JudgeCase kJudgeCases[] = {
    {"LinksOfTheRequest", 0, 0, [](DatagramBuilder &d) { d.link(5, 1, 0).link(5, 2, 0); }, Datagram::kept, 0, 2},
    {"LinksThenDone", 0, 0, [](DatagramBuilder &d) { d.link(5, 1, 0).done(5).link(5, 2, 0); }, Datagram::done, 0, 1},
    {"FromAnotherSender", 4321, 0, [](DatagramBuilder &d) { d.error(5, -EPERM); }, Datagram::ignored, 0},
    {"OnlyAnotherSequence", 0, 0, [](DatagramBuilder &d) { d.link(4, 1, 0).done(4); }, Datagram::ignored, 0},
    {"OnlyAnotherPort", 0, 0, [](DatagramBuilder &d) { d.message(RTM_NEWLINK, 5, "\0\0\0\0", 4, kPid + 1); },
     Datagram::ignored, 0},
    {"Truncated", 0, MSG_TRUNC, [](DatagramBuilder &d) { d.link(5, 1, 0); }, Datagram::failed, EMSGSIZE},
    {"ErrorReply", 0, 0, [](DatagramBuilder &d) { d.link(5, 1, 0).error(5, -EPERM); }, Datagram::failed, EPERM},
    {"ErrorReplyTooShort", 0, 0, [](DatagramBuilder &d) { d.error(5, -EPERM, 2); }, Datagram::failed, EIO},
    {"ErrorReplyWithoutError", 0, 0, [](DatagramBuilder &d) { d.error(5, 0); }, Datagram::failed, EIO},
    {"ErrorReplyOfNoErrno", 0, 0, [](DatagramBuilder &d) { d.error(5, INT_MIN); }, Datagram::failed, EIO},
    {"ErrorOfAnotherSequence", 0, 0, [](DatagramBuilder &d) { d.error(4, -EPERM).link(4, 1, 0).link(5, 1, 0); }, Datagram::kept, 0, 1},
    {"DoneEndsBeforeAnError", 0, 0, [](DatagramBuilder &d) { d.done(5).error(5, -EPERM); }, Datagram::done, 0},
};

class Judge : public testing::TestWithParam<JudgeCase> {};

// googletest prints the parameter through this in its messages; without it a case would appear as
// a dump of its raw bytes.
void PrintTo(const JudgeCase &c, std::ostream *out)
{
    *out << c.name;
}

TEST_P(Judge, Verdict)
{
    DatagramBuilder d;
    GetParam().fill(d);
    netlink_handle h = handle(kPid, 5);
    // Cleared first so that the value checked below was set by judge_datagram and not left over
    // from an earlier call.
    errno = 0;
    EXPECT_EQ(ifaddrs_build::judge_datagram(h, GetParam().sender, GetParam().msg_flags, d.data(), d.size()),
              GetParam().verdict);
    if (GetParam().verdict == Datagram::failed) {
        EXPECT_EQ(errno, GetParam().error);
    }
    // Failed and ignored datagrams must leave the count at 0, even when links came first:
    // "ErrorReply" has a good link before its error and still expects no links.
    const bool kept = GetParam().verdict == Datagram::kept || GetParam().verdict == Datagram::done;
    EXPECT_EQ(h.newlink, kept ? GetParam().links : 0) << "links of kept datagrams are counted";
}

INSTANTIATE_TEST_SUITE_P(Datagrams, Judge, testing::ValuesIn(kJudgeCases),
                         [](const testing::TestParamInfo<JudgeCase> &param) { return std::string(param.param.name); });

// ----------------------------------------------------------------- blocks

TEST(IfaddrsBuild, DumpsWithoutLinksOrAddressesGiveANullList)
{
    Dumps dumps;
    // An invalid non-null start value, so that a null head afterwards proves build_ifaddrs wrote
    // it.
    ifaddrs *head = reinterpret_cast<ifaddrs *>(0x1);
    EXPECT_EQ(dumps.build(&head), 0);
    EXPECT_EQ(head, nullptr);
}

// The address on link 1 is good, but one address on index 9 spoils the whole attempt. The caller
// gets -EAGAIN and a null head, never the part that was already built.
TEST(IfaddrsBuild, AnAddressOfAnUnknownLinkRestarts)
{
    Dumps dumps;
    dumps.links.link(10, 1, IFF_UP).attr(IFLA_IFNAME, "lo");
    dumps.addrs.address(11, AF_INET, 8, 1).inet(IFA_LOCAL, "127.0.0.1");
    dumps.addrs.address(11, AF_INET, 24, 9).inet(IFA_LOCAL, "10.0.0.1");
    ifaddrs *head = reinterpret_cast<ifaddrs *>(0x1);
    EXPECT_EQ(dumps.build(&head), -EAGAIN);
    EXPECT_EQ(head, nullptr);
}

// A link that came twice leaves a free slot: an address of a link that the
// link dump never named still restarts, never takes an empty, nameless entry.
TEST(IfaddrsBuild, AnAddressOfAnUnknownLinkRestartsWhenTheMapHasRoom)
{
    Dumps dumps;
    dumps.links.link(10, 3, IFF_UP).attr(IFLA_IFNAME, "a");
    dumps.links.link(10, 3, IFF_UP).attr(IFLA_IFNAME, "a");
    dumps.addrs.address(11, AF_INET, 24, 3).inet(IFA_LOCAL, "10.0.0.1");
    dumps.addrs.address(11, AF_INET, 24, 7).inet(IFA_LOCAL, "10.0.7.1");
    ifaddrs *head = reinterpret_cast<ifaddrs *>(0x1);
    EXPECT_EQ(dumps.build(&head), -EAGAIN);
    EXPECT_EQ(head, nullptr);
}

// Three link messages are counted, but index 3 comes twice, so two slots are filled. The list has
// to jump over the unused slot and go on to the address entry, which takes its name and flags from
// the link's final state, "a2" with IFF_RUNNING.
TEST(IfaddrsBuild, LinksFilledFewerThanCountedAreSkipped)
{
    Dumps dumps;
    dumps.links.link(10, 3, IFF_UP).attr(IFLA_IFNAME, "a");
    dumps.links.link(10, 3, IFF_UP | IFF_RUNNING).attr(IFLA_IFNAME, "a2");
    dumps.links.link(10, 4, 0).attr(IFLA_IFNAME, "b");
    dumps.addrs.address(11, AF_INET, 24, 3).inet(IFA_LOCAL, "10.0.0.1");
    ifaddrs *head = nullptr;
    ASSERT_EQ(dumps.build(&head), 0);
    const auto entries = walk(head);
    ASSERT_EQ(entries.size(), 3u) << "two links, one address; the third link slot stays out";
    EXPECT_STREQ(entries[0]->ifa_name, "a2") << "the later message of an index overwrites";
    EXPECT_STREQ(entries[1]->ifa_name, "b");
    EXPECT_STREQ(entries[2]->ifa_name, "a2");
    EXPECT_EQ(entries[2]->ifa_flags, unsigned(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(entries[0], head);
    nlapi_freeifaddrs(head);
}

TEST(IfaddrsBuild, OverlongAddressesStayInsideTheirSlots)
{
    Dumps dumps;
    // Payload sizes picked around the slot. A link address has 12 bytes of sockaddr_ll before it
    // and keeps 24; another family has 2 bytes before it and keeps 34. Both come to 36 bytes.
    const std::vector<unsigned char> hw30(30, 0xab), hw37(37, 0xcd), other36(36, 0xee);
    dumps.links.link(10, 1, 0, 32).attr(IFLA_IFNAME, "ib0").attr(IFLA_ADDRESS, hw30.data(), hw30.size())
        .attr(IFLA_BROADCAST, hw37.data(), hw37.size());
    dumps.addrs.address(11, 99, 16, 1).attr(IFA_ADDRESS, other36.data(), other36.size())
        .attr(IFA_LABEL, "a-label-of-17-ch");
    ifaddrs *head = nullptr;
    ASSERT_EQ(dumps.build(&head), 0);
    const auto entries = walk(head);
    ASSERT_EQ(entries.size(), 2u);

    const ifaddrs_storage *link = storage(entries[0]);
    // The address pointer leads into the entry's own storage, so an entry cannot be copied
    // elsewhere without its pointers still referring to the old place.
    ASSERT_EQ(link->ifa.ifa_addr, &link->addr.sa);
    EXPECT_EQ(link->addr.sl.sll_family, AF_PACKET);
    EXPECT_EQ(link->addr.sl.sll_hatype, 32);
    EXPECT_EQ(link->addr.sl.sll_halen, 24) << "24 of the 30 bytes fit the slot";
    EXPECT_EQ(std::memcmp(link->addr.sl.sll_addr, hw30.data(), 24), 0);
    EXPECT_TRUE(all_zero(&link->netmask, sizeof(link->netmask))) << "nothing written past the slot";
    EXPECT_EQ(link->ifa.ifa_broadaddr, nullptr) << "a 37-byte broadcast address is not taken";

    const ifaddrs_storage *addr = storage(entries[1]);
    ASSERT_EQ(addr->ifa.ifa_addr, &addr->addr.sa);
    EXPECT_EQ(addr->addr.sa.sa_family, 99);
    EXPECT_EQ(std::memcmp(addr->addr.sa.sa_data, other36.data(), 34), 0);
    ASSERT_EQ(addr->ifa.ifa_netmask, &addr->netmask.sa) << "other families get a netmask of zero bytes";
    EXPECT_EQ(addr->netmask.sa.sa_family, 99);
    // Skips the two bytes of sa_family, which are set to 99. The prefix length of 16 leaves no
    // mask bits, as the mask layout of an unknown family is not known.
    EXPECT_TRUE(all_zero(reinterpret_cast<const char *>(&addr->netmask) + 2, sizeof(addr->netmask) - 2));
    EXPECT_STREQ(addr->ifa.ifa_name, "ib0") << "a 17-byte label does not fit the name area";
    nlapi_freeifaddrs(head);
}

// The first attribute may fill the address slot and a later IFA_LOCAL take it over, so the result
// depends on order. ifa_broadaddr and ifa_dstaddr share one union: in the first address the
// IFA_BROADCAST that comes last is what remains, in the second the peer is left there.
TEST(IfaddrsBuild, AttributeOrderDecidesTheSlots)
{
    Dumps dumps;
    dumps.links.link(10, 2, IFF_UP | IFF_POINTOPOINT).attr(IFLA_IFNAME, "p0");
    // IPv4 as the kernel orders it: IFA_ADDRESS, IFA_LOCAL, IFA_BROADCAST.
    dumps.addrs.address(11, AF_INET, 24, 2).inet(IFA_ADDRESS, "10.0.0.1").inet(IFA_LOCAL, "10.0.0.1")
        .inet(IFA_BROADCAST, "10.0.0.255");
    dumps.addrs.address(11, AF_INET, 32, 2).inet(IFA_ADDRESS, "10.0.1.2").inet(IFA_LOCAL, "10.0.1.1");
    dumps.addrs.address(11, AF_INET, 33, 2).inet(IFA_ADDRESS, "10.0.2.1");
    // A 3-byte IPv4 payload: the family is set, the bytes are not.
    dumps.addrs.address(11, AF_INET, 20, 2).attr(IFA_ADDRESS, "\x0a\x0b\x0c", 3);
    ifaddrs *head = nullptr;
    ASSERT_EQ(dumps.build(&head), 0);
    const auto entries = walk(head);
    ASSERT_EQ(entries.size(), 5u);
    // Gives "null" for a missing address so that it can be compared like the others. It reads the
    // bytes as IPv4 without looking at the family, so pass it AF_INET addresses.
    auto text = [](const sockaddr *sa) {
        if (sa == nullptr)
            return std::string("null");
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof(buf));
        return std::string(buf);
    };
    EXPECT_EQ(text(entries[1]->ifa_addr), "10.0.0.1");
    EXPECT_EQ(text(entries[1]->ifa_broadaddr), "10.0.0.255");
    EXPECT_EQ(text(entries[1]->ifa_netmask), "255.255.255.0");
    EXPECT_EQ(text(entries[2]->ifa_addr), "10.0.1.1");
    EXPECT_EQ(text(entries[2]->ifa_dstaddr), "10.0.1.2") << "IFA_ADDRESS before IFA_LOCAL is the peer";
    EXPECT_EQ(text(entries[3]->ifa_addr), "10.0.2.1");
    EXPECT_EQ(text(entries[3]->ifa_broadaddr), "null");
    EXPECT_EQ(text(entries[3]->ifa_netmask), "255.255.255.255") << "the prefix length is capped at 32";
    EXPECT_EQ(text(entries[4]->ifa_addr), "0.0.0.0");
    // A prefix of 20 is two full bytes and four bits, 0xf0 = 240 in the third byte. The mask comes
    // from the prefix length alone, so the unusable address does not affect it.
    EXPECT_EQ(text(entries[4]->ifa_netmask), "255.255.240.0");
    // Starts at 1 because entry 0 is the link itself; the four addresses carry no label and
    // inherit its name and flags.
    for (size_t i = 1; i < entries.size(); ++i) {
        EXPECT_STREQ(entries[i]->ifa_name, "p0");
        EXPECT_EQ(entries[i]->ifa_flags, unsigned(IFF_UP | IFF_POINTOPOINT));
    }
    nlapi_freeifaddrs(head);
}

TEST(IfaddrsBuild, StatisticsAreCopiedBehindTheEntries)
{
    Dumps dumps;
    rtnl_link_stats a{}, b{};
    a.rx_packets = 11;
    b.tx_bytes = 22;
    dumps.links.link(10, 1, 0).attr(IFLA_STATS, &a, sizeof(a)).attr(IFLA_STATS, &b, sizeof(b));
    dumps.links.link(10, 2, 0).attr(IFLA_STATS, &b, sizeof(b));
    dumps.links.link(10, 3, 0);
    ifaddrs *head = nullptr;
    ASSERT_EQ(dumps.build(&head), 0);
    const auto entries = walk(head);
    ASSERT_EQ(entries.size(), 3u);
    // The entries lie in one array starting at the head, so three of them further on is the first
    // byte after the last entry. The statistics are packed from there: link 1 at offset 0, link 2
    // one rtnl_link_stats later, since the repeated block of link 1 takes no room.
    const char *end_of_entries = reinterpret_cast<const char *>(storage(head) + 3);
    ASSERT_EQ(entries[0]->ifa_data, end_of_entries) << "only the first IFLA_STATS of a link is taken";
    EXPECT_EQ(static_cast<const rtnl_link_stats *>(entries[0]->ifa_data)->rx_packets, 11u);
    ASSERT_EQ(entries[1]->ifa_data, end_of_entries + sizeof(a));
    EXPECT_EQ(static_cast<const rtnl_link_stats *>(entries[1]->ifa_data)->tx_bytes, 22u);
    EXPECT_EQ(entries[2]->ifa_data, nullptr);
    nlapi_freeifaddrs(head);
}

TEST(IfaddrsBuild, MessagesTooShortOrForeignAreNotEntries)
{
    Dumps dumps;
    dumps.links.message(RTM_NEWLINK, 10, "\0\0\0\0", 4);               // shorter than ifinfomsg
    dumps.links.link(10, 1, 0).attr(IFLA_IFNAME, "x");
    // Sixteen zero bytes make a complete ifinfomsg, so the wrong sequence number is the sole
    // reason to leave this message out.
    dumps.links.message(RTM_NEWLINK, 9, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16); // another request
    dumps.addrs.message(RTM_NEWADDR, 11, "\0\0\0", 3);                 // shorter than ifaddrmsg
    // The sequence is right and the payload long enough for an address header; the message type
    // alone keeps it out of the list.
    dumps.addrs.message(RTM_NEWROUTE, 11, "\0\0\0\0\0\0\0\0\0\0\0\0", 12);
    ifaddrs *head = nullptr;
    ASSERT_EQ(dumps.build(&head), 0);
    const auto entries = walk(head);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0]->ifa_name, "x");
    nlapi_freeifaddrs(head);
}

// -------------------------------------------------------------- index map

TEST(IfaddrsLinkMap, SlotsInOrderOfFirstUseUntilFull)
{
    // map_newlink both looks up and inserts: a known index gives its slot again, a new one the
    // next free slot. When the three slots are taken, a new index gets -1 while 7 is still found
    // at slot 1.
    ifaddrs_link_map map{};
    ASSERT_EQ(ifaddrs_build::link_map_init(&map, 3), 0);
    EXPECT_EQ(map_newlink(40, &map), 0);
    EXPECT_EQ(map_newlink(7, &map), 1);
    EXPECT_EQ(map_newlink(40, &map), 0);
    EXPECT_EQ(map_newlink(-5, &map), 2);
    EXPECT_EQ(map_newlink(8, &map), -1) << "the map is full";
    EXPECT_EQ(map_newlink(7, &map), 1);
    ifaddrs_build::link_map_release(&map);
    EXPECT_EQ(map.table, nullptr);
}

TEST(IfaddrsLinkMap, EmptyMapIsFullAndCollidingIndicesStillFindTheirSlots)
{
    ifaddrs_link_map empty{};
    // Setting up a map for zero links succeeds; the first index asked for then finds it full, with
    // no slot to probe.
    ASSERT_EQ(ifaddrs_build::link_map_init(&empty, 0), 0);
    EXPECT_EQ(map_newlink(1, &empty), -1);
    ifaddrs_build::link_map_release(&empty);

    ifaddrs_link_map map{};
    ASSERT_EQ(ifaddrs_build::link_map_init(&map, 1000), 0);
    // These indices differ only above bit 15, so a table position taken from the low bits would be
    // the same for each. The pass in reverse checks that a slot is found again whatever was
    // inserted after it.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(map_newlink(i << 16, &map), i);
    for (int i = 999; i >= 0; --i)
        ASSERT_EQ(map_newlink(i << 16, &map), i);
    EXPECT_EQ(map_newlink(1, &map), -1);
    ifaddrs_build::link_map_release(&map);
}

// ------------------------------------------------------------ the kernel

// A link with an address created between the link dump and the address dump: the attempt gives
// -EAGAIN and frees what it built; the next attempt sees the link.
TEST(IfaddrsRestart, LinkAddedBetweenTheDumps)
{
    nt::CallProbe probe;
    netlink_handle h = handle(0, 0);
    ASSERT_EQ(__netlink_open(&h), 0);
    h.seq = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(__netlink_request(&h, RTM_GETLINK), 0);
    // Has to run between the two requests: the link dump is complete and lacks late0, while the
    // address dump to come includes its address.
    nt::must("ip link add late0 type veth peer name late1 && ip addr add 10.77.0.1/24 dev late0");
    // A new sequence number separates the address replies from those of the link dump, which stay
    // in the handle's list.
    ++h.seq;
    ASSERT_EQ(__netlink_request(&h, RTM_GETADDR), 0);
    ifaddrs *head = reinterpret_cast<ifaddrs *>(0x1);
    EXPECT_EQ(ifaddrs_build::build_ifaddrs(h, &head), -EAGAIN);
    EXPECT_EQ(head, nullptr);
    __netlink_free_handle(&h);
    __netlink_close(&h);

    ASSERT_EQ(getifaddrs_internal(&head), 0);
    int late = 0;
    for (const ifaddrs *ifa : walk(head))
        late += std::strcmp(ifa->ifa_name, "late0") == 0;
    // One link entry and one IPv4 address. The link is never brought up, so it has no IPv6
    // link-local address that would make a third.
    EXPECT_EQ(late, 2) << "its link entry and its address entry";
    nlapi_freeifaddrs(head);
    probe.expect_unchanged("two attempts");
}

} // namespace
