// The netlink exchange (see netlink_exchange.h).
#include "netlink_exchange.h"

#include "netlink_walk.h"

#include <cerrno>
#include <climits>
#include <cstring>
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

int open_socket(int protocol, uint32_t *port, int flags) noexcept
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, protocol);
    if (fd < 0)
        return -1;
    ask_for_ext_ack(fd);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t length = sizeof(local);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    *port = local.nl_pid;
    return fd;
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

void drain(int fd) noexcept
{
    const int saved_errno = errno;
    // recv() of one byte discards a whole datagram; 0 is the end of a socket
    // pair (the kernel never sends an empty datagram).
    unsigned char byte;
    while (recv(fd, &byte, sizeof(byte), MSG_DONTWAIT) > 0) {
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
        *truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(received) > room;
        return received;
    }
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
