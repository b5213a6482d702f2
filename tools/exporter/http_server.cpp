#include "http_loop.h"

#include "deadline.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace exporter {
namespace {

// The most the thread sleeps without a deadline (it wakes for events).
constexpr long longest_sleep_ms = 60'000;

FdOwner made(int fd, const char *what)
{
    if (fd < 0)
        throw std::runtime_error(std::string("cannot start the HTTP server: ") + what + ": " + std::strerror(errno));
    return FdOwner(fd);
}

} // namespace

HttpServer::Loop::Loop(const HttpSettings &settings, Scrape scrape)
    : max_connections_(settings.max_connections), timeout_(std::chrono::seconds(settings.connection_timeout_seconds)),
      max_unread_bytes_(settings.max_unread_bytes), web_(settings.web),
      epoll_(made(epoll_create1(EPOLL_CLOEXEC), "epoll")),
      wake_(made(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")), scrapes_(std::move(scrape), [this] { wake(); }),
      checks_([this] { wake(); })
{
    listener_ = listening_socket(settings, address_);
    epoll_event listen_event{EPOLLIN, {.ptr = &listener_}};
    epoll_event wake_event{EPOLLIN, {.ptr = &wake_}};
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listen_event) != 0 ||
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake_event) != 0)
        throw std::runtime_error(std::string("cannot start the HTTP server: ") + std::strerror(errno));
    server_ = std::thread(&Loop::run, this);
}

HttpServer::Loop::~Loop()
{
    if (server_.joinable())
        shutdown(std::chrono::milliseconds(0));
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
    size_t count = 0;
    for (Phase phase : {Phase::receiving, Phase::waiting, Phase::sending, Phase::lingering})
        count += connections(phase).size();
    return count;
}

void HttpServer::Loop::run()
{
    epoll_event events[256];
    for (;;) {
        const Clock::time_point now = Clock::now();
        expire(now);
        if (stopping_ && (connection_count() == 0 || now >= stop_deadline_))
            break;
        // Rounded up: a deadline is never taken before it is due.
        const int wait = nlapi_time::timeout_ms(next_deadline() - now);
        const int n = epoll_wait(epoll_.get(), events, 256, std::min<int>(wait, longest_sleep_ms));
        for (int i = 0; i < n; ++i)
            handle(events[i]);
        // Taken here, after the events: one may have closed another.
        while (!to_resume_.empty()) {
            Connection *c = to_resume_.back();
            to_resume_.pop_back();
            if (c->phase == Phase::receiving)
                resume(*c);
        }
        connections(Phase::closed).clear();
    }
    clean_ = connection_count() == 0;
    for (auto &list : phases_)
        list.clear();
    listener_.reset();
}

void HttpServer::Loop::handle(const epoll_event &event)
{
    if (event.data.ptr == &wake_) {
        woken();
        return;
    }
    if (event.data.ptr == &listener_) {
        accept_all(false);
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
    case Phase::closed:
        break;
    }
}

void HttpServer::Loop::woken()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(wake_.get(), &count, sizeof(count));
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop = stop_requested_ && !stopping_;
    }
    if (auto done = scrapes_.finished())
        scrape_done(done->first, done->second);
    checks_done();
    if (stop)
        begin_stop();
}

Clock::time_point HttpServer::Loop::next_deadline() const
{
    Clock::time_point next = Clock::time_point::max();
    for (Phase phase : {Phase::receiving, Phase::sending, Phase::lingering}) {
        const auto &list = connections(phase);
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
    auto &receiving = connections(Phase::receiving);
    while (!receiving.empty() && receiving.front().deadline <= now) {
        Connection &c = receiving.front();
        if (c.in.empty()) {
            close(c); // nothing asked: nothing to answer
        } else {
            c.request = HttpRequest{};
            c.request.keep_alive = false;
            answer(c, error_answer(408));
        }
    }
    // An answer not taken in time is dropped with its connection.
    auto &sending = connections(Phase::sending);
    while (!sending.empty() && sending.front().deadline <= now)
        abort(sending.front());
    auto &lingering = connections(Phase::lingering);
    while (!lingering.empty() && lingering.front().deadline <= now)
        close(lingering.front());
    if (!listening_ && accept_again_ != Clock::time_point{} && accept_again_ <= now && !stopping_) {
        accept_again_ = {};
        out_of_descriptors_ = false;
        watch_listener(true);
    }
    connections(Phase::closed).clear();
}

// Stops accepting: what the kernel has queued is taken first, beyond the
// connection limit if need be (the queue is bounded), and its requests, as
// every other connection's, answered if they are in whole.
void HttpServer::Loop::begin_stop()
{
    stopping_ = true;
    accept_all(true);
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.reset();
    auto &receiving = connections(Phase::receiving);
    for (auto it = receiving.begin(); it != receiving.end();) {
        Connection &c = *it++;
        resume(c);
    }
    while (!receiving.empty())
        close(receiving.front());
    to_resume_.clear();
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
