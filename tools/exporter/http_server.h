// The HTTP side: GET (and HEAD) of /metrics runs a scrape, / is a small
// page linking to it, other paths are 404, other methods 405, and a request
// that is not HTTP 400; with a web configuration file, TLS, basic
// authentication, a rate limit and extra headers as it says.
//
// One thread serves every connection and never waits on a client: a scrape
// is built by a thread of its own meanwhile (http_scrape_share.h), password
// checks by another (http_auth.h). Each client has the connection time-out
// to send its whole request (from its connection, or from the answer before
// on a kept-alive connection) and again to take its answer; sending slowly
// does not buy it more time. When every connection slot is taken, a new
// connection takes the place of one that gives nothing back for its slot:
// first one answered and closing, then one that has not read its answer for
// a second, then the oldest that has not sent a whole request (never one
// accepted less than a second ago), so that idle, trickling or non-reading
// clients never keep a scrape out. The answers held for clients that do not
// read them are bounded in bytes: past the bound, the connections holding
// the oldest unread answers are closed.
#ifndef NLAPI_EXPORTER_HTTP_SERVER_H
#define NLAPI_EXPORTER_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace exporter {

class WebConfigFile;

struct HttpSettings {
    std::string listen_address; // HOST:PORT, [IPv6]:PORT or :PORT
    unsigned max_connections;
    unsigned connection_timeout_seconds;
    size_t max_unread_bytes;        // of answers held for clients that do not read them
    WebConfigFile *web = nullptr;   // the web configuration; null: plain HTTP, no authentication
};

// Raises the soft descriptor limit for this many connections and what the
// process needs beside them, and keeps those for the server
// (keep_descriptors); throws std::runtime_error when the hard limit is too
// low. The server's construction does it too.
void make_room_for_connections(unsigned connections);

class HttpServer {
public:
    // Returns the exposition text of one scrape; an exception is a 500.
    using Scrape = std::function<std::string()>;

    // Binds and starts serving; throws std::runtime_error saying why not.
    HttpServer(const HttpSettings &settings, Scrape scrape);
    // Stops at once (a scrape in flight is waited for).
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // The address bound, as HOST:PORT or [IPv6]:PORT.
    const std::string &address() const;

    // A clean stop: accepts no more connections (those the kernel has
    // queued are still taken), closes those without a whole request, and
    // answers the requests received (waiting for the scrape in flight) for
    // at most `grace`. False when some were still unanswered then: the
    // scrape thread may still be busy, and the process should end without
    // waiting for it.
    bool shutdown(std::chrono::milliseconds grace);

private:
    class Loop; // http_loop.h
    std::unique_ptr<Loop> loop_;
};

} // namespace exporter

#endif
