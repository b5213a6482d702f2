#include "testsupport.h"

#include <algorithm>
#include <array>
#include <map>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace nt {
namespace {

// The /dev/log socket of the sandbox. A reader thread keeps the socket's
// queue short (a sender would block on a full one); it and take_log() read
// only under the lock, so no message is ever held outside the list.
// A child that a test forks (a death test, a shell command) has the sink but
// not its reader thread: see sink() for what keeps it safe there.
class SyslogSink {
public:
    SyslogSink()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0)
            std::abort();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        unlink(addr.sun_path);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            std::perror("bind /dev/log");
            std::abort();
        }
        int size = 16 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        reader_ = std::thread([this] { read_loop(); });
    }
    ~SyslogSink()
    {
        stop_ = true;
        reader_.join();
        close(fd_);
    }

    // Held across a fork, so that the child's copy of the lock is free.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    std::vector<LogRecord> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drain_locked();
        std::vector<LogRecord> out;
        out.swap(records_);
        return out;
    }

private:
    void read_loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                drain_locked();
            }
        }
    }

    void drain_locked()
    {
        std::array<char, 8192> buf;
        for (;;) {
            ssize_t n = recv(fd_, buf.data(), buf.size() - 1, 0);
            if (n < 0)
                return;
            records_.push_back(parse(std::string(buf.data(), static_cast<size_t>(n))));
        }
    }

    // "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE", as the C library sends it.
    static LogRecord parse(const std::string &datagram)
    {
        LogRecord record{-1, datagram};
        if (datagram.empty() || datagram[0] != '<')
            return record;
        size_t close = datagram.find('>');
        if (close == std::string::npos)
            return record;
        record.priority = std::atoi(datagram.c_str() + 1) & 7;
        size_t tag = close + 1 + 16; // the time stamp and its blank
        size_t colon = datagram.find(": ", tag);
        record.text = colon == std::string::npos ? datagram.substr(close + 1) : datagram.substr(colon + 2);
        return record;
    }

    int fd_ = -1;
    std::mutex mutex_;
    std::vector<LogRecord> records_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

SyslogSink *made_sink = nullptr;
pid_t sink_owner = 0;

// (A fork after the sink was destroyed at exit holds nothing.)
void lock_sink()
{
    if (made_sink != nullptr)
        made_sink->lock();
}
void unlock_sink()
{
    if (made_sink != nullptr)
        made_sink->unlock();
}

// Only the process that made the sink has its reader thread to join. In a
// forked child the join would wait for ever under ThreadSanitizer, which
// still counts the parent's thread as running; there the sink is left as it
// is (the child takes the log, if it does, on its own thread).
void destroy_sink_in_owner()
{
    if (getpid() != sink_owner)
        return;
    delete made_sink;
    made_sink = nullptr;
}

SyslogSink &sink()
{
    static std::once_flag made;
    std::call_once(made, [] {
        made_sink = new SyslogSink;
        sink_owner = getpid();
        pthread_atfork(lock_sink, unlock_sink, unlock_sink);
        std::atexit(destroy_sink_in_owner);
    });
    return *made_sink;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_ino;
}

std::string read_all(int fd)
{
    std::string out;
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        out.append(buf.data(), static_cast<size_t>(n));
    return out;
}

} // namespace

void start_syslog_capture()
{
    sink();
    // Connect the C library's syslog socket now, so that the first log line
    // of a test does not show up as a new descriptor.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
}

std::ostream &operator<<(std::ostream &out, const LogRecord &record)
{
    return out << "{" << record.priority << ", \"" << record.text << "\"}";
}

std::vector<LogRecord> take_log()
{
    return sink().take();
}

void clear_log()
{
    sink().take();
}

std::string report_prefix()
{
    return "<" + std::string(program_invocation_short_name) + "(" + std::to_string(getpid()) + "):";
}

LogRecord report(const std::string &func, int line, const std::string &rest)
{
    return {kErr, report_prefix() + func + ":" + std::to_string(line) + "> " + rest};
}

LogRecord debug(const std::string &text)
{
    return {kDebug, text};
}

ino_t thread_netns()
{
    return inode_of("/proc/thread-self/ns/net");
}

ino_t thread_mntns()
{
    return inode_of("/proc/thread-self/ns/mnt");
}

ino_t vrf_netns(const std::string &vrf)
{
    return inode_of("/run/netns/" + vrf);
}

namespace {

// The entries of a /proc descriptor directory; -1 when it cannot be read.
int fd_entries(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

} // namespace

int open_fd_count()
{
    const int count = fd_entries("/proc/self/fd");
    return count < 0 ? -1 : count - 1; // the directory's own descriptor
}

int fd_count(pid_t pid)
{
    return fd_entries("/proc/" + std::to_string(pid) + "/fd");
}

std::string thread_cwd()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof(path)) != nullptr ? std::string(path) : std::string();
}

void bind_netns(const std::string &vrf, const std::string &path)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    must("mkdir -p '" + dir + "' && touch '" + path + "' && mount --bind /run/netns/" + vrf + " '" + path + "'");
    if (inode_of(path) != vrf_netns(vrf))
        ADD_FAILURE() << path << " does not name the namespace of VRF " << vrf;
}

CallProbe::CallProbe() : netns_(thread_netns()), mntns_(thread_mntns()), cwd_(thread_cwd()), fds_(open_fd_count()) {}

void CallProbe::expect_unchanged(const std::string &what) const
{
    EXPECT_EQ(thread_netns(), netns_) << "the thread was left in another network namespace " << what;
    EXPECT_EQ(thread_mntns(), mntns_) << "the thread was left in another mount namespace " << what;
    EXPECT_EQ(thread_cwd(), cwd_) << "the thread's working directory changed " << what;
    EXPECT_EQ(open_fd_count(), fds_) << "descriptors leaked or closed " << what;
}

Output run(const std::string &command)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return {-1, "", std::strerror(errno)};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Standard error is small; read standard output first, then the rest.
    std::string out = read_all(out_pipe[0]);
    std::string err = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out, err};
}

std::string must(const std::string &command)
{
    Output result = run(command);
    EXPECT_EQ(result.status, 0) << "command failed: " << command << "\n" << result.out << result.err;
    return result.out;
}

nlohmann::json json(const std::string &command)
{
    const std::string out = must(command);
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "not JSON from: " << command << "\n" << out;
        return nlohmann::json();
    }
    return parsed;
}

std::vector<std::string> link_names(const std::string &vrf)
{
    std::vector<std::string> names;
    const nlohmann::json links = json(in_vrf(vrf, "ip -j link show"));
    if (!links.is_array()) {
        ADD_FAILURE() << "ip -j link show in VRF " << vrf << " gave no list: " << links.dump();
        return names;
    }
    for (const nlohmann::json &link : links)
        names.push_back(link.at("ifname").get<std::string>());
    return names;
}

bool link_exists(const std::string &vrf, const std::string &ifname)
{
    const std::vector<std::string> names = link_names(vrf);
    return std::find(names.begin(), names.end(), ifname) != names.end();
}

std::string in_vrf(const std::string &vrf, const std::string &command)
{
    return vrf == "1" ? command : "ip netns exec " + vrf + " " + command;
}

std::vector<std::string> ip_group_members(const std::string &vrf, const std::string &group)
{
    std::vector<std::string> names;
    for (const auto &link : json(in_vrf(vrf, "ip -j link show")))
        if (link.value("group", "") == group)
            names.push_back(link.at("ifname"));
    return names;
}

void add_vrf(const std::string &vrf)
{
    must("ip netns add " + vrf);
    must(in_vrf(vrf, "ip link set lo up"));
}

void add_vrfs(const std::string &prefix, int count)
{
    std::string batch;
    for (int i = 0; i < count; ++i)
        batch += "netns add " + prefix + std::to_string(i) + "\n";
    must("printf '" + batch + "' | ip -batch -");
}

void add_veth(const std::string &a, const std::string &vrf_a, const std::string &b, const std::string &vrf_b)
{
    must("ip link add " + a + " type veth peer name " + b);
    if (vrf_a != "1")
        must("ip link set " + a + " netns " + vrf_a);
    if (vrf_b != "1")
        must("ip link set " + b + " netns " + vrf_b);
    must(in_vrf(vrf_a, "ip link set " + a + " up"));
    must(in_vrf(vrf_b, "ip link set " + b + " up"));
}

void add_link(const std::string &name, const std::string &kind, const std::string &vrf, const std::string &options)
{
    must(in_vrf(vrf, "ip link add " + name + " type " + kind + (options.empty() ? "" : " " + options)));
    must(in_vrf(vrf, "ip link set " + name + " up"));
}

namespace {

// Creates a port as a dummy unless it exists, and makes it a port of
// `master` (a port must be down while it joins a bond).
void attach_port(const std::string &port, const std::string &master, const std::string &vrf)
{
    if (run(in_vrf(vrf, "ip link show " + port) + " >/dev/null 2>&1").status != 0)
        must(in_vrf(vrf, "ip link add " + port + " type dummy"));
    must(in_vrf(vrf, "ip link set " + port + " down"));
    must(in_vrf(vrf, "ip link set " + port + " master " + master));
    must(in_vrf(vrf, "ip link set " + port + " up"));
}

} // namespace

void add_bond(const std::string &name, const std::vector<std::string> &members, const std::string &vrf)
{
    add_link(name, "bond", vrf);
    for (const std::string &member : members)
        attach_port(member, name, vrf);
}

void add_bond_po1(const std::vector<std::string> &members, const std::string &vrf)
{
    add_bond("po1", members, vrf);
}

void add_vlan_bridge(const std::string &name, const std::vector<std::string> &ports, const std::string &vrf)
{
    add_link(name, "bridge", vrf, "vlan_filtering 1");
    for (const std::string &port : ports)
        attach_port(port, name, vrf);
}

bool kernel_can(const std::string &commands)
{
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.find(commands);
    if (found != known.end())
        return found->second;
    std::string quoted;
    for (char c : commands)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    Output result = run("unshare -n sh -c '" + quoted + "' >/dev/null 2>&1");
    return known[commands] = result.status == 0;
}

bool kernel_has_link_kind(const std::string &kind)
{
    if (kind == "vlan")
        return kernel_can("ip link add nlapi_probe_p type veth peer name nlapi_probe_q && "
                          "ip link add link nlapi_probe_p name nlapi_probe type vlan id 2");
    // A tunnel without addresses would clash with the kernel's fallback
    // device (gre0, sit0, ...): EEXIST, although the kind is there.
    static const std::map<std::string, std::string> tunnel_addresses = {
        {"gre", "local 192.0.2.1 remote 192.0.2.2"},       {"gretap", "local 192.0.2.1 remote 192.0.2.2"},
        {"ipip", "local 192.0.2.1 remote 192.0.2.2"},      {"sit", "local 192.0.2.1 remote 192.0.2.2"},
        {"vti", "local 192.0.2.1 remote 192.0.2.2"},       {"erspan", "local 192.0.2.1 remote 192.0.2.2 seq key 1"},
        {"ip6gre", "local 2001:db8::1 remote 2001:db8::2"}, {"ip6gretap", "local 2001:db8::1 remote 2001:db8::2"},
        {"ip6tnl", "local 2001:db8::1 remote 2001:db8::2"}, {"vti6", "local 2001:db8::1 remote 2001:db8::2"},
    };
    auto addresses = tunnel_addresses.find(kind);
    return kernel_can("ip link add nlapi_probe type " + kind +
                      (addresses == tunnel_addresses.end() ? "" : " " + addresses->second));
}

bool skips_forbidden()
{
    const char *value = std::getenv("NLAPI_NO_SKIPS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

} // namespace nt
