// The HTTP side, on libmicrohttpd: GET (and HEAD) of /metrics runs a scrape,
// / is a small page linking to it, other paths are 404 and other methods
// 405. One internal thread serves every connection, so scrapes never
// overlap; idle connections are closed after the time-out, and at most the
// connection limit are served at once.
#ifndef NLAPI_EXPORTER_HTTP_SERVER_H
#define NLAPI_EXPORTER_HTTP_SERVER_H

#include <functional>
#include <string>

struct MHD_Daemon;

namespace exporter {

struct HttpSettings {
    std::string listen_address; // HOST:PORT, [IPv6]:PORT or :PORT
    unsigned max_connections;
    unsigned connection_timeout_seconds;
};

class HttpServer {
public:
    // Returns the exposition text of one scrape.
    using Scrape = std::function<std::string()>;

    // Binds and starts serving; throws std::runtime_error saying why not.
    HttpServer(const HttpSettings &settings, Scrape scrape);
    // Stops: waits for the request being answered, closes every connection.
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // The address bound, as HOST:PORT or [IPv6]:PORT.
    const std::string &address() const { return address_; }

    // The answer to one request: what the server's handler sends.
    struct Answer {
        unsigned status;
        std::string content_type;
        std::string body;
        bool allow_header; // "Allow: GET, HEAD" (with 405)
    };
    Answer answer(const std::string &method, const std::string &path);

private:
    Scrape scrape_;
    std::string address_;
    MHD_Daemon *daemon_ = nullptr;
};

} // namespace exporter

#endif
