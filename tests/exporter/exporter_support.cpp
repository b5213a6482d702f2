#include "exporter_support.h"
#include "loopback.h"

#include "child_process.h"

#include <cctype>
#include <crypt.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace xt {
namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_left(Clock::time_point deadline)
{
    // Rounded up: a wait for the deadline never ends before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A file that cannot be opened reads as an empty string, without a failure. The /proc readers
// below rely on this when a process has gone.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 may have.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// The status stays 0 unless the text starts with "HTTP/" and holds the blank line that ends the
// headers, so a reply cut off within its headers counts as none. The body is kept as received; no
// transfer coding is undone.
Reply parse_reply(const std::string &raw)
{
    Reply reply;
    const size_t end_of_head = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || end_of_head == std::string::npos)
        return reply;
    std::istringstream head(raw.substr(0, end_of_head));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the space is at 8, so atoi reads from 9 and stops after 200. With no
    // space at all, npos + 1 wraps to 0 and atoi gives 0 for the "HTTP/" text.
    reply.status = std::atoi(line.c_str() + line.find(' ') + 1);
    while (std::getline(head, line)) {
        // getline splits at the line feed and leaves the carriage return. The last header has
        // none, because the head was cut just before its line ending.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ')
            ++value;
        // Lower-case names let callers look a header up whatever case the server used. When a
        // header is repeated, the last value wins.
        reply.headers[lower(line.substr(0, colon))] = line.substr(value);
    }
    reply.body = raw.substr(end_of_head + 4);
    return reply;
}

namespace {

// A label value between its quotes, at text[at] (just past the opening
// quote); at ends past the closing quote.
std::string read_quoted(const std::string &text, size_t &at, const std::string &line)
{
    std::string value;
    while (at < text.size() && text[at] != '"') {
        // Stepping over the backslash keeps an escaped quote from being taken for the closing one:
        // a\"b followed by a plain quote gives a"b.
        if (text[at] == '\\') {
            ++at;
            if (at >= text.size())
                break;
            const char c = text[at];
            if (c == 'n')
                value += '\n';
            else if (c == '\\' || c == '"')
                value += c;
            else
                ADD_FAILURE() << "unknown escape \\" << c << " in: " << line;
        } else {
            value += text[at];
        }
        ++at;
    }
    if (at >= text.size())
        ADD_FAILURE() << "unterminated label value in: " << line;
    // Also done for an unterminated value, which leaves the position beyond the end of the text.
    // Callers must compare it with the size before they index.
    ++at;
    return value;
}

// The characters of a metric name: letters, underscore and colon anywhere, digits anywhere but
// first.
bool is_name_char(char c, bool first)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

} // namespace

Exporter::Exporter(const std::vector<std::string> &args, int port, const std::vector<std::string> &command_prefix,
                   const std::vector<std::string> &command)
    : port_(port)
{
    // A writable array, because mkostemp puts the chosen name in place of the X's.
    char path[] = "/tmp/nlapi-exporter-log-XXXXXX";
    const int log_fd = mkostemp(path, O_CLOEXEC);
    if (log_fd < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return;
    }
    log_path_ = path;
    // Ended with the test, whatever ends the test.
    std::vector<std::string> words{"setpriv", "--pdeathsig", "TERM"};
    // The order matters: each program takes the words after its own options as the command to run.
    // setpriv replaces itself by exec, so pid_ ends up as the exporter's own process as long as
    // the prefix command does the same.
    words.insert(words.end(), command_prefix.begin(), command_prefix.end());
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), args.begin(), args.end());
    pid_ = tools::spawn_process(words, {.in = -1, .out = -1, .err = log_fd});
    close(log_fd);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << words[0];
        return;
    }
    // Ready once it accepts a connection.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        int status = 0;
        // Checked before each connection attempt, so that an exporter that fails at start-up is
        // reported at once with its log and not after 60 seconds.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ADD_FAILURE() << "the exporter ended at start-up: " << log();
            // The child has been reaped and its pid may be reused, so neither the destructor nor
            // signal() may act on it any more.
            pid_ = -1;
            return;
        }
        const int fd = connect_to(port_);
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ stays set here, so the destructor still stops an exporter that runs but never listened.
    ADD_FAILURE() << "the exporter did not listen on port " << port_ << ": " << log();
}

Exporter::~Exporter()
{
    if (pid_ > 0)
        stop();
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

// Once the child has been reaped, signal() does nothing and wait() returns -1, so a second call
// returns at once.
int Exporter::stop(int seconds)
{
    signal(SIGTERM);
    return wait(seconds);
}

void Exporter::signal(int sig) const
{
    // The check matters: kill() with pid -1 would signal every process the test is allowed to
    // signal.
    if (pid_ > 0)
        kill(pid_, sig);
}

bool Exporter::running() const
{
    // With WNOHANG, waitid() returns 0 whether or not the child has ended; a si_pid still at zero
    // is what says that it runs. WNOWAIT leaves an ended child unreaped, so that wait() can still
    // collect its status.
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Returns -1 when there is no child to wait for. In every other case the child has been reaped on
// return and pid_ is reset.
int Exporter::wait(int seconds)
{
    if (pid_ <= 0)
        return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // Blocks, but only until SIGKILL has taken effect; it reaps the child so that no
            // zombie is left.
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // As a shell reports it: exit status 3 gives 3, and an end by SIGTERM (15) gives 128 + 15 =
    // 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Exporter::log() const
{
    return read_file(log_path_);
}

InstalledExporter::InstalledExporter()
{
    char path[] = "/tmp/nlapi-installed-XXXXXX";
    if (mkdtemp(path) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    // Set only once the directory exists; an empty prefix_ tells the destructor that there is
    // nothing to remove.
    prefix_ = path;
    // Readable by every user, whatever the checkout's own modes are.
    chmod(prefix_.c_str(), 0755);
    // The umask keeps what cmake creates readable by other users even when the test itself runs
    // with a stricter one.
    for (const char *component : {"runtime", "platform", "exporter"})
        nt::must(std::string("umask 022 && cmake --install " NLAPI_BUILD_TREE " --prefix ") + prefix_ +
                 " --component " + component + " >/dev/null");
}

InstalledExporter::~InstalledExporter()
{
    if (!prefix_.empty())
        nt::must("rm -rf " + prefix_);
}

std::vector<std::string> InstalledExporter::command() const
{
    // env replaces itself with the exporter, so the pid that an Exporter holds is still the
    // exporter's.
    return {"env", "LD_LIBRARY_PATH=" + prefix_ + "/" NLAPI_INSTALL_LIBDIR, prefix_ + "/bin/nlapi-exporter"};
}

TestCertificates::TestCertificates(std::string dir) : dir_(std::move(dir))
{
    nt::must("rm -rf " + dir_ + " && mkdir -p " + dir_);
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
    const std::string in = " 2>/dev/null && cd " + dir_ + " && openssl req -x509";
    nt::must("cd " + dir_ + " && openssl req -x509" + key + " -keyout ca.key -out ca.crt -subj /CN=nlapi-test-ca" + in +
             key + " -keyout stranger-ca.key -out stranger-ca.crt -subj /CN=stranger-ca" + in + key +
             " -keyout client.key -out client.crt -subj /CN=scraper -addext subjectAltName=DNS:scraper.example"
             " -addext basicConstraints=critical,CA:FALSE -CA ca.crt -CAkey ca.key" +
             in + key +
             " -keyout stranger.key -out stranger.crt -subj /CN=stranger -addext subjectAltName=DNS:stranger.example"
             " -addext basicConstraints=critical,CA:FALSE -CA stranger-ca.crt -CAkey stranger-ca.key 2>/dev/null");
    renew_server();
}

TestCertificates::~TestCertificates()
{
    nt::run("rm -rf " + dir_);
}

std::string TestCertificates::renew_server()
{
    nt::must("cd " + dir_ +
             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout server.key.new"
             " -out server.crt.new -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
             " -addext basicConstraints=critical,CA:FALSE -CA ca.crt -CAkey ca.key 2>/dev/null"
             " && mv server.key.new server.key && mv server.crt.new server.crt");
    std::string serial = nt::must("openssl x509 -noout -serial -in " + dir_ + "/server.crt");
    while (!serial.empty() && std::isspace(static_cast<unsigned char>(serial.back())))
        serial.pop_back();
    return serial;
}

std::string bcrypt_hash(const std::string &password, int cost)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof(setting)) == nullptr) {
        ADD_FAILURE() << "crypt_gensalt_rn: " << std::strerror(errno);
        return "";
    }
    crypt_data data{};
    const char *hash = crypt_rn(password.c_str(), setting, &data, sizeof(data));
    if (hash == nullptr) {
        ADD_FAILURE() << "crypt_rn: " << std::strerror(errno);
        return "";
    }
    return hash;
}

void replace_file(const std::string &path, const std::string &text)
{
    const std::string next = path + ".next";
    std::ofstream(next) << text;
    if (rename(next.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "rename " << next << ": " << std::strerror(errno);
}

CurlResult curl(const std::string &arguments)
{
    char body_path[] = "/tmp/nlapi-curl-XXXXXX";
    const int fd = mkostemp(body_path, O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return {};
    }
    close(fd);
    const nt::Output out = nt::run("curl -sS --max-time 20 -o " + std::string(body_path) + " -w '%{http_code}' " + arguments);
    CurlResult result;
    result.exit_status = out.status;
    result.http_code = std::atoi(out.out.c_str());
    result.body = read_file(body_path);
    result.err = out.err;
    unlink(body_path);
    return result;
}

double cpu_seconds(pid_t pid)
{
    // Fields 14 and 15 of /proc/PID/stat, after the command's parentheses.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
        ADD_FAILURE() << "no /proc/" << pid << "/stat";
        return 0;
    }
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t spawn_shell(const std::string &command)
{
    pid_t pid = -1;
    // posix_spawn takes pointers to non-const char, so the words are kept in strings that own
    // writable memory for the length of the call. Reaping the child is left to the caller.
    std::string shell = "/bin/sh", flag = "-c", line = command;
    char *argv[] = {shell.data(), flag.data(), line.data(), nullptr};
    return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

int connect_to(int port)
{
    return nt::connect_loopback(port);
}

// Leaves the descriptor open for the caller to close. The deadline is fixed at the start, so data
// that arrives does not extend it.
bool closed_by_server(int fd, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, milliseconds_left(deadline));
        // A timeout and a poll() error both count as "not closed".
        if (ready <= 0)
            return false;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // 0 is an orderly end of the stream; a negative result is an error such as a reset.
        if (n <= 0)
            return true;
    }
}

Reply exchange(const std::string &request, int port, int seconds)
{
    const int fd = connect_to(port);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return {};
    }
    // Taken before sending, so the time spent sending counts against the time left for reading.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (size_t sent = 0; sent < request.size();) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error return; without it SIGPIPE would end the test
        // process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may refuse before it has read everything
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[65536];
    bool closed = false;
    while (!closed) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, milliseconds_left(deadline)) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // A reset also counts as closed, and what arrived before it is still parsed.
        if (n <= 0)
            closed = true;
        else
            raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_TRUE(closed) << "the server kept the connection open for " << seconds << " s";
    return parse_reply(raw);
}

Reply request(const std::string &method, const std::string &path, int port)
{
    // "Connection: close" is required: exchange() reads until the server closes, so a connection
    // kept alive would run into the deadline and fail the test.
    return exchange(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", port);
}

std::string scrape(int port)
{
    const Reply reply = request("GET", "/metrics", port);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // count() comes first because at() throws when the header is absent.
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
              "text/plain; version=0.0.4; charset=utf-8");
    expect_unique_series(reply.body);
    return reply.body;
}

void expect_unique_series(const std::string &exposition)
{
    // The labels are in a sorted map, so their order in the text does not matter: a{x="1",y="2"}
    // and a{y="2",x="1"} are the same series.
    std::set<std::pair<std::string, std::map<std::string, std::string>>> seen;
    for (const Sample &sample : parse_exposition(exposition))
        if (!seen.insert({sample.name, sample.labels}).second) {
            std::string labels;
            for (const auto &[name, value] : sample.labels)
                labels += (labels.empty() ? "" : ",") + name + "=\"" + value + "\"";
            ADD_FAILURE() << "series twice in one scrape: " << sample.name << "{" << labels << "}";
        }
}

// Walks each line with one position. For up{device="eth0"} 3 the name ends at 2, the label name
// runs from 3 to the equals sign at 9, the value is read from 11, and read_quoted() leaves the
// position at 16, on the closing brace. The space must then be at 17, and the rest is the value.
std::vector<Sample> parse_exposition(const std::string &text)
{
    std::vector<Sample> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        Sample sample;
        size_t at = 0;
        while (at < line.size() && is_name_char(line[at], at == 0))
            ++at;
        sample.name = line.substr(0, at);
        if (sample.name.empty()) {
            ADD_FAILURE() << "no metric name: " << line;
            continue;
        }
        if (at < line.size() && line[at] == '{') {
            ++at;
            while (at < line.size() && line[at] != '}') {
                const size_t equals = line.find("=\"", at);
                if (equals == std::string::npos) {
                    ADD_FAILURE() << "malformed labels: " << line;
                    // Only leaves the label loop; the checks below still run on the rest of the
                    // line.
                    break;
                }
                const std::string name = line.substr(at, equals - at);
                at = equals + 2;
                const std::string value = read_quoted(line, at, line);
                if (!sample.labels.emplace(name, value).second)
                    ADD_FAILURE() << "label " << name << " twice: " << line;
                // The comma is optional here, so one before the closing brace is accepted.
                if (at < line.size() && line[at] == ',')
                    ++at;
            }
            ++at;
        }
        if (at >= line.size() || line[at] != ' ') {
            ADD_FAILURE() << "no value: " << line;
            continue;
        }
        const std::string value = line.substr(at + 1);
        char *end = nullptr;
        sample.value = std::strtod(value.c_str(), &end);
        // The number must fill the rest of the line, so a timestamp after the value is reported
        // too. strtod also takes NaN and +Inf. A sample whose value is malformed is still added to
        // the result.
        if (end == value.c_str() || *end != '\0')
            ADD_FAILURE() << "malformed value: " << line;
        samples.push_back(std::move(sample));
    }
    return samples;
}

// Labels that are not in match are ignored, and an empty match takes every sample of that name.
// The samples found are copies.
std::vector<Sample> select(const std::vector<Sample> &samples, const std::string &name,
                           const std::map<std::string, std::string> &match)
{
    std::vector<Sample> found;
    for (const Sample &sample : samples) {
        if (sample.name != name)
            continue;
        bool all = true;
        for (const auto &[label, value] : match) {
            const auto it = sample.labels.find(label);
            all = all && it != sample.labels.end() && it->second == value;
        }
        if (all)
            found.push_back(sample);
    }
    return found;
}

std::set<std::string> devices_of(const std::vector<Sample> &samples, const std::string &metric, const std::string &vrf)
{
    std::set<std::string> devices;
    // Each sample found must have a device label; at() throws if one has not.
    for (const Sample &sample : select(samples, metric, {{"vrf", vrf}}))
        devices.insert(sample.labels.at("device"));
    return devices;
}

double value_of(const std::vector<Sample> &samples, const std::string &name,
                const std::map<std::string, std::string> &match)
{
    const std::vector<Sample> found = select(samples, name, match);
    // None and several are both failures, so a match that is too loose shows up instead of
    // silently picking one sample.
    if (found.size() != 1) {
        std::string labels;
        for (const auto &[label, value] : match)
            labels += label + "=" + value + " ";
        ADD_FAILURE() << found.size() << " samples of " << name << " with " << labels;
        return -1;
    }
    return found[0].value;
}

long rss_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // The line looks like "VmRSS:   1234 kB"; atol skips the blanks and stops at the unit. A
    // process that has gone gives an empty text and so -1.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Works in two steps: collect the socket inodes whose local port matches, then count the process's
// descriptors that link to one of them. The second step is needed because the tables cover the
// whole network namespace, not one process. Returns -1 when the descriptors cannot be listed.
int connection_count(pid_t pid, int port)
{
    // Socket inodes of connections on the port, from the kernel's TCP tables.
    std::set<std::string> connections;
    for (const char *table : {"tcp", "tcp6"}) {
        std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Addresses are in hexadecimal, with the port after the colon: port 9847 appears as
            // 2677.
            const unsigned local_port = static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            if (local_port == static_cast<unsigned>(port) && state != "0A") // 0A: listening
                connections.insert("socket:[" + inode + "]");
        }
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        char target[64] = "";
        // readlink does not terminate the string, so the text is built from the length it returns.
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        if (n > 0 && connections.count(std::string(target, static_cast<size_t>(n))))
            ++count;
    }
    closedir(dir);
    return count;
}

int idle_fd_count(pid_t pid, int port, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // A result of -1 also counts as not idle, so a process that has gone is polled until the
    // deadline and gives -1.
    while (connection_count(pid, port) != 0) {
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nt::fd_count(pid);
}

namespace {

// The /proc directories of the process's threads (none when it is gone).
std::vector<std::string> task_directories(pid_t pid)
{
    std::vector<std::string> found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // Closes the directory on every way out; the deleter is not called for a null pointer.
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(tasks.c_str()), closedir);
    if (dir == nullptr)
        return found;
    while (const dirent *entry = readdir(dir.get()))
        if (entry->d_name[0] != '.')
            found.push_back(tasks + "/" + entry->d_name);
    return found;
}

} // namespace

// The inode number identifies a namespace, so threads that share one add a single entry. A thread
// that ends between the listing and the stat is left out.
std::set<ino_t> thread_netns(pid_t pid)
{
    std::set<ino_t> namespaces;
    for (const std::string &task : task_directories(pid)) {
        struct stat st;
        if (stat((task + "/ns/net").c_str(), &st) == 0)
            namespaces.insert(st.st_ino);
    }
    return namespaces;
}

// The kernel lists children under the thread that created them, so the lists of all threads have
// to be joined.
std::set<pid_t> children(pid_t pid)
{
    std::set<pid_t> found;
    for (const std::string &task : task_directories(pid)) {
        std::istringstream pids(read_file(task + "/children"));
        for (pid_t child; pids >> child;)
            found.insert(child);
    }
    return found;
}

std::map<std::string, nlohmann::json> ip_links(const std::string &vrf)
{
    std::map<std::string, nlohmann::json> links;
    const nlohmann::json all = nt::json(nt::in_vrf(vrf, "ip -d -s -s -j link show"));
    for (const nlohmann::json &link : all)
        links[link["ifname"]] = link;
    return links;
}

void pin_neighbours(const LinkEnd &a, const LinkEnd &b)
{
    // Both MAC addresses are read before anything is changed. If the device is not in its VRF, the
    // lookup gives a null JSON value, and converting that to a string throws.
    const std::string mac_a = ip_links(a.vrf)[a.device]["address"];
    const std::string mac_b = ip_links(b.vrf)[b.device]["address"];
    // Each end gets the other end's address and MAC on its own device. "replace" works whether or
    // not an entry already exists.
    nt::must(nt::in_vrf(a.vrf, "ip neigh replace " + b.address + " lladdr " + mac_b + " dev " + a.device + " nud permanent"));
    nt::must(nt::in_vrf(b.vrf, "ip neigh replace " + a.address + " lladdr " + mac_a + " dev " + b.device + " nud permanent"));
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The metric and the key often differ in wording, such as colls and collisions, so one
// cannot be derived from the other.
const std::vector<CounterKey> &counter_keys()
{
    static const std::vector<CounterKey> keys = {
        {"nlapi_network_receive_bytes_total", "rx", "bytes"},
        {"nlapi_network_receive_packets_total", "rx", "packets"},
        {"nlapi_network_receive_errs_total", "rx", "errors"},
        {"nlapi_network_receive_drop_total", "rx", "dropped"},
        {"nlapi_network_receive_fifo_total", "rx", "fifo_errors"},
        {"nlapi_network_receive_frame_total", "rx", "frame_errors"},
        {"nlapi_network_receive_length_errors_total", "rx", "length_errors"},
        {"nlapi_network_receive_over_errors_total", "rx", "over_errors"},
        {"nlapi_network_receive_crc_errors_total", "rx", "crc_errors"},
        {"nlapi_network_receive_missed_errors_total", "rx", "missed_errors"},
        {"nlapi_network_receive_compressed_total", "rx", "compressed"},
        {"nlapi_network_receive_multicast_total", "rx", "multicast"},
        {"nlapi_network_transmit_bytes_total", "tx", "bytes"},
        {"nlapi_network_transmit_packets_total", "tx", "packets"},
        {"nlapi_network_transmit_errs_total", "tx", "errors"},
        {"nlapi_network_transmit_drop_total", "tx", "dropped"},
        {"nlapi_network_transmit_fifo_total", "tx", "fifo_errors"},
        {"nlapi_network_transmit_colls_total", "tx", "collisions"},
        {"nlapi_network_transmit_carrier_total", "tx", "carrier_errors"},
        {"nlapi_network_transmit_aborted_errors_total", "tx", "aborted_errors"},
        {"nlapi_network_transmit_heartbeat_errors_total", "tx", "heartbeat_errors"},
        {"nlapi_network_transmit_window_errors_total", "tx", "window_errors"},
        {"nlapi_network_transmit_compressed_total", "tx", "compressed"},
    };
    return keys;
}

} // namespace xt
