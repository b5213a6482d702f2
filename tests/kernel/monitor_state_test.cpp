// The monitor's initial state against the kernel: each VRF's links,
// addresses and neighbours as "new" events, then its SYNCED, then its
// changes, at the open, for a VRF made later and after a resync; and a
// daemon's table kept from the events alone while VRFs, links, addresses and
// neighbours change, equal to what ip shows once quiet, field by field.
#include "monitor_support.h"
#include "nlapi.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace mt;

// ------------------------------------------------------------ the table

std::string ip_text(const network_ip_address &ip)
{
    if (ip.version == 0)
        return "";
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(ip.version == NETWORK_IP_VERSION_4 ? AF_INET : AF_INET6, ip.addr, text, sizeof(text));
    return text;
}

// The flags ip names of a link, as the table compares them.
constexpr uint32_t named_link_flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_LOWER_UP | IFF_NOARP | IFF_LOOPBACK |
                                      IFF_POINTOPOINT;
// The address flags ip shows as words.
constexpr uint32_t named_addr_flags = IFA_F_PERMANENT | IFA_F_TENTATIVE | IFA_F_NODAD | IFA_F_NOPREFIXROUTE |
                                      IFA_F_DADFAILED;
// ip's listing of neighbours leaves out those it does not name a state of.
constexpr uint16_t listed_neigh_states = 0xff & ~NUD_NOARP;

std::string link_line(int ifindex, const std::string &ifname, uint32_t flags, uint32_t mtu, int master,
                      const std::string &kind, int operstate, const std::string &lladdr, const std::string &alias,
                      uint32_t group)
{
    return std::to_string(ifindex) + " " + ifname + " flags " + std::to_string(flags & named_link_flags) + " mtu " +
           std::to_string(mtu) + " master " + std::to_string(master) + " kind '" + kind + "' oper " +
           std::to_string(operstate) + " lladdr " + lladdr + " alias '" + alias + "' group " + std::to_string(group);
}

std::string addr_line(int ifindex, const std::string &local, int prefixlen, const std::string &peer,
                      const std::string &broadcast, int scope, const std::string &label, uint32_t flags)
{
    return std::to_string(ifindex) + " " + local + "/" + std::to_string(prefixlen) + " peer '" + peer + "' brd '" +
           broadcast + "' scope " + std::to_string(scope) + " label '" + label + "' flags " +
           std::to_string(flags & named_addr_flags);
}

std::string neigh_line(int ifindex, const std::string &dst, const std::string &lladdr, uint16_t state)
{
    return std::to_string(ifindex) + " " + dst + " lladdr '" + lladdr + "' state " + std::to_string(state);
}

struct View {
    std::set<std::string> links, addrs, neighs;
};

// A daemon's view of every VRF, kept from the events alone.
class Table {
public:
    void apply(const nlapi_event &e)
    {
        const std::string vrf = vrf_of(e);
        switch (e.kind) {
        case NLAPI_EVENT_VRF:
            if (e.action == NLAPI_EVENT_NEW)
                vrfs_[vrf] = Vrf{};
            else
                vrfs_.erase(vrf);
            break;
        case NLAPI_EVENT_RESYNC:
            vrfs_[vrf] = Vrf{}; // its state comes again before its SYNCED
            ++resyncs_[vrf];
            break;
        case NLAPI_EVENT_SYNCED:
            vrfs_[vrf].synced = true;
            ++synced_[vrf];
            break;
        case NLAPI_EVENT_NOT_FOLLOWED:
            ADD_FAILURE() << "VRF " << vrf << " not followed: " << e.data.failure.reason;
            break;
        case NLAPI_EVENT_LINK:
            link(vrfs_[vrf], e);
            break;
        case NLAPI_EVENT_ADDR:
            addr(vrfs_[vrf], e);
            break;
        case NLAPI_EVENT_NEIGH:
            neigh(vrfs_[vrf], e);
            break;
        default:
            ADD_FAILURE() << "an event of kind " << e.kind;
        }
    }

    std::set<std::string> vrfs() const
    {
        std::set<std::string> names;
        for (const auto &[name, vrf] : vrfs_)
            names.insert(name);
        return names;
    }
    bool synced(const std::string &vrf) const { return vrfs_.count(vrf) != 0 && vrfs_.at(vrf).synced; }
    int resyncs(const std::string &vrf) const { return resyncs_.count(vrf) != 0 ? resyncs_.at(vrf) : 0; }
    int synced_events(const std::string &vrf) const { return synced_.count(vrf) != 0 ? synced_.at(vrf) : 0; }

    View view(const std::string &vrf) const
    {
        View view;
        const Vrf &v = vrfs_.at(vrf);
        for (const auto &[ifindex, l] : v.links)
            view.links.insert(link_line(ifindex, l.ifname, l.flags, l.mtu, l.master, l.kind, l.operstate,
                                        lladdr_text(l.lladdr, l.lladdr_len), l.alias, l.group));
        for (const auto &[key, a] : v.addrs)
            view.addrs.insert(addr_line(a.ifindex, ip_text(a.local), a.prefixlen, ip_text(a.peer), ip_text(a.broadcast),
                                        a.scope, a.label, a.flags));
        for (const auto &[key, n] : v.neighs)
            if ((n.state & listed_neigh_states) != 0)
                view.neighs.insert(neigh_line(n.ifindex, ip_text(n.dst), lladdr_text(n.lladdr, n.lladdr_len), n.state));
        return view;
    }

private:
    struct Vrf {
        bool synced = false;
        std::map<int, nlapi_event_link> links;
        std::map<std::string, nlapi_event_addr> addrs;
        std::map<std::string, nlapi_event_neigh> neighs;
    };

    static void link(Vrf &vrf, const nlapi_event &e)
    {
        if (e.action == NLAPI_EVENT_DEL)
            vrf.links.erase(e.data.link.ifindex);
        else
            vrf.links[e.data.link.ifindex] = e.data.link;
    }
    static void addr(Vrf &vrf, const nlapi_event &e)
    {
        const nlapi_event_addr &a = e.data.addr;
        const std::string key = std::to_string(a.ifindex) + " " + ip_text(a.local) + "/" + std::to_string(a.prefixlen) +
                                " " + ip_text(a.peer);
        if (e.action == NLAPI_EVENT_DEL)
            vrf.addrs.erase(key);
        else
            vrf.addrs[key] = a;
    }
    static void neigh(Vrf &vrf, const nlapi_event &e)
    {
        const nlapi_event_neigh &n = e.data.neigh;
        const std::string key = std::to_string(n.ifindex) + " " + ip_text(n.dst);
        if (e.action == NLAPI_EVENT_DEL)
            vrf.neighs.erase(key);
        else
            vrf.neighs[key] = n;
    }

    std::map<std::string, Vrf> vrfs_;
    std::map<std::string, int> resyncs_;
    std::map<std::string, int> synced_;
};

// -------------------------------------------------------------- ip's view

int scope_of(const std::string &name)
{
    static const std::map<std::string, int> scopes = {{"global", RT_SCOPE_UNIVERSE}, {"site", RT_SCOPE_SITE},
                                                      {"link", RT_SCOPE_LINK}, {"host", RT_SCOPE_HOST},
                                                      {"nowhere", RT_SCOPE_NOWHERE}};
    const auto it = scopes.find(name);
    return it != scopes.end() ? it->second : std::stoi(name);
}

uint16_t neigh_state_of(const nlohmann::json &names)
{
    static const std::map<std::string, uint16_t> states = {
        {"INCOMPLETE", NUD_INCOMPLETE}, {"REACHABLE", NUD_REACHABLE}, {"STALE", NUD_STALE},
        {"DELAY", NUD_DELAY},           {"PROBE", NUD_PROBE},         {"FAILED", NUD_FAILED},
        {"NOARP", NUD_NOARP},           {"PERMANENT", NUD_PERMANENT},
    };
    uint16_t state = 0;
    for (const auto &name : names)
        state |= states.at(name.get<std::string>());
    return state;
}

View ip_view(const std::string &vrf)
{
    View view;
    const nlohmann::json links = nt::json(nt::in_vrf(vrf, "ip -d -j link show"));
    std::map<std::string, int> index_of;
    for (const auto &l : links)
        index_of[l.at("ifname").get<std::string>()] = l.at("ifindex").get<int>();
    for (const auto &l : links) {
        const std::string kind = l.contains("linkinfo") ? l.at("linkinfo").value("info_kind", "") : "";
        const int master = l.contains("master") ? index_of.at(l.at("master").get<std::string>()) : 0;
        view.links.insert(link_line(l.at("ifindex").get<int>(), l.at("ifname").get<std::string>(),
                                    flag_bits(l.at("flags")), l.at("mtu").get<uint32_t>(), master, kind,
                                    operstate_of(l.at("operstate").get<std::string>()), l.value("address", ""),
                                    l.value("ifalias", ""), group_of(l.at("group").get<std::string>())));
    }
    const nlohmann::json addresses = nt::json(nt::in_vrf(vrf, "ip -j addr show"));
    for (const auto &l : addresses) {
        for (const auto &a : l.at("addr_info")) {
            const std::string local = a.at("local").get<std::string>();
            const std::string peer = a.value("address", "") == local ? "" : a.value("address", "");
            uint32_t flags = a.value("dynamic", false) ? 0 : IFA_F_PERMANENT;
            flags |= a.value("tentative", false) ? IFA_F_TENTATIVE : 0;
            flags |= a.value("nodad", false) ? IFA_F_NODAD : 0;
            flags |= a.value("noprefixroute", false) ? IFA_F_NOPREFIXROUTE : 0;
            flags |= a.value("dadfailed", false) ? IFA_F_DADFAILED : 0;
            view.addrs.insert(addr_line(l.at("ifindex").get<int>(), local, a.at("prefixlen").get<int>(), peer,
                                        a.value("broadcast", ""), scope_of(a.at("scope").get<std::string>()),
                                        a.value("label", ""), flags));
        }
    }
    for (const char *family : {"-4", "-6"}) {
        const nlohmann::json neighs = nt::json(nt::in_vrf(vrf, std::string("ip -j ") + family + " neigh show"));
        for (const auto &n : neighs)
            view.neighs.insert(neigh_line(index_of.at(n.at("dev").get<std::string>()), n.at("dst").get<std::string>(),
                                          n.value("lladdr", ""), neigh_state_of(n.value("state", nlohmann::json::array()))));
    }
    return view;
}

std::set<std::string> ip_vrfs()
{
    std::set<std::string> names = {"1"};
    for (const auto &entry : nt::json("ip -j netns list"))
        names.insert(entry.at("name").get<std::string>());
    return names;
}

// ---------------------------------------------------------------- reading

// Reads every event there is into the table, until none came for `quiet`
// (or the patience ran out): the number read.
size_t read_until_quiet(nlapi_monitor *mon, Table &table, std::chrono::milliseconds quiet,
                        Clock::duration patience = std::chrono::seconds(60))
{
    const auto deadline = Clock::now() + patience;
    auto last = Clock::now();
    size_t total = 0;
    nlapi_event batch[32];
    while (Clock::now() - last < quiet && Clock::now() < deadline) {
        pollfd p{nlapi_monitor_fd(mon), POLLIN, 0};
        poll(&p, 1, 10);
        unsigned count = 0;
        do {
            EXPECT_EQ(nlapi_monitor_read(mon, batch, 32, &count), 0) << nlapi_last_error();
            for (unsigned i = 0; i < count; ++i)
                table.apply(batch[i]);
            total += count;
            if (count > 0)
                last = Clock::now();
        } while (count == 32);
    }
    return total;
}

bool has_tentative(const View &view)
{
    const std::string tentative = " flags " + std::to_string(IFA_F_TENTATIVE | IFA_F_PERMANENT);
    return std::any_of(view.addrs.begin(), view.addrs.end(),
                       [&](const std::string &line) { return line.find(tentative) != std::string::npos; });
}

// The table against ip in every VRF once the kernel is quiet: a change seen
// while ip was being asked starts the comparison again, and so does an IPv6
// address still in its duplicate address detection (the kernel announces it
// once that is over).
void expect_table_as_ip_shows(nlapi_monitor *mon, Table &table)
{
    for (int round = 0; round < 40; ++round) {
        read_until_quiet(mon, table, std::chrono::milliseconds(300));
        std::map<std::string, View> shown;
        const std::set<std::string> vrfs = ip_vrfs();
        bool settled = true;
        for (const std::string &vrf : vrfs) {
            shown[vrf] = ip_view(vrf);
            settled &= !has_tentative(shown[vrf]);
        }
        if (read_until_quiet(mon, table, std::chrono::milliseconds(100)) != 0 || !settled)
            continue;
        ASSERT_EQ(table.vrfs(), vrfs);
        for (const std::string &vrf : vrfs) {
            EXPECT_TRUE(table.synced(vrf)) << vrf;
            const View kept = table.view(vrf);
            EXPECT_EQ(kept.links, shown[vrf].links) << "the links of VRF " << vrf;
            EXPECT_EQ(kept.addrs, shown[vrf].addrs) << "the addresses of VRF " << vrf;
            EXPECT_EQ(kept.neighs, shown[vrf].neighs) << "the neighbours of VRF " << vrf;
        }
        return;
    }
    ADD_FAILURE() << "the kernel never went quiet";
}

void batch_in(const std::string &vrf, const std::string &commands)
{
    nt::must("printf '" + commands + "' | ip " + (vrf == "1" ? "" : "-n " + vrf) + " -batch -");
}

// --------------------------------------------------------------------------

// Each VRF's state first, then its SYNCED, then its changes: at the open
// (the events of a VRF before its SYNCED are what ip shows of it), for a VRF
// made later (after its "new" event), and again after a resync. A monitor of
// VRF events alone gives each VRF's SYNCED at once.
TEST(MonitorState, EachVrfsStateThenSyncedThenItsChanges)
{
    nt::add_vrf("red");
    veth_in("red", "r");
    nt::must(nt::in_vrf("red", "ip link set r0 address 02:00:00:00:0e:00 alias 'red uplink' group 3 mtu 1400 up"));
    nt::must(nt::in_vrf("red", "ip addr add 10.1.0.1 peer 10.1.0.2/32 dev r0"));
    nt::must(nt::in_vrf("red", "ip -6 addr add 2001:db8:1::1/64 dev r0 nodad"));
    nt::must(nt::in_vrf("red", "ip neigh add 10.1.0.2 lladdr 02:00:00:00:0e:02 dev r0 nud permanent"));
    veth_in("1", "d");
    nt::must("ip addr add 192.0.2.1/24 brd + dev d0");
    {
        Monitor events_of_vrfs;
        ASSERT_EQ(events_of_vrfs.open(NLAPI_MONITOR_VRF | NLAPI_MONITOR_INITIAL_STATE, nullptr), 0);
        const Events seen = events_of_vrfs.within(std::chrono::milliseconds(100));
        std::multiset<std::string> synced;
        for (const nlapi_event &e : seen) {
            EXPECT_EQ(e.kind, NLAPI_EVENT_SYNCED);
            synced.insert(vrf_of(e));
        }
        EXPECT_EQ(synced, (std::multiset<std::string>{"1", "red"}));
    }
    Monitor mon;
    ASSERT_EQ(mon.open(NLAPI_MONITOR_ALL | NLAPI_MONITOR_INITIAL_STATE, nullptr), 0);
    auto synced = [](const std::string &vrf) {
        return [vrf](const nlapi_event &x) { return is(x, NLAPI_EVENT_SYNCED, 0, vrf); };
    };
    Events seen = mon.until([&](const Events &e) { return position(e, synced("1")) >= 0 && position(e, synced("red")) >= 0; });
    EXPECT_EQ(mon.stats().syncing, 0u);
    for (const std::string vrf : {"1", "red"}) {
        const long at = position(seen, synced(vrf));
        ASSERT_GE(at, 0) << vrf;
        const Events before(seen.begin(), seen.begin() + at);
        Table table;
        table.apply(seen[static_cast<size_t>(at)]);
        for (const nlapi_event &e : before)
            if (vrf_of(e) == vrf)
                table.apply(e);
        const View kept = table.view(vrf);
        const View shown = ip_view(vrf);
        EXPECT_EQ(kept.links, shown.links) << vrf;
        EXPECT_EQ(kept.addrs, shown.addrs) << vrf;
        EXPECT_EQ(kept.neighs, shown.neighs) << vrf;
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), synced(vrf)), 1) << vrf;
    }
    for (const nlapi_event &e : seen)
        EXPECT_NE(e.kind, NLAPI_EVENT_RESYNC);

    // A VRF made later: its "new", its state, its SYNCED, then its changes.
    mon.forget();
    nt::add_vrf("blue");
    seen = mon.until(has(synced("blue")));
    veth_in("blue", "b");
    seen = mon.until(has([](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "blue", "b1"); }));
    const long made = position(seen, [](const nlapi_event &x) { return is_vrf(x, NLAPI_EVENT_NEW, "blue"); });
    const long lo = position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "blue", "lo"); });
    const long blue_synced = position(seen, synced("blue"));
    const long change = position(seen, [](const nlapi_event &x) { return is_link(x, NLAPI_EVENT_NEW, "blue", "b1"); });
    ASSERT_GE(made, 0);
    EXPECT_GT(lo, made);
    EXPECT_GT(blue_synced, lo);
    EXPECT_GT(change, blue_synced);

    // A resync: RESYNC, the state again, SYNCED.
    mon.close();
    ASSERT_EQ(mon.open(NLAPI_MONITOR_LINK | NLAPI_MONITOR_INITIAL_STATE, "red", 4096), 0);
    mon.until(has(synced("red")));
    mon.forget();
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += "link add s" + std::to_string(i) + " type veth peer name t" + std::to_string(i) + "\\n";
    batch_in("red", burst);
    seen = mon.until([&](const Events &e) {
        const long resync = position(e, [](const nlapi_event &x) { return is(x, NLAPI_EVENT_RESYNC, 0, "red"); });
        return resync >= 0 && std::any_of(e.begin() + resync, e.end(), synced("red"));
    });
    const long resync = position(seen, [](const nlapi_event &x) { return is(x, NLAPI_EVENT_RESYNC, 0, "red"); });
    ASSERT_GE(resync, 0);
    // The state after the last resync holds every link there is.
    long last_resync = resync;
    for (size_t i = 0; i < seen.size(); ++i)
        if (is(seen[i], NLAPI_EVENT_RESYNC, 0, "red"))
            last_resync = static_cast<long>(i);
    const auto after = std::find_if(seen.begin() + last_resync, seen.end(), synced("red"));
    ASSERT_NE(after, seen.end());
    std::set<std::string> listed;
    for (auto it = seen.begin() + last_resync; it != after; ++it)
        if (it->kind == NLAPI_EVENT_LINK && it->action == NLAPI_EVENT_NEW)
            listed.insert(it->data.link.ifname);
    const std::vector<std::string> names = nt::link_names("red");
    EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
}

// A daemon keeps a table of every VRF from the events alone, its initial
// state included, while VRFs come and go and their links, addresses and
// neighbours change, one burst overrunning a deliberately small buffer: once
// quiet, the table is what ip shows in every VRF, field by field.
TEST(MonitorState, ATableKeptFromEventsAloneIsWhatIpShows)
{
    nt::add_vrf("red");
    nt::add_vrf("gone");
    veth_in("red", "r");
    nt::must(nt::in_vrf("red", "ip link set r0 address 02:00:00:00:0e:00 alias 'red uplink' group 3 mtu 1400 up"));
    nt::must(nt::in_vrf("red", "ip link set r1 up"));
    nt::must(nt::in_vrf("red", "ip addr add 10.1.0.1 peer 10.1.0.2/32 dev r0"));
    nt::must(nt::in_vrf("red", "ip -6 addr add 2001:db8:1::1/64 dev r0 nodad"));
    nt::must(nt::in_vrf("red", "ip neigh add 10.1.0.2 lladdr 02:00:00:00:0e:02 dev r0 nud permanent"));
    nt::must(nt::in_vrf("red", "ip -6 neigh add 2001:db8:1::2 lladdr 02:00:00:00:0e:03 dev r0 nud reachable"));
    veth_in("1", "d");
    nt::must("ip link add br0 type bridge && ip link set d1 master br0 && ip link set br0 up && ip link set d1 up");
    nt::must("ip addr add 192.0.2.1/24 brd + dev d0 && ip addr add 192.0.2.7/24 dev d0 label d0:extra");
    nt::must("ip neigh add 192.0.2.2 lladdr 02:00:00:00:0d:02 dev d0 nud permanent");
    veth_in("gone", "g");

    Monitor mon;
    // A small buffer: a burst of links overruns it.
    ASSERT_EQ(mon.open(NLAPI_MONITOR_ALL | NLAPI_MONITOR_INITIAL_STATE, nullptr, 65536), 0);
    Table table;
    // Changes while the initial state is being read.
    veth_in("red", "q");
    nt::must(nt::in_vrf("red", "ip link set r0 mtu 1300 alias 'red uplink, moved' address 02:00:00:00:0e:10"));
    batch_in("red", "addr add 10.2.0.1/24 dev q0\nneigh add 10.2.0.9 lladdr 02:00:00:00:0f:09 dev q0\n");
    nt::must(nt::in_vrf("red", "ip neigh replace 10.1.0.2 lladdr 02:00:00:00:0e:22 dev r0 nud permanent"));
    nt::must(nt::in_vrf("red", "ip addr del 10.1.0.1 peer 10.1.0.2/32 dev r0"));
    nt::add_vrf("blue");
    veth_in("blue", "b");
    nt::must("ip netns del gone");
    read_until_quiet(mon.get(), table, std::chrono::milliseconds(100));

    // The burst: more notifications than the buffer holds, unread meanwhile.
    std::string burst;
    for (int i = 0; i < 150; ++i)
        burst += "link add s" + std::to_string(i) + " group 9 type veth peer name t" + std::to_string(i) + " group 9\\n";
    for (int i = 0; i < 150; i += 10)
        burst += "addr add 10.3." + std::to_string(i) + ".1/24 dev s" + std::to_string(i) + "\\n";
    batch_in("blue", burst);
    // Changes after it: in the default VRF, and most of the burst deleted again.
    nt::must("ip link set d0 down && ip link set d0 group 4 alias 'the d0 link' && ip link set d0 up");
    nt::must("ip -6 addr add 2001:db8:2::1/64 dev d0 nodad && ip -6 neigh add 2001:db8:2::9 lladdr 02:00:00:00:0d:09 dev d0");
    batch_in("blue", "link del s3\\nlink del s7\\nlink set s9 mtu 1280\\nlink set t11 up\\nlink set s11 up\\n");
    nt::must(nt::in_vrf("blue", "ip neigh add 10.3.0.5 lladdr 02:00:00:00:0b:05 dev s0 nud permanent"));

    expect_table_as_ip_shows(mon.get(), table);
    const nlapi_monitor_stats stats = mon.stats();
    EXPECT_GE(stats.overruns, 1u) << "the burst overran the buffer";
    EXPECT_GE(table.resyncs("blue"), 1);
    for (const std::string vrf : {"1", "red", "blue"}) {
        // One SYNCED for the open's state, and one for each resync's (a resync may
        // begin the state again before it was out); the last one after the last resync.
        EXPECT_GE(table.synced_events(vrf), 1) << vrf;
        EXPECT_LE(table.synced_events(vrf), 1 + table.resyncs(vrf)) << vrf;
    }
    EXPECT_EQ(stats.syncing, 0u);
    EXPECT_EQ(stats.unfollowed, 0u);
}

} // namespace
