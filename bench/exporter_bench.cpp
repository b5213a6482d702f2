// One scrape of nlapi-exporter over 10 VRFs of 100 veth links each, against
// one scrape of Debian's prometheus-node-exporter with only its netdev
// collector (and none of its own process metrics) over 1000 veth links in
// one namespace: the same number of interfaces, the exporter's spread over
// VRFs. Both are scraped over loopback by a fresh connection each time,
// alternately in one loop; the connection is made before the clock starts.
//   Scrape/nlapi/1000        the exporter with its default collectors
//                            (interfaces, neighbours, zones, wireguard, l2tp;
//                            qos needs a report description)
//   Scrape/nlapi_gzip/1000   the same, asked for gzip as Prometheus asks
//   Scrape/nlapi_tls/1000    the same over TLS (the connection and its
//                            handshake made before the clock starts, as on a
//                            kept-alive connection), without gzip
//   Scrape/nlapi_netdev/1000 the exporter with its interfaces collector alone
//   Scrape/node_exporter/1000
// "ratio" is the exporter's summed time over the node exporter's in the same
// loop; "time_per_link" the time of one scrape per interface; "bytes" what
// went over the connection.
// Run it inside nlapi-sandbox (bench/run does): it creates links and VRFs.
#include "benchsupport.h"
#include "child_process.h"
#include "loopback.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int vrf_count = 10;
constexpr int links_per_vrf = 100;
constexpr int links = vrf_count * links_per_vrf;
constexpr int exporter_port = 9847;
constexpr int exporter_netdev_port = 9848;
constexpr int exporter_tls_port = 9849;
constexpr int node_exporter_port = 9100;
constexpr const char tls_dir[] = "/run/nlapi-bench-tls";

constexpr char plain_request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr char gzip_request[] =
    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";

pid_t spawn(const std::vector<std::string> &words)
{
    const pid_t pid = tools::spawn_process(words, {.in = -1, .out = -1, .err = -1});
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", words[0].c_str());
        std::exit(2);
    }
    return pid;
}

// A connection to 127.0.0.1:port made inside the network namespace `netns`
// (a descriptor; -1 for the thread's own), or -1.
int connect_in(int netns, int port)
{
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) {
        std::perror("setns");
        std::exit(2);
    }
    const int fd = nt::connect_loopback(port);
    if (netns >= 0 && setns(home, CLONE_NEWNET) != 0) {
        std::perror("setns back");
        std::exit(2);
    }
    close(home);
    return fd;
}

struct Target {
    int netns; // -1: the benchmark's own namespace
    int port;
    const char *request = plain_request;
    bool tls = false;
};

// The client side of TLS: the test CA trusted, the exporter's certificate
// checked.
SSL_CTX *tls_client()
{
    static SSL_CTX *ctx = [] {
        SSL_CTX *made = SSL_CTX_new(TLS_client_method());
        if (made == nullptr || SSL_CTX_load_verify_locations(made, (std::string(tls_dir) + "/ca.crt").c_str(), nullptr) != 1) {
            std::fprintf(stderr, "cannot set TLS up\n");
            std::exit(2);
        }
        SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
        return made;
    }();
    return ctx;
}

struct SslFree {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};

// One scrape on a connection made beforehand (over TLS, its handshake done
// beforehand too): the seconds from sending the request to the end of the
// answer, and the answer's size.
double scrape(const Target &target, size_t &bytes)
{
    const int fd = connect_in(target.netns, target.port);
    if (fd < 0) {
        std::fprintf(stderr, "cannot connect to port %d\n", target.port);
        std::exit(2);
    }
    std::unique_ptr<SSL, SslFree> ssl;
    if (target.tls) {
        ssl.reset(SSL_new(tls_client()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) != 1) {
            std::fprintf(stderr, "TLS handshake with port %d failed\n", target.port);
            std::exit(2);
        }
    }
    const size_t length = std::strlen(target.request);
    static char buf[1 << 16];
    bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    if (ssl) {
        SSL_write(ssl.get(), target.request, static_cast<int>(length));
        int n;
        while ((n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0)
            bytes += static_cast<size_t>(n);
    } else {
        send(fd, target.request, length, MSG_NOSIGNAL);
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
            bytes += static_cast<size_t>(n);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ssl.reset();
    close(fd);
    return took;
}

void wait_until_listening(const Target &target)
{
    for (int i = 0; i < 3000; ++i) {
        const int fd = connect_in(target.netns, target.port);
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "nothing listens on port %d\n", target.port);
    std::exit(2);
}

std::vector<pid_t> daemons;
Target exporter_default{-1, exporter_port};
Target exporter_gzip{-1, exporter_port, gzip_request};
Target exporter_tls{-1, exporter_tls_port, plain_request, true};
Target exporter_netdev{-1, exporter_netdev_port};
Target node_exporter{-1, node_exporter_port};

// Certificates for the TLS exporter, and its web configuration.
void make_tls_config()
{
    const std::string dir = tls_dir;
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
    nb::must("mkdir -p " + dir + " && cd " + dir + " && openssl req -x509" + key +
             " -keyout ca.key -out ca.crt -subj /CN=bench-ca 2>/dev/null && openssl req -x509" + key +
             " -keyout server.key -out server.crt -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
             " -CA ca.crt -CAkey ca.key 2>/dev/null && printf 'tls_server_config:\\n  cert_file: server.crt\\n"
             "  key_file: server.key\\n' > web.yml");
}

void write_batch(const std::string &path, int pairs, const char *a, const char *b)
{
    FILE *out = std::fopen(path.c_str(), "w");
    for (int i = 0; i < pairs; ++i)
        std::fprintf(out, "link add name %s%d group 7 type veth peer name %s%d group 7\n", a, i, b, i);
    std::fprintf(out, "link set group 7 up\n");
    std::fclose(out);
}

void set_up()
{
    write_batch("/tmp/nlapi-bench-vrf.batch", links_per_vrf / 2, "xa", "xb");
    for (int v = 0; v < vrf_count; ++v) {
        const std::string vrf = "bv" + std::to_string(v);
        nb::must("ip netns add " + vrf + " && ip -n " + vrf + " link set lo up && ip -n " + vrf +
                 " -batch /tmp/nlapi-bench-vrf.batch");
    }
    // The node exporter's namespace has no name under /var/run/netns/, so
    // that the exporter does not see it.
    write_batch("/tmp/nlapi-bench-node.batch", links / 2, "na", "nb");
    const pid_t node = spawn({"unshare", "--net", "sh", "-c",
                              "ip link set lo up && ip -batch /tmp/nlapi-bench-node.batch && exec prometheus-node-exporter"
                              " --collector.disable-defaults --collector.netdev --web.disable-exporter-metrics"
                              " --web.listen-address=127.0.0.1:" +
                                  std::to_string(node_exporter_port)});
    daemons.push_back(node);
    daemons.push_back(spawn({NLAPI_EXPORTER_PATH}));
    make_tls_config();
    daemons.push_back(spawn({NLAPI_EXPORTER_PATH, "--web.listen-address=127.0.0.1:" + std::to_string(exporter_tls_port),
                             "--web.config.file=" + std::string(tls_dir) + "/web.yml"}));
    daemons.push_back(spawn({NLAPI_EXPORTER_PATH, "--web.listen-address=127.0.0.1:" + std::to_string(exporter_netdev_port),
                             "--collector.disable-defaults", "--collector.interfaces"}));
    wait_until_listening(exporter_default);
    wait_until_listening(exporter_tls);
    wait_until_listening(exporter_netdev);
    // The shell has become the node exporter once its namespace listens.
    for (int i = 0; i < 3000 && node_exporter.netns < 0; ++i) {
        const int fd = open(("/proc/" + std::to_string(node) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        struct stat a{}, b{};
        fstat(fd, &a);
        fstat(own, &b);
        close(own);
        if (a.st_ino != b.st_ino)
            node_exporter.netns = fd;
        else
            close(fd), std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wait_until_listening(node_exporter);
    sleep(1); // let the kernel settle before timing
}

void tear_down()
{
    for (pid_t pid : daemons)
        kill(pid, SIGTERM);
    for (pid_t pid : daemons)
        waitpid(pid, nullptr, 0);
}

void per_link(benchmark::State &state, size_t bytes)
{
    state.counters["links"] = links;
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["time_per_link"] =
        benchmark::Counter(links, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The exporter and the node exporter alternately; the exporter's time is the
// iteration's.
void against_node_exporter(benchmark::State &state, const Target &subject)
{
    double subject_total = 0;
    double reference_total = 0;
    size_t bytes = 0;
    size_t reference_bytes = 0;
    for (auto _ : state) {
        reference_total += scrape(node_exporter, reference_bytes);
        const double took = scrape(subject, bytes);
        subject_total += took;
        state.SetIterationTime(took);
    }
    state.counters["ratio"] = reference_total > 0 ? subject_total / reference_total : 0;
    per_link(state, bytes);
}

void scrape_nlapi(benchmark::State &state)
{
    against_node_exporter(state, exporter_default);
}

void scrape_nlapi_netdev(benchmark::State &state)
{
    against_node_exporter(state, exporter_netdev);
}

void scrape_nlapi_gzip(benchmark::State &state)
{
    against_node_exporter(state, exporter_gzip);
}

void scrape_nlapi_tls(benchmark::State &state)
{
    against_node_exporter(state, exporter_tls);
}

void scrape_node_exporter(benchmark::State &state)
{
    size_t bytes = 0;
    for (auto _ : state)
        state.SetIterationTime(scrape(node_exporter, bytes));
    per_link(state, bytes);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string n = std::to_string(links);
    benchmark::RegisterBenchmark(("Scrape/nlapi/" + n).c_str(), scrape_nlapi)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark(("Scrape/nlapi_gzip/" + n).c_str(), scrape_nlapi_gzip)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("Scrape/nlapi_tls/" + n).c_str(), scrape_nlapi_tls)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("Scrape/nlapi_netdev/" + n).c_str(), scrape_nlapi_netdev)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("Scrape/node_exporter/" + n).c_str(), scrape_node_exporter)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    const int status = nb::run_benchmarks(argc, argv, set_up);
    tear_down();
    return status;
}
