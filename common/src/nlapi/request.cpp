// The request exchange: sending a request on a VRF's netlink socket, waiting
// for the kernel's acknowledgement, retrying while the kernel is out of
// buffers; and the bound-checked attribute append of the request records.
#include "request.h"

#include "check.h"
#include "kernel_text.h"
#include "last_error.h"
#include "netlink_exchange.h"
#include "netlink_walk.h"
#include "nlapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// An acknowledgement is one message: its error code comes first, and a longer
// answer (the kernel's copy of a long request) is read in its first bytes.
constexpr size_t answer_size = 4096;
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

// The kernel drops a message shorter than its header without a word, and a
// blocking wait for its answer would never end; a length beyond any request
// record reads past the caller's.
bool request_is_malformed(const nlmsghdr *req)
{
    return req->nlmsg_len < NLMSG_HDRLEN || req->nlmsg_len > max_request_len;
}

// The kernel's text of a refusal, into the calling thread's reason.
void keep_route_refusal(const nlmsghdr *answer, size_t held, const nlmsghdr *request, void *)
{
    keep_kernel_text(answer, held, request, KernelProtocol::route);
}

constexpr nlx::RefusalHook route_refusals{keep_route_refusal, nullptr};

// The answer to req: the first message of the kernel's datagrams with req's
// sequence number, at *answer with the bytes held from it on. 1 for one, 0
// at the end of a socket pair, -1 when the receive failed.
int receive_answer(int fd, const nlmsghdr *req, unsigned char (&datagram)[answer_size], const nlmsghdr **answer,
                   size_t *held)
{
    for (;;) {
        bool truncated = false;
        const ssize_t received = nlx::receive(fd, datagram, sizeof(datagram), &truncated);
        if (received <= 0)
            return received == 0 ? 0 : -1;
        const size_t size = truncated ? sizeof(datagram) : static_cast<size_t>(received);
        *answer = nullptr;
        nlwalk::for_each_message(datagram, size, [&](const nlmsghdr *message) {
            if (message->nlmsg_seq != req->nlmsg_seq)
                return true;
            *answer = message;
            *held = size - static_cast<size_t>(reinterpret_cast<const unsigned char *>(message) - datagram);
            return false;
        });
        if (*answer != nullptr)
            return 1;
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

int request_dump(int fd, nlmsghdr *req, const nlx::DumpVisitor &visitor, bool *interrupted) noexcept
{
    return nlx::dump(fd, req, visitor, interrupted, route_refusals);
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
        nlx::drain(fd);
        if (netlink_send_request(fd, req) != 0)
            return fail_with_text(errbuf, errbuf_len, "internal error");
        alignas(nlmsghdr) unsigned char datagram[answer_size];
        const nlmsghdr *answer = nullptr;
        size_t held = 0;
        const int got = receive_answer(fd, req, datagram, &answer, &held);
        if (got == 0)
            return fail_with_text(errbuf, errbuf_len, "EOF on netlink");
        // A failed receive is no answer of the kernel's either.
        if (got < 0 || answer->nlmsg_type != NLMSG_ERROR)
            return fail_with_text(errbuf, errbuf_len, "unknown message type");
        const int code = nlx::error_code(answer);
        if (code == 0) {
            errno = 0;
            last_error_errno_is_result();
            return 0;
        }
        if (code != ENOBUFS) {
            keep_kernel_text(answer, held, req, KernelProtocol::route);
            errno = code;
            return fail_with_text(errbuf, errbuf_len, strerror(code));
        }
        errno = code;
        usleep(enobufs_pause_us);
    }
    return fail_with_text(errbuf, errbuf_len, "attempts to send a message is ended");
}

} // extern "C"
