// The switchport VLAN query against a fake kernel, on any kernel: the dumps
// of a VLAN-filtering bridge with switch ports, port channels and bonds,
// captured in the VM tier (tests/fixtures/switchport/capture-scene), replayed
// through the library's own rtnl_open socket; and single messages for the
// cases no kernel gives on demand.
#include "fake_netlink.h"
#include "netlink_compat.h"
#include "nlapi.h"
#include "rtnl_interpose.h"
#include "switchport_internal.h"
#include "switchport_oracle.h"
#include "testsupport.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using nt::attr;
using nt::Bytes;
using nt::bytes_of;
using nt::FakeNetlinkPeer;
using nt::PortVlans;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

const std::string fixtures = NLAPI_TEST_FIXTURES "/switchport/";
using nt::untouched;

// ------------------------------------------------------------ captured dumps

// A captured dump: its datagrams as the kernel sent them.
std::vector<Bytes> read_dump(const std::string &file)
{
    std::ifstream in(fixtures + file, std::ios::binary);
    EXPECT_TRUE(in) << fixtures + file;
    std::vector<Bytes> datagrams;
    uint8_t head[4];
    while (in.read(reinterpret_cast<char *>(head), sizeof(head))) {
        const uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
        Bytes datagram(size);
        in.read(reinterpret_cast<char *>(datagram.data()), size);
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

// Calls `visit` with every message of the datagrams; false when a datagram
// does not end with its last whole message.
template <class Visit>
bool each_message(std::vector<Bytes> datagrams, Visit &&visit)
{
    for (Bytes &datagram : datagrams) {
        int left = static_cast<int>(datagram.size());
        auto *h = reinterpret_cast<nlmsghdr *>(datagram.data());
        for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
            visit(h);
        if (left != 0)
            return false;
    }
    return true;
}

// The interface names of the captured namespace, from its full link dump.
std::map<unsigned, std::string> link_names(const std::vector<Bytes> &links)
{
    std::map<unsigned, std::string> names;
    each_message(links, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
        rtattr *tb[IFLA_MAX + 1];
        parse_rtattr(tb, IFLA_MAX, IFLA_RTA(ifi), static_cast<int>(IFLA_PAYLOAD(h)));
        if (tb[IFLA_IFNAME] != nullptr)
            names[static_cast<unsigned>(ifi->ifi_index)] = static_cast<const char *>(RTA_DATA(tb[IFLA_IFNAME]));
    });
    return names;
}

// How many VLAN range begins a bridge dump holds.
int range_begins(const std::vector<Bytes> &bridge_dump)
{
    int begins = 0;
    each_message(bridge_dump, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
        rtattr *tb[IFLA_MAX + 1];
        parse_rtattr(tb, IFLA_MAX, IFLA_RTA(ifi), static_cast<int>(IFLA_PAYLOAD(h)));
        if (tb[IFLA_AF_SPEC] == nullptr)
            return;
        rtattr *af_spec = tb[IFLA_AF_SPEC];
        int left = static_cast<int>(RTA_PAYLOAD(af_spec));
        for (auto *a = static_cast<rtattr *>(RTA_DATA(af_spec)); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            bridge_vlan_info info;
            std::memcpy(&info, RTA_DATA(a), sizeof(info));
            begins += a->rta_type == IFLA_BRIDGE_VLAN_INFO && (info.flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) != 0;
        }
    });
    return begins;
}

nlohmann::json read_json(const std::string &file)
{
    std::ifstream in(fixtures + file);
    return nlohmann::json::parse(in, nullptr, false);
}

// -------------------------------------------------------- built messages

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes text(const char *s)
{
    return nt::bytes_of_text(s, true);
}

Bytes u32(uint32_t v)
{
    return bytes_of(v);
}

Bytes link_message(uint8_t family, int index, const std::vector<Bytes> &attrs, uint16_t type = RTM_NEWLINK)
{
    ifinfomsg ifi{};
    ifi.ifi_family = family;
    ifi.ifi_index = index;
    return nt::message(type, NLM_F_MULTI, {bytes_of(ifi), concat(attrs)});
}

Bytes vlan(uint16_t flags, uint16_t vid)
{
    return attr(IFLA_BRIDGE_VLAN_INFO, bytes_of(bridge_vlan_info{flags, vid}));
}

// A bridge port's message of the AF_BRIDGE dump with these IFLA_AF_SPEC entries.
Bytes bridge_port(int index, const std::vector<Bytes> &af_spec)
{
    return link_message(AF_BRIDGE, index, {attr(IFLA_MASTER, u32(2)), attr(IFLA_AF_SPEC, concat(af_spec))});
}

// A link of the full dump whose master is `master`, with this slave kind
// (none when null).
Bytes member_link(int index, uint32_t master, const char *slave_kind)
{
    std::vector<Bytes> linkinfo = {attr(IFLA_INFO_KIND, text("dummy"))};
    if (slave_kind != nullptr)
        linkinfo.push_back(attr(IFLA_INFO_SLAVE_KIND, text(slave_kind)));
    return link_message(AF_UNSPEC, index, {attr(IFLA_MASTER, u32(master)), attr(IFLA_LINKINFO, concat(linkinfo))});
}

// A message cut to `length` bytes, shorter than a link header.
Bytes short_message(uint32_t length)
{
    nlmsghdr h{length, RTM_NEWLINK, NLM_F_MULTI, 0, 0};
    Bytes out = concat({bytes_of(h), Bytes(length - sizeof(h), 0)});
    out.resize(NLMSG_ALIGN(out.size()), 0);
    return out;
}

// The names of the built messages' interfaces, by index.
const std::map<unsigned, std::string> built_names = {
    {2, "br0"},   {3, "swp1"}, {4, "swp2"},  {7, "po1"},  {8, "swp3"}, {9, "swp4"},
    {10, "agg1"}, {11, "pox"}, {12, "po3"},  {13, "eth3"}, {20, "eth1"}, {21, "ge1"},
};

nlapi_switchport *record(nlapi_switchports &list, int i)
{
    return &list.port[i];
}

// ------------------------------------------------------------ the fixture

// Every datagram ends with its last whole message (libnetlink's dump loop
// ends the process on a remnant), and every answer ends its dump.
bool safe_for_libnetlink(const FakeNetlinkPeer::Script &script)
{
    for (const std::vector<Bytes> &answer : script) {
        uint16_t last_type = 0;
        if (!each_message(answer, [&](nlmsghdr *h) { last_type = h->nlmsg_type; }))
            return false;
        const bool eof = !answer.empty() && answer.back().empty();
        if (!eof && last_type != NLMSG_DONE && last_type != NLMSG_ERROR)
            return false;
    }
    return true;
}

class Switchport : public testing::Test {
protected:
    void SetUp() override
    {
        // The C library opens its syslog socket with the first message: do
        // that before any descriptor count.
        log_add(7, "<test> start");
        nt::clear_log();
        fake::reset_rtnl();
        fake::ifnames = &names;
    }
    void TearDown() override { fake::reset_rtnl(); }

    // The query against a fresh fake kernel answering with `script` (what a
    // call leaves unread stays with its peer); the call must leave the
    // thread's namespace and the open descriptors as they were.
    int query(nlapi_switchports *list, const FakeNetlinkPeer::Script &script)
    {
        if (!safe_for_libnetlink(script)) {
            ADD_FAILURE() << "a scripted answer libnetlink's dump loop would not survive";
            return -2;
        }
        peer.reset();
        peer = std::make_unique<FakeNetlinkPeer>();
        fake::rtnl_peer_fd = peer->fd();
        peer->echo_sequence();
        // The probe is taken before the peer's thread starts and checked
        // after it ended: a thread's start and exit may hold descriptors.
        nt::CallProbe probe;
        peer->answer(script);
        const int rc = nlapi_switchport_get_cfg(list);
        peer->wait();
        probe.expect_unchanged();
        return rc;
    }

    std::unique_ptr<FakeNetlinkPeer> peer;
    std::map<unsigned, std::string> names = built_names;
};

nt::LogRecord failed(const char *step)
{
    return nt::debug(std::string("<nlapi_switchport_get_cfg> ") + step + " failed");
}

// ------------------------------------------------- captured dumps replayed

const std::vector<Bytes> bridge_dump = read_dump("bridge_vlans.dump");
const std::vector<Bytes> compressed_bridge_dump = read_dump("bridge_vlans_compressed.dump");
const std::vector<Bytes> links_dump = read_dump("links.dump");

// The ports of the captured bridge that are switch ports or port channels,
// in the dump's order, then the bonded members of po1. eth1 and ge1 are
// neither; agg1 is a bond not named po<N> (its member swp6 gets nothing), the
// team po2's member swp5 has another slave kind, po3 is no bridge port.
const std::vector<std::string> captured_records = {"swp1", "swp2", "po1", "po2", "swp3", "swp4"};
const std::map<std::string, std::string> channel_of = {{"swp3", "po1"}, {"swp4", "po1"}};

TEST_F(Switchport, CapturedDumpsGiveEachPortTheVlansBridgeShows)
{
    names = link_names(links_dump);
    ASSERT_EQ(names.at(8), "swp3");
    ASSERT_EQ(range_begins(bridge_dump), 0);
    ASSERT_GT(range_begins(compressed_bridge_dump), 2) << "the compressed dump should hold VLAN ranges";
    const auto table = nt::bridge_vlan_table(read_json("bridge_vlan_show.json"));
    ASSERT_EQ(table.at("swp1").pvid, 100u);
    ASSERT_FALSE(table.at("swp2").pvid.has_value());

    for (const auto &[first_dump, form] : {std::pair{&bridge_dump, "VLAN by VLAN"},
                                           std::pair{&compressed_bridge_dump, "as ranges"}}) {
        for (int start : {0, 3}) {
            SCOPED_TRACE(std::string(form) + ", count " + std::to_string(start));
            auto list = nt::caller_switchports(start);
            ASSERT_EQ(query(list.get(), {*first_dump, links_dump}), 0);
            ASSERT_EQ(list->count, start + static_cast<int>(captured_records.size()));
            for (int i = 0; i < start; ++i)
                EXPECT_TRUE(untouched(record(*list, i), sizeof(nlapi_switchport))) << "record " << i;
            for (int i = list->count; i < NLAPI_SWITCHPORTS_SIZE; ++i)
                EXPECT_TRUE(untouched(record(*list, i), sizeof(nlapi_switchport))) << "record " << i;
            for (size_t k = 0; k < captured_records.size(); ++k) {
                const nlapi_switchport &got = *record(*list, start + static_cast<int>(k));
                const std::string name = nt::switchport_name(got.desc);
                EXPECT_EQ(name, captured_records[k]);
                nt::expect_filled(got);
                // Only the record's fields are written: its padding keeps the caller's bytes.
                EXPECT_TRUE(untouched(reinterpret_cast<const uint8_t *>(&got) + 9, 3)) << name;
                EXPECT_TRUE(untouched(reinterpret_cast<const uint8_t *>(&got) + 17, 3)) << name;
                const auto channel = channel_of.find(name);
                EXPECT_EQ(nt::record_vlans(got),
                          table.at(channel == channel_of.end() ? name : channel->second))
                    << name;
            }
            // The members' records carry the channel's PVID and whole sets.
            const nlapi_switchport &po1 = *record(*list, start + 2);
            for (int member : {4, 5}) {
                const nlapi_switchport &got = *record(*list, start + member);
                EXPECT_EQ(got.pvid, po1.pvid);
                EXPECT_EQ(std::memcmp(&got.tagged, &po1.tagged, sizeof(got.tagged)), 0);
                EXPECT_EQ(std::memcmp(&got.untagged, &po1.untagged, sizeof(got.untagged)), 0);
            }
            EXPECT_THAT(nt::take_log(), IsEmpty());

            // The two dump requests, in order, on one socket.
            const std::vector<Bytes> requests = peer->requests();
            ASSERT_EQ(requests.size(), 2u);
            nlmsghdr first;
            std::memcpy(&first, requests[0].data(), sizeof(first));
            const auto request = [](uint8_t family, uint32_t filter, uint32_t seq) {
                ifinfomsg ifi{};
                ifi.ifi_family = family;
                return nt::message(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP,
                                   {bytes_of(ifi), attr(IFLA_EXT_MASK, u32(filter))}, seq);
            };
            EXPECT_EQ(requests[0], request(AF_BRIDGE, RTEXT_FILTER_BRVLAN, first.nlmsg_seq));
            EXPECT_EQ(requests[1], request(AF_UNSPEC, RTEXT_FILTER_VF, first.nlmsg_seq + 1));
        }
    }
}

TEST_F(Switchport, ANullListFailsAtTheFirstPort)
{
    names = link_names(links_dump);
    EXPECT_EQ(query(nullptr, {bridge_dump}), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("get_switchport", 29, "PTR_IS_NULL: switchports"),
                                            nt::report("get_port_vlans", 73, "PTR_IS_NULL: switchport"),
                                            failed("rtnl_dump_filter")));
}

// --------------------------------------------------- the bridge port dump

struct PortCase {
    const char *name;
    Bytes message;
    const char *recorded; // the record's interface, or null
    PortVlans vlans;
};

constexpr uint16_t pvid_flag = BRIDGE_VLAN_INFO_PVID;
constexpr uint16_t untagged_flag = BRIDGE_VLAN_INFO_UNTAGGED;
constexpr uint16_t range_begin = BRIDGE_VLAN_INFO_RANGE_BEGIN;
constexpr uint16_t range_end = BRIDGE_VLAN_INFO_RANGE_END;

std::set<unsigned> vlan_range(unsigned first, unsigned last)
{
    std::set<unsigned> out;
    for (unsigned v = first; v <= last; ++v)
        out.insert(v);
    return out;
}

TEST_F(Switchport, BridgePortMessagesIntoRecords)
{
    const Bytes short_entry = attr(IFLA_BRIDGE_VLAN_INFO, bytes_of(pvid_flag)); // flags, no VLAN id
    const Bytes malformed_entry = {2, 0, IFLA_BRIDGE_VLAN_INFO, 0};             // length 2
    const PortCase cases[] = {
        {"VLAN 1 PVID untagged and VLAN 10", bridge_port(3, {vlan(pvid_flag | untagged_flag, 1), vlan(0, 10)}), "swp1",
         {1u, {10}, {1}}},
        {"a range 100-105 untagged", bridge_port(3, {vlan(range_begin, 100), vlan(range_end | untagged_flag, 105)}),
         "swp1", {std::nullopt, {}, vlan_range(100, 105)}},
        {"a range begin alone", bridge_port(3, {vlan(range_begin | untagged_flag, 100)}), "swp1", {}},
        {"a range takes its end's flags", bridge_port(3, {vlan(range_begin, 7), vlan(range_end | pvid_flag, 9)}),
         "swp1", {9u, {7, 8, 9}, {}}},
        {"a range end without a begin starts at VLAN 0, which no set holds",
         bridge_port(3, {vlan(range_end, 3)}), "swp1", {std::nullopt, {1, 2, 3}, {}}},
        {"VLAN 4094 is the last the sets hold", bridge_port(3, {vlan(0, 4094), vlan(0, 4095), vlan(0, 0)}), "swp1",
         {std::nullopt, {4094}, {}}},
        {"no PVID keeps the caller's", bridge_port(3, {vlan(untagged_flag, 5)}), "swp1", {std::nullopt, {}, {5}}},
        {"other attributes are passed over",
         bridge_port(3, {attr(IFLA_BRIDGE_FLAGS, bytes_of(uint16_t{0})), vlan(0, 5)}), "swp1", {std::nullopt, {5}, {}}},
        {"an entry too short for a VLAN is passed over", bridge_port(3, {vlan(0, 6), short_entry}), "swp1",
         {std::nullopt, {6}, {}}},
        {"a malformed attribute ends the walk", bridge_port(3, {vlan(0, 5), malformed_entry, vlan(0, 6)}), "swp1",
         {std::nullopt, {5}, {}}},
        {"a port channel", bridge_port(7, {vlan(0, 20), vlan(0, 30)}), "po1", {std::nullopt, {20, 30}, {}}},
        {"no IFLA_AF_SPEC", link_message(AF_BRIDGE, 3, {attr(IFLA_MASTER, u32(2))}), nullptr, {}},
        {"another family", link_message(AF_UNSPEC, 3, {attr(IFLA_AF_SPEC, vlan(0, 5))}), nullptr, {}},
        {"another message type", link_message(AF_BRIDGE, 3, {attr(IFLA_AF_SPEC, vlan(0, 5))}, RTM_DELLINK), nullptr,
         {}},
        {"known, neither port nor channel", bridge_port(20, {vlan(0, 5)}), nullptr, {}},
        {"a name the configuration does not know", bridge_port(21, {vlan(0, 5)}), nullptr, {}},
        {"an index without a name (the link went away)", bridge_port(50, {vlan(0, 5)}), nullptr, {}},
    };
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto list = nt::caller_switchports(0);
        // A failed name lookup leaves a switch port's name in the buffer, as
        // one that still held an earlier port's name would.
        fake::stale_name = "swp9";
        Bytes message = c.message;
        EXPECT_EQ(get_port_vlans(reinterpret_cast<nlmsghdr *>(message.data()), list.get()), 0);
        ASSERT_EQ(list->count, c.recorded != nullptr ? 1 : 0);
        EXPECT_THAT(nt::take_log(), IsEmpty());
        if (c.recorded == nullptr) {
            EXPECT_TRUE(untouched(record(*list, 0), sizeof(nlapi_switchport)));
            continue;
        }
        const nlapi_switchport &got = *record(*list, 0);
        nt::expect_filled(got);
        EXPECT_EQ(nt::switchport_name(got.desc), c.recorded);
        EXPECT_EQ(nt::record_vlans(got), c.vlans);
    }
}

// ----------------------------------------------------- the full link dump

struct MemberCase {
    const char *name;
    Bytes message;
    int rc;
    std::vector<nt::LogRecord> log;
    const char *recorded; // the member's record, or null
};

TEST_F(Switchport, BondedMembersCopyTheirListedPortChannel)
{
    const MemberCase cases[] = {
        {"a bond member of po1", member_link(8, 7, "bond"), 0, {}, "swp3"},
        {"a member without a slave kind", member_link(8, 7, nullptr), 0, {}, "swp3"},
        {"a member of another kind of master", member_link(8, 7, "team"), 0, {}, nullptr},
        {"a slave kind that only begins with bond", member_link(8, 7, "bonding"), 0, {}, nullptr},
        {"a master not named po<N>", member_link(8, 10, "bond"), 0, {}, nullptr},
        {"a port channel that is not listed", member_link(8, 12, "bond"), 0, {}, nullptr},
        {"a member neither port nor channel", member_link(13, 7, "bond"), 0, {}, nullptr},
        {"no master", link_message(AF_UNSPEC, 8, {attr(IFLA_LINKINFO, attr(IFLA_INFO_SLAVE_KIND, text("bond")))}), 0,
         {}, nullptr},
        {"no link info", link_message(AF_UNSPEC, 8, {attr(IFLA_MASTER, u32(7))}), 0, {}, nullptr},
        {"a master without a name (it went away)", member_link(8, 50, "bond"), 0, {}, nullptr},
        {"a master named po but not a port channel", member_link(8, 11, "bond"), -1,
         {nt::debug("<get_bonded_port_vlans> Kovrconfig_ifname_parse_desc_try failed for pox")}, nullptr},
        {"a member without a name", member_link(51, 7, "bond"), -1,
         {nt::debug("<get_bonded_port_vlans> if_indextoname failed!")}, nullptr},
    };
    for (const MemberCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto list = nt::caller_switchports(0);
        Bytes channel = bridge_port(7, {vlan(pvid_flag | untagged_flag, 1), vlan(0, 200), vlan(untagged_flag, 300)});
        ASSERT_EQ(get_port_vlans(reinterpret_cast<nlmsghdr *>(channel.data()), list.get()), 0);
        ASSERT_EQ(list->count, 1);
        // A failed name lookup leaves the listed channel's name in the buffer.
        fake::stale_name = "po1";
        Bytes message = c.message;
        EXPECT_EQ(get_bonded_port_vlans(reinterpret_cast<nlmsghdr *>(message.data()), list.get()), c.rc);
        EXPECT_EQ(nt::take_log(), c.log);
        ASSERT_EQ(list->count, c.recorded != nullptr ? 2 : 1);
        if (c.recorded == nullptr) {
            EXPECT_TRUE(untouched(record(*list, 1), sizeof(nlapi_switchport)));
            continue;
        }
        const nlapi_switchport &got = *record(*list, 1);
        nt::expect_filled(got);
        EXPECT_EQ(nt::switchport_name(got.desc), c.recorded);
        EXPECT_EQ(nt::record_vlans(got), (PortVlans{1u, {200}, {1, 300}}));
    }
}

// A message whose last attribute runs past its end, as a malformed answer
// may hold one, is read only within its bytes and nothing is printed: each
// message lies in a buffer of exactly its length (a read past it shows under
// the sanitizers), and the attributes before the broken one still count. The
// first case is what fuzzing the callbacks found: a 38-byte bridge port
// message whose one attribute claims 5 bytes where 6 are left.
TEST_F(Switchport, AttributesRunningPastTheMessageAreReadOnlyWithinIt)
{
    const Bytes found_by_fuzzing = {0x26, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00,
                                    0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x26, 0x00, 0x00, 0x10, 0x00, 0x02, 0x01,
                                    0x80, 0x00, 0x00, 0x00, 0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0xf8, 0xf8};
    const Bytes broken_last = {0x05, 0x00, 0x00, 0x00, 0xf8, 0xf8}; // claims 5 bytes, 8 with its padding
    // The message with `tail` after its attributes, its length the whole.
    auto with_tail = [](Bytes message, const Bytes &tail) {
        message.insert(message.end(), tail.begin(), tail.end());
        const auto length = static_cast<uint32_t>(message.size());
        std::memcpy(message.data(), &length, sizeof(length));
        return message;
    };
    // IFLA_LINKINFO last, its own last attribute broken.
    const Bytes linkinfo = concat({attr(IFLA_INFO_SLAVE_KIND, text("bond")), broken_last});
    rtattr nest{static_cast<unsigned short>(RTA_LENGTH(linkinfo.size())), IFLA_LINKINFO};
    const Bytes broken_linkinfo =
        with_tail(link_message(AF_UNSPEC, 8, {attr(IFLA_MASTER, u32(7))}), concat({bytes_of(nest), linkinfo}));
    struct Case {
        const char *name;
        Bytes message;
        bool bonded; // a message of the full dump, after the port channel po1
        bool recorded;
    };
    const Case cases[] = {
        {"the bridge port message fuzzing found", found_by_fuzzing, false, false},
        {"a bridge port with a broken last attribute",
         with_tail(bridge_port(3, {vlan(0, 10)}), broken_last), false, true},
        {"a bond member with a broken last attribute", with_tail(member_link(8, 7, "bond"), broken_last), true, true},
        {"a bond member whose link info ends broken", broken_linkinfo, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto list = nt::caller_switchports(0);
        if (c.bonded) {
            Bytes channel = bridge_port(7, {vlan(0, 200)});
            ASSERT_EQ(get_port_vlans(reinterpret_cast<nlmsghdr *>(channel.data()), list.get()), 0);
        }
        const int before = list->count;
        auto exact = std::make_unique<unsigned char[]>(c.message.size());
        std::memcpy(exact.get(), c.message.data(), c.message.size());
        auto *message = reinterpret_cast<nlmsghdr *>(exact.get());
        testing::internal::CaptureStderr();
        const int rc = c.bonded ? get_bonded_port_vlans(message, list.get()) : get_port_vlans(message, list.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(list->count, before + (c.recorded ? 1 : 0));
        EXPECT_THAT(nt::take_log(), IsEmpty());
    }
}

TEST_F(Switchport, RecordsHandedOutOnlyWithinTheList)
{
    for (int count : {-1, NLAPI_SWITCHPORTS_SIZE, NLAPI_SWITCHPORTS_SIZE + 5}) {
        SCOPED_TRACE(count);
        auto list = nt::caller_switchports(count);
        EXPECT_EQ(get_switchport(list.get()), nullptr);
        EXPECT_EQ(list->count, count);
        // The search reads no record beyond the list either.
        Kovrconfig_iface_desc po1{KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL, 1, 0};
        nlapi_switchport *found = record(*list, 0);
        EXPECT_EQ(port_search_by_desc(list.get(), po1, &found), 0);
        EXPECT_EQ(found, nullptr);
        EXPECT_TRUE(untouched(list->port, sizeof(list->port)));
    }
    EXPECT_THAT(nt::take_log(), IsEmpty());

    auto list = nt::caller_switchports(0);
    EXPECT_EQ(get_switchport(list.get()), record(*list, 0));
    EXPECT_EQ(get_switchport(list.get()), record(*list, 1));
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(get_switchport(nullptr), nullptr);
    nlapi_switchport *found = record(*list, 0);
    EXPECT_EQ(port_search_by_desc(nullptr, Kovrconfig_iface_desc{KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL, 1, 0}, &found),
              -1);
    EXPECT_EQ(found, nullptr);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("get_switchport", 29, "PTR_IS_NULL: switchports"),
                                            nt::report("port_search_by_desc", 116, "PTR_IS_NULL: switchports")));
}

TEST_F(Switchport, ANullListFailsTheMemberSearch)
{
    Bytes message = member_link(8, 7, "bond");
    EXPECT_EQ(get_bonded_port_vlans(reinterpret_cast<nlmsghdr *>(message.data()), nullptr), -1);
    EXPECT_THAT(nt::take_log(), ElementsAre(nt::report("port_search_by_desc", 116, "PTR_IS_NULL: switchports"),
                                            nt::debug("<get_bonded_port_vlans> port_search_by_desc failed")));
}

// ------------------------------------------------------- failures of a call

struct FailureCase {
    const char *name;
    FakeNetlinkPeer::Script script;
    std::vector<nt::LogRecord> log;
    size_t requests; // that reached the kernel
    int count;       // records filled before the failure
    bool socket_fails = false;
    int send_fails_at = 0;
};

// `ports` bridge ports (indexes 101 ...) with one VLAN each, in one datagram
// that ends the dump.
std::vector<Bytes> bridge_ports(int ports)
{
    std::vector<Bytes> messages;
    for (int i = 1; i <= ports; ++i)
        messages.push_back(bridge_port(100 + i, {vlan(0, 10)}));
    messages.push_back(nt::done());
    return {concat(messages)};
}

// The names of those ports: swp1 ... swp21, the 20th being the port
// channel po1 instead; index 200 is swp100.
std::map<unsigned, std::string> numbered_ports()
{
    std::map<unsigned, std::string> out;
    for (unsigned i = 1; i <= NLAPI_SWITCHPORTS_SIZE + 1; ++i)
        out[100 + i] = "swp" + std::to_string(i);
    out[100 + NLAPI_SWITCHPORTS_SIZE] = "po1";
    out[200] = "swp100";
    return out;
}

TEST_F(Switchport, EveryFailureClosesTheSocketAndFails)
{
    const std::vector<Bytes> one_port = bridge_ports(1);
    const std::vector<Bytes> full_list = bridge_ports(NLAPI_SWITCHPORTS_SIZE);
    const std::vector<Bytes> eof = {Bytes{}};
    const std::vector<Bytes> too_short = {short_message(20), nt::done()};
    const std::string len_report = "IS_LT check failed: len (-12 < 0) !!!";
    const FailureCase cases[] = {
        {"no socket", {}, {failed("rtnl_open")}, 0, 0, true},
        {"the bridge dump request not sent", {}, {failed("rtnl_wilddump_req_filter")}, 0, 0, false, 1},
        {"the link dump request not sent", {one_port}, {failed("rtnl_wilddump_request")}, 1, 1, false, 2},
        {"the bridge dump refused", {{nt::ack(EOPNOTSUPP)}}, {failed("rtnl_dump_filter")}, 1, 0},
        {"the bridge dump ends without its end", {eof}, {failed("rtnl_dump_filter")}, 1, 0},
        {"the link dump ends without its end", {one_port, eof}, {failed("rtnl_dump_filter")}, 2, 1},
        {"a bridge port message shorter than a link header",
         {too_short},
         {nt::report("get_port_vlans", 50, len_report), failed("rtnl_dump_filter")},
         1,
         0},
        {"a link message shorter than a link header",
         {one_port, too_short},
         {nt::report("get_bonded_port_vlans", 142, len_report), failed("rtnl_dump_filter")},
         2,
         1},
        {"a 21st port",
         {bridge_ports(NLAPI_SWITCHPORTS_SIZE + 1)},
         {nt::report("get_port_vlans", 73, "PTR_IS_NULL: switchport"), failed("rtnl_dump_filter")},
         1,
         NLAPI_SWITCHPORTS_SIZE},
        {"a bonded member of a channel in a full list",
         {full_list, {concat({member_link(200, 100 + NLAPI_SWITCHPORTS_SIZE, "bond"), nt::done()})}},
         {nt::report("get_bonded_port_vlans", 204, "PTR_IS_NULL: switchport"), failed("rtnl_dump_filter")},
         2,
         NLAPI_SWITCHPORTS_SIZE},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        names = numbered_ports();
        fake::rtnl_socket_fails = c.socket_fails;
        fake::rtnl_send_fails_at = c.send_fails_at;
        fake::rtnl_sends = 0;
        auto list = nt::caller_switchports(0);
        EXPECT_EQ(query(list.get(), c.script), -1);
        EXPECT_EQ(nt::take_log(), c.log);
        EXPECT_EQ(peer->requests().size(), c.requests);
        EXPECT_EQ(list->count, c.count);
        for (int i = 0; i < list->count; ++i)
            EXPECT_EQ(nt::switchport_name(record(*list, i)->desc), names.at(101 + static_cast<unsigned>(i)));
        for (int i = list->count; i < NLAPI_SWITCHPORTS_SIZE; ++i)
            EXPECT_TRUE(untouched(record(*list, i), sizeof(nlapi_switchport))) << i;
    }
}

} // namespace
