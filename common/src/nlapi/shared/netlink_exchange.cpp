// The netlink exchange (see netlink_exchange.h).
#include "netlink_exchange.h"

#include "netlink_walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace nlx {
namespace {

// Whether a datagram's sender is the kernel: port 0, or no netlink address at
// all (the other end of a socket pair).
bool from_kernel(const sockaddr_nl &from, socklen_t length)
{
    return length < sizeof(sockaddr_nl) || from.nl_family != AF_NETLINK || from.nl_pid == 0;
}

// Whether a datagram of `length` bytes received into `room` did not fit.
bool did_not_fit(int msg_flags, size_t length, size_t room)
{
    return (msg_flags & MSG_TRUNC) != 0 || length > room;
}

// The receive buffer, then the bind with the groups (one join for all).
SocketStep set_up(int fd, const SocketSetup &setup)
{
    if (setup.rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &setup.rcvbuf, sizeof(setup.rcvbuf)) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &setup.rcvbuf, sizeof(setup.rcvbuf)) != 0)
        return SocketStep::receive_buffer;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = setup.groups;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0)
        return SocketStep::bind;
    return SocketStep::port;
}

void keep_refusal(const RefusalHook &hook, const nlmsghdr *answer, const nlmsghdr *request)
{
    if (hook.keep != nullptr)
        hook.keep(answer, answer->nlmsg_len, request, hook.context);
}

// The error a dump's NLMSG_DONE carries: 0 when it ended whole.
int done_code(const nlmsghdr *done)
{
    int code = 0;
    if (done->nlmsg_len >= NLMSG_LENGTH(sizeof(code)))
        std::memcpy(&code, NLMSG_DATA(done), sizeof(code));
    return code < 0 && code != INT_MIN ? -code : 0;
}

enum class Step { more, done, failed };

// The next datagram of the kernel's into the dump's room: the bytes held (all
// of it unless *truncated), or -1 with errno (EPIPE at the end of the socket).
ssize_t next_datagram(int fd, unsigned char (&datagram)[dump_room], bool *truncated)
{
    const ssize_t received = receive(fd, datagram, dump_room, truncated);
    if (received == 0)
        errno = EPIPE;
    if (received <= 0)
        return -1;
    return static_cast<size_t>(received) < dump_room ? received : static_cast<ssize_t>(dump_room);
}

// Sends req and hands each message of its answers (by sequence number) to
// handle(message, &error), datagram by datagram, until handle returns other
// than Step::more: 0 for Step::done; -1 with errno for Step::failed (error),
// when the request or a receive failed, or, when `whole`, for a datagram that
// did not fit (EMSGSIZE).
template <class Handle>
int each_answer(int fd, const nlmsghdr *req, bool whole, Handle &&handle)
{
    if (send_request(fd, req) != 0)
        return -1;
    alignas(nlmsghdr) unsigned char datagram[dump_room];
    for (;;) {
        bool truncated = false;
        const ssize_t received = next_datagram(fd, datagram, &truncated);
        if (received < 0)
            return -1;
        if (truncated && whole) {
            errno = EMSGSIZE;
            return -1;
        }
        Step step = Step::more;
        int error = 0;
        nlwalk::for_each_message(datagram, static_cast<size_t>(received), [&](const nlmsghdr *message) {
            if (message->nlmsg_seq != req->nlmsg_seq)
                return true;
            step = handle(message, &error);
            return step == Step::more;
        });
        if (step == Step::failed) {
            errno = error;
            return -1;
        }
        if (step == Step::done)
            return 0;
    }
}

// One attempt of a dump: 0 with *intr, or -1 with errno.
int dump_once(int fd, nlmsghdr *req, const DumpVisitor &visitor, bool *intr, const RefusalHook &hook)
{
    *intr = false;
    return each_answer(fd, req, true, [&](const nlmsghdr *message, int *error) {
        if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
            *intr = true;
        if (message->nlmsg_type != NLMSG_ERROR && message->nlmsg_type != NLMSG_DONE) {
            visitor.visit(message, visitor.context);
            return Step::more;
        }
        *error = message->nlmsg_type == NLMSG_ERROR ? error_code(message) : done_code(message);
        if (message->nlmsg_type == NLMSG_ERROR && *error == 0)
            *error = EBADMSG; // an acknowledgement is no answer to a dump
        if (*error == 0)
            return Step::done;
        keep_refusal(hook, message, req);
        return Step::failed;
    });
}

} // namespace

void ask_for_ext_ack(int fd) noexcept
{
    const int saved_errno = errno;
    const int one = 1;
    (void)setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
    errno = saved_errno;
}

int open_socket(int protocol, uint32_t *port, const SocketSetup &setup, SocketStep *failed) noexcept
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | setup.flags, protocol);
    SocketStep step = SocketStep::create;
    if (fd >= 0) {
        ask_for_ext_ack(fd);
        step = set_up(fd, setup);
        sockaddr_nl local{};
        socklen_t length = sizeof(local);
        if (step == SocketStep::port && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
            *port = local.nl_pid;
            return fd;
        }
        const int error = errno;
        close(fd);
        errno = error;
    }
    if (failed != nullptr)
        *failed = step;
    return -1;
}

int send_request(int fd, const nlmsghdr *req) noexcept
{
    // Without an address: an unconnected netlink socket sends to the kernel,
    // and a socket pair standing in for it to its other end.
    ssize_t sent;
    do
        sent = send(fd, req, req->nlmsg_len, 0);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return -1;
    if (static_cast<size_t>(sent) < req->nlmsg_len) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

void drain(int fd, bool past_overruns) noexcept
{
    const int saved_errno = errno;
    // recv() of one byte discards a whole datagram; 0 is the end of a socket
    // pair (the kernel never sends an empty datagram).
    unsigned char byte;
    for (;;) {
        const ssize_t received = recv(fd, &byte, sizeof(byte), MSG_DONTWAIT);
        if (received > 0 || (received < 0 && errno == EINTR))
            continue;
        if (received < 0 && errno == ENOBUFS && past_overruns)
            continue;
        break;
    }
    errno = saved_errno;
}

ssize_t receive(int fd, void *buf, size_t room, bool *truncated, int flags) noexcept
{
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buf, room};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t received = recvmsg(fd, &msg, flags | MSG_TRUNC);
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0)
            return -1;
        if (!from_kernel(from, msg.msg_namelen))
            continue;
        *truncated = did_not_fit(msg.msg_flags, static_cast<size_t>(received), room);
        return received;
    }
}

bool Rooms::allocate(size_t size) noexcept
{
    size_t grown = first_room;
    while (grown < size && grown < max_room)
        grown *= 2;
    const int fit = static_cast<int>(std::clamp<size_t>(max_batch * first_room / grown, 1, max_batch));
    std::unique_ptr<unsigned char[]> more(new (std::nothrow) unsigned char[static_cast<size_t>(fit) * grown]);
    if (!more)
        return false;
    bytes_ = std::move(more);
    room_ = grown;
    count_ = fit;
    kept_ = 0;
    for (int i = 0; i < count_; ++i) {
        iovs_[i] = {bytes_.get() + static_cast<size_t>(i) * room_, room_};
        msgs_[i].msg_hdr.msg_iov = &iovs_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &senders_[i];
    }
    return true;
}

int receive_batch(int fd, Rooms &rooms, int flags) noexcept
{
    rooms.kept_ = 0;
    if (rooms.wanted_ > rooms.room_ && rooms.room_ < Rooms::max_room)
        rooms.allocate(rooms.wanted_);
    rooms.wanted_ = 0;
    if (rooms.count_ == 0 && !rooms.allocate()) {
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < rooms.count_; ++i)
        rooms.msgs_[i].msg_hdr.msg_namelen = sizeof(rooms.senders_[i]);
    int n;
    do
        n = recvmmsg(fd, rooms.msgs_, static_cast<unsigned>(rooms.count_), flags | MSG_TRUNC | MSG_WAITFORONE, nullptr);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const msghdr &hdr = rooms.msgs_[i].msg_hdr;
        if (!from_kernel(rooms.senders_[i], hdr.msg_namelen))
            continue;
        const size_t length = rooms.msgs_[i].msg_len;
        Datagram &datagram = rooms.received_[rooms.kept_++];
        datagram = {rooms.bytes_.get() + static_cast<size_t>(i) * rooms.room_, std::min(length, rooms.room_), length,
                    did_not_fit(hdr.msg_flags, length, rooms.room_)};
        if (datagram.truncated)
            rooms.wanted_ = std::max(rooms.wanted_, length);
    }
    return n;
}

int dump(int fd, nlmsghdr *req, const DumpVisitor &visitor, bool *interrupted, const RefusalHook &hook) noexcept
{
    *interrupted = false;
    drain(fd);
    for (int attempt = 1;; ++attempt) {
        bool intr = false;
        if (dump_once(fd, req, visitor, &intr, hook) != 0)
            return -1;
        if (!intr || attempt == dump_attempts) {
            *interrupted = intr;
            return 0;
        }
        if (visitor.restart != nullptr)
            visitor.restart(visitor.context);
    }
}

int transact(int fd, const nlmsghdr *req, AnswerVisit visit, void *context, const RefusalHook &hook) noexcept
{
    int result = 0;
    const int rc = each_answer(fd, req, false, [&](const nlmsghdr *message, int *) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            result = error_code(message);
            if (result != 0)
                keep_refusal(hook, message, req);
            return Step::done;
        }
        if (visit != nullptr && visit(message, context)) {
            result = 1;
            return Step::done;
        }
        return Step::more;
    });
    return rc != 0 ? -1 : result;
}

int error_code(const nlmsghdr *message) noexcept
{
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        return EBADMSG;
    int code;
    std::memcpy(&code, NLMSG_DATA(message), sizeof(code));
    if (code > 0 || code == INT_MIN)
        return EBADMSG;
    return -code;
}

} // namespace nlx
