// The monitor's reading of notifications the kernel will not send on demand:
// messages cut short, attributes shorter than their type, lengths that are
// not a multiple of 4 at the end of a datagram or a message, and the families
// the monitor passes over. (Datagrams from a process that is not the kernel
// and truncated ones never reach it: the exchange's batch receive, in
// netlink_exchange_test.cpp.)
#include "monitor_message.h"
#include "fake_netlink.h"
#include "testsupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/if.h>

namespace {

using nt::attr;
using nt::Bytes;
using nt::bytes_of;
using nt::bytes_of_text;
using nt::message;
using nt::nest;

template <size_t N>
Bytes raw(const uint8_t (&data)[N])
{
    return Bytes(data, data + N);
}

Bytes u32(uint32_t value)
{
    return bytes_of(value);
}

Bytes link_message(uint16_t type, uint8_t family, std::initializer_list<Bytes> attrs)
{
    ifinfomsg ifi{};
    ifi.ifi_family = family;
    ifi.ifi_index = 7;
    ifi.ifi_flags = IFF_UP | IFF_BROADCAST;
    return message(type, 0, {bytes_of(ifi), nt::concat(attrs)});
}

// The events of one datagram from the kernel.
std::vector<nlapi_event> events_of(const Bytes &datagram, unsigned kinds = NLAPI_MONITOR_ALL)
{
    std::vector<nlapi_event> out;
    monitor::events_from_datagram(datagram.data(), datagram.size(), kinds, "blue", out);
    return out;
}

TEST(MonitorMessage, LinkFactsAndWhatIsLeftOut)
{
    const Bytes full = link_message(RTM_NEWLINK, AF_UNSPEC,
                                    {attr(IFLA_IFNAME, bytes_of_text("eth0", true)), attr(IFLA_MTU, u32(1400)),
                                     attr(IFLA_MASTER, u32(3)), attr(IFLA_OPERSTATE, Bytes{static_cast<uint8_t>(IF_OPER_UP)}),
                                     nest(IFLA_LINKINFO, {attr(IFLA_INFO_KIND, bytes_of_text("veth", true))}),
                                     attr(IFLA_ADDRESS, Bytes{2, 0, 0, 0, 0, 7}), attr(IFLA_GROUP, u32(42)),
                                     attr(IFLA_IFALIAS, bytes_of_text("uplink to the core", true))});
    auto events = events_of(full);
    ASSERT_EQ(events.size(), 1u);
    const nlapi_event &e = events[0];
    EXPECT_EQ(e.kind, NLAPI_EVENT_LINK);
    EXPECT_EQ(e.action, NLAPI_EVENT_NEW);
    EXPECT_STREQ(e.vrf, "blue");
    EXPECT_EQ(e.data.link.ifindex, 7);
    EXPECT_EQ(e.data.link.flags, static_cast<uint32_t>(IFF_UP | IFF_BROADCAST));
    EXPECT_STREQ(e.data.link.ifname, "eth0");
    EXPECT_EQ(e.data.link.mtu, 1400u);
    EXPECT_EQ(e.data.link.master, 3);
    EXPECT_EQ(e.data.link.operstate, IF_OPER_UP);
    EXPECT_STREQ(e.data.link.kind, "veth");
    const uint8_t mac[] = {2, 0, 0, 0, 0, 7};
    ASSERT_EQ(e.data.link.lladdr_len, 6);
    EXPECT_EQ(std::memcmp(e.data.link.lladdr, mac, 6), 0);
    EXPECT_EQ(e.data.link.group, 42u);
    EXPECT_STREQ(e.data.link.alias, "uplink to the core");

    // Attributes shorter than their type are left out; an unterminated name
    // longer than the field is cut to fit, terminated.
    const Bytes short_attrs = link_message(
        RTM_DELLINK, AF_UNSPEC,
        {attr(IFLA_IFNAME, bytes_of_text("a-name-longer-than-sixteen", false)), attr(IFLA_MTU, Bytes{1, 2}),
         attr(IFLA_MASTER, Bytes{}), attr(IFLA_OPERSTATE, Bytes{}),
         nest(IFLA_LINKINFO, {attr(IFLA_INFO_KIND, bytes_of_text("0123456789abcdefXYZ", false))}),
         attr(IFLA_ADDRESS, Bytes(33, 0xab)), attr(IFLA_GROUP, Bytes{9}),
         attr(IFLA_IFALIAS, Bytes(300, 'a'))});
    events = events_of(short_attrs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, NLAPI_EVENT_DEL);
    EXPECT_STREQ(events[0].data.link.ifname, "a-name-longer-t");
    EXPECT_EQ(events[0].data.link.mtu, 0u);
    EXPECT_EQ(events[0].data.link.master, 0);
    EXPECT_EQ(events[0].data.link.operstate, 0);
    EXPECT_STREQ(events[0].data.link.kind, "0123456789abcde");
    EXPECT_EQ(events[0].data.link.lladdr_len, 0) << "an address longer than the record's room is left out";
    EXPECT_EQ(events[0].data.link.group, 0u);
    EXPECT_EQ(std::string(events[0].data.link.alias), std::string(255, 'a'));
    // What the record does not fill is zero, to its last byte.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&events[0]);
    const size_t end = offsetof(nlapi_event, data) + sizeof(nlapi_event_link);
    EXPECT_TRUE(std::all_of(bytes + end, bytes + sizeof(nlapi_event), [](uint8_t b) { return b == 0; }));
}

// The answers of a VRF's own dump (sent to its port): its messages with the
// dump's sequence number are events like the notifications among them, its
// end is told with its error and whether the kernel's tables changed
// meanwhile; the answers of a dump given up (another sequence number) are
// passed over.
TEST(MonitorMessage, DumpAnswers)
{
    constexpr uint32_t port = 77, seq = 5;
    auto answer = [](Bytes msg, uint32_t to, uint32_t number, uint16_t flags) {
        nlmsghdr header;
        std::memcpy(&header, msg.data(), sizeof(header));
        header.nlmsg_pid = to;
        header.nlmsg_seq = number;
        header.nlmsg_flags |= flags;
        std::memcpy(msg.data(), &header, sizeof(header));
        return msg;
    };
    const Bytes link = link_message(RTM_NEWLINK, AF_UNSPEC, {attr(IFLA_IFNAME, bytes_of_text("eth0", true))});
    const Bytes other = link_message(RTM_NEWLINK, AF_UNSPEC, {attr(IFLA_IFNAME, bytes_of_text("eth1", true))});
    auto done = [&](int32_t result, uint16_t flags = 0) {
        return answer(message(NLMSG_DONE, NLM_F_MULTI, {bytes_of(result)}), port, seq, flags);
    };
    struct Case {
        const char *name;
        Bytes datagram;
        size_t events;
        bool ended;
        bool interrupted;
        int error;
    };
    const Case cases[] = {
        {"content, a notification between, the end",
         nt::concat({answer(link, port, seq, NLM_F_MULTI), answer(other, 4242, 0, 0), done(0)}), 2, true, false, 0},
        {"a dump given up", nt::concat({answer(link, port, seq - 1, NLM_F_MULTI), answer(done(0), port, seq - 1, 0)}), 0,
         false, false, 0},
        {"interrupted", nt::concat({answer(link, port, seq, NLM_F_MULTI | NLM_F_DUMP_INTR), done(0, NLM_F_DUMP_INTR)}), 1,
         true, true, 0},
        {"refused", answer(nt::ack(EBUSY), port, seq, 0), 0, true, false, EBUSY},
        {"an end with no errno of the kernel's", done(INT32_MIN), 0, true, false, EIO},
        {"not ended yet", answer(link, port, seq, NLM_F_MULTI), 1, false, false, 0},
    };
    for (const Case &c : cases) {
        std::vector<nlapi_event> out;
        monitor::DumpWatch watch{port, seq};
        monitor::events_from_datagram(c.datagram.data(), c.datagram.size(), NLAPI_MONITOR_ALL, "blue", out, &watch);
        EXPECT_EQ(out.size(), c.events) << c.name;
        EXPECT_EQ(watch.ended, c.ended) << c.name;
        EXPECT_EQ(watch.interrupted, c.interrupted) << c.name;
        EXPECT_EQ(watch.error, c.error) << c.name;
    }
}

TEST(MonitorMessage, AddressesLocalPeerAndBroadcast)
{
    const uint8_t local[] = {10, 0, 0, 1}, peer[] = {10, 0, 0, 2}, brd[] = {10, 0, 0, 255};
    auto addr_message = [](uint8_t family, std::initializer_list<Bytes> attrs) {
        ifaddrmsg ifa{};
        ifa.ifa_family = family;
        ifa.ifa_prefixlen = 24;
        ifa.ifa_scope = RT_SCOPE_LINK;
        ifa.ifa_flags = IFA_F_PERMANENT;
        ifa.ifa_index = 9;
        return message(RTM_NEWADDR, 0, {bytes_of(ifa), nt::concat(attrs)});
    };
    // Point-to-point: IFA_LOCAL is the own address, IFA_ADDRESS the peer.
    auto events = events_of(addr_message(AF_INET, {attr(IFA_ADDRESS, raw(peer)), attr(IFA_LOCAL, raw(local)),
                                                   attr(IFA_LABEL, bytes_of_text("ppp0", true)),
                                                   attr(IFA_FLAGS, u32(IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))}));
    ASSERT_EQ(events.size(), 1u);
    const nlapi_event_addr &p = events[0].data.addr;
    EXPECT_EQ(p.ifindex, 9);
    EXPECT_EQ(p.family, AF_INET);
    EXPECT_EQ(p.prefixlen, 24);
    EXPECT_EQ(p.scope, RT_SCOPE_LINK);
    EXPECT_EQ(p.flags, static_cast<uint32_t>(IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE));
    EXPECT_EQ(p.local.version, NETWORK_IP_VERSION_4);
    EXPECT_EQ(std::memcmp(p.local.addr, local, 4), 0);
    EXPECT_EQ(p.peer.version, NETWORK_IP_VERSION_4);
    EXPECT_EQ(std::memcmp(p.peer.addr, peer, 4), 0);
    EXPECT_STREQ(p.label, "ppp0");
    // A broadcast interface: the same address twice is no peer.
    events = events_of(addr_message(AF_INET, {attr(IFA_ADDRESS, raw(local)), attr(IFA_LOCAL, raw(local)),
                                              attr(IFA_BROADCAST, raw(brd))}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.addr.peer.version, 0u);
    EXPECT_EQ(events[0].data.addr.flags, static_cast<uint32_t>(IFA_F_PERMANENT));
    EXPECT_EQ(std::memcmp(events[0].data.addr.broadcast.addr, brd, 4), 0);
    // IPv6 gives IFA_ADDRESS alone; an address of the wrong length is none.
    uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8};
    six[15] = 1;
    events = events_of(addr_message(AF_INET6, {attr(IFA_ADDRESS, raw(six)), attr(IFA_BROADCAST, raw(brd))}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.addr.local.version, NETWORK_IP_VERSION_6);
    EXPECT_EQ(std::memcmp(events[0].data.addr.local.addr, six, 16), 0);
    EXPECT_EQ(events[0].data.addr.broadcast.version, 0u);
    // Families other than IPv4 and IPv6 are passed over.
    EXPECT_TRUE(events_of(addr_message(AF_PACKET, {attr(IFA_ADDRESS, raw(local))})).empty());
}

TEST(MonitorMessage, Neighbours)
{
    auto neigh_message = [](uint16_t type, uint8_t family, std::initializer_list<Bytes> attrs) {
        ndmsg ndm{};
        ndm.ndm_family = family;
        ndm.ndm_ifindex = 4;
        ndm.ndm_state = NUD_REACHABLE;
        return message(type, 0, {bytes_of(ndm), nt::concat(attrs)});
    };
    const uint8_t dst[] = {192, 0, 2, 2}, mac[] = {2, 0, 0, 0, 0, 9};
    auto events = events_of(neigh_message(RTM_DELNEIGH, AF_INET, {attr(NDA_DST, raw(dst)), attr(NDA_LLADDR, raw(mac))}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, NLAPI_EVENT_DEL);
    EXPECT_EQ(events[0].data.neigh.ifindex, 4);
    EXPECT_EQ(events[0].data.neigh.state, NUD_REACHABLE);
    EXPECT_EQ(events[0].data.neigh.dst.version, NETWORK_IP_VERSION_4);
    ASSERT_EQ(events[0].data.neigh.lladdr_len, 6);
    EXPECT_EQ(std::memcmp(events[0].data.neigh.lladdr, mac, 6), 0);
    // A link-layer address longer than the record's room is left out.
    const Bytes long_lladdr(40, 0xab);
    events = events_of(neigh_message(RTM_NEWNEIGH, AF_INET, {attr(NDA_LLADDR, long_lladdr)}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.neigh.lladdr_len, 0);
    // The bridge's forwarding entries are passed over.
    EXPECT_TRUE(events_of(neigh_message(RTM_NEWNEIGH, AF_BRIDGE, {attr(NDA_LLADDR, raw(mac))})).empty());
}

TEST(MonitorMessage, WhatIsPassedOver)
{
    const Bytes link = link_message(RTM_NEWLINK, AF_UNSPEC, {attr(IFLA_IFNAME, bytes_of_text("eth0", true))});
    // Kinds not asked for, the bridge's per-port link messages, other types.
    EXPECT_TRUE(events_of(link, NLAPI_MONITOR_ADDR | NLAPI_MONITOR_NEIGH | NLAPI_MONITOR_VRF).empty());
    EXPECT_TRUE(events_of(link_message(RTM_NEWLINK, AF_BRIDGE, {})).empty());
    EXPECT_TRUE(events_of(message(RTM_NEWROUTE, 0, {Bytes(12, 0)})).empty());
    // A message shorter than its family header; a datagram whose length runs past its end.
    EXPECT_TRUE(events_of(message(RTM_NEWLINK, 0, {Bytes(4, 0)})).empty());
    const Bytes cut(link.begin(), link.end() - 4);
    EXPECT_TRUE(events_of(cut).empty());
    // Two messages in one datagram: both.
    EXPECT_EQ(events_of(nt::concat({link, link})).size(), 2u);
}

// A last message or attribute whose length is not a multiple of 4 ends the
// walk: nothing beyond the datagram is read, and what lies there in memory
// (here a message and an attribute that would each make themselves seen)
// gives nothing. Each input is a kinds byte, then the datagram.
TEST(MonitorMessage, UnalignedLastLengthsEndTheWalk)
{
    auto from_hex = [](const char *hex) {
        Bytes out;
        for (const char *at = hex; at[0] != '\0' && at[1] != '\0'; at += 2)
            out.push_back(static_cast<uint8_t>(std::stoi(std::string(at, 2), nullptr, 16)));
        return out;
    };
    ifinfomsg ifi{};
    Bytes last_attr = nt::concat({nt::bytes_of(nlmsghdr{37, RTM_NEWLINK, 0, 0, 0}), bytes_of(ifi),
                                  nt::bytes_of(rtattr{5, IFLA_OPERSTATE}), Bytes{IF_OPER_UP, 0, 0, 0}});
    Bytes last_attr_input{NLAPI_MONITOR_ALL};
    last_attr_input.insert(last_attr_input.end(), last_attr.begin(), last_attr.end());
    // Beyond each datagram, where a walk past its end would land (the next
    // message 4-aligned after the first, the next attribute right after the
    // message): a link message, a name attribute.
    const Bytes ghost_link =
        nt::concat({Bytes(3, 0), link_message(RTM_NEWLINK, AF_UNSPEC, {attr(IFLA_IFNAME, bytes_of_text("ghost", true))})});
    const Bytes ghost_name = attr(IFLA_IFNAME, bytes_of_text("ghost", true));
    struct Case {
        const char *name;
        Bytes input;
        Bytes beyond;
        size_t events;
    };
    const Case cases[] = {
        {"a 17-byte message alone", from_hex("0f1100000003000000000000000000000078"), ghost_link, 0},
        {"a link message of 37 bytes in a 40-byte datagram", last_attr_input, ghost_name, 1},
    };
    for (const Case &c : cases) {
        ASSERT_GE(c.input.size(), 2u) << c.name;
        const unsigned kinds = c.input[0];
        Bytes memory(c.input.begin() + 1, c.input.end());
        const size_t length = memory.size();
        memory.insert(memory.end(), c.beyond.begin(), c.beyond.end());
        std::vector<nlapi_event> out;
        monitor::events_from_datagram(memory.data(), length, kinds, "blue", out);
        EXPECT_EQ(out.size(), c.events) << c.name;
        for (const nlapi_event &e : out) {
            EXPECT_STREQ(e.data.link.ifname, "") << c.name;
            EXPECT_EQ(e.data.link.operstate, IF_OPER_UP) << c.name;
        }
    }
}

} // namespace
