// What the exporter's tests share: the exporter of this build tree as a child
// process of the test (inside its sandbox), a small HTTP client, a reader of
// the exposition format written apart from the exporter's own code, and the
// state of a process (RSS, descriptors, the network namespaces of its
// threads).
#ifndef NLAPI_EXPORTER_SUPPORT_H
#define NLAPI_EXPORTER_SUPPORT_H

#include "testsupport.h"

#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xt {

inline constexpr int default_port = 9847;

// Started with the arguments (after command_prefix, such as a setpriv
// command line, when given); stopped (SIGTERM) when destroyed unless stop()
// was called. Its standard error goes to a file: log(). `command` starts the
// exporter itself: the build tree's by default.
class Exporter {
public:
    explicit Exporter(const std::vector<std::string> &args = {}, int port = default_port,
                      const std::vector<std::string> &command_prefix = {},
                      const std::vector<std::string> &command = {NLAPI_EXPORTER_PATH});
    ~Exporter();
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // SIGTERM, then the exit status (or 128 + the signal that ended it);
    // an exporter still running `seconds` later is killed, and -2 returned.
    int stop(int seconds = 60);
    // The two halves of stop(): the signal, and waiting for the end.
    void signal(int sig) const;
    int wait(int seconds);
    bool running() const;
    std::string log() const;

private:
    pid_t pid_ = -1;
    int port_;
    std::string log_path_;
};

// The exporter installed by `cmake --install` (its runtime, platform and
// exporter components) into a fresh prefix that every user can read; removed
// when destroyed. A test that runs the exporter as another user runs this
// copy: the checkout, and with it the build tree, may be private to root
// (root's home directory is mode 0700 on Debian).
class InstalledExporter {
public:
    InstalledExporter();
    ~InstalledExporter();
    InstalledExporter(const InstalledExporter &) = delete;
    InstalledExporter &operator=(const InstalledExporter &) = delete;

    // The words that start the installed exporter with the installed
    // libraries (an Exporter's `command`).
    std::vector<std::string> command() const;

private:
    std::string prefix_;
};

// Starts a /bin/sh command line in the background (posix_spawn: the test's
// threads cannot hold a lock the child needs); -1 when it cannot start.
pid_t spawn_shell(const std::string &command);

struct Reply {
    int status = 0; // 0: the server closed the connection without a status line
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// One answer as it came: status line, headers, and the rest as the body.
Reply parse_reply(const std::string &raw);
// Sends the bytes on a new connection to 127.0.0.1:port and reads until the
// server closes it (at most `seconds`; a reply still open then fails the test).
Reply exchange(const std::string &request, int port = default_port, int seconds = 30);
// GET (or another method) of a path, with "Connection: close".
Reply request(const std::string &method, const std::string &path, int port = default_port);
// GET /metrics, expecting 200 and no series twice: the exposition text.
std::string scrape(int port = default_port);
// Fails the test for every series (name and label set) that the text holds
// more than once: Prometheus refuses such a scrape, or keeps one value.
void expect_unique_series(const std::string &exposition);

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(int port = default_port);
// Whether the server closes the connection (EOF or reset) within `seconds`;
// what it sends meanwhile is read and dropped.
bool closed_by_server(int fd, int seconds);

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
};
// Every sample of an exposition text, in order; a line the format does not
// allow fails the test.
std::vector<Sample> parse_exposition(const std::string &text);
// The samples of one metric whose labels include `match`.
std::vector<Sample> select(const std::vector<Sample> &samples, const std::string &name,
                           const std::map<std::string, std::string> &match = {});
// The `device` labels of the samples of `metric` in `vrf`.
std::set<std::string> devices_of(const std::vector<Sample> &samples, const std::string &metric, const std::string &vrf);
// The value of the one sample of `name` with labels `match` (the test fails
// unless exactly one matches); -1 then.
double value_of(const std::vector<Sample> &samples, const std::string &name,
                const std::map<std::string, std::string> &match);

// Resident set size in KiB, and the network namespaces of the process's
// threads (its open descriptors: nt::fd_count).
long rss_kib(pid_t pid);
// The connections (TCP sockets on the port other than the listening one)
// the process holds open.
int connection_count(pid_t pid, int port = default_port);
// The descriptor count once the process holds no connection any more: the
// server closes a connection a little after its client saw it end. -1 when
// connections are still open after `seconds`.
int idle_fd_count(pid_t pid, int port = default_port, int seconds = 30);
std::set<ino_t> thread_netns(pid_t pid);
// The process's children.
std::set<pid_t> children(pid_t pid);

// Certificates made for a test with the openssl command (no private key is
// ever kept in the repository), under dir(): a CA (ca.crt), the exporter's
// certificate for 127.0.0.1 and localhost (server.crt, server.key) and a
// scraper's (client.crt, client.key; SAN DNS:scraper.example) signed by it,
// and a stranger's (stranger.crt, stranger.key; SAN DNS:stranger.example)
// signed by a CA of its own. Removed with the object.
class TestCertificates {
public:
    explicit TestCertificates(std::string dir = "/run/nlapi-pki");
    ~TestCertificates();
    TestCertificates(const TestCertificates &) = delete;
    TestCertificates &operator=(const TestCertificates &) = delete;

    // The path of one of the files.
    std::string operator()(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }
    // A new certificate and key for the exporter under the same names (a
    // rotation), its serial number as openssl prints it.
    std::string renew_server();

private:
    std::string dir_;
};

// A bcrypt hash of the password as `htpasswd -B` writes one; cost 4 unless
// given, so that a test's checks stay quick.
std::string bcrypt_hash(const std::string &password, int cost = 4);

// Writes a file in one step (a new file renamed over the old one), as a
// configuration tool does.
void replace_file(const std::string &path, const std::string &text);

// curl with the arguments (a URL among them): its exit status, the HTTP
// status it got (0 for none), the body and what it wrote to standard error.
struct CurlResult {
    int exit_status = -1;
    int http_code = 0;
    std::string body;
    std::string err;
};
CurlResult curl(const std::string &arguments);

// The CPU time (user and system) the process has used, in seconds.
double cpu_seconds(pid_t pid);

// Permanent neighbour entries on both ends of a link, so that traffic
// between them sends no ARP, now or seconds later.
struct LinkEnd {
    std::string vrf;
    std::string device;
    std::string address;
};
void pin_neighbours(const LinkEnd &a, const LinkEnd &b);

// The interfaces of a VRF as `ip -d -s -s -j link` shows them, by name.
std::map<std::string, nlohmann::json> ip_links(const std::string &vrf);

// The exposition's 23 counters: metric name, direction and key in the
// stats64 object of `ip -s -s -j link`.
struct CounterKey {
    const char *metric;
    const char *direction;
    const char *key;
};
const std::vector<CounterKey> &counter_keys();

} // namespace xt

#endif
