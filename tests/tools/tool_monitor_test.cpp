// nlapi monitor: run as a daemon author would watch it, the tool in the
// background and the changes made beside it. Every -j line is one JSON
// object, flushed as it comes, matching the change made and what ip shows;
// the text lines name their VRF; SIGINT and SIGTERM end it cleanly.
#include "child_process.h"
#include "tool_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

// The tool running in the background, its standard output read line by line.
class Running {
public:
    // The tool with these arguments; with `tool` false, the words as they are (a shell line).
    explicit Running(const std::vector<std::string> &args, bool tool = true)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> words;
        if (tool)
            words.push_back(nt::nlapi_path());
        words.insert(words.end(), args.begin(), args.end());
        pid_ = tools::spawn_process(words, {.in = -1, .out = out[1], .err = -1});
        close(out[1]);
        out_ = out[0];
    }
    ~Running()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

    // Reads lines until one satisfies `done` (true) or 10 s pass (false).
    bool until(const std::function<bool(const std::string &)> &done)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            while (next_ < lines_.size())
                if (done(lines_[next_++]))
                    return true;
            read_some(20);
        }
        return false;
    }
    // Until one line satisfies `done`, repeating `poke` (a change the tool
    // reports) while none does: the tool has then surely started following.
    bool started(const std::function<void()> &poke, const std::function<bool(const std::string &)> &done)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            poke();
            read_some(50);
            while (next_ < lines_.size())
                if (done(lines_[next_++]))
                    return true;
        }
        return false;
    }
    // Stops it where it is (SIGSTOP), or lets it go on (SIGCONT).
    void pause(bool paused) { kill(pid_, paused ? SIGSTOP : SIGCONT); }
    // Sends the signal; the exit status, and everything printed since the start.
    int stop(int signal)
    {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        while (read_some(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Whether it ended by itself within 10 s.
    bool ends()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            read_some(20);
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
        }
        return false;
    }
    // The descriptors it holds.
    size_t descriptors() const
    {
        return static_cast<size_t>(std::stoul(nt::must("ls /proc/" + std::to_string(pid_) + "/fd | wc -l")));
    }
    const std::vector<std::string> &lines() const { return lines_; }
    const std::string &rest() const { return partial_; }

private:
    // Makes at most one read and returns true only if bytes arrived. A timeout, an error and end
    // of file all give false, which is what ends the draining loop in stop().
    bool read_some(int timeout_ms)
    {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        partial_.append(buffer, static_cast<size_t>(n));
        // A read may end in the middle of a line. After `{"a":1}`, a newline and `{"b`, the first
        // object goes to lines_ and `{"b` waits in partial_ for the next read.
        for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<std::string> lines_;
    // Index of the first line in lines_ not yet offered to a condition; until() and started()
    // share it, so one goes on where the other stopped.
    size_t next_ = 0;
    // What came after the last newline. Once the tool has stopped it must be empty, or the output
    // broke off within a line.
    std::string partial_;
};

// A line's JSON; a line that is not one JSON object fails the test.
nlohmann::json parsed(const std::string &line)
{
    // With exceptions off, bad text gives a discarded value, which is no object. The caller then
    // receives an empty object, so its value() lookups fall back to their defaults instead of
    // throwing.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(value.is_object()) << "not a JSON object: " << line;
    return value.is_object() ? value : nlohmann::json::object();
}

std::function<bool(const std::string &)> json_line(const std::function<bool(const nlohmann::json &)> &match)
{
    // The condition is captured by value because the returned function outlives the argument. Each
    // line it is offered goes through parsed(), so malformed output fails the test even if it is
    // not the line awaited.
    return [match](const std::string &line) { return match(parsed(line)); };
}

bool is(const nlohmann::json &e, const char *vrf, const char *kind, const char *action)
{
    // A missing key reads as an empty string and so does not match.
    return e.value("vrf", "") == vrf && e.value("kind", "") == kind && e.value("action", "") == action;
}

// The loopback's MTU, changed each time: an event the tool surely reports.
void poke_loopback()
{
    // Static, so the value keeps rising across calls, starting at 60001; setting the same MTU
    // again would be no change to report.
    static int mtu = 60000;
    nt::must("ip link set lo mtu " + std::to_string(++mtu));
}

TEST(ToolMonitor, JsonLinesMatchTheChanges)
{
    Running tool({"-j", "monitor"});
    ASSERT_TRUE(tool.started(poke_loopback, json_line([](const nlohmann::json &e) {
        return is(e, "1", "link", "new") && e.value("ifname", "") == "lo";
    })));
    nt::must("ip link add d0 type veth peer name d1 && ip link set d0 mtu 1400");
    nt::must("ip addr add 192.0.2.1/24 brd + dev d0");
    nt::must("ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev d0 nud permanent");
    nlohmann::json d0;
    // The neighbour was added last, so its event ends the wait, and d0 is picked up from the link
    // events on the way. If none had the new MTU, d0 stays null and the at() calls below throw.
    ASSERT_TRUE(tool.until(json_line([&](const nlohmann::json &e) {
        if (is(e, "1", "link", "new") && e.value("ifname", "") == "d0" && e.value("mtu", 0) == 1400)
            d0 = e;
        return is(e, "1", "neigh", "new");
    })));
    const nlohmann::json shown = nt::json("ip -j link show d0").at(0);
    EXPECT_EQ(d0.at("ifindex"), shown.at("ifindex"));
    EXPECT_EQ(d0.at("operstate"), shown.at("operstate"));
    // The interface was never brought up, so UP must be absent.
    EXPECT_EQ(d0.at("flags"), nlohmann::json::array({"BROADCAST", "MULTICAST"}));
    EXPECT_EQ(d0.at("info_kind"), "veth");

    nt::add_vrf("blue");
    // Wait until the tool has announced blue before changing anything in it. The event of b0 is
    // not awaited here but looked for in the collected lines at the end.
    ASSERT_TRUE(tool.until(json_line([](const nlohmann::json &e) { return is(e, "blue", "vrf", "new"); })));
    nt::must("ip -n blue link add b0 type veth peer name b1");
    nt::must("ip netns del blue");
    ASSERT_TRUE(tool.until(json_line([](const nlohmann::json &e) { return is(e, "blue", "vrf", "del"); })));
    nt::must("ip link del d0");
    ASSERT_TRUE(tool.until(json_line([](const nlohmann::json &e) {
        return is(e, "1", "link", "del") && e.value("ifname", "") == "d0";
    })));
    EXPECT_EQ(tool.stop(SIGINT), 0);
    EXPECT_EQ(tool.rest(), "") << "every line is whole";

    // The second pass covers every line since the start, including those the waits skipped. The
    // three flags prove that the events came at all; without them, checks inside an if would pass
    // unseen.
    bool addr = false, neigh = false, b0 = false;
    for (const std::string &line : tool.lines()) {
        const nlohmann::json e = parsed(line);
        for (const char *key : {"vrf", "kind", "action"}) {
            EXPECT_TRUE(e.contains(key)) << key << " missing: " << line;
        }
        if (e.value("kind", "") == "link") {
            for (const char *key : {"ifname", "ifindex", "mtu", "operstate", "flags"})
                EXPECT_TRUE(e.contains(key)) << key << " missing: " << line;
        }
        if (is(e, "1", "addr", "new") && e.value("local", "") == "192.0.2.1") {
            addr = true;
            EXPECT_EQ(e.at("family"), "inet");
            EXPECT_EQ(e.at("prefixlen"), 24);
            EXPECT_EQ(e.at("broadcast"), "192.0.2.255");
            EXPECT_EQ(e.at("ifname"), "d0");
            EXPECT_FALSE(e.contains("address"));
        }
        if (is(e, "1", "neigh", "new")) {
            neigh = true;
            EXPECT_EQ(e.at("dst"), "192.0.2.2");
            EXPECT_EQ(e.at("lladdr"), "02:00:00:00:00:02");
            EXPECT_EQ(e.at("state"), nlohmann::json::array({"PERMANENT"}));
        }
        b0 |= is(e, "blue", "link", "new") && e.value("ifname", "") == "b0";
    }
    EXPECT_TRUE(addr);
    EXPECT_TRUE(neigh);
    EXPECT_TRUE(b0);
}

TEST(ToolMonitor, TextLinesOfOneVrfAndOneKind)
{
    nt::add_vrf("red");
    Running tool({"monitor", "link", "--vrf", "red"});
    int mtu_of_lo = 1400;
    // Each round changes lo in both VRFs. Only red's change may appear, so the changes in the
    // default VRF test the filter while red's show that the tool has started.
    ASSERT_TRUE(tool.started(
        [&] {
            poke_loopback();
            nt::must("ip -n red link set lo mtu " + std::to_string(++mtu_of_lo));
        },
        [](const std::string &line) { return line.rfind("[vrf red] 1: lo: <LOOPBACK", 0) == 0; }));
    nt::must("ip -n red link add r0 type veth peer name r1 && ip -n red link set r0 mtu 9000");
    // Neither change may be printed: the first is an address event, the second a link event in the
    // wrong VRF. Deleting r0 comes last, so its line marks the point to stop at.
    nt::must("ip -n red addr add 10.0.0.1/8 dev r0 && ip link add d0 type veth peer name d1");
    nt::must("ip -n red link del r0");
    ASSERT_TRUE(tool.until([](const std::string &line) { return line.rfind("[vrf red] Deleted ", 0) == 0; }));
    EXPECT_EQ(tool.stop(SIGTERM), 0);
    bool mtu = false;
    for (const std::string &line : tool.lines()) {
        // rfind() with position 0 tests only the start of the line, so this is a prefix check.
        EXPECT_EQ(line.rfind("[vrf red] ", 0), 0u) << line;
        EXPECT_THAT(line, testing::Not(HasSubstr("inet"))) << "an address line in a monitor of links";
        mtu |= line.find(": r0: <BROADCAST,MULTICAST> mtu 9000 state DOWN kind veth") != std::string::npos;
    }
    EXPECT_TRUE(mtu);
}

TEST(ToolMonitor, UsageAndMissingVrf)
{
    const nt::Output bad = nt::nlapi("monitor link bogus");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "nlapi: unknown event kind 'bogus': link, addr, neigh or vrf\n");
    const nt::Output missing = nt::nlapi("monitor --vrf nosuch");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "nlapi: cannot follow VRF nosuch: no such VRF (/var/run/netns/nosuch does not exist)\n");
    EXPECT_EQ(missing.out, "");
}

// VRF lines only where vrf is asked for (or no kind at all).
TEST(ToolMonitor, VrfLinesOnlyWhereAskedFor)
{
    for (const auto &[kinds, vrf_lines] : {std::pair{std::vector<std::string>{"monitor", "link"}, false},
                                           std::pair{std::vector<std::string>{"monitor", "link", "vrf"}, true},
                                           std::pair{std::vector<std::string>{"monitor"}, true}}) {
        SCOPED_TRACE(kinds.size());
        Running tool(kinds);
        ASSERT_TRUE(tool.started(poke_loopback, [](const std::string &line) { return line.rfind("[vrf 1] 1: lo:", 0) == 0; }));
        nt::add_vrf("blue");
        nt::must("ip -n blue link add b0 type veth peer name b1");
        // The VRF is followed a moment after it is made: b0's MTU changes until its line shows.
        int mtu = 1400;
        ASSERT_TRUE(tool.started([&] { nt::must("ip -n blue link set b0 mtu " + std::to_string(++mtu)); },
                                 [](const std::string &line) {
                                     return line.rfind("[vrf blue] ", 0) == 0 && line.find(": b0:") != std::string::npos;
                                 }));
        nt::must("ip netns del blue");
        if (vrf_lines) {
            ASSERT_TRUE(tool.until([](const std::string &line) { return line == "[vrf blue] Deleted vrf blue"; }));
        } else { // a change after the deletion: had a VRF line been printed, it would be by now
            nt::must("sleep 0.5");
            poke_loopback();
            ASSERT_TRUE(tool.until([](const std::string &line) { return line.rfind("[vrf 1] 1: lo:", 0) == 0; }));
        }
        EXPECT_EQ(tool.stop(SIGTERM), 0);
        size_t vrf_events = 0;
        for (const std::string &line : tool.lines())
            vrf_events += line == "[vrf blue] vrf blue" || line == "[vrf blue] Deleted vrf blue";
        EXPECT_EQ(vrf_events, vrf_lines ? 2u : 0u);
    }
}

// An address line as ip's: the peer of a point-to-point address, the scope
// and ip's flags (secondary, tentative, ...), in the text and in -j as ip -j
// names them.
TEST(ToolMonitor, AddressLinesWithPeerScopeAndFlags)
{
    Running text({"monitor", "addr"}), json({"-j", "monitor", "addr"});
    nt::must("ip link add d0 type veth peer name d1"); // down: an IPv6 address on it stays tentative
    const auto first_address = [](const std::string &line) { return line.find("198.51.100.9") != std::string::npos; };
    int round = 0;
    const auto poke = [&] {
        const std::string lifetime = std::to_string(1000 + ++round);
        nt::must("ip addr replace 198.51.100.9/32 dev lo valid_lft " + lifetime + " preferred_lft " + lifetime);
    };
    ASSERT_TRUE(text.started(poke, first_address));
    ASSERT_TRUE(json.started(poke, first_address));
    nt::must("ip -batch - <<'EOF'\n"
             "addr add 10.9.0.1 peer 10.9.0.2/32 dev d0\n"
             "addr add 192.0.2.1/24 dev d0\n"
             "addr add 192.0.2.2/24 dev d0\n"
             "addr add 2001:db8::1/64 dev d0\n"
             "EOF");
    const auto last = [](const std::string &line) { return line.find("2001:db8::1") != std::string::npos; };
    ASSERT_TRUE(text.until(last));
    ASSERT_TRUE(json.until(last));
    EXPECT_EQ(text.stop(SIGINT), 0);
    EXPECT_EQ(json.stop(SIGINT), 0);
    std::set<std::string> lines(text.lines().begin(), text.lines().end());
    const std::string ifindex = std::to_string(nt::json("ip -j link show dev d0")[0]["ifindex"].get<int>());
    for (const char *expected : {"inet 10.9.0.1 peer 10.9.0.2/32 scope global d0", "inet 192.0.2.1/24 scope global d0",
                                        "inet 192.0.2.2/24 scope global secondary d0",
                                        "inet6 2001:db8::1/64 scope global tentative"})
        EXPECT_THAT(lines, testing::Contains("[vrf 1] " + ifindex + ": d0    " + std::string(expected))) << expected;
    // Each -j line's flags and scope as `ip -j addr` gives them.
    std::map<std::string, nlohmann::json> ip;
    const nlohmann::json listed = nt::json("ip -j addr show dev d0");
    for (const nlohmann::json &info : listed[0]["addr_info"])
        ip[info["local"].get<std::string>()] = info;
    size_t compared = 0;
    for (const std::string &line : json.lines()) {
        const nlohmann::json e = parsed(line);
        if (e.value("ifname", "") != "d0")
            continue;
        SCOPED_TRACE(line);
        ASSERT_TRUE(ip.count(e["local"].get<std::string>())) << "ip lists no such address";
        const nlohmann::json &oracle = ip.at(e["local"].get<std::string>());
        EXPECT_EQ(e.value("address", ""), oracle.value("address", ""));
        EXPECT_EQ(e["scope"], oracle["scope"]);
        for (const char *flag : {"secondary", "temporary", "nodad", "tentative", "deprecated", "dynamic", "noprefixroute"})
            EXPECT_EQ(e.value(flag, false), oracle.value(flag, false)) << flag;
        ++compared;
    }
    EXPECT_EQ(compared, 4u);
}

// A VRF deleted and made again under the same name is another namespace: the
// names of its interfaces are its own, and no descriptor stays behind.
TEST(ToolMonitor, AVrfMadeAgainUnderItsNameIsFollowedAfresh)
{
    Running tool({"-j", "monitor", "addr", "vrf"});
    int lifetime = 1000;
    ASSERT_TRUE(tool.started(
        [&] {
            const std::string seconds = std::to_string(++lifetime);
            nt::must("ip addr replace 198.51.100.9/32 dev lo valid_lft " + seconds + " preferred_lft " + seconds);
        },
        json_line([](const nlohmann::json &e) { return is(e, "1", "addr", "new"); })));
    size_t descriptors = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        nt::add_vrf("again");
        ASSERT_TRUE(tool.until(json_line([](const nlohmann::json &e) { return is(e, "again", "vrf", "new"); })));
        // A new namespace numbers its links afresh: one more link each round gives a new index.
        std::string batch;
        for (int k = 0; k <= round; ++k)
            batch += "link add a" + std::to_string(k) + " type veth peer name b" + std::to_string(k) + "\n";
        nt::must("printf '" + batch + "addr add 10.8.0.1/24 dev a" + std::to_string(round) + "\\n' | ip -n again -batch -");
        nlohmann::json address;
        ASSERT_TRUE(tool.until(json_line([&](const nlohmann::json &e) {
            address = e;
            return is(e, "again", "addr", "new") && e.value("local", "") == "10.8.0.1";
        })));
        EXPECT_EQ(address.value("ifname", ""), "a" + std::to_string(round));
        nt::must("ip netns del again");
        ASSERT_TRUE(tool.until(json_line([](const nlohmann::json &e) { return is(e, "again", "vrf", "del"); })));
        if (round == 1)
            descriptors = tool.descriptors();
        if (round == 3) {
            EXPECT_EQ(tool.descriptors(), descriptors);
        }
    }
    EXPECT_EQ(tool.stop(SIGTERM), 0);
}

// A burst queued while the tool could not read (far more datagrams waiting at
// once than one read takes) comes out whole, with no change after it to wake
// the tool again.
TEST(ToolMonitor, ABurstQueuedAtOnceComesOutWhole)
{
    Running tool({"-j", "monitor", "link"});
    ASSERT_TRUE(tool.started(poke_loopback, json_line([](const nlohmann::json &e) {
        return is(e, "1", "link", "new") && e.value("ifname", "") == "lo";
    })));
    constexpr int first = 1301, changes = 200;
    std::string batch;
    for (int mtu = first; mtu < first + changes; ++mtu)
        batch += "link set lo mtu " + std::to_string(mtu) + "\n";
    tool.pause(true);
    nt::must("printf '" + batch + "' | ip -batch -");
    tool.pause(false);
    std::set<int> seen;
    EXPECT_TRUE(tool.until(json_line([&](const nlohmann::json &e) {
        const int mtu = e.value("mtu", 0);
        if (is(e, "1", "link", "new") && e.value("ifname", "") == "lo" && mtu >= first && mtu < first + changes)
            seen.insert(mtu);
        return seen.size() == changes;
    }))) << seen.size() << " of " << changes << " changes shown";
    EXPECT_EQ(tool.stop(SIGTERM), 0);
}

// `nlapi monitor | head -1` ends once head has gone, events or none.
TEST(ToolMonitor, EndsOnceItsReaderHasGone)
{
    Running pipeline({"sh", "-c", nt::nlapi_path() + " monitor link | head -1"}, false);
    ASSERT_TRUE(pipeline.started(poke_loopback, [](const std::string &line) { return line.rfind("[vrf 1] 1: lo:", 0) == 0; }));
    EXPECT_TRUE(pipeline.ends()) << "the monitor is still running without a reader";
}

// Under a descriptor limit lower than its VRFs need, the monitor names each
// VRF it cannot follow, on standard error and as a not_followed line, and
// says so once it follows it: here once other VRFs are gone.
TEST(ToolMonitor, VrfsItCannotFollowAreNamedAndFollowedOnceTheyCanBe)
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Not under the sanitizers: their runtime needs descriptors of its own
    // and reports errors that are none when it has none.)
    nt::add_vrfs("v", 30);
    Running tool({"sh", "-c", "ulimit -S -n 24 && ulimit -H -n 24 && exec " + nt::nlapi_path() + " -j monitor 2>&1"},
                 false);
    const std::string prefix = "nlapi: cannot follow VRF ";
    ASSERT_TRUE(tool.until([&](const std::string &line) { return line.rfind(prefix, 0) == 0; }));
    nt::must("sleep 1"); // the open's first read names every VRF it cannot follow
    poke_loopback();
    ASSERT_TRUE(tool.until([](const std::string &line) { // standard error's lines among the events'
        return line[0] == '{' && is(parsed(line), "1", "link", "new");
    }));
    std::set<std::string> unfollowed, announced;
    for (const std::string &line : tool.lines()) {
        if (line.rfind(prefix, 0) == 0) {
            const std::string vrf = line.substr(prefix.size(), line.find(':', prefix.size()) - prefix.size());
            unfollowed.insert(vrf);
            EXPECT_THAT(line, HasSubstr(": Too many open files; it is tried again"));
        } else if (line[0] == '{' && parsed(line).value("kind", "") == "not_followed") {
            const nlohmann::json e = parsed(line);
            announced.insert(e["vrf"].get<std::string>());
            EXPECT_EQ(e["error"], EMFILE);
        }
    }
    ASSERT_FALSE(unfollowed.empty());
    EXPECT_EQ(announced, unfollowed);
    // The VRFs it follows go, and all but five of those it does not: it
    // follows the five then, and says so.
    std::set<std::string> kept;
    for (int i = 0; i < 30; ++i) {
        const std::string vrf = "v" + std::to_string(i);
        if (unfollowed.count(vrf) && kept.size() < 5)
            kept.insert(vrf);
        else
            nt::must("ip netns del " + vrf);
    }
    std::set<std::string> followed;
    const std::string now = "nlapi: VRF ";
    ASSERT_TRUE(tool.until([&](const std::string &line) {
        if (line.rfind(now, 0) == 0 && line.size() > now.size() + 16 &&
            line.compare(line.size() - 16, 16, " is followed now") == 0)
            followed.insert(line.substr(now.size(), line.size() - now.size() - 16));
        // (Those deleted may be followed a moment before they go.)
        return std::includes(followed.begin(), followed.end(), kept.begin(), kept.end());
    })) << followed.size() << " followed again";
    for (const std::string &vrf : followed)
        EXPECT_TRUE(unfollowed.count(vrf)) << vrf << " was followed from the start";
    EXPECT_EQ(tool.stop(SIGTERM), 0);
#endif
}

} // namespace
