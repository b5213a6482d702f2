// The exporter's HTTP side under bad and heavy input: unknown paths, other
// methods, oversized requests, clients that send nothing or stop halfway, a
// hundred connections at once. It keeps serving, bounds its connections in
// number and time, and its RSS and descriptors stay flat.
#include "exporter_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char http_get_metrics[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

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

    // A request body is not read: a POST with one is refused as well.
    const xt::Reply post = xt::exchange("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
                                        std::string(1000, 'x'));
    EXPECT_EQ(post.status, 405);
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

TEST_F(ExporterHttp, OversizedRequestsAreRefused)
{
    xt::Exporter exporter;
    const std::string big(64 * 1024, 'a');
    const xt::Reply header = xt::exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n");
    EXPECT_EQ(header.status, 431);
    const xt::Reply uri = xt::exchange("GET /" + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(uri.status, 414);
    // Many headers, each small, that add up.
    std::string many = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 4000; ++i)
        many += "X-Header-" + std::to_string(i) + ": value\r\n";
    EXPECT_EQ(xt::exchange(many + "\r\n").status, 431);
    // No HTTP at all: the connection is closed without an answer.
    EXPECT_EQ(xt::exchange(std::string(8 * 1024, '\x01') + "\r\n\r\n").status, 0);
    expect_whole_scrape(xt::request("GET", "/metrics"));
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// A client that sends nothing, and one that stops in the middle of its
// request line, hold a connection each but block nobody; the time-out ends
// both.
TEST_F(ExporterHttp, SilentAndStalledClientsBlockNobodyAndAreClosed)
{
    xt::Exporter exporter({"--web.connection-timeout=1s"});
    const int idle_fds = xt::idle_fd_count(exporter.pid());
    const int silent = xt::connect_to();
    const int stalled = xt::connect_to();
    ASSERT_GE(silent, 0);
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(send(stalled, "GET /metr", 9, 0), 9);
    expect_whole_scrape(xt::request("GET", "/metrics"));
    EXPECT_TRUE(xt::closed_by_server(silent, 60));
    EXPECT_TRUE(xt::closed_by_server(stalled, 60));
    close(silent);
    close(stalled);
    EXPECT_EQ(xt::idle_fd_count(exporter.pid()), idle_fds);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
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
// limit of connections at any time, closes each after the time-out (the
// others wait in the kernel's queue meanwhile), keeps no descriptor and, the
// second time, no memory of them, and serves again afterwards.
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
// serving thread no longer watches for new connections, and still stops at
// once on SIGTERM.
TEST_F(ExporterHttp, StopsWhileEveryConnectionIsTaken)
{
    xt::Exporter exporter({"--web.max-connections=2", "--web.connection-timeout=1h"});
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(xt::connect_to());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (xt::connection_count(exporter.pid()) < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(xt::connection_count(exporter.pid()), 2);
    EXPECT_EQ(exporter.stop(60), 0) << exporter.log();
    for (int fd : clients) {
        EXPECT_TRUE(xt::closed_by_server(fd, 60));
        close(fd);
    }
}

// A hundred scrapes at once: each gets its whole answer, one after the other.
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
        // Parsed as the exchange would: head, then body.
        xt::Reply reply;
        const size_t head = raw[i].find("\r\n\r\n");
        if (raw[i].compare(0, 9, "HTTP/1.1 ") == 0 && head != std::string::npos) {
            reply.status = std::stoi(raw[i].substr(9, 3));
            const size_t length = raw[i].find("Content-Length: ");
            if (length != std::string::npos && length < head)
                reply.headers["content-length"] = raw[i].substr(length + 16, raw[i].find("\r\n", length) - length - 16);
            reply.body = raw[i].substr(head + 4);
        }
        replies.push_back(reply);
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
// further rounds add no memory and no descriptor. Four connections at a
// time, each given an hour: a connection's time-out runs while it waits for
// the scrapes before it, and here none may end by it.
TEST_F(ExporterHttp, RssAndDescriptorsStayFlatUnderBadInput)
{
    xt::Exporter exporter({"--web.max-connections=4", "--web.connection-timeout=1h"});
    auto round = [&] {
        for (const xt::Reply &reply : concurrent_scrapes(100))
            EXPECT_EQ(reply.status, 200);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(xt::request("GET", "/nothere").status, 404);
            EXPECT_EQ(xt::request("DELETE", "/metrics").status, 405);
            EXPECT_EQ(xt::exchange("GET /metrics HTTP/1.1\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n").status,
                      431);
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

} // namespace
