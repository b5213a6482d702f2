#include "http_server.h"

#include "exposition.h"
#include "fd_owner.h"
#include "log.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace exporter {
namespace {

constexpr int listen_backlog = 128;
// Room per connection for the request line and headers (and the pool MHD
// answers from): a request whose headers do not fit is refused.
constexpr size_t connection_memory = 32 * 1024;

constexpr const char landing_page[] = "<!DOCTYPE html>\n"
                                      "<html><head><title>nlapi exporter</title></head>\n"
                                      "<body><h1>nlapi exporter</h1>\n"
                                      "<p>The network state of every VRF, for Prometheus.</p>\n"
                                      "<p><a href=\"/metrics\">Metrics</a></p>\n"
                                      "</body></html>\n";

struct AddrInfoFree {
    void operator()(addrinfo *info) const noexcept { freeaddrinfo(info); }
};

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" into host ("" for every address)
// and port.
void split_address(const std::string &address, std::string &host, std::string &port)
{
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
int listen_on(const std::string &address, std::string &bound)
{
    std::string host, port;
    split_address(address, host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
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
    for (const addrinfo *ai : candidates) {
        FdOwner fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (fd.get() < 0) {
            failure = std::strerror(errno);
            continue;
        }
        const int on = 1;
        const int off = 0;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (ai->ai_family == AF_INET6 && host.empty())
            setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.get(), listen_backlog) != 0) {
            failure = std::strerror(errno);
            continue;
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len);
        bound = address_text(addr);
        return fd.release();
    }
    throw std::runtime_error("cannot listen on " + address + ": " + failure);
}

void log_from_microhttpd(void *, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    log_message(LogLevel::debug, std::string("http: ") + text);
}

void free_body(void *body)
{
    delete static_cast<std::string *>(body);
}

MHD_Result queue(MHD_Connection *connection, HttpServer::Answer &answer)
{
    auto *body = new std::string(std::move(answer.body));
    MHD_Response *response =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), free_body, body);
    if (response == nullptr) {
        delete body;
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    if (answer.allow_header)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return result;
}

// Every request is answered on the first call, once its headers are in: no
// path takes a request body, so none is read.
MHD_Result handle_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                          const char *, const char *, size_t *, void **)
{
    auto *server = static_cast<HttpServer *>(cls);
    try {
        HttpServer::Answer answer = server->answer(method, url);
        return queue(connection, answer);
    } catch (const std::exception &e) {
        log_message(LogLevel::error, std::string("cannot answer a request: ") + e.what());
    }
    return MHD_NO; // closes the connection
}

} // namespace

HttpServer::HttpServer(const HttpSettings &settings, Scrape scrape) : scrape_(std::move(scrape))
{
    FdOwner listener(listen_on(settings.listen_address, address_));
    // poll(), not epoll: in its edge-triggered epoll mode this libmicrohttpd
    // misses the end of a connection whose client sent part of a request and
    // closed at once, and holds it until the time-out. poll() over at most
    // the connection limit costs nothing here. The inter-thread channel wakes
    // the serving thread to stop even when every connection is taken (it
    // then no longer watches the listening socket).
    daemon_ = MHD_start_daemon(MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                               &handle_request, this,
                               // The logger first: it then takes every message.
                               MHD_OPTION_EXTERNAL_LOGGER, &log_from_microhttpd, nullptr,
                               MHD_OPTION_LISTEN_SOCKET, listener.get(),
                               MHD_OPTION_CONNECTION_LIMIT, settings.max_connections,
                               MHD_OPTION_CONNECTION_TIMEOUT, settings.connection_timeout_seconds,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
                               MHD_OPTION_END);
    if (daemon_ == nullptr)
        throw std::runtime_error("cannot start the HTTP server on " + address_);
    listener.release(); // the daemon closes it when it stops
}

HttpServer::~HttpServer()
{
    MHD_stop_daemon(daemon_);
}

HttpServer::Answer HttpServer::answer(const std::string &method, const std::string &path)
{
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
        return {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "Method Not Allowed\n", true};
    if (path == "/metrics") {
        try {
            return {MHD_HTTP_OK, exposition_content_type, scrape_(), false};
        } catch (const std::exception &e) {
            log_message(LogLevel::error, std::string("scrape failed: ") + e.what());
            return {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", "Scrape failed\n", false};
        }
    }
    if (path == "/")
        return {MHD_HTTP_OK, "text/html; charset=utf-8", landing_page, false};
    return {MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "Not Found\n", false};
}

} // namespace exporter
