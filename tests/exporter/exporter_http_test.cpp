// The exporter's HTTP side under bad and heavy input: unknown paths, other
// methods, requests that are not HTTP, oversized requests, clients that send
// nothing, stop halfway or trickle, a crowd of them beside a scrape, clients
// that pipeline requests and never read, a scrape that takes long, and
// SIGTERM with scrapes in flight or requests queued. It keeps serving,
// answers each in bounded time, bounds its connections and the answers it
// holds, and its RSS and descriptors stay flat; it compresses for scrapers
// that take gzip.
#include "exporter_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <map>
#include <fstream>
#include <sstream>
#include <zlib.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char http_get_metrics[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ExporterHttp : public testing::Test {
protected:
    void SetUp() override
    {
        nt::add_vrf("red");
        nt::add_veth("r0", "red", "r1", "red");
    }
};

void expect_whole_scrape(const xt::Reply &reply)
{
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.headers.count("content-length"));
    EXPECT_EQ(std::stoul(reply.headers.at("content-length")), reply.body.size());
    EXPECT_NE(reply.body.find("nlapi_network_info{vrf=\"red\",device=\"r0\""), std::string::npos);
    xt::expect_unique_series(reply.body);
}

// Everything a connection received until the server closed it (or `limit`
// passed), and when that was.
struct Received {
    std::string raw;
    double seconds = 0; // from the connection to the server's close
    bool closed = false;
};

// Reads what the server sends until it closes the connection or the
// deadline passes.
void read_until_closed(int fd, Clock::time_point start, Clock::time_point deadline, Received &out)
{
    char buf[65536];
    while (!out.closed) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            out.closed = true;
        else
            out.raw.append(buf, static_cast<size_t>(n));
    }
    out.seconds = seconds_since(start);
}

// A client that sends its request in pieces, `gap` apart, and stops sending
// once the server answers or closes; with `half_close`, it then ends its
// sending side.
Received send_in_pieces(const std::vector<std::string> &pieces, milliseconds gap, int limit_seconds,
                        int port = xt::default_port, bool half_close = false)
{
    Received out;
    const auto start = Clock::now();
    const int fd = xt::connect_to(port);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect";
        return out;
    }
    const auto deadline = start + std::chrono::seconds(limit_seconds);
    for (const std::string &piece : pieces) {
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(gap.count())) > 0)
            break;
    }
    if (half_close)
        shutdown(fd, SHUT_WR);
    read_until_closed(fd, start, deadline, out);
    close(fd);
    return out;
}

std::vector<std::string> bytes_of(const std::string &text)
{
    std::vector<std::string> bytes;
    for (char c : text)
        bytes.emplace_back(1, c);
    return bytes;
}

TEST_F(ExporterHttp, PathsAndMethods)
{
    xt::Exporter exporter;
    struct Case {
        std::string method;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/", 200},           {"GET", "/metrics", 200},       {"GET", "/metrics?debug=1", 200},
        {"GET", "/nothere", 404},    {"GET", "/metrics/", 404},      {"GET", "/metricsx", 404},
        {"GET", "/index.html", 404}, {"POST", "/metrics", 405},      {"PUT", "/", 405},
        {"DELETE", "/metrics", 405}, {"OPTIONS", "/metrics", 405},   {"PATCH", "/nothere", 405},
        {"OPTIONS", "*", 405},       {"GET", "*", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const xt::Reply reply = xt::request(c.method, c.path);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 405) {
            EXPECT_EQ(reply.headers.count("allow") ? reply.headers.at("allow") : "", "GET, HEAD");
        }
    }
    const xt::Reply page = xt::request("GET", "/");
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<a href=\"/metrics\">"), std::string::npos) << page.body;
    expect_whole_scrape(xt::request("GET", "/metrics"));
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

TEST_F(ExporterHttp, HeadAnswersWithTheHeadersOfGetAndNoBody)
{
    // No collector: the scrape's own series alone, of which only the
    // duration's digits differ from one scrape to the next.
    xt::Exporter exporter({"--collector.disable-defaults"});
    const xt::Reply head = xt::request("HEAD", "/metrics");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const size_t length = std::stoul(head.headers.at("content-length"));
    const std::string scraped = xt::scrape();
    const size_t duration = scraped.rfind("nlapi_scrape_duration_seconds ");
    ASSERT_NE(duration, std::string::npos);
    const size_t digits = scraped.size() - duration - std::strlen("nlapi_scrape_duration_seconds ") - 1;
    // The other scrape's duration had between 1 and 24 characters.
    EXPECT_GE(length + digits, scraped.size() + 1);
    EXPECT_LE(length + digits, scraped.size() + 24);
}

// Every answer on one connection, split by their Content-Length.
std::vector<xt::Reply> replies_of(const std::string &raw)
{
    std::vector<xt::Reply> replies;
    for (size_t at = 0; at < raw.size();) {
        const size_t head_end = raw.find("\r\n\r\n", at);
        if (head_end == std::string::npos)
            break;
        xt::Reply reply = xt::parse_reply(raw.substr(at, head_end + 4 - at));
        const size_t length = reply.headers.count("content-length") ? std::stoul(reply.headers["content-length"]) : 0;
        reply.body = raw.substr(head_end + 4, length);
        at = head_end + 4 + length;
        replies.push_back(reply);
    }
    return replies;
}

// Prometheus keeps its connection from one scrape to the next; requests
// sent back to back are answered in order; HTTP/1.0 closes unless asked.
TEST_F(ExporterHttp, KeptAliveAndPipelinedRequests)
{
    xt::Exporter exporter;
    const Received pipelined = send_in_pieces(
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /nothere HTTP/1.1\r\nHost: a\r\n\r\n"
         "GET /metrics?first HTTP/1.1\r\nHost: a\r\n\r\nGET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
        milliseconds(0), 30);
    EXPECT_TRUE(pipelined.closed);
    const std::vector<xt::Reply> replies = replies_of(pipelined.raw);
    ASSERT_EQ(replies.size(), 4u) << pipelined.raw.substr(0, 2000);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].headers.count("connection"), 0u);
    EXPECT_EQ(replies[1].status, 404);
    expect_whole_scrape(replies[2]);
    EXPECT_EQ(replies[3].headers.at("connection"), "close");
    expect_whole_scrape(replies[3]);

    // One connection, three scrapes, one after the other.
    const int fd = xt::connect_to();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        const std::string get = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
        ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        std::string raw;
        char buf[65536];
        while (replies_of(raw).empty() || replies_of(raw)[0].body.size() <
                                              std::stoul(replies_of(raw)[0].headers.at("content-length"))) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 30'000), 1);
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "closed after scrape " << i;
            raw.append(buf, static_cast<size_t>(n));
        }
        expect_whole_scrape(replies_of(raw)[0]);
    }
    close(fd);

    const xt::Reply old = xt::exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.headers.at("connection"), "close");
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Each case on a connection of its own, all at once: what the client
// sends (in pieces, a gap apart; then perhaps the end of its sending side),
// the status it gets (0: closed without an answer) and when the server has
// closed the connection. A refusal comes at once (well before the time-out);
// a time-out never comes before its time, nor long after it.
TEST_F(ExporterHttp, BadInputAndSlowClientsGetTheirStatusInTime)
{
    constexpr int timeout = 4;
    xt::Exporter exporter({"--web.connection-timeout=" + std::to_string(timeout) + "s"});
    const std::string big(64 * 1024, 'a');
    std::string many = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 4000; ++i)
        many += "X-Header-" + std::to_string(i) + ": value\r\n";
    std::string empty_lines;
    for (int i = 0; i < 100'000; ++i)
        empty_lines += "\r\n";
    const std::string slow_request = "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    std::vector<std::string> slow_pieces;
    for (size_t at = 0; at < slow_request.size(); at += 8)
        slow_pieces.push_back(slow_request.substr(at, 8));
    std::vector<std::string> trickle = bytes_of("GET /metrics HTTP/1.1\r\nX-Slow: ");
    trickle.resize(200, "a");

    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        int gap_ms;
        int status;
        double earliest, latest; // seconds
        bool half_close = false;
    };
    // A loaded machine may take a second or two to answer; the time-out is
    // further off.
    const double at_once = timeout - 1.5;
    const double at_timeout = timeout, after_timeout = timeout + 4;
    const std::string host = "Host: a\r\n";
    const std::vector<Case> cases = {
        // Refused at once.
        {"escaped NUL after the path", {"GET /metrics%00 HTTP/1.1\r\n" + host + "\r\n"}, 0, 400, 0, at_once},
        {"escaped NUL alone", {"GET /%00 HTTP/1.1\r\n" + host + "\r\n"}, 0, 400, 0, at_once},
        {"raw bytes", {std::string("\x00\x01\x02\r\n\r\n", 7)}, 0, 400, 0, at_once},
        {"raw bytes and no line end", {std::string(8 * 1024, '\x01')}, 0, 400, 0, at_once},
        {"NUL in a header", {std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28)}, 0, 400, 0, at_once},
        {"malformed escape", {"GET /%zz HTTP/1.1\r\n" + host + "\r\n"}, 0, 400, 0, at_once},
        {"byte above ASCII in the path", {"GET /m\xe9trics HTTP/1.1\r\n\r\n"}, 0, 400, 0, at_once},
        {"two spaces", {"GET  /metrics HTTP/1.1\r\n\r\n"}, 0, 400, 0, at_once},
        {"no version", {"GET /metrics\r\n\r\n"}, 0, 400, 0, at_once},
        // Good requests but for a carriage return that does not end its
        // line: the check of a lone one is what refuses them.
        {"lone carriage return", {"GET / HTTP/1.1\r\n" + host + "X-A: b\rX-B: c\r\n\r\n"}, 0, 400, 0, at_once},
        {"lone carriage return in a value", {"GET / HTTP/1.1\r\n" + host + "X-A: b\rc\r\n\r\n"}, 0, 400, 0, at_once},
        {"header without colon", {"GET / HTTP/1.1\r\n" + host + "Host\r\n\r\n"}, 0, 400, 0, at_once},
        {"folded header", {"GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n"}, 0, 400, 0, at_once},
        {"method that is no token", {"G(T / HTTP/1.1\r\n" + host + "\r\n"}, 0, 400, 0, at_once},
        {"malformed Content-Length", {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n"}, 0, 400, 0, at_once},
        {"empty Content-Length", {"GET / HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n"}, 0, 400, 0, at_once},
        {"two Content-Lengths", {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n"}, 0,
         400, 0, at_once},
        {"26-digit Content-Length", {"GET / HTTP/1.1\r\n" + host + "Content-Length: " + std::string(26, '7') + "\r\n\r\n"},
         0, 400, 0, at_once},
        {"Content-Length beside chunked",
         {"POST / HTTP/1.1\r\n" + host + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"}, 0, 400, 0,
         at_once},
        {"HTTP/1.1 without Host", {"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n"}, 0, 400, 0, at_once},
        {"two Hosts", {"GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}, 0, 400, 0, at_once},
        {"a query where the path goes", {"GET http://x?/metrics HTTP/1.1\r\nHost: x\r\n\r\n"}, 0, 400, 0, at_once},
        {"100,000 empty lines first", {empty_lines + "GET / HTTP/1.1\r\n" + host + "\r\n"}, 0, 400, 0, at_once},
        {"ended halfway", {"GET /metr"}, 0, 400, 0, at_once, true},
        {"HTTP/0.9", {"GET / HTTP/0.9\r\n\r\n"}, 0, 505, 0, at_once},
        {"HTTP/2.0", {"GET /metrics HTTP/2.0\r\n\r\n"}, 0, 505, 0, at_once},
        {"header of 64 KiB", {"GET /metrics HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n"}, 0, 431, 0, at_once},
        {"request line of 64 KiB", {"GET /" + big + " HTTP/1.1\r\n\r\n"}, 0, 414, 0, at_once},
        {"4000 small headers", {many + "\r\n"}, 0, 431, 0, at_once},
        {"POST with a body not read",
         {"POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" + std::string(1000, 'x')}, 0, 405, 0,
         at_once},
        // Served.
        {"escaped path", {"GET /%6Detrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"}, 0, 200, 0, at_once},
        {"absolute form", {"GET http://127.0.0.1/metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"}, 0, 200, 0,
         at_once},
        {"line feeds only", {"GET / HTTP/1.0\n\n"}, 0, 200, 0, at_once},
        {"empty line first", {"\r\nGET / HTTP/1.0\r\n\r\n"}, 0, 200, 0, at_once},
        {"whole, then ended", {"GET / HTTP/1.1\r\n" + host + "\r\n"}, 0, 200, 0, at_once, true},
        {"slow but whole in time", slow_pieces, 100, 200, 0.5, timeout},
        // Given the time-out, and no more however they send.
        {"silent", {}, 0, 0, at_timeout, after_timeout},
        {"stops halfway", {"GET /metr"}, 0, 408, at_timeout, after_timeout},
        {"a byte every 100 ms", trickle, 100, 408, at_timeout, after_timeout},
        {"kept alive, then silent", {"GET / HTTP/1.1\r\n" + host + "\r\n"}, 0, 200, at_timeout, after_timeout},
    };
    std::vector<Received> received(cases.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i)
        clients.emplace_back([&, i] {
            received[i] = send_in_pieces(cases[i].pieces, milliseconds(cases[i].gap_ms), 30, xt::default_port,
                                         cases[i].half_close);
        });
    for (std::thread &client : clients)
        client.join();
    std::string timings;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        char timing[128];
        std::snprintf(timing, sizeof(timing), "%s%s: %.2f s", timings.empty() ? "" : "; ", cases[i].name.c_str(),
                      received[i].seconds);
        timings += timing;
        EXPECT_TRUE(received[i].closed);
        const xt::Reply reply = xt::parse_reply(received[i].raw);
        EXPECT_EQ(reply.status, cases[i].status) << received[i].raw.substr(0, 200);
        EXPECT_GE(received[i].seconds, cases[i].earliest);
        EXPECT_LE(received[i].seconds, cases[i].latest);
        if (reply.status >= 400) {
            EXPECT_EQ(reply.headers.count("connection") ? reply.headers.at("connection") : "", "close");
        }
    }
    RecordProperty("seconds_to_close", timings);
    expect_whole_scrape(xt::request("GET", "/metrics"));
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// A thousand clients, the first 300 sending a byte a second (and coming
// back when closed), the others nothing: scrapes are still answered within
// a second or two each.
TEST_F(ExporterHttp, ScrapesAreAnsweredBesideACrowdOfIdleAndTricklingClients)
{
    xt::Exporter exporter;
    std::vector<int> crowd;
    for (int i = 0; i < 1000; ++i) {
        const int fd = xt::connect_to();
        ASSERT_GE(fd, 0) << "connection " << i;
        crowd.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        while (!done) {
            for (size_t i = 0; i < 300 && !done; ++i) {
                if (send(crowd[i], "G", 1, MSG_NOSIGNAL) != 1) {
                    close(crowd[i]);
                    crowd[i] = xt::connect_to();
                }
            }
            for (int slept = 0; slept < 1000 && !done; slept += 50)
                std::this_thread::sleep_for(milliseconds(50));
        }
    });
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        expect_whole_scrape(xt::request("GET", "/metrics"));
        slowest = std::max(slowest, seconds_since(start));
        std::this_thread::sleep_for(milliseconds(300));
    }
    done = true;
    trickler.join();
    // Without room made for them, scrapes would wait for the crowd's
    // time-out (10 s).
    EXPECT_LE(slowest, 5.0);
    RecordProperty("slowest_scrape_seconds", std::to_string(slowest));
    EXPECT_LE(xt::connection_count(exporter.pid()), 512);
    for (int fd : crowd)
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// /etc/iproute2/group as a FIFO: the zones collector of every scrape waits
// in its open() until release() lets each scrape read a group file.
class BlockingGroupFile {
public:
    BlockingGroupFile()
    {
        EXPECT_EQ(mkfifo(path_, 0644), 0) << std::strerror(errno);
        nt::must(std::string("mount --bind ") + path_ + " /etc/iproute2/group");
    }
    ~BlockingGroupFile()
    {
        stop_ = true;
        if (releaser_.joinable())
            releaser_.join();
        nt::run("umount /etc/iproute2/group");
        unlink(path_);
    }

    void release()
    {
        releaser_ = std::thread([this] {
            while (!stop_) {
                // Opens only while a reader waits.
                const int fd = open(path_, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    const std::string text = "0 default\n";
                    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                    close(fd);
                }
                std::this_thread::sleep_for(milliseconds(10));
            }
        });
    }

private:
    const char *path_ = "/run/nlapi-group-fifo";
    std::atomic<bool> stop_{false};
    std::thread releaser_;
};

// Sends a GET of /metrics on a new connection; the connection.
int ask_for_scrape()
{
    const int fd = xt::connect_to();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, http_get_metrics, sizeof(http_get_metrics) - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(http_get_metrics) - 1));
    return fd;
}

xt::Reply answer_on(int fd, int seconds)
{
    Received received;
    const auto start = Clock::now();
    read_until_closed(fd, start, start + std::chrono::seconds(seconds), received);
    close(fd);
    EXPECT_TRUE(received.closed);
    return xt::parse_reply(received.raw);
}

bool has_data(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A scrape held in its zones collector (the interfaces read already): other
// requests are answered meanwhile, and the scrapes asked for after it began
// are answered by the next one, which sees what changed since.
TEST_F(ExporterHttp, OtherRequestsAreAnsweredWhileAScrapeIsBuiltAndLaterOnesGetAFreshScrape)
{
    BlockingGroupFile group;
    xt::Exporter exporter;
    const int waiting = ask_for_scrape();
    std::this_thread::sleep_for(milliseconds(200));
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(xt::request("GET", "/").status, 200);
        EXPECT_EQ(xt::request("GET", "/nothere").status, 404);
        // Held up by the scrape, they would wait until it is released.
        EXPECT_LE(seconds_since(start), 5.0);
    }
    EXPECT_FALSE(has_data(waiting)) << "answered before its scrape could end";
    // A link made after the scrape began, then two more scrapes asked for.
    nt::add_veth("late0", "red", "late1", "red");
    const int later[] = {ask_for_scrape(), ask_for_scrape()};
    group.release();
    const auto has_late_link = [](const xt::Reply &reply) {
        return reply.body.find("nlapi_network_info{vrf=\"red\",device=\"late0\"") != std::string::npos;
    };
    const xt::Reply first = answer_on(waiting, 30);
    expect_whole_scrape(first);
    EXPECT_FALSE(has_late_link(first)) << "the held scrape read the links before the change";
    for (int fd : later) {
        const xt::Reply reply = answer_on(fd, 30);
        expect_whole_scrape(reply);
        EXPECT_TRUE(has_late_link(reply)) << "answered by the scrape that began before the request";
        EXPECT_NE(reply.body.find("nlapi_zone_member{vrf=\"red\",zone=\"default\",device=\"r0\"} 1"), std::string::npos);
    }
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// SIGTERM with five scrapes in flight: no new connection is taken, those
// without a whole request are closed at once, the five get their answers,
// and the exporter ends with 0.
TEST_F(ExporterHttp, StopAnswersTheScrapesInFlight)
{
    BlockingGroupFile group;
    xt::Exporter exporter;
    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i)
        waiting.push_back(ask_for_scrape());
    const int silent = xt::connect_to();
    const int halfway = xt::connect_to();
    ASSERT_EQ(send(halfway, "GET /metr", 9, MSG_NOSIGNAL), 9);
    const int kept_alive = xt::connect_to();
    const std::string get_page = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(send(kept_alive, get_page.data(), get_page.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get_page.size()));
    std::this_thread::sleep_for(milliseconds(200));

    exporter.signal(SIGTERM);
    // At once: not after the time-out (10 s).
    for (int fd : {silent, halfway, kept_alive}) {
        EXPECT_TRUE(xt::closed_by_server(fd, 5));
        close(fd);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int refused = -1;
    while (Clock::now() < deadline && (refused = xt::connect_to()) >= 0) {
        close(refused);
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_LT(refused, 0) << "still accepting connections";
    EXPECT_TRUE(exporter.running());
    for (int fd : waiting)
        EXPECT_FALSE(has_data(fd));

    group.release();
    for (int fd : waiting)
        expect_whole_scrape(answer_on(fd, 30));
    EXPECT_EQ(exporter.wait(30), 0) << exporter.log();
}

// A scrape that does not end holds the stop up for the time-out only.
TEST_F(ExporterHttp, StopWaitsForAScrapeInFlightForTheTimeOutOnly)
{
    BlockingGroupFile group;
    xt::Exporter exporter({"--web.connection-timeout=2s"});
    const int waiting = ask_for_scrape();
    std::this_thread::sleep_for(milliseconds(200));
    const auto start = Clock::now();
    exporter.signal(SIGTERM);
    EXPECT_EQ(exporter.wait(30), 0);
    // The whole time-out, counted from the signal; then no longer than a
    // loaded machine takes to end the process.
    EXPECT_GE(seconds_since(start), 2.0);
    EXPECT_LE(seconds_since(start), 10.0);
    EXPECT_EQ(answer_on(waiting, 5).status, 0);
    EXPECT_NE(exporter.log().find("level=warn msg=\"stopped with requests still unanswered after 2 s\""),
              std::string::npos)
        << exporter.log();
}

// Opens `count` connections that send nothing and waits (at most two
// minutes) until the exporter has closed them all: the most connections it
// held at once.
int hold_silent_connections(const xt::Exporter &exporter, int count)
{
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        const int fd = xt::connect_to();
        EXPECT_GE(fd, 0) << "connection " << i;
        if (fd >= 0)
            clients.push_back(fd);
    }
    int most_held = 0;
    size_t open = clients.size();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::vector<bool> closed(clients.size(), false);
    while (open > 0 && Clock::now() < deadline) {
        most_held = std::max(most_held, xt::connection_count(exporter.pid()));
        std::vector<pollfd> polls;
        for (size_t i = 0; i < clients.size(); ++i)
            if (!closed[i])
                polls.push_back({clients[i], POLLIN, 0});
        poll(polls.data(), polls.size(), 50);
        for (const pollfd &p : polls) {
            char c;
            if (p.revents != 0 && recv(p.fd, &c, 1, 0) <= 0) {
                const auto at = std::find(clients.begin(), clients.end(), p.fd) - clients.begin();
                closed[static_cast<size_t>(at)] = true;
                --open;
            }
        }
    }
    EXPECT_EQ(open, 0u) << "connections the exporter never closed";
    EXPECT_GT(most_held, 0);
    for (int fd : clients)
        close(fd);
    return most_held;
}

// A hundred clients that send nothing, twice: the exporter holds at most its
// limit of connections at any time (a new one replaces the oldest), closes
// the others after the time-out, keeps no descriptor and, the second time,
// no memory of them, and serves again afterwards.
TEST_F(ExporterHttp, ConnectionsAreBoundedInNumberAndTime)
{
    constexpr int limit = 20;
    xt::Exporter exporter({"--web.max-connections=" + std::to_string(limit), "--web.connection-timeout=1s"});
    const int idle_fds = xt::idle_fd_count(exporter.pid());
    EXPECT_LE(hold_silent_connections(exporter, 100), limit);
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), idle_fds);
    const long rss = xt::rss_kib(exporter.pid());
    EXPECT_LE(hold_silent_connections(exporter, 100), limit);
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), idle_fds);
#if !defined(__SANITIZE_ADDRESS__) // see RssAndDescriptorsStayFlatUnderBadInput
    EXPECT_LT(xt::rss_kib(exporter.pid()) - rss, 1024) << "RSS grew from " << rss << " KiB";
#else
    (void)rss;
#endif
    expect_whole_scrape(xt::request("GET", "/metrics"));
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Every connection taken by a client that sends nothing, for an hour: the
// exporter still stops at once on SIGTERM.
TEST_F(ExporterHttp, StopsWhileEveryConnectionIsTaken)
{
    xt::Exporter exporter({"--web.max-connections=2", "--web.connection-timeout=1h"});
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(xt::connect_to());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (xt::connection_count(exporter.pid()) < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(xt::connection_count(exporter.pid()), 2);
    const auto start = Clock::now();
    EXPECT_EQ(exporter.stop(60), 0) << exporter.log();
    // At once: the clients' time-out is an hour.
    EXPECT_LE(seconds_since(start), 10.0);
    for (int fd : clients) {
        EXPECT_TRUE(xt::closed_by_server(fd, 60));
        close(fd);
    }
}

// `count` scrapes at once: each gets its whole answer.
std::vector<xt::Reply> concurrent_scrapes(int count)
{
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        const int fd = xt::connect_to();
        if (fd < 0)
            break;
        clients.push_back(fd);
    }
    for (int fd : clients)
        send(fd, http_get_metrics, sizeof(http_get_metrics) - 1, MSG_NOSIGNAL);
    std::vector<std::string> raw(clients.size());
    std::vector<bool> done(clients.size(), false);
    size_t open = clients.size();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    char buf[65536];
    while (open > 0 && Clock::now() < deadline) {
        std::vector<pollfd> polls;
        std::vector<size_t> index;
        for (size_t i = 0; i < clients.size(); ++i)
            if (!done[i]) {
                polls.push_back({clients[i], POLLIN, 0});
                index.push_back(i);
            }
        poll(polls.data(), polls.size(), 100);
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            const ssize_t n = recv(polls[k].fd, buf, sizeof(buf), 0);
            if (n > 0) {
                raw[index[k]].append(buf, static_cast<size_t>(n));
            } else {
                done[index[k]] = true;
                --open;
            }
        }
    }
    EXPECT_EQ(open, 0u) << "answers that never ended";
    std::vector<xt::Reply> replies;
    for (size_t i = 0; i < clients.size(); ++i) {
        close(clients[i]);
        replies.push_back(xt::parse_reply(raw[i]));
    }
    EXPECT_EQ(replies.size(), static_cast<size_t>(count));
    return replies;
}

TEST_F(ExporterHttp, HundredConcurrentScrapesAreAllAnswered)
{
    xt::Exporter exporter;
    for (const xt::Reply &reply : concurrent_scrapes(100))
        expect_whole_scrape(reply);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Rounds of everything above: after the first round (which sizes the heap)
// further rounds add no memory and no descriptor. Each connection is given
// an hour: here none may end by its time-out.
TEST_F(ExporterHttp, RssAndDescriptorsStayFlatUnderBadInput)
{
    xt::Exporter exporter({"--web.connection-timeout=1h"});
    auto round = [&] {
        for (const xt::Reply &reply : concurrent_scrapes(100))
            EXPECT_EQ(reply.status, 200);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(xt::request("GET", "/nothere").status, 404);
            EXPECT_EQ(xt::request("DELETE", "/metrics").status, 405);
            EXPECT_EQ(xt::exchange("GET /metrics HTTP/1.1\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n").status,
                      431);
            EXPECT_EQ(xt::exchange(std::string("\x00\x01\x02\r\n\r\n", 7)).status, 400);
            EXPECT_EQ(xt::exchange("GET /metrics%00 HTTP/1.1\r\n\r\n").status, 400);
        }
        // Clients that go away silently, or halfway through their request.
        std::vector<int> gone;
        for (int i = 0; i < 3; ++i) {
            gone.push_back(xt::connect_to());
            gone.push_back(xt::connect_to());
            send(gone.back(), "GET /met", 8, MSG_NOSIGNAL);
        }
        for (int fd : gone)
            close(fd);
        EXPECT_EQ(xt::request("GET", "/").status, 200);
        // Each of them ends when its client goes: the time-out is an hour.
        EXPECT_GE(xt::idle_fd_count(exporter.pid()), 0) << "connections held on after their clients went";
    };
    round();
    const long rss = xt::rss_kib(exporter.pid());
    const int fds = xt::idle_fd_count(exporter.pid());
    for (int i = 0; i < 4; ++i)
        round();
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), fds);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine: RSS grows by design
    // there, and its leak check at the exporter's exit stands in.
    (void)rss;
#else
    EXPECT_LT(xt::rss_kib(exporter.pid()) - rss, 2048) << "RSS grew from " << rss << " KiB";
#endif
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// A client that sends `count` requests for `path` back to back, as far as
// the kernel takes them, and never reads an answer: the connection, or -1.
// A remote one takes as little as a client across a network does (a 1400
// byte segment size and a small receive buffer, where loopback's 64 KiB
// segments let the kernel queue megabytes), so that its answers soon stay
// stuck in the exporter.
int pipelining_non_reader(int count, const std::string &path = "/metrics", bool remote = false)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (remote) {
        const int segment = 1400, buffer = 4096;
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(xt::default_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    std::string requests;
    for (int i = 0; i < count; ++i)
        requests += "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
    [[maybe_unused]] const ssize_t n = send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
}

// Whether the server has ended the connection (its end of stream, or a reset).
bool ended_by_server(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1;
}

// Scrapes one after the other on fresh connections: the slowest one's
// seconds, every answer checked whole.
double slowest_of_scrapes(int count)
{
    double slowest = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        expect_whole_scrape(xt::request("GET", "/metrics"));
        slowest = std::max(slowest, seconds_since(start));
    }
    return slowest;
}

// 600 remote clients that pipeline requests and never read the answers,
// more than the 512 connections held: those stuck for a second in an answer
// make room for new connections, so a scrape is answered at once, not after
// their time-out (10 s).
TEST_F(ExporterHttp, PipeliningNonReadersNeverKeepAScrapeOut)
{
    xt::Exporter exporter;
    std::vector<int> crowd(600, -1);
    std::thread opener([&] {
        for (size_t i = 0; i < crowd.size(); ++i)
            crowd[i] = pipelining_non_reader(200, "/metrics", true);
    });
    // The crowd's answers fill its sockets: the exporter's slots are all
    // taken by connections stuck in their answers.
    std::this_thread::sleep_for(milliseconds(2000));
    const double slowest = slowest_of_scrapes(5);
    opener.join();
    RecordProperty("slowest_scrape_seconds", std::to_string(slowest));
    EXPECT_LE(slowest, 5.0);
    EXPECT_LE(xt::connection_count(exporter.pid()), 512);
    for (int fd : crowd)
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// 16 slots and 4 new pipelining non-readers a second: each normal scrape,
// one after the other for 6 s, is answered whole; none is reset because its
// connection, the newest, was taken to make room for the next.
TEST_F(ExporterHttp, ANewConnectionIsNeverTheOneEvicted)
{
    xt::Exporter exporter({"--web.max-connections=16"});
    std::atomic<bool> done{false};
    std::vector<int> crowd;
    std::thread opener([&] {
        while (!done) {
            crowd.push_back(pipelining_non_reader(200, "/metrics", true));
            for (int slept = 0; slept < 250 && !done; slept += 50)
                std::this_thread::sleep_for(milliseconds(50));
        }
    });
    int scrapes = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < 6) {
        const xt::Reply reply = xt::request("GET", "/metrics");
        EXPECT_EQ(reply.status, 200) << "scrape " << scrapes << " at " << seconds_since(start) << " s";
        expect_whole_scrape(reply);
        ++scrapes;
    }
    done = true;
    opener.join();
    EXPECT_GE(crowd.size(), 16u) << "the slots were not all taken";
    RecordProperty("scrapes", std::to_string(scrapes) + " beside " + std::to_string(crowd.size()) + " non-readers");
    for (int fd : crowd)
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Every slot but one taken by scrapes held in flight; a client connects and
// is slow to send its request, and another connects meanwhile: the second
// waits in the kernel's queue, and the first, just accepted, is not closed
// to make room for it. Both are answered once the scrape ends.
TEST_F(ExporterHttp, ANewConnectionIsNotClosedToMakeRoomForTheNext)
{
    BlockingGroupFile group;
    xt::Exporter exporter({"--web.max-connections=4"});
    std::vector<int> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(ask_for_scrape());
    std::this_thread::sleep_for(milliseconds(200));
    const int slow = xt::connect_to();
    ASSERT_GE(slow, 0);
    std::this_thread::sleep_for(milliseconds(100));
    const int next = ask_for_scrape();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(ended_by_server(slow)) << "the new connection was closed to make room";
    ASSERT_EQ(send(slow, http_get_metrics, sizeof(http_get_metrics) - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(http_get_metrics) - 1));
    group.release();
    for (int fd : held)
        expect_whole_scrape(answer_on(fd, 30));
    expect_whole_scrape(answer_on(slow, 30));
    expect_whole_scrape(answer_on(next, 30));
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// A client on loopback (whose kernel queues megabytes) pipelining scrapes
// without reading: once it asks for more with a megabyte of its answers not
// taken, the exporter closes it, though the time-out is an hour.
TEST_F(ExporterHttp, AClientAskingForMoreThanItReadsIsClosed)
{
    xt::Exporter exporter({"--web.connection-timeout=1h", "--log.level=debug"});
    const int reader = xt::connect_to();
    ASSERT_GE(reader, 0);
    const int non_reader = pipelining_non_reader(300);
    ASSERT_GE(non_reader, 0);
    // A client that pipelines and reads what it is sent stays.
    const std::string two = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\nGET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    size_t replies = 0;
    std::string raw;
    char buf[65536];
    while (!ended_by_server(non_reader) && Clock::now() < deadline) {
        ASSERT_EQ(send(reader, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
        while (replies_of(raw).size() < replies + 2 || replies_of(raw).back().body.size() <
                                                          std::stoul(replies_of(raw).back().headers.at("content-length"))) {
            pollfd p{reader, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 30'000), 1);
            const ssize_t n = recv(reader, buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "the reading client was closed";
            raw.append(buf, static_cast<size_t>(n));
        }
        replies += 2;
    }
    EXPECT_TRUE(ended_by_server(non_reader)) << "still open after 20 s: " << exporter.log();
    EXPECT_FALSE(ended_by_server(reader));
    RecordProperty("reader_replies", std::to_string(replies));
    close(non_reader);
    close(reader);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Remote clients that each ask for one scrape of 300 links (some 900 KiB,
// more than their sockets take) and never read it, one scrape after the
// other: past the bound the exporter closes those holding the older
// answers, and keeps no more answers than the bound holds (and the newest).
TEST_F(ExporterHttp, AnswersHeldForClientsThatDoNotReadAreBoundedInBytes)
{
    std::string batch;
    for (int i = 0; i < 150; ++i)
        batch += "link add name bulk" + std::to_string(i) + "a type veth peer name bulk" + std::to_string(i) + "b\n";
    std::ofstream("/run/nlapi-bulk.batch") << batch;
    nt::must(nt::in_vrf("red", "ip -batch /run/nlapi-bulk.batch"));
    constexpr size_t bound = 4u << 20;
    xt::Exporter exporter({"--collector.disable-defaults", "--collector.interfaces", "--web.connection-timeout=1h",
                           "--web.max-unread-bytes=" + std::to_string(bound)});
    const size_t answer = xt::scrape().size();
    ASSERT_GT(answer, 600u * 1024);
    std::vector<int> non_readers;
    for (int i = 0; i < 20; ++i) {
        non_readers.push_back(pipelining_non_reader(1, "/metrics", true));
        // Its scrape answered (in part) before the next one asks.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!has_data(non_readers.back()) && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
    }
    const auto still_open = [&] {
        return static_cast<size_t>(std::count_if(non_readers.begin(), non_readers.end(),
                                                 [](int fd) { return !ended_by_server(fd); }));
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    const size_t most = bound / answer + 1; // the newest besides
    while (still_open() > most && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    RecordProperty("held", std::to_string(still_open()) + " of 20 non-readers held, answers of " +
                               std::to_string(answer) + " bytes");
    EXPECT_LE(still_open(), most);
    EXPECT_GE(still_open(), 1u) << "the newest answer is held";
    expect_whole_scrape(xt::request("GET", "/metrics"));
    for (int fd : non_readers)
        close(fd);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// With the one slot taken by a scrape in flight, a whole request waits in
// the kernel's queue; SIGTERM then takes it and answers it too.
TEST_F(ExporterHttp, AWholeRequestQueuedAtStopIsAnswered)
{
    BlockingGroupFile group;
    xt::Exporter exporter({"--web.max-connections=1"});
    const int in_flight = ask_for_scrape();
    std::this_thread::sleep_for(milliseconds(300));
    const int queued = xt::connect_to();
    ASSERT_GE(queued, 0);
    const std::string page = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(send(queued, page.data(), page.size(), MSG_NOSIGNAL), static_cast<ssize_t>(page.size()));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(has_data(queued)) << "taken before the stop: the slot was free";
    exporter.signal(SIGTERM);
    group.release();
    expect_whole_scrape(answer_on(in_flight, 30));
    const xt::Reply reply = answer_on(queued, 30);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("<a href=\"/metrics\">"), std::string::npos);
    EXPECT_EQ(exporter.wait(30), 0) << exporter.log();
}

// A client refused with 400 that neither reads nor closes: the exporter
// lingers (2 s, for the answer to reach it) and then closes the connection
// for good, its descriptor included, though the time-out is an hour.
TEST_F(ExporterHttp, ARefusedConnectionThatIsNeverReadIsClosedAfterItsLinger)
{
    xt::Exporter exporter({"--web.connection-timeout=1h"});
    const int idle_fds = xt::idle_fd_count(exporter.pid());
    const int fd = xt::connect_to();
    ASSERT_GE(fd, 0);
    const std::string bad = "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    const auto start = Clock::now();
    while (xt::connection_count(exporter.pid()) == 0 && seconds_since(start) < 5)
        std::this_thread::sleep_for(milliseconds(10));
    // The linger's 2 s, and a loaded machine's margin.
    while (xt::connection_count(exporter.pid()) > 0 && seconds_since(start) < 8)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(xt::connection_count(exporter.pid()), 0);
    EXPECT_EQ(nt::fd_count(exporter.pid()), idle_fds);
    pollfd p{fd, POLLRDHUP, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the client does not see the end";
    close(fd);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// Both slots taken, one by a client that has begun a request (and had its
// first second), one by a connection answered and lingering: a new one takes
// the lingering one's slot.
TEST_F(ExporterHttp, RoomIsMadeFromALingeringConnectionBeforeAReceivingOne)
{
    xt::Exporter exporter({"--web.max-connections=2", "--web.connection-timeout=1h"});
    const int receiving = xt::connect_to();
    ASSERT_GE(receiving, 0);
    ASSERT_EQ(send(receiving, "GET /me", 7, MSG_NOSIGNAL), 7);
    std::this_thread::sleep_for(milliseconds(1100));
    // Refused, and then neither read nor closed: it lingers 2 s.
    const int lingering = xt::connect_to();
    ASSERT_GE(lingering, 0);
    const std::string bad = "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(send(lingering, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    const auto start = Clock::now();
    while (!has_data(lingering) && seconds_since(start) < 5)
        std::this_thread::sleep_for(milliseconds(5));
    const xt::Reply page = xt::request("GET", "/");
    EXPECT_EQ(page.status, 200);
    pollfd p{receiving, POLLRDHUP, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "the receiving connection was closed to make room";
    close(receiving);
    close(lingering);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

std::string gunzipped(const std::string &data)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    std::string out(data.size() * 20 + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST_F(ExporterHttp, GzipWhenTheScraperTakesIt)
{
    xt::Exporter exporter({"--collector.disable-defaults", "--collector.interfaces"});
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    const xt::Reply plain = xt::exchange(get + "\r\n");
    const xt::Reply gzip = xt::exchange(get + "Accept-Encoding: gzip\r\n\r\n");
    const xt::Reply refused = xt::exchange(get + "Accept-Encoding: gzip;q=0, identity\r\n\r\n");
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_EQ(refused.headers.count("content-encoding"), 0u);
    EXPECT_EQ(gzip.headers.count("content-encoding") ? gzip.headers.at("content-encoding") : "", "gzip");
    for (const xt::Reply *reply : {&plain, &gzip, &refused}) {
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->headers.count("vary") ? reply->headers.at("vary") : "", "Accept-Encoding");
        EXPECT_EQ(std::stoul(reply->headers.at("content-length")), reply->body.size());
    }
    EXPECT_LT(gzip.body.size(), plain.body.size() / 4);
    // The same series, and the same values where they stay (the counters
    // move with the test's own connections and IPv6's chatter).
    const std::string inflated = gunzipped(gzip.body);
    xt::expect_unique_series(inflated);
    const auto series = [](const std::string &text) {
        std::set<std::pair<std::string, std::map<std::string, std::string>>> names;
        for (const xt::Sample &sample : xt::parse_exposition(text))
            names.insert({sample.name, sample.labels});
        return names;
    };
    EXPECT_EQ(series(inflated), series(plain.body));
    for (const xt::Sample &sample : xt::select(xt::parse_exposition(inflated), "nlapi_network_mtu_bytes"))
        EXPECT_EQ(xt::value_of(xt::parse_exposition(plain.body), sample.name, sample.labels), sample.value);
    // HEAD says what GET would send.
    const xt::Reply head = xt::exchange("HEAD /metrics HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.headers.count("content-encoding") ? head.headers.at("content-encoding") : "", "gzip");
    EXPECT_EQ(head.body, "");
    EXPECT_LT(std::stoul(head.headers.at("content-length")), plain.body.size() / 4);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

} // namespace
