// nlapi monitor [link|addr|neigh|vrf]...: every event of every VRF (or of the
// VRF of --vrf) as it comes, one line each in the manner of `ip -o monitor`,
// or one JSON object per line with -j; each line is flushed at once. It ends
// on SIGINT or SIGTERM (exit status 0).
#include "cli.h"
#include "ip_text.h"
#include "ip_words.h"
#include "vrf_scope.h"

#include <nlapi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/if.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Bound by declare_monitor and read by run_monitor. It stays empty when no word is given, which
// parse_kinds takes as a request for every kind.
std::vector<std::string> kind_words;

void declare_monitor(cli::Declare &d)
{
    d.optional_list("KIND", kind_words);
}

struct KindWord {
    const char *word;
    unsigned kind;
};
// Each word stands for one NLAPI_MONITOR_ bit. A kind must not be 0, because parse_kinds uses 0 to
// mean that no row matched.
constexpr KindWord kind_table[] = {{"link", NLAPI_MONITOR_LINK},
                                   {"addr", NLAPI_MONITOR_ADDR},
                                   {"neigh", NLAPI_MONITOR_NEIGH},
                                   {"vrf", NLAPI_MONITOR_VRF}};

// The kinds the words name (none: every kind); false for a word that names none.
bool parse_kinds(const std::vector<std::string> &words, unsigned &kinds)
{
    // Starts from nothing when words are given, so that only the named kinds are set. "link addr"
    // gives NLAPI_MONITOR_LINK | NLAPI_MONITOR_ADDR, and a repeated word changes nothing.
    kinds = words.empty() ? NLAPI_MONITOR_ALL : 0;
    for (const std::string &word : words) {
        unsigned kind = 0;
        for (const KindWord &k : kind_table)
            if (word == k.word)
                kind = k.kind;
        // The first unknown word ends the parse after its message. The caller must then ignore
        // kinds, which may already hold the bits of earlier words.
        if (kind == 0) {
            cli::bad_argument("unknown event kind '%s': link, addr, neigh or vrf", word.c_str());
            return false;
        }
        kinds |= kind;
    }
    return true;
}

// ------------------------------------------------------------------- words

std::string operstate_word(uint8_t state)
{
    // Indexed by the kernel's operational state, so the order of the names must not change: 2
    // gives "DOWN" and 6 gives "UP". A state past the end, such as 7, is printed as its number.
    static const char *const names[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN", "TESTING", "DORMANT", "UP"};
    return state < std::size(names) ? names[state] : std::to_string(state);
}

std::string scope_word(uint8_t scope)
{
    // RT_SCOPE_UNIVERSE is written "global", the word ip uses. A scope without a name here, such
    // as one an administrator defined, comes out as its number.
    switch (scope) {
    case RT_SCOPE_UNIVERSE:
        return "global";
    case RT_SCOPE_SITE:
        return "site";
    case RT_SCOPE_LINK:
        return "link";
    case RT_SCOPE_HOST:
        return "host";
    case RT_SCOPE_NOWHERE:
        return "nowhere";
    default:
        return std::to_string(scope);
    }
}

std::string lladdr_text(const uint8_t *bytes, unsigned length)
{
    std::string text;
    // Room for the longest piece: a colon, two hex digits and the terminating null. The bytes 02
    // 00 5e become "02", ":00" and ":5e", joined as "02:00:5e"; a length of 0 gives an empty text.
    char part[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(part, sizeof(part), i == 0 ? "%02x" : ":%02x", bytes[i]);
        text += part;
    }
    return text;
}

// Puts the separator before each word except where the text is still empty, so none is left at the
// end: UP and LOWER_UP with "," give "UP,LOWER_UP". An empty list gives "".
std::string joined(const std::vector<std::string> &words, const char *separator)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : separator) + word;
    return text;
}

// --------------------------------------------------------- interface names

// Interface names of the events that carry only an index: asked of the
// VRF's kernel (SIOCGIFNAME on a socket made inside the VRF) when the event
// is printed. A VRF's socket goes when the VRF goes.
class InterfaceNames {
public:
    InterfaceNames() = default;
    ~InterfaceNames()
    {
        for (const auto &[vrf, fd] : sockets_)
            if (fd >= 0)
                close(fd);
    }
    // The object owns its descriptors. A copy would close the same numbers a second time, perhaps
    // after they had been given to something else.
    InterfaceNames(const InterfaceNames &) = delete;
    InterfaceNames &operator=(const InterfaceNames &) = delete;

    // "" when the interface is gone already.
    std::string name(const std::string &vrf, int ifindex)
    {
        // Only the socket is cached, never the name, so an interface renamed between two events is
        // shown under its current name. The result is also "" when no socket could be made in the
        // VRF, and callers must cope with that.
        const int fd = socket_of(vrf);
        ifreq ifr{};
        ifr.ifr_ifindex = ifindex;
        if (fd < 0 || ioctl(fd, SIOCGIFNAME, &ifr) != 0)
            return "";
        return cli::field(ifr.ifr_name);
    }
    // Closes and drops the VRF's socket, or its remembered failure, so that the next lookup enters
    // the VRF again. An unknown VRF is left alone.
    void forget(const std::string &vrf)
    {
        if (auto it = sockets_.find(vrf); it != sockets_.end()) {
            if (it->second >= 0)
                close(it->second);
            sockets_.erase(it);
        }
    }

private:
    int socket_of(const std::string &vrf)
    {
        if (auto it = sockets_.find(vrf); it != sockets_.end())
            return it->second;
        // A socket stays tied to the network namespace it was created in. The thread therefore
        // needs to be inside the VRF only for this call, and later lookups work from wherever the
        // thread is.
        int fd = -1;
        if (cli::VrfScope scope(vrf); scope.entered())
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A failure is stored too, as -1, so a VRF that cannot be entered is not tried again for
        // each event. forget() clears it.
        sockets_[vrf] = fd;
        return fd;
    }

    // By VRF name; the value is an open socket owned by this object, or -1 where none could be
    // made.
    std::map<std::string, int> sockets_;
};

// ------------------------------------------------------------------ output

const char *action_word(const nlapi_event &e)
{
    return e.action == NLAPI_EVENT_DEL ? "del" : "new";
}

const char *kind_word(uint32_t kind)
{
    switch (kind) {
    case NLAPI_EVENT_LINK:
        return "link";
    case NLAPI_EVENT_ADDR:
        return "addr";
    case NLAPI_EVENT_NEIGH:
        return "neigh";
    case NLAPI_EVENT_VRF:
        return "vrf";
    default:
        return "resync";
    }
}

// Builds one event's object with the keys in the order they are added. Optional values are left
// out instead of being written empty: a lookup that finds no interface name, for instance, yields
// no "ifname" key while "ifindex" is still there. A VRF event has nothing beyond vrf, kind and
// action.
nlohmann::ordered_json json_event(const nlapi_event &e, const std::string &vrf, InterfaceNames &names)
{
    nlohmann::ordered_json out = {{"vrf", vrf}, {"kind", kind_word(e.kind)}};
    if (e.kind != NLAPI_EVENT_RESYNC)
        out["action"] = action_word(e);
    if (e.kind == NLAPI_EVENT_LINK) {
        const nlapi_event_link &l = e.data.link;
        out["ifindex"] = l.ifindex;
        out["ifname"] = cli::field(l.ifname);
        out["flags"] = cli::link_flag_words(l.flags);
        out["mtu"] = l.mtu;
        out["operstate"] = operstate_word(l.operstate);
        // Index 0 means the link has no master. The event carries only the master's index, so its
        // name is looked up and may be missing.
        if (l.master != 0) {
            out["master_ifindex"] = l.master;
            if (const std::string master = names.name(vrf, l.master); !master.empty())
                out["master"] = master;
        }
        if (l.kind[0] != '\0')
            out["info_kind"] = cli::field(l.kind);
    } else if (e.kind == NLAPI_EVENT_ADDR) {
        const nlapi_event_addr &a = e.data.addr;
        out["family"] = a.family == AF_INET ? "inet" : "inet6";
        out["ifindex"] = a.ifindex;
        if (const std::string ifname = names.name(vrf, a.ifindex); !ifname.empty())
            out["ifname"] = ifname;
        out["local"] = tools::address_text(a.local);
        out["prefixlen"] = a.prefixlen;
        // Version 0 marks an address that is not set; the same test guards the broadcast address
        // below.
        if (a.peer.version != 0)
            out["address"] = tools::address_text(a.peer);
        if (a.broadcast.version != 0)
            out["broadcast"] = tools::address_text(a.broadcast);
        out["scope"] = scope_word(a.scope);
        if (a.label[0] != '\0')
            out["label"] = cli::field(a.label);
    } else if (e.kind == NLAPI_EVENT_NEIGH) {
        const nlapi_event_neigh &n = e.data.neigh;
        out["ifindex"] = n.ifindex;
        if (const std::string ifname = names.name(vrf, n.ifindex); !ifname.empty())
            out["ifname"] = ifname;
        out["dst"] = tools::address_text(n.dst);
        if (n.lladdr_len > 0)
            out["lladdr"] = lladdr_text(n.lladdr, n.lladdr_len);
        out["state"] = cli::neigh_state_words(n.state);
    }
    return out;
}

std::string text_event(const nlapi_event &e, const std::string &vrf, InterfaceNames &names)
{
    std::string line = "[vrf " + vrf + "] " + (e.action == NLAPI_EVENT_DEL ? "Deleted " : "");
    // Where json_event drops a missing name, the text needs something in its place: an interface 7
    // that is already gone is written "if7".
    auto ifname_of = [&](int ifindex) {
        const std::string name = names.name(vrf, ifindex);
        return name.empty() ? "if" + std::to_string(ifindex) : name;
    };
    if (e.kind == NLAPI_EVENT_LINK) {
        const nlapi_event_link &l = e.data.link;
        line += std::to_string(l.ifindex) + ": " + cli::field(l.ifname) + ": <" + joined(cli::link_flag_words(l.flags), ",") +
                "> mtu " + std::to_string(l.mtu);
        if (l.master != 0)
            line += " master " + ifname_of(l.master);
        line += " state " + operstate_word(l.operstate);
        if (l.kind[0] != '\0')
            line += " kind " + cli::field(l.kind);
    } else if (e.kind == NLAPI_EVENT_ADDR) {
        const nlapi_event_addr &a = e.data.addr;
        const std::string dev = ifname_of(a.ifindex);
        line += std::to_string(a.ifindex) + ": " + dev + "    " + (a.family == AF_INET ? "inet " : "inet6 ") +
                tools::address_text(a.local);
        if (a.peer.version != 0)
            line += " peer " + tools::address_text(a.peer);
        line += "/" + std::to_string(a.prefixlen);
        if (a.broadcast.version != 0)
            line += " brd " + tools::address_text(a.broadcast);
        line += " scope " + scope_word(a.scope);
        if (a.label[0] != '\0')
            line += " " + cli::field(a.label);
    } else if (e.kind == NLAPI_EVENT_NEIGH) {
        const nlapi_event_neigh &n = e.data.neigh;
        line += tools::address_text(n.dst) + " dev " + ifname_of(n.ifindex);
        if (n.lladdr_len > 0)
            line += " lladdr " + lladdr_text(n.lladdr, n.lladdr_len);
        line += " " + joined(cli::neigh_state_words(n.state), " ");
    } else if (e.kind == NLAPI_EVENT_VRF) {
        line += "vrf " + vrf;
    } else {
        line += "resync: events were lost, list the VRF again";
    }
    return line;
}

// -------------------------------------------------------------------- loop

// SIGINT and SIGTERM as a descriptor to poll beside the monitor's.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // The signals must be blocked, or their default action would end the process before the
        // descriptor could report them. The previous mask is kept for the destructor to restore.
        sigprocmask(SIG_BLOCK, &set_, &old_);
        // Non-blocking, because take() reads until nothing is left and would otherwise hang on its
        // last read.
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals()
    {
        if (fd_ >= 0)
            close(fd_);
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    int fd() const { return fd_; }
    // Takes the signal, which would otherwise end the process once the mask is restored.
    void take() const
    {
        signalfd_siginfo info;
        // Reads one record per pending signal and stops at the first read that brings no full
        // record. SIGINT and SIGTERM may both be waiting, so a single read would not be enough.
        while (read(fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        }
    }

private:
    sigset_t set_{};
    sigset_t old_{};
    int fd_ = -1;
};

// Prints the events read; false when standard output is closed (a reader that went).
bool print_events(const nlapi_event *events, unsigned count, unsigned shown, InterfaceNames &names)
{
    for (unsigned i = 0; i < count; ++i) {
        const nlapi_event &e = events[i];
        const std::string vrf = cli::field(e.vrf);
        // run_monitor subscribes to VRF events even when they were not asked for. This keeps them
        // out of the output then, while they still reach forget() below. A resync is shown
        // whatever the kinds, since it tells of lost events.
        const bool is_shown = e.kind == NLAPI_EVENT_RESYNC || e.kind != NLAPI_EVENT_VRF || (shown & NLAPI_MONITOR_VRF);
        if (is_shown) {
            if (cli::options().json)
                cli::print_json(json_event(e, vrf, names));
            else
                std::printf("%s\n", text_event(e, vrf, names).c_str());
            if (std::fflush(stdout) != 0)
                return false;
        }
        // Done after printing and for both new and deleted VRFs: a socket kept from an earlier VRF
        // would not answer for a new one of the same name.
        if (e.kind == NLAPI_EVENT_VRF)
            names.forget(vrf);
    }
    return true;
}

int run_monitor()
{
    unsigned shown = 0;
    if (!parse_kinds(kind_words, shown))
        return cli::kUsage;
    const std::optional<std::string> &vrf = cli::options().vrf;
    if (vrf) {
        if (const std::string why = tools::vrf_problem(*vrf); !why.empty())
            return cli::fail("cannot follow VRF %s: %s", vrf->c_str(), why.c_str());
    }
    // With SIGPIPE ignored, writing to a pipe whose reader has gone makes fflush fail instead of
    // killing the process. print_events then returns false and the loop ends with the status still
    // kOk.
    std::signal(SIGPIPE, SIG_IGN);
    StopSignals stop;
    if (stop.fd() < 0)
        return cli::fail("cannot take SIGINT and SIGTERM: %s", std::strerror(errno));
    // VRF events always: a VRF that goes takes its interface names along.
    nlapi_monitor *monitor = nullptr;
    if (nlapi_monitor_open(&monitor, shown | NLAPI_MONITOR_VRF, vrf ? vrf->c_str() : nullptr, 0) != 0)
        return cli::fail_call("cannot open the monitor");
    InterfaceNames names;
    nlapi_event events[64];
    int status = cli::kOk;
    for (bool running = true; running;) {
        // Rebuilt on each turn so that revents starts at 0. A poll interrupted by a signal handler
        // leaves the array untouched and must not look like a stop request.
        pollfd fds[2] = {{nlapi_monitor_fd(monitor), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            status = cli::fail("poll failed: %s", std::strerror(errno));
            break;
        }
        // Tested before the monitor's descriptor, so a stop request wins even while events keep
        // coming.
        if (fds[1].revents != 0) {
            stop.take();
            break;
        }
        unsigned count = 0;
        // A full array may mean that more events are waiting, so it reads again without polling.
        // 130 waiting events would come as 64, 64 and 2, and the short batch ends the inner loop.
        do {
            if (nlapi_monitor_read(monitor, events, std::size(events), &count) != 0) {
                const cli::LibraryReason reason = cli::library_reason(); // before the names are looked up
                // The events counted before the failure are still printed, ahead of the error
                // message.
                print_events(events, count, shown, names);
                status = cli::fail_with(reason, "", "cannot read the events");
                running = false;
                break;
            }
            running = print_events(events, count, shown, names);
        } while (running && count == std::size(events));
    }
    nlapi_monitor_close(monitor);
    return status;
}

cli::Registrar monitor_object{
    {"monitor",
     "the events of every VRF as they come",
     {{"", "[link|addr|neigh|vrf]...",
       "links, addresses, neighbours and VRFs of every VRF (or of --vrf), one line each; every kind without a word",
       declare_monitor, run_monitor}}}};

} // namespace
