// The request exchange: sending a request on a VRF's netlink socket, waiting
// for the kernel's acknowledgement, retrying while the kernel is out of
// buffers; and the bound-checked attribute append of the request records.
#include "request.h"

#include "check.h"
#include "kernel_text.h"
#include "last_error.h"
#include "netlink_walk.h"
#include "nlapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t answer_size = 256;
constexpr size_t dump_answer_size = 32768;
constexpr int max_attempts = 100;
constexpr useconds_t enobufs_pause_us = 200;
// The longest request netlink_send_request_ack accepts: far beyond every
// request record of the library, and short of lengths that can only come
// from a corrupted header.
constexpr uint32_t max_request_len = 32768;

// Writes at most errbuf_len - 1 characters of text, always terminated; -1.
int fail_with_text(char *errbuf, size_t errbuf_len, const char *text)
{
    if (errbuf != nullptr) {
        std::memset(errbuf, 0, errbuf_len);
        std::snprintf(errbuf, errbuf_len, "%.*s", static_cast<int>(errbuf_len - 1), text);
    }
    return -1;
}

// The code of an NLMSG_ERROR answer, as a positive errno value.
int answer_error(const unsigned char *answer)
{
    nlmsgerr err;
    std::memcpy(&err, answer + NLMSG_HDRLEN, sizeof(err));
    return -err.error;
}

// The kernel drops a message shorter than its header without a word, and a
// blocking wait for its answer would never end; a length beyond any request
// record reads past the caller's.
bool request_is_malformed(const nlmsghdr *req)
{
    return req->nlmsg_len < NLMSG_HDRLEN || req->nlmsg_len > max_request_len;
}

// Discards every datagram already queued on the socket, without waiting: an
// error answer to a request sent without an acknowledgement asked (the kernel
// answers errors all the same), or an answer left behind by an interrupted
// exchange, would otherwise be taken for the answer to the next request.
// recv() of one byte discards a whole datagram; 0 is the end of a socket
// pair (the kernel never sends an empty datagram).
void drain_stale_answers(int fd)
{
    unsigned char byte;
    while (recv(fd, &byte, sizeof(byte), MSG_DONTWAIT) > 0) {
    }
}

} // namespace

int request_addattr(const char *func, int line, nlmsghdr *req, size_t size, uint16_t type, const void *payload,
                    size_t n) noexcept
{
    const size_t offset = NLMSG_ALIGN(req->nlmsg_len);
    const size_t needed = offset + RTA_ALIGN(RTA_LENGTH(n));
    if (check_is_lt_unsigned(func, line, "sizeof(req)", size, needed))
        return -1;
    auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<unsigned char *>(req) + offset);
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
    rta->rta_type = type;
    if (n > 0)
        std::memcpy(RTA_DATA(rta), payload, n);
    req->nlmsg_len = static_cast<uint32_t>(needed);
    return 0;
}

rtattr *request_nest_begin(const char *func, int line, nlmsghdr *req, size_t size, uint16_t type) noexcept
{
    const size_t offset = NLMSG_ALIGN(req->nlmsg_len);
    if (request_addattr(func, line, req, size, type, nullptr, 0) != 0)
        return nullptr;
    return reinterpret_cast<rtattr *>(reinterpret_cast<unsigned char *>(req) + offset);
}

void request_nest_end(nlmsghdr *req, rtattr *nest) noexcept
{
    const auto start = reinterpret_cast<unsigned char *>(nest) - reinterpret_cast<unsigned char *>(req);
    nest->rta_len = static_cast<unsigned short>(NLMSG_ALIGN(req->nlmsg_len) - static_cast<size_t>(start));
}

int request_send(const char *func, int fd, nlmsghdr *req) noexcept
{
    char errbuf[request_errbuf_size];
    if (netlink_send_request_ack(fd, req, errbuf, sizeof(errbuf)) == 0)
        return 0;
    log_add(LOG_DEBUG, "<%s> netlink_send_request_ack failed: %s", func, errbuf);
    return -1;
}

int request_not_completed(const char *func) noexcept
{
    log_add(LOG_DEBUG, "<%s> netlink request not completed ", func);
    return -1;
}

int request_dump(int fd, nlmsghdr *req, DumpVisitor visit, void *context, bool *interrupted) noexcept
{
    *interrupted = false;
    drain_stale_answers(fd);
    if (netlink_send_request(fd, req) != 0)
        return -1;
    // The kernel never builds a dump datagram larger than 32 KiB, whatever
    // the reader's buffer: one this size is never truncated.
    alignas(nlmsghdr) unsigned char answer[dump_answer_size];
    for (;;) {
        const ssize_t received = recv(fd, answer, sizeof(answer), MSG_TRUNC);
        if (received < 0)
            return -1;
        if (received == 0 || static_cast<size_t>(received) > sizeof(answer)) {
            errno = received == 0 ? EPIPE : EMSGSIZE;
            return -1;
        }
        enum class Next { more, done, failed } next = Next::more;
        nlwalk::for_each_message(answer, static_cast<size_t>(received), [&](const nlmsghdr *msg) {
            if ((msg->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
                *interrupted = true;
            if (msg->nlmsg_type == NLMSG_DONE) {
                next = Next::done;
                return false;
            }
            if (msg->nlmsg_type == NLMSG_ERROR) {
                keep_kernel_text(msg, msg->nlmsg_len, req, KernelProtocol::route);
                const int code = msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                                     ? answer_error(reinterpret_cast<const unsigned char *>(msg))
                                     : 0;
                errno = code > 0 ? code : EBADMSG;
                next = Next::failed;
                return false;
            }
            visit(msg, context);
            return true;
        });
        if (next != Next::more)
            return next == Next::done ? 0 : -1;
    }
}

extern "C" {

int netlink_send_request(int fd, struct nlmsghdr *req) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 12, "req", req))
        return -1;
    const ssize_t count = send(fd, req, req->nlmsg_len, 0);
    if (count < 0 || static_cast<size_t>(count) < req->nlmsg_len) {
        const int send_errno = errno;
        // A failed send shows the -1 it returned, widened with its sign.
        report_is_lt_unsigned(__func__, 15, "count", static_cast<uint64_t>(static_cast<int64_t>(count)),
                              req->nlmsg_len);
        log_add(LOG_DEBUG, "<%s> can't send to netlink: %s", __func__, strerror(send_errno));
        return -1;
    }
    return 0;
}

int netlink_send_request_ack(int fd, struct nlmsghdr *req, char *errbuf, size_t errbuf_len) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 36, "req", req))
        return fail_with_text(errbuf, errbuf_len, "internal error");
    if (request_is_malformed(req)) {
        log_add(LOG_DEBUG, "<%s> malformed request: nlmsg_len %u", __func__, static_cast<unsigned>(req->nlmsg_len));
        return fail_with_text(errbuf, errbuf_len, "internal error");
    }
    req->nlmsg_flags |= NLM_F_ACK;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        drain_stale_answers(fd);
        if (netlink_send_request(fd, req) != 0)
            return fail_with_text(errbuf, errbuf_len, "internal error");
        alignas(nlmsghdr) unsigned char answer[answer_size] = {};
        const ssize_t received = recv(fd, answer, sizeof(answer), 0);
        if (received == 0)
            return fail_with_text(errbuf, errbuf_len, "EOF on netlink");
        // A failed receive leaves the buffer zeroed, which is no NLMSG_ERROR either.
        if (reinterpret_cast<const nlmsghdr *>(answer)->nlmsg_type != NLMSG_ERROR)
            return fail_with_text(errbuf, errbuf_len, "unknown message type");
        const int code = answer_error(answer);
        if (code == 0) {
            errno = 0;
            last_error_errno_is_result();
            return 0;
        }
        if (code != ENOBUFS) {
            keep_kernel_text(reinterpret_cast<const nlmsghdr *>(answer), static_cast<size_t>(received), req,
                             KernelProtocol::route);
            errno = code;
            return fail_with_text(errbuf, errbuf_len, strerror(code));
        }
        errno = code;
        usleep(enobufs_pause_us);
    }
    return fail_with_text(errbuf, errbuf_len, "attempts to send a message is ended");
}

} // extern "C"
