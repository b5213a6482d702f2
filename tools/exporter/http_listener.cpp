// The listening socket and the limits: the address, the descriptors the
// connections need, accepting while there is room, and which connection
// makes room for a new one when there is none.
#include "http_loop.h"

#include "collector.h"
#include "log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>

namespace exporter {
namespace {

constexpr int listen_backlog = 128;
// Accepting stops this long when the process is out of descriptors, and at
// most this long when every slot is taken (a connection waiting for its
// scrape may soon be one that does not read its answer).
constexpr auto accept_pause = std::chrono::milliseconds(100);
// Descriptors the process needs besides its connections (libraries'
// sockets, a VRF's namespace, the L2TP helpers' pipes, ...), and the
// connections the kernel may have queued when a stop takes them all.
constexpr rlim_t descriptors_beside_connections = 256 + listen_backlog;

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
FdOwner listen_on(const std::string &address, std::string &bound)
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
        return fd;
    }
    throw std::runtime_error("cannot listen on " + address + ": " + failure);
}

} // namespace

// Every connection needs a descriptor: the soft limit is raised as far as
// the hard one allows.
void make_room_for_connections(unsigned connections)
{
    const rlim_t needed = rlim_t{connections} + descriptors_beside_connections;
    keep_descriptors(needed);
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

FdOwner listening_socket(const HttpSettings &settings, std::string &bound)
{
    make_room_for_connections(settings.max_connections);
    return listen_on(settings.listen_address, bound);
}

void HttpServer::Loop::watch_listener(bool on)
{
    if (!listener_.valid() || listening_ == on)
        return;
    listening_ = on;
    epoll_event event{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {.ptr = &listener_}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
}

// Until `until` (or, unless out of descriptors, until a connection closes),
// the next connections wait in the kernel's queue.
void HttpServer::Loop::pause_accepting(Clock::time_point until, bool out_of_descriptors)
{
    watch_listener(false);
    accept_again_ = until;
    out_of_descriptors_ = out_of_descriptors;
}

// The connection that makes room for a new one: one answered and closing;
// else the one that has gone longest without reading its answer, once a
// whole first chance has passed; else the oldest one that has not sent a
// whole request and has had its first chance. Null when none may go yet:
// `next_chance` is then when one may.
Connection *HttpServer::Loop::room_maker(Clock::time_point now, Clock::time_point &next_chance)
{
    next_chance = Clock::time_point::max();
    auto &lingering = connections(Phase::lingering);
    if (!lingering.empty())
        return &lingering.front();
    Connection *unread = nullptr;
    for (Connection &c : connections(Phase::sending)) {
        const Clock::time_point chance = c.progressed + first_chance;
        if (chance > now)
            next_chance = std::min(next_chance, chance);
        else if (unread == nullptr || c.progressed < unread->progressed)
            unread = &c;
    }
    if (unread != nullptr)
        return unread;
    for (Connection &c : connections(Phase::receiving)) {
        const Clock::time_point chance = c.accepted + first_chance;
        if (chance <= now)
            return &c;
        next_chance = std::min(next_chance, chance);
    }
    return nullptr;
}

void HttpServer::Loop::accept_all(bool at_stop)
{
    while (listener_.valid()) {
        const Clock::time_point now = Clock::now();
        Connection *room = nullptr;
        if (!at_stop && connection_count() >= max_connections_) {
            Clock::time_point next_chance;
            room = room_maker(now, next_chance);
            if (room == nullptr) {
                pause_accepting(std::min(next_chance, now + accept_pause), false);
                return;
            }
        }
        FdOwner fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_message(LogLevel::warn, std::string("cannot accept a connection: ") + std::strerror(errno));
                pause_accepting(now + accept_pause, true);
            }
            return;
        }
        if (room != nullptr) {
            if (room->phase == Phase::sending)
                abort(*room); // not reading its answer
            else
                close(*room);
        }
        add(std::move(fd), now);
    }
}

void HttpServer::Loop::add(FdOwner fd, Clock::time_point now)
{
    std::shared_ptr<const WebSettings> web = web_ != nullptr ? web_->current() : nullptr;
    std::unique_ptr<Transport> io = web && web->tls ? web->tls->serve(std::move(fd)) : plain_transport(std::move(fd));
    auto &receiving = connections(Phase::receiving);
    receiving.emplace_back();
    Connection &c = receiving.back();
    c.self = std::prev(receiving.end());
    c.io = std::move(io);
    c.accepted = now;
    c.progressed = now;
    c.deadline = now + timeout_;
    c.watched = EPOLLIN;
    epoll_event event{EPOLLIN, {.ptr = &c}};
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.io->fd(), &event) != 0) {
        close(c);
        return;
    }
    // Its request is often in already: taken now, before another is accepted.
    receive(c);
}

} // namespace exporter
