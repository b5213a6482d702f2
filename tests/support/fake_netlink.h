// A fake kernel on the other end of a datagram socket pair: it captures every
// request the library sends and answers each with scripted datagrams (an
// acknowledgement, an error, EOF, a malformed or oversized answer, a dump),
// which the real kernel will not produce on demand. Put fd() in place of a
// netlink socket (a handle's fd, a cache slot's netlink_fd).
#ifndef NLAPI_FAKE_NETLINK_H
#define NLAPI_FAKE_NETLINK_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <stdexcept>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nt {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------- building netlink bytes

template <typename T>
Bytes bytes_of(const T &value)
{
    Bytes out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

inline Bytes bytes_of_text(const char *text, bool with_terminator)
{
    const size_t n = std::strlen(text) + (with_terminator ? 1 : 0);
    return Bytes(reinterpret_cast<const uint8_t *>(text), reinterpret_cast<const uint8_t *>(text) + n);
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One attribute: header, payload, zero padding to 4 bytes.
inline Bytes attr(uint16_t type, const Bytes &payload)
{
    rtattr rta{static_cast<unsigned short>(RTA_LENGTH(payload.size())), type};
    Bytes out = concat({bytes_of(rta), payload});
    out.resize(RTA_ALIGN(out.size()), 0);
    return out;
}

inline Bytes nest(uint16_t type, std::initializer_list<Bytes> attrs)
{
    return attr(type, concat(attrs));
}

// A message: header (its length computed) and body.
inline Bytes message(uint16_t type, uint16_t flags, std::initializer_list<Bytes> body, uint32_t seq = 0)
{
    Bytes payload = concat(body);
    nlmsghdr header{static_cast<uint32_t>(NLMSG_LENGTH(payload.size())), type, flags, seq, 0};
    Bytes out = concat({bytes_of(header), payload});
    out.resize(NLMSG_ALIGN(out.size()), 0);
    return out;
}

// The kernel's answer to a request: NLMSG_ERROR with error -code (0 acknowledges).
inline Bytes ack(int code)
{
    nlmsgerr err{};
    err.error = -code;
    return message(NLMSG_ERROR, 0, {bytes_of(err)});
}

inline Bytes done()
{
    return message(NLMSG_DONE, NLM_F_MULTI, {bytes_of(0)});
}

// The datagram with `seq` in each of its whole messages.
inline Bytes with_sequence(Bytes datagram, uint32_t seq)
{
    size_t at = 0;
    nlmsghdr header;
    while (at + sizeof(header) <= datagram.size()) {
        std::memcpy(&header, datagram.data() + at, sizeof(header));
        if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > datagram.size() - at)
            break;
        header.nlmsg_seq = seq;
        std::memcpy(datagram.data() + at, &header, sizeof(header));
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return datagram;
}

// --------------------------------------------------------------- the peer

class FakeNetlinkPeer {
public:
    // Each request is answered with the datagrams of its script entry, in
    // order; a request beyond the script gets no answer.
    using Script = std::vector<std::vector<Bytes>>;

    FakeNetlinkPeer()
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        library_ = pair[0];
        peer_ = pair[1];
    }
    ~FakeNetlinkPeer()
    {
        finish();
        close_library_end();
        close(peer_);
    }
    FakeNetlinkPeer(const FakeNetlinkPeer &) = delete;
    FakeNetlinkPeer &operator=(const FakeNetlinkPeer &) = delete;

    int fd() const { return library_; }
    void close_library_end()
    {
        if (library_ >= 0)
            close(library_);
        library_ = -1;
    }

    // Starts answering: one script entry per expected request.
    void answer(Script script)
    {
        finish();
        script_ = std::move(script);
        thread_ = std::thread([this] { serve(); });
    }
    // Answers every request with one acknowledgement of 0.
    void ack_all(size_t count) { answer(Script(count, std::vector<Bytes>{ack(0)})); }
    // Waits until the script has been served and the peer's thread has ended.
    void wait() { finish(); }
    // From now on every message of an answer carries the sequence number of
    // the request it answers, as the kernel's do (libnetlink's dump loop
    // passes over the messages of any other sequence number).
    void echo_sequence() { echo_sequence_ = true; }

    // Waits for the script to be served, then returns every request
    // captured since the previous call, the unanswered ones included.
    std::vector<Bytes> requests()
    {
        finish();
        collect(0);
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Bytes> out;
        out.swap(requests_);
        return out;
    }

private:
    void serve()
    {
        for (const std::vector<Bytes> &datagrams : script_) {
            if (!collect(5000))
                return;
            const uint32_t seq = echo_sequence_ ? last_request_sequence() : 0;
            for (const Bytes &datagram : datagrams) {
                const Bytes out = echo_sequence_ ? with_sequence(datagram, seq) : datagram;
                if (send(peer_, out.data(), out.size(), 0) < 0)
                    return;
            }
        }
    }
    uint32_t last_request_sequence()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nlmsghdr header{};
        if (!requests_.empty() && requests_.back().size() >= sizeof(header))
            std::memcpy(&header, requests_.back().data(), sizeof(header));
        return header.nlmsg_seq;
    }
    // Captures one waiting request: false when none came within timeout_ms.
    bool collect(int timeout_ms)
    {
        bool any = false;
        pollfd p{peer_, POLLIN, 0};
        while (poll(&p, 1, any ? 0 : timeout_ms) > 0) {
            uint8_t buf[65536];
            const ssize_t n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0)
                break;
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.emplace_back(buf, buf + n);
            any = true;
            if (timeout_ms > 0)
                break; // one request per script entry
        }
        return any;
    }
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
    }

    int library_ = -1;
    int peer_ = -1;
    Script script_;
    bool echo_sequence_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> requests_;
};

} // namespace nt

#endif
