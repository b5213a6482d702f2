// A connection's way from its request to its answer: receiving (through
// TLS's handshake where it has one), the request's checks (rate limit,
// credentials), the answer chosen by path and method, sending it, then
// either the next request on a kept-alive connection or lingering until the
// client closes, so that the kernel does not reset the connection (and lose
// the answer) over bytes the server never read.
#include "http_loop.h"

#include "exposition.h"
#include "log.h"

#include <algorithm>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace exporter {
namespace {

// After its answer, a connection that ends is read from for this long at
// most (or the time-out, if shorter) before it is closed.
constexpr auto linger_time = std::chrono::seconds(2);

// Whether the bytes hold anything but line ends: what a client that ends
// its side there had begun to ask.
bool began_a_request(const std::string &in)
{
    return in.find_first_not_of("\r\n") != std::string::npos;
}

} // namespace

void HttpServer::Loop::watch(Connection &c, uint32_t events)
{
    if (c.watched == events)
        return;
    epoll_event event{events, {.ptr = &c}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.io->fd(), &event);
    c.watched = events;
}

void HttpServer::Loop::move(Connection &c, Phase phase, Clock::time_point deadline)
{
    auto &to = connections(phase);
    to.splice(to.end(), connections(c.phase), c.self);
    c.phase = phase;
    c.deadline = deadline;
}

void HttpServer::Loop::close(Connection &c)
{
    if (c.phase == Phase::closed)
        return;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.io->fd(), nullptr);
    if (c.phase == Phase::sending)
        release(c.body);
    c.io.reset();
    c.body.reset();
    move(c, Phase::closed, {});
    if (!stopping_ && !out_of_descriptors_) {
        accept_again_ = {};
        watch_listener(true);
    }
}

// A client that does not take what it was sent: its connection is reset,
// which drops what the kernel still holds for it (a plain close would leave
// the kernel sending it, to a client that does not read, for minutes).
void HttpServer::Loop::abort(Connection &c)
{
    if (c.phase == Phase::closed)
        return;
    const struct ::linger reset{1, 0};
    setsockopt(c.io->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(c);
}

void HttpServer::Loop::receive(Connection &c)
{
    char buf[16 * 1024];
    while (c.parser.state() == RequestParser::State::reading) {
        // One byte past the limit is enough for the parser to refuse.
        const size_t room = std::min(sizeof(buf), head_limit + 1 - std::min(c.in.size(), head_limit));
        const Io io = c.io->read(buf, room);
        switch (io.status) {
        case Io::Status::moved:
            c.in.append(buf, io.bytes);
            c.parser.advance(c.in);
            continue;
        case Io::Status::blocked:
            watch(c, io.wants_write ? EPOLLOUT : EPOLLIN);
            return;
        case Io::Status::ended:
            ended_early(c);
            return;
        case Io::Status::failed:
            if (c.io->plain_http_seen()) {
                refuse_plain_http(c);
            } else if (!c.io->failure().empty()) {
                // The handshake's alert is on its way: a close now, with the
                // client's bytes unread, would reset the connection before
                // the client reads why.
                log_message(LogLevel::debug, "TLS handshake failed: " + c.io->failure());
                linger(c);
            } else {
                close(c);
            }
            return;
        }
    }
    take_request(c);
}

// A kept-alive connection whose next request may be in hand already.
void HttpServer::Loop::resume(Connection &c)
{
    if (c.parser.advance(c.in) != RequestParser::State::reading)
        take_request(c);
    else
        receive(c);
}

// The client ended its side before a whole request: a request begun is
// answered 400 (it cannot be completed), nothing begun is simply closed.
void HttpServer::Loop::ended_early(Connection &c)
{
    if (!began_a_request(c.in)) {
        close(c);
        return;
    }
    c.request = HttpRequest{};
    c.request.keep_alive = false;
    answer(c, error_answer(400));
}

void HttpServer::Loop::take_request(Connection &c)
{
    c.web = web_ != nullptr ? web_->current() : nullptr;
    switch (c.parser.advance(c.in)) {
    case RequestParser::State::reading:
        return;
    case RequestParser::State::failed:
        c.request = HttpRequest{};
        c.request.keep_alive = false;
        answer(c, error_answer(c.parser.status()));
        return;
    case RequestParser::State::done:
        break;
    }
    c.request = c.parser.request();
    c.in.erase(0, c.parser.consumed());
    if (!reads_its_answers(c)) {
        log_message(LogLevel::debug, "closing a connection whose client asks for more without reading its answers");
        abort(c);
        return;
    }
    if (c.web && !rate_limit_.allow(c.web->rate_limit_interval_seconds, c.web->rate_limit_burst, Clock::now())) {
        answer(c, error_answer(429));
        return;
    }
    if (c.web && !c.web->users.empty()) {
        authorize(c);
        return;
    }
    route(c);
}

// A client that asks again has taken what it was sent (its request carries
// the acknowledgement): bytes still unacknowledged mean that it pipelines
// requests ahead of its reads.
bool HttpServer::Loop::reads_its_answers(const Connection &c) const
{
    if (c.answers == 0)
        return true;
    int unacknowledged = 0;
    return ioctl(c.io->fd(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < unread_allowance;
}

void HttpServer::Loop::authorize(Connection &c)
{
    const std::optional<Credentials> credentials =
        c.request.authorization ? basic_credentials(*c.request.authorization) : std::nullopt;
    if (!credentials) {
        answer(c, error_answer(401));
        return;
    }
    const uint64_t ticket = ++check_tickets_;
    switch (checks_.check(c.web->users, *credentials, ticket)) {
    case PasswordChecks::Verdict::allowed:
        route(c);
        return;
    case PasswordChecks::Verdict::refused:
        answer(c, error_answer(401));
        return;
    case PasswordChecks::Verdict::busy:
        answer(c, error_answer(503));
        return;
    case PasswordChecks::Verdict::pending:
        c.awaits = Connection::Awaits::password;
        c.ticket = ticket;
        move(c, Phase::waiting, {});
        watch(c, 0);
        return;
    }
}

void HttpServer::Loop::checks_done()
{
    for (const auto &[ticket, allowed] : checks_.finished()) {
        auto &waiting = connections(Phase::waiting);
        const auto c = std::find_if(waiting.begin(), waiting.end(), [ticket = ticket](const Connection &candidate) {
            return candidate.awaits == Connection::Awaits::password && candidate.ticket == ticket;
        });
        if (c == waiting.end())
            continue; // gone meanwhile
        if (allowed)
            route(*c);
        else
            answer(*c, error_answer(401));
    }
}

void HttpServer::Loop::route(Connection &c)
{
    const std::string &method = c.request.method;
    if (method != "GET" && method != "HEAD")
        answer(c, error_answer(405));
    else if (c.request.path == "/metrics")
        wait_for_scrape(c);
    else if (c.request.path == "/")
        answer(c, landing_page());
    else
        answer(c, error_answer(404));
}

void HttpServer::Loop::wait_for_scrape(Connection &c)
{
    c.awaits = Connection::Awaits::scrape;
    c.ticket = scrapes_.ticket(c.request.accepts_gzip);
    move(c, Phase::waiting, {});
    watch(c, 0);
}

void HttpServer::Loop::scrape_done(uint64_t number, const ScrapeResult &result)
{
    latest_ = result;
    auto &waiting = connections(Phase::waiting);
    for (auto it = waiting.begin(); it != waiting.end();) {
        Connection &c = *it++;
        if (c.awaits != Connection::Awaits::scrape || c.ticket != number)
            continue;
        if (!result.text) {
            Answer failed = error_answer(500);
            failed.body = std::make_shared<const std::string>("Scrape failed\n");
            answer(c, failed);
            continue;
        }
        Answer scraped;
        scraped.content_type = exposition_content_type;
        scraped.varies = true;
        scraped.gzip = c.request.accepts_gzip && result.gzipped;
        scraped.body = scraped.gzip ? result.gzipped : result.text;
        answer(c, scraped);
    }
    bound_unread_answers();
}

void HttpServer::Loop::answer(Connection &c, Answer answer)
{
    c.close_after = !c.request.keep_alive || stopping_;
    const ConnectionHeader connection = c.close_after                   ? ConnectionHeader::close
                                        : c.request.minor_version == 0 ? ConnectionHeader::keep_alive
                                                                        : ConnectionHeader::none;
    static const std::vector<std::pair<std::string, std::string>> no_headers;
    c.head = answer_head(answer, c.web ? c.web->headers : no_headers, connection);
    c.body = c.request.method == "HEAD" ? nullptr : std::move(answer.body);
    c.sent = 0;
    hold(c.body);
    const Clock::time_point now = Clock::now();
    c.progressed = now;
    move(c, Phase::sending, now + timeout_);
    send_more(c);
}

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
        const Io io = c.io->write(parts, count);
        if (io.status == Io::Status::blocked) {
            watch(c, io.wants_write ? EPOLLOUT : EPOLLIN);
            return;
        }
        if (io.status != Io::Status::moved) {
            close(c);
            return;
        }
        c.sent += io.bytes;
        c.progressed = Clock::now();
    }
    answered(c);
}

void HttpServer::Loop::answered(Connection &c)
{
    ++c.answers;
    release(c.body);
    c.head.clear();
    c.body.reset();
    if (c.close_after || stopping_) {
        linger(c);
        return;
    }
    c.parser.reset();
    move(c, Phase::receiving, Clock::now() + timeout_);
    watch(c, EPOLLIN);
    if (!c.in.empty() || c.io->holds_input())
        to_resume_.push_back(&c);
}

void HttpServer::Loop::linger(Connection &c)
{
    c.io->end_writing();
    c.in.clear();
    c.in.shrink_to_fit();
    move(c, Phase::lingering, Clock::now() + std::min<Clock::duration>(linger_time, timeout_));
    watch(c, EPOLLIN);
}

void HttpServer::Loop::drain(Connection &c)
{
    if (drain_socket(c.io->fd()).status != Io::Status::blocked)
        close(c);
}

// Go's servers answer so; the handshake cannot go on.
void HttpServer::Loop::refuse_plain_http(Connection &c)
{
    [[maybe_unused]] const ssize_t n =
        send(c.io->fd(), plain_http_to_tls_answer, sizeof(plain_http_to_tls_answer) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.io->fd(), SHUT_WR);
    move(c, Phase::lingering, Clock::now() + std::min<Clock::duration>(linger_time, timeout_));
    watch(c, EPOLLIN);
}

void HttpServer::Loop::hold(const std::shared_ptr<const std::string> &body)
{
    if (!body)
        return;
    auto &[size, holders] = held_[body.get()];
    if (holders++ == 0) {
        size = body->size();
        held_bytes_ += size;
    }
}

void HttpServer::Loop::release(const std::shared_ptr<const std::string> &body)
{
    if (!body)
        return;
    const auto found = held_.find(body.get());
    if (found == held_.end())
        return;
    if (--found->second.second == 0) {
        held_bytes_ -= found->second.first;
        held_.erase(found);
    }
}

// Past the bound, the connections that alone hold an older answer are
// closed, the one that has gone longest without reading first; the newest
// scrape's answer is held whatever its size.
void HttpServer::Loop::bound_unread_answers()
{
    while (held_bytes_ > max_unread_bytes_) {
        Connection *oldest = nullptr;
        for (Connection &c : connections(Phase::sending)) {
            if (!c.body || c.body == latest_.text || c.body == latest_.gzipped || held_.at(c.body.get()).second != 1)
                continue;
            if (oldest == nullptr || c.progressed < oldest->progressed)
                oldest = &c;
        }
        if (oldest == nullptr)
            return;
        log_message(LogLevel::debug, "closing a connection whose client has not read its answer: " +
                                         std::to_string(held_bytes_) + " bytes are held for unread answers");
        abort(*oldest);
    }
}

} // namespace exporter
