/*
 * Serves HTTP with two threads: one runs an epoll loop over non-blocking sockets, the other calls
 * the scrape function, so that a slow scrape does not hold up the loop. Each connection sits in
 * the list of its phase and goes from receiving, by way of waiting if it asks for /metrics, to
 * sending, then back to receiving or through lingering to closed. The serving thread alone touches
 * connections; other threads set flags under the mutex and write to an eventfd. Requests that
 * arrive during a scrape share the next one.
 */
#include "http_server.h"

#include "exposition.h"
#include "fd_owner.h"
#include "http_request.h"
#include "log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <netdb.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace exporter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int listen_backlog = 128;
// Room for a request line and its headers: a longer line is 414, a longer
// head 431.
constexpr size_t head_limit = 32 * 1024;
// After its answer, a connection that ends is read from for this long at
// most (or the time-out, if shorter) before it is closed, so that the
// kernel does not reset it (and lose the answer) over request bytes still
// unread, such as a body the server never reads.
constexpr auto linger_time = std::chrono::seconds(2);
// Accepting stops this long when the process is out of descriptors.
constexpr auto accept_pause = std::chrono::milliseconds(100);
// Descriptors the process needs besides its connections (libraries'
// sockets, a VRF's namespace, the L2TP helpers' pipes, ...).
constexpr rlim_t descriptors_beside_connections = 256;

constexpr const char landing_page[] = "<!DOCTYPE html>\n"
                                      "<html><head><title>nlapi exporter</title></head>\n"
                                      "<body><h1>nlapi exporter</h1>\n"
                                      "<p>The network state of every VRF, for Prometheus.</p>\n"
                                      "<p><a href=\"/metrics\">Metrics</a></p>\n"
                                      "</body></html>\n";
constexpr const char text_type[] = "text/plain; charset=utf-8";

struct AddrInfoFree {
    void operator()(addrinfo *info) const noexcept { freeaddrinfo(info); }
};

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" into host ("" for every address)
// and port.
void split_address(const std::string &address, std::string &host, std::string &port)
{
    // The last colon separates the port: "[::1]:9100" gives "[::1]", stripped to "::1" below, and
    // "9100". A bare "::1" gives the host ":" and the port "1"; the colon left in the host gives
    // it away.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size())
        throw std::runtime_error("listen address '" + address + "' has no port (HOST:PORT)");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        throw std::runtime_error("listen address '" + address + "': write an IPv6 address in brackets ([::1]:PORT)");
}

std::string address_text(const sockaddr_storage &addr)
{
    char host[INET6_ADDRSTRLEN] = "";
    char port[8] = "";
    getnameinfo(reinterpret_cast<const sockaddr *>(&addr), sizeof(addr), host, sizeof(host), port, sizeof(port),
                NI_NUMERICHOST | NI_NUMERICSERV);
    char text[INET6_ADDRSTRLEN + 16];
    std::snprintf(text, sizeof(text), addr.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, port);
    return text;
}

// A listening TCP socket on the address; an empty host means every address
// (IPv6 and IPv4 where the machine has IPv6).
FdOwner listen_on(const std::string &address, std::string &bound)
{
    std::string host, port;
    split_address(address, host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number: with AI_NUMERICSERV a service name such as "http" is refused
    // rather than looked up. AI_PASSIVE makes a null host mean the wildcard addresses.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error("listen address '" + address + "': " + gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    // For every address the IPv6 wildcard comes first: it takes IPv4 as well.
    std::vector<const addrinfo *> candidates;
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next)
        candidates.push_back(ai);
    if (host.empty())
        std::stable_partition(candidates.begin(), candidates.end(),
                              [](const addrinfo *ai) { return ai->ai_family == AF_INET6; });
    std::string failure = "no address";
    // The first address that can be bound and listened on is taken; if none can, the error tells
    // the reason of the last one tried.
    for (const addrinfo *ai : candidates) {
        FdOwner fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (fd.get() < 0) {
            failure = std::strerror(errno);
            continue;
        }
        const int on = 1;
        const int off = 0;
        // Lets the server bind again at once after a restart, while connections of the old process
        // are still in TIME_WAIT.
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (ai->ai_family == AF_INET6 && host.empty())
            setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.get(), listen_backlog) != 0) {
            failure = std::strerror(errno);
            continue;
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        // Asked back from the kernel, because port 0 lets it choose one: address() then tells the
        // real port.
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len);
        bound = address_text(addr);
        return fd;
    }
    throw std::runtime_error("cannot listen on " + address + ": " + failure);
}

// Every connection needs a descriptor: the soft limit is raised as far as
// the hard one allows.
void make_room_for(unsigned connections)
{
    // For 1000 connections 1256 descriptors are needed. With a soft limit of 1024 and a hard one
    // of 4096 the soft one is raised to 1256; with a hard one of 1200 it becomes 1200 and the
    // function throws.
    const rlim_t needed = rlim_t{connections} + descriptors_beside_connections;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return;
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed)
        throw std::runtime_error("--web.max-connections=" + std::to_string(connections) + " needs " +
                                 std::to_string(needed) + " descriptors; the process may open " +
                                 std::to_string(limit.rlim_cur));
}

const char *reason_phrase(unsigned status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// The text of an error answer: its reason phrase.
std::shared_ptr<const std::string> error_body(unsigned status)
{
    return std::make_shared<const std::string>(std::string(reason_phrase(status)) + "\n");
}

enum class Phase {
    receiving, // until a whole request is in (and between requests)
    waiting,   // for the scrape that answers it
    sending,   // the answer
    lingering, // the answer sent, until the client closes
    closed,    // gone; freed after the events at hand
};
// Must match the number of Phase values, which index Loop::phases_.
constexpr size_t phase_count = 5;

// One client. It lives in a std::list because epoll events and to_parse_ hold its address: moving
// it between the phase lists by splice leaves address and iterator valid.
struct Connection {
    FdOwner fd;
    Phase phase = Phase::receiving;
    Clock::time_point deadline;
    // Received bytes not yet consumed: the head being read and maybe the start of requests sent
    // ahead.
    std::string in;
    RequestParser parser{head_limit};
    HttpRequest request;
    uint64_t scrape = 0; // the scrape a waiting connection is answered by
    std::string head;
    // Shared, so that all connections answered by one scrape send the same text without a copy
    // each; null for HEAD.
    std::shared_ptr<const std::string> body;
    size_t sent = 0; // of head and body
    bool close_after = false;
    // Its own place in the list of its phase, which move() needs for the splice.
    std::list<Connection>::iterator self;
};

} // namespace

// The fields under mutex_ carry requests and results between the threads. The phase lists,
// to_parse_ and the scrape counter need no lock because the serving thread alone uses them.
class HttpServer::Loop {
public:
    Loop(const HttpSettings &settings, Scrape scrape);
    ~Loop();
    const std::string &address() const { return address_; }
    bool shutdown(std::chrono::milliseconds grace);

private:
    // The serving thread.
    void run();
    void handle(const epoll_event &event);
    void expire(Clock::time_point now);
    Clock::time_point next_deadline() const;
    size_t connection_count() const;

    void accept_all();
    bool evict_oldest_unrequested();
    void watch(Connection &c, uint32_t events);
    void watch_listener(bool on);
    void move(Connection &c, Phase phase, Clock::time_point deadline);
    void close(Connection &c);

    void receive(Connection &c);
    void take_request(Connection &c);
    void answer(Connection &c, unsigned status, const char *content_type, std::shared_ptr<const std::string> body,
                bool allow = false);
    void send_more(Connection &c);
    void answered(Connection &c);
    void linger(Connection &c);
    void drain(Connection &c);

    void begin_stop();
    void wait_for_scrape(Connection &c);
    uint64_t start_scrape();
    void scrape_done(std::shared_ptr<const std::string> text);

    // The scrape thread.
    void scrape_thread();
    void wake();

    Scrape scrape_;
    std::string address_;
    size_t max_connections_;
    Clock::duration timeout_;
    FdOwner listener_;
    FdOwner epoll_;
    FdOwner wake_;
    std::list<Connection> phases_[phase_count];
    std::vector<Connection *> to_parse_; // kept-alive connections with a next request in hand
    bool listening_ = true;
    // The default value means that no pause is running.
    Clock::time_point accept_again_{}; // after running out of descriptors
    bool stopping_ = false;
    uint64_t scrapes_started_ = 0;
    // At most one scrape runs at a time, so result_ is taken before the next one can overwrite it.
    bool scrape_running_ = false;
    // Written by the serving thread at its end and read by shutdown() after the join, hence
    // without the lock.
    bool clean_ = true;

    // Between the threads.
    std::mutex mutex_;
    std::condition_variable scrape_wanted_cv_;
    bool scrape_wanted_ = false;
    bool scrape_thread_stop_ = false;
    bool result_ready_ = false;
    std::shared_ptr<const std::string> result_; // null: the scrape failed
    bool stop_requested_ = false;
    // The serving thread reads it without the lock once stopping_ is set: shutdown() wrote it
    // before stop_requested_ could be seen under the mutex.
    Clock::time_point stop_deadline_{};

    std::thread scraper_;
    std::thread server_;
};

HttpServer::Loop::Loop(const HttpSettings &settings, Scrape scrape)
    : scrape_(std::move(scrape)), max_connections_(settings.max_connections),
      timeout_(std::chrono::seconds(settings.connection_timeout_seconds))
{
    // Descriptor limit and address are settled first, so a bad setting throws before any thread
    // exists.
    make_room_for(settings.max_connections);
    listener_ = listen_on(settings.listen_address, address_);
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid())
        throw std::runtime_error(std::string("cannot start the HTTP server: ") + std::strerror(errno));
    // The event's pointer tells handle() the source: &listener_, &wake_ or, for the rest, a
    // Connection.
    epoll_event listen_event{EPOLLIN, {.ptr = &listener_}};
    epoll_event wake_event{EPOLLIN, {.ptr = &wake_}};
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listen_event) != 0 ||
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake_event) != 0)
        throw std::runtime_error(std::string("cannot start the HTTP server: ") + std::strerror(errno));
    // Started last, when everything the threads use is in place.
    scraper_ = std::thread(&Loop::scrape_thread, this);
    server_ = std::thread(&Loop::run, this);
}

HttpServer::Loop::~Loop()
{
    // Not joinable when shutdown() was called before. The serving thread goes first because it may
    // still start scrapes; joining the scrape thread then waits for a scrape in progress to
    // return.
    if (server_.joinable())
        shutdown(std::chrono::milliseconds(0));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scrape_thread_stop_ = true;
    }
    scrape_wanted_cv_.notify_one();
    scraper_.join();
}

// Gives the requests in progress up to grace to finish and returns whether no connection was left
// at the end. To be called once: a second join() of server_ would throw.
bool HttpServer::Loop::shutdown(std::chrono::milliseconds grace)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
        stop_deadline_ = Clock::now() + grace;
    }
    wake();
    server_.join();
    return clean_;
}

void HttpServer::Loop::wake()
{
    // Several wakes add up in the eventfd's counter and are taken by one read; the flags under the
    // mutex say what happened.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof(one));
}

size_t HttpServer::Loop::connection_count() const
{
    return phases_[static_cast<size_t>(Phase::receiving)].size() + phases_[static_cast<size_t>(Phase::waiting)].size() +
           phases_[static_cast<size_t>(Phase::sending)].size() + phases_[static_cast<size_t>(Phase::lingering)].size();
}

// One round is: time-outs, the wait for events, their handling, requests already in hand, then the
// freeing of closed connections. The freeing must stay last, since events and to_parse_ may point
// to a connection closed earlier in the round.
void HttpServer::Loop::run()
{
    epoll_event events[256];
    for (;;) {
        const Clock::time_point now = Clock::now();
        expire(now);
        if (stopping_ && (connection_count() == 0 || now >= stop_deadline_))
            break;
        // Rounded up: 0.4 ms rounded down to 0 would make the loop spin until the deadline. With
        // no deadline at all the difference is huge, and the clamp below makes it 60 seconds.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline() - now).count();
        const int n = epoll_wait(epoll_.get(), events, 256, static_cast<int>(std::clamp<long>(wait, 0, 60'000)));
        for (int i = 0; i < n; ++i)
            handle(events[i]);
        // Taken here, after the events: one may have closed another.
        while (!to_parse_.empty()) {
            // take_request() may add to the list again when a client has sent several requests
            // ahead, hence the loop until it is empty.
            Connection *c = to_parse_.back();
            to_parse_.pop_back();
            // It may have been closed or gone on to another phase since it was listed.
            if (c->phase == Phase::receiving)
                take_request(*c);
        }
        phases_[static_cast<size_t>(Phase::closed)].clear();
    }
    // Connections left here outlasted the grace period and are cut off.
    clean_ = connection_count() == 0;
    for (size_t phase = 0; phase < phase_count; ++phase)
        phases_[phase].clear();
    listener_.reset();
}

void HttpServer::Loop::handle(const epoll_event &event)
{
    if (event.data.ptr == &wake_) {
        uint64_t count = 0;
        // Resets the counter to 0. epoll reports a descriptor as long as it is readable, so
        // without the read the loop would never sleep again.
        [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof(count));
        bool stop = false;
        bool done = false;
        std::shared_ptr<const std::string> text;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // True once only, as begin_stop() sets stopping_.
            stop = stop_requested_ && !stopping_;
            done = std::exchange(result_ready_, false);
            text = std::move(result_);
        }
        // One wake may bring both; the finished scrape is delivered before the stop begins.
        if (done)
            scrape_done(std::move(text));
        if (stop)
            begin_stop();
        return;
    }
    if (event.data.ptr == &listener_) {
        accept_all();
        return;
    }
    Connection &c = *static_cast<Connection *>(event.data.ptr);
    switch (c.phase) {
    case Phase::receiving:
        receive(c);
        break;
    case Phase::waiting:
        // Watched for errors only: a client gone meanwhile is noticed when
        // the answer is sent.
        if (event.events & (EPOLLERR | EPOLLHUP))
            close(c);
        break;
    case Phase::sending:
        if (event.events & (EPOLLERR | EPOLLHUP))
            close(c);
        else
            send_more(c);
        break;
    case Phase::lingering:
        drain(c);
        break;
    // An event of this round for a connection that an earlier event closed, by eviction for
    // example.
    case Phase::closed:
        break;
    }
}

// The front of each list has its earliest deadline. Waiting connections are left out: they have no
// time-out, and their empty deadline would look long past and keep the loop from sleeping.
Clock::time_point HttpServer::Loop::next_deadline() const
{
    Clock::time_point next = Clock::time_point::max();
    for (Phase phase : {Phase::receiving, Phase::sending, Phase::lingering}) {
        const auto &list = phases_[static_cast<size_t>(phase)];
        if (!list.empty())
            next = std::min(next, list.front().deadline);
    }
    if (!listening_ && accept_again_ != Clock::time_point{})
        next = std::min(next, accept_again_);
    if (stopping_)
        next = std::min(next, stop_deadline_);
    return next;
}

// The time-outs are the same for every connection of a phase, so each
// phase's list is in the order of its deadlines.
void HttpServer::Loop::expire(Clock::time_point now)
{
    auto &receiving = phases_[static_cast<size_t>(Phase::receiving)];
    while (!receiving.empty() && receiving.front().deadline <= now) {
        Connection &c = receiving.front();
        if (c.in.empty()) {
            close(c); // nothing asked: nothing to answer
        } else {
            // The connection's previous request may still be stored here; if it was a HEAD, it
            // would drop the body of this answer.
            c.request = HttpRequest{};
            c.request.keep_alive = false;
            answer(c, 408, text_type, error_body(408));
        }
    }
    for (Phase phase : {Phase::sending, Phase::lingering}) {
        auto &list = phases_[static_cast<size_t>(phase)];
        while (!list.empty() && list.front().deadline <= now)
            close(list.front());
    }
    if (!listening_ && accept_again_ != Clock::time_point{} && accept_again_ <= now) {
        accept_again_ = {};
        watch_listener(true);
    }
    // No event is in hand at this point, so nothing points to these connections any more.
    phases_[static_cast<size_t>(Phase::closed)].clear();
}

void HttpServer::Loop::watch(Connection &c, uint32_t events)
{
    epoll_event event{events, {.ptr = &c}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
}

void HttpServer::Loop::watch_listener(bool on)
{
    if (!listener_.valid() || listening_ == on)
        return;
    listening_ = on;
    // Asking for no events silences the listener without removing it; connections queued in the
    // kernel would otherwise wake the loop without end.
    epoll_event event{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {.ptr = &listener_}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
}

// Appends at the end, which keeps a list in deadline order as long as its phase is always given
// the same time-out.
void HttpServer::Loop::move(Connection &c, Phase phase, Clock::time_point deadline)
{
    auto &to = phases_[static_cast<size_t>(phase)];
    to.splice(to.end(), phases_[static_cast<size_t>(c.phase)], c.self);
    c.phase = phase;
    c.deadline = deadline;
}

// A second call does nothing. The object only moves to the closed list, as events of this round
// may still point to it; a reference stays valid until that list is cleared.
void HttpServer::Loop::close(Connection &c)
{
    if (c.phase == Phase::closed)
        return;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.fd.reset();
    move(c, Phase::closed, {});
    // A place is free, so accepting resumes, unless it pauses for lack of descriptors: then
    // expire() resumes it.
    if (!stopping_ && accept_again_ == Clock::time_point{})
        watch_listener(true);
}

// Ends when the kernel's queue is empty (EAGAIN), when no place can be made or when accepting
// fails for lack of resources. A full server still accepts if a lingering or receiving connection
// can give way.
void HttpServer::Loop::accept_all()
{
    while (listener_.valid()) {
        if (connection_count() >= max_connections_ && phases_[static_cast<size_t>(Phase::lingering)].empty() &&
            phases_[static_cast<size_t>(Phase::receiving)].empty()) {
            // Every connection is being answered: the next ones wait in the
            // kernel's queue until one ends.
            watch_listener(false);
            return;
        }
        FdOwner fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_message(LogLevel::warn, std::string("cannot accept a connection: ") + std::strerror(errno));
                watch_listener(false);
                accept_again_ = Clock::now() + accept_pause;
            }
            return;
        }
        // Only after a connection has really been accepted, so that none is closed for a new one
        // that never came.
        if (connection_count() >= max_connections_)
            evict_oldest_unrequested();
        auto &receiving = phases_[static_cast<size_t>(Phase::receiving)];
        receiving.emplace_back();
        Connection &c = receiving.back();
        c.self = std::prev(receiving.end());
        c.fd = std::move(fd);
        c.deadline = Clock::now() + timeout_;
        epoll_event event{EPOLLIN, {.ptr = &c}};
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.fd.get(), &event) != 0)
            close(c);
    }
}

// Makes room for a new connection: the oldest that has been answered and
// lingers, else the oldest that has not sent a whole request.
bool HttpServer::Loop::evict_oldest_unrequested()
{
    // Lingering ones go first, as their answer has already been handed to the kernel.
    for (Phase phase : {Phase::lingering, Phase::receiving}) {
        auto &list = phases_[static_cast<size_t>(phase)];
        if (!list.empty()) {
            close(list.front());
            return true;
        }
    }
    return false;
}

// Reads until the parser has a whole head or refuses it, or until the socket is empty. What
// follows a whole head may stay in the kernel.
void HttpServer::Loop::receive(Connection &c)
{
    char buf[16 * 1024];
    while (c.parser.state() == RequestParser::State::reading) {
        // One byte past the limit is enough for the parser to refuse.
        const size_t room = std::min(sizeof(buf), head_limit + 1 - std::min(c.in.size(), head_limit));
        // room is at least 1 (16384 for an empty buffer, 1 with 32768 bytes in it), so 0 from
        // recv() means that the client has closed its side.
        const ssize_t n = recv(c.fd.get(), buf, room, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        c.in.append(buf, static_cast<size_t>(n));
        c.parser.advance(c.in);
    }
    take_request(c);
}

void HttpServer::Loop::take_request(Connection &c)
{
    // Changes nothing after receive(), which has parsed already; a request sent ahead, kept by
    // answered(), is parsed here for the first time.
    c.parser.advance(c.in);
    switch (c.parser.state()) {
    case RequestParser::State::reading:
        return;
    case RequestParser::State::failed:
        c.request = HttpRequest{};
        c.request.keep_alive = false;
        answer(c, c.parser.status(), text_type, error_body(c.parser.status()));
        return;
    case RequestParser::State::done:
        break;
    }
    c.request = c.parser.request();
    // What stays in the buffer is the start of the next request, now at offset 0, where a reset
    // parser begins. consumed() must be read before that reset.
    c.in.erase(0, c.parser.consumed());
    const std::string &method = c.request.method;
    // A HEAD for /metrics waits for a scrape too, since its Content-Length is that of the text.
    if (method != "GET" && method != "HEAD")
        answer(c, 405, text_type, error_body(405), true);
    else if (c.request.path == "/metrics")
        wait_for_scrape(c);
    else if (c.request.path == "/")
        answer(c, 200, "text/html; charset=utf-8", std::make_shared<const std::string>(landing_page));
    else
        answer(c, 404, text_type, error_body(404));
}

// Puts the answer in place and starts sending at once. On return the connection may be still
// sending, receiving again, lingering or closed, so callers must not count on its phase.
void HttpServer::Loop::answer(Connection &c, unsigned status, const char *content_type,
                              std::shared_ptr<const std::string> body, bool allow)
{
    c.close_after = !c.request.keep_alive || stopping_;
    char head[512];
    // Every piece is a constant of the program or a number, and together they stay well below the
    // buffer's size. The body is measured here, before a HEAD request drops it.
    const int n = std::snprintf(head, sizeof(head),
                                "HTTP/1.1 %u %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s%s\r\n", status,
                                reason_phrase(status), content_type, body->size(),
                                allow ? "Allow: GET, HEAD\r\n" : "",
                                c.close_after                   ? "Connection: close\r\n"
                                : c.request.minor_version == 0 ? "Connection: keep-alive\r\n"
                                                                : "");
    c.head.assign(head, static_cast<size_t>(std::max(n, 0)));
    c.body = c.request.method == "HEAD" ? nullptr : std::move(body);
    c.sent = 0;
    // One deadline for the whole answer; send_more() does not extend it.
    move(c, Phase::sending, Clock::now() + timeout_);
    // Before send_more(), which may finish the answer and watch for input again; the other order
    // would undo that.
    watch(c, EPOLLOUT);
    send_more(c);
}

// Head and body count as one run of bytes. With a head of 100 and a body of 1000, sent at 40
// leaves 60 and 1000 to send; at 300 the head is done and the body goes on at 200 with 800 left.
void HttpServer::Loop::send_more(Connection &c)
{
    const size_t body_size = c.body ? c.body->size() : 0;
    while (c.sent < c.head.size() + body_size) {
        iovec parts[2];
        size_t count = 0;
        if (c.sent < c.head.size())
            parts[count++] = {c.head.data() + c.sent, c.head.size() - c.sent};
        const size_t body_sent = c.sent > c.head.size() ? c.sent - c.head.size() : 0;
        if (body_sent < body_size)
            parts[count++] = {const_cast<char *>(c.body->data()) + body_sent, body_size - body_sent};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default would end the process.
        const ssize_t n = sendmsg(c.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // On EAGAIN the socket's buffer is full, and EPOLLOUT brings the loop back here.
            if (errno != EAGAIN)
                close(c);
            return;
        }
        c.sent += static_cast<size_t>(n);
    }
    answered(c);
}

void HttpServer::Loop::answered(Connection &c)
{
    c.head.clear();
    c.body.reset();
    if (c.close_after || stopping_) {
        linger(c);
        return;
    }
    c.parser.reset();
    move(c, Phase::receiving, Clock::now() + timeout_);
    watch(c, EPOLLIN);
    // Left to run(): a direct call would nest take_request() and answer() one level deeper for
    // each request sent ahead, and epoll does not report bytes already read.
    if (!c.in.empty())
        to_parse_.push_back(&c);
}

// Closing the sending side shows the client the end of the answer, while drain() goes on reading
// until the client closes or the deadline comes.
void HttpServer::Loop::linger(Connection &c)
{
    ::shutdown(c.fd.get(), SHUT_WR);
    c.in.clear();
    c.in.shrink_to_fit();
    move(c, Phase::lingering, Clock::now() + std::min<Clock::duration>(linger_time, timeout_));
    watch(c, EPOLLIN);
}

void HttpServer::Loop::drain(Connection &c)
{
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = recv(c.fd.get(), buf, sizeof(buf), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            close(c);
        return;
    }
}

void HttpServer::Loop::wait_for_scrape(Connection &c)
{
    // A scrape already running began before this request: the next one
    // answers it.
    c.scrape = scrape_running_ ? scrapes_started_ + 1 : start_scrape();
    move(c, Phase::waiting, {});
    // Input is not watched, or the bytes of a request sent ahead would wake the loop again and
    // again during the wait.
    watch(c, 0);
}

// Called only while no scrape runs; returns the number that marks the connections this scrape will
// answer.
uint64_t HttpServer::Loop::start_scrape()
{
    scrape_running_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scrape_wanted_ = true;
    }
    scrape_wanted_cv_.notify_one();
    return ++scrapes_started_;
}

// Suppose scrape 1 runs and two more requests arrive: both are marked 2. When 1 is done, its
// connection is answered, the two are left, and scrape 2 starts once for both.
void HttpServer::Loop::scrape_done(std::shared_ptr<const std::string> text)
{
    scrape_running_ = false;
    auto &waiting = phases_[static_cast<size_t>(Phase::waiting)];
    for (auto it = waiting.begin(); it != waiting.end();) {
        // Advanced before answer(), which moves the connection into another list; the old iterator
        // would go on there.
        Connection &c = *it++;
        if (c.scrape != scrapes_started_)
            continue;
        if (text)
            answer(c, 200, exposition_content_type, text);
        else
            answer(c, 500, text_type, std::make_shared<const std::string>("Scrape failed\n"));
    }
    if (!waiting.empty()) {
        const uint64_t next = start_scrape();
        for (Connection &c : waiting)
            c.scrape = next;
    }
}

// Stops accepting: what the kernel has queued is taken first, and its
// requests, as every other connection's, answered if they are in whole.
void HttpServer::Loop::begin_stop()
{
    accept_all();
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.reset();
    // Set before the requests are read, so that every answer from here on closes its connection.
    stopping_ = true;
    auto &receiving = phases_[static_cast<size_t>(Phase::receiving)];
    for (auto it = receiving.begin(); it != receiving.end();) {
        Connection &c = *it++;
        receive(c);
    }
    while (!receiving.empty())
        close(receiving.front());
    to_parse_.clear();
}

void HttpServer::Loop::scrape_thread()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is checked before sleeping, so a scrape asked for while the last one
            // was being handed over is not lost.
            scrape_wanted_cv_.wait(lock, [this] { return scrape_wanted_ || scrape_thread_stop_; });
            if (scrape_thread_stop_)
                return;
            scrape_wanted_ = false;
        }
        // Stays null if the scrape throws; scrape_done() then answers 500, and the thread goes on
        // to the next one.
        std::shared_ptr<const std::string> text;
        try {
            // Runs without the mutex, so the serving thread can go on meanwhile.
            text = std::make_shared<const std::string>(scrape_());
        } catch (const std::exception &e) {
            log_message(LogLevel::error, std::string("scrape failed: ") + e.what());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = std::move(text);
            result_ready_ = true;
        }
        wake();
    }
}

HttpServer::HttpServer(const HttpSettings &settings, Scrape scrape)
    : loop_(std::make_unique<Loop>(settings, std::move(scrape)))
{
}

// Defined after Loop, because deleting it needs the complete type.
HttpServer::~HttpServer() = default;

const std::string &HttpServer::address() const
{
    return loop_->address();
}

bool HttpServer::shutdown(std::chrono::milliseconds grace)
{
    return loop_->shutdown(grace);
}

} // namespace exporter
