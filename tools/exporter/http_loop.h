// The HTTP server's serving thread, shared by the files that each do one of
// its jobs:
//   http_server.cpp      the thread's loop: events, deadlines, the stop
//   http_listener.cpp    the listening socket and the limits: accepting,
//                        descriptors, which connection makes room for a new one
//   http_connection.cpp  each connection's way from its request to its answer
//   http_scrape_share.cpp the scrapes that answer /metrics
// Everything here belongs to the serving thread unless it says otherwise.
#ifndef NLAPI_EXPORTER_HTTP_LOOP_H
#define NLAPI_EXPORTER_HTTP_LOOP_H

#include "fd_owner.h"
#include "http_answer.h"
#include "http_auth.h"
#include "http_request.h"
#include "http_scrape_share.h"
#include "http_server.h"
#include "http_transport.h"
#include "web_settings.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace exporter {

using Clock = std::chrono::steady_clock;

// Room for a request line and its headers: a longer line is 414, a longer
// head 431.
inline constexpr size_t head_limit = 32 * 1024;
// A new connection has this long to send its request before it may make
// room for another; a connection that has not read any of its answer for
// this long may make room for another.
inline constexpr auto first_chance = std::chrono::seconds(1);
// A client may ask for more while this much of its earlier answers is still
// in the kernel, not taken: beyond it, it is not reading what it asks for,
// and its connection is closed rather than answered further.
inline constexpr int unread_allowance = 1024 * 1024;

enum class Phase {
    receiving, // until a whole request is in (and between requests; a TLS handshake)
    waiting,   // for the scrape or the password check that answers it
    sending,   // the answer
    lingering, // the answer sent, until the client closes
    closed,    // gone; freed after the events at hand
};
inline constexpr size_t phase_count = 5;

struct Connection {
    std::unique_ptr<Transport> io;
    Phase phase = Phase::receiving;
    Clock::time_point deadline;
    Clock::time_point accepted;
    Clock::time_point progressed; // the last bytes of an answer written
    uint32_t watched = 0;         // the events epoll reports for it
    std::string in;
    RequestParser parser{head_limit};
    HttpRequest request;
    std::shared_ptr<const WebSettings> web; // what its request is served by
    enum class Awaits { scrape, password } awaits = Awaits::scrape;
    uint64_t ticket = 0; // of the scrape or check a waiting connection awaits
    std::string head;
    std::shared_ptr<const std::string> body;
    size_t sent = 0; // of head and body
    bool close_after = false;
    uint64_t answers = 0; // given on this connection
    std::list<Connection>::iterator self;
};

// The listening socket of the settings' address, with room made for their
// connections' descriptors; `bound` gets the address bound (http_listener.cpp).
FdOwner listening_socket(const HttpSettings &settings, std::string &bound);

class HttpServer::Loop {
public:
    Loop(const HttpSettings &settings, Scrape scrape);
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    const std::string &address() const { return address_; }
    bool shutdown(std::chrono::milliseconds grace);

private:
    // The serving thread (http_server.cpp).
    void run();
    void handle(const epoll_event &event);
    void woken();
    void expire(Clock::time_point now);
    Clock::time_point next_deadline() const;
    void begin_stop();
    void wake();
    std::list<Connection> &connections(Phase phase) { return phases_[static_cast<size_t>(phase)]; }
    const std::list<Connection> &connections(Phase phase) const { return phases_[static_cast<size_t>(phase)]; }
    size_t connection_count() const;

    // Accepting within the limits (http_listener.cpp).
    void accept_all(bool at_stop);
    Connection *room_maker(Clock::time_point now, Clock::time_point &next_chance);
    void add(FdOwner fd, Clock::time_point now);
    void watch_listener(bool on);
    void pause_accepting(Clock::time_point until, bool out_of_descriptors);

    // A connection's way (http_connection.cpp).
    void watch(Connection &c, uint32_t events);
    void move(Connection &c, Phase phase, Clock::time_point deadline);
    void close(Connection &c);
    void abort(Connection &c);
    void receive(Connection &c);
    void resume(Connection &c);
    void ended_early(Connection &c);
    void take_request(Connection &c);
    bool reads_its_answers(const Connection &c) const;
    void authorize(Connection &c);
    void route(Connection &c);
    void checks_done();
    void answer(Connection &c, Answer answer);
    void send_more(Connection &c);
    void answered(Connection &c);
    void linger(Connection &c);
    void drain(Connection &c);
    void refuse_plain_http(Connection &c);
    void hold(const std::shared_ptr<const std::string> &body);
    void release(const std::shared_ptr<const std::string> &body);
    void bound_unread_answers();

    // Answers from scrapes (http_scrape_share.cpp's users, http_connection.cpp).
    void wait_for_scrape(Connection &c);
    void scrape_done(uint64_t number, const ScrapeResult &result);

    std::string address_;
    size_t max_connections_;
    Clock::duration timeout_;
    size_t max_unread_bytes_;
    WebConfigFile *web_;
    FdOwner listener_;
    FdOwner epoll_;
    FdOwner wake_;
    std::list<Connection> phases_[phase_count];
    std::vector<Connection *> to_resume_; // kept-alive connections with a next request in hand
    bool listening_ = true;
    Clock::time_point accept_again_{}; // when accepting paused starts again (or at a close); {}: not paused
    bool out_of_descriptors_ = false;
    bool stopping_ = false;
    bool clean_ = true;
    RateLimit rate_limit_;
    uint64_t check_tickets_ = 0;
    // The answer bodies connections are sending: each one's size and holders.
    std::unordered_map<const std::string *, std::pair<size_t, unsigned>> held_;
    size_t held_bytes_ = 0;
    ScrapeResult latest_; // the newest scrape's answer

    // Between the threads.
    std::mutex mutex_;
    bool stop_requested_ = false;
    Clock::time_point stop_deadline_{};

    // Last: they start working as they are made, and stop first.
    ScrapeShare scrapes_;
    PasswordChecks checks_;
    std::thread server_;
};

} // namespace exporter

#endif
