// Generic netlink exchanges of the tunnel queries (see genl.h).
#include "genl.h"

#include "kernel_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/genetlink.h>
#include <sys/socket.h>

namespace {

// The controller's family lookup: its request record and the attributes it reads.
constexpr size_t controller_request_size = 1044;
constexpr int controller_attr_max = 7;

// An unconnected netlink socket sends to the kernel.
int send_to_kernel(const rtnl_handle *rth, const nlmsghdr *req)
{
    if (send(rth->fd, req, req->nlmsg_len, 0) < 0) {
        std::perror("Cannot talk to rtnetlink");
        return -1;
    }
    return 0;
}

int fail(int code, const char *text)
{
    std::fputs(text, stderr);
    errno = code;
    return -1;
}

// The code of a kernel error answer, as a positive errno value.
int error_code(const nlmsgerr &err)
{
    return err.error < 0 && err.error != INT_MIN ? -err.error : EBADMSG;
}

// What one datagram holds for the exchange waiting for `seq`.
struct Datagram {
    unsigned char *bytes;
    size_t held; // bytes received into the buffer
    bool cut;    // the kernel had more than the buffer took
};

constexpr int no_answer = 0;

// Looks for the answer in a datagram from the kernel: its length, left at the
// start of the buffer; no_answer; or -1 (errno set) for an error answer or a
// datagram that is not well formed.
int find_answer(const rtnl_handle *rth, uint32_t seq, const Datagram &d)
{
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= d.held) {
        auto *msg = reinterpret_cast<nlmsghdr *>(d.bytes + at);
        const size_t len = msg->nlmsg_len;
        const size_t left = d.held - at;
        if (len < sizeof(nlmsghdr) || (len > left && !d.cut)) {
            std::fprintf(stderr, "!!!malformed message: len=%u\n", msg->nlmsg_len);
            errno = EBADMSG;
            return -1;
        }
        const bool whole = len <= left;
        if (msg->nlmsg_pid != rth->local.nl_pid || msg->nlmsg_seq != seq) {
            if (!whole)
                return no_answer; // the rest of the datagram was cut away
            at += NLMSG_ALIGN(len);
            continue;
        }
        // The answer cut at the buffer is kept only from the buffer's start:
        // anywhere else, less of it would be kept than the buffer could hold.
        if (!whole && at != 0)
            return fail(EMSGSIZE, "Message truncated\n");
        const size_t kept = whole ? len : left;
        if (msg->nlmsg_type == NLMSG_ERROR) {
            if (kept < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return fail(EBADMSG, "ERROR truncated\n");
            nlmsgerr err;
            std::memcpy(&err, NLMSG_DATA(msg), sizeof(err));
            if (err.error != 0) {
                keep_kernel_text(msg, kept, nullptr, KernelProtocol::generic);
                const int code = error_code(err);
                std::fprintf(stderr, "RTNETLINK answers: %s\n", std::strerror(code));
                errno = code;
                return -1;
            }
        }
        if (at != 0)
            std::memmove(d.bytes, msg, kept);
        return static_cast<int>(kept);
    }
    if (at < d.held && !d.cut) {
        std::fprintf(stderr, "!!!Remnant of size %zu\n", d.held - at);
        errno = EBADMSG;
        return -1;
    }
    return no_answer;
}

// The controller's answer to a family lookup: the family number, or -1.
int family_of(nlmsghdr *answer, size_t held)
{
    if (answer->nlmsg_type != GENL_ID_CTRL) {
        std::fprintf(stderr, "Not a controller message, nlmsg_len=%d nlmsg_type=0x%x\n",
                     static_cast<int>(answer->nlmsg_len), answer->nlmsg_type);
        return -1;
    }
    const int len = static_cast<int>(held) - static_cast<int>(NLMSG_LENGTH(GENL_HDRLEN));
    if (len < 0) {
        std::fprintf(stderr, "wrong controller message len %d\n", len);
        return -1;
    }
    genlmsghdr genl;
    std::memcpy(&genl, NLMSG_DATA(answer), sizeof(genl));
    if (genl.cmd != CTRL_CMD_NEWFAMILY) {
        std::fprintf(stderr, "Unknown controller command %d\n", genl.cmd);
        return -1;
    }
    rtattr *tb[controller_attr_max + 1];
    index_rtattrs(tb, controller_attr_max,
                  reinterpret_cast<rtattr *>(reinterpret_cast<unsigned char *>(answer) + NLMSG_LENGTH(GENL_HDRLEN)), len);
    const rtattr *id = tb[CTRL_ATTR_FAMILY_ID];
    if (id == nullptr || RTA_PAYLOAD(id) < sizeof(uint16_t)) {
        std::fputs("Missing family id TLV\n", stderr);
        return -1;
    }
    uint16_t family;
    std::memcpy(&family, RTA_DATA(id), sizeof(family));
    return family;
}

} // namespace

int genl_talk(rtnl_handle *rth, nlmsghdr *req, void *answer, size_t room) noexcept
{
    const uint32_t seq = ++rth->seq;
    req->nlmsg_seq = seq;
    if (send_to_kernel(rth, req) != 0)
        return -1;
    auto *bytes = static_cast<unsigned char *>(answer);
    for (;;) {
        sockaddr_nl sender{};
        iovec iov{bytes, room};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof(sender);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t received = recvmsg(rth->fd, &msg, MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            std::fprintf(stderr, "netlink receive error %s (%d)\n", std::strerror(code), code);
            errno = code;
            return -1;
        }
        // Only the kernel answers requests: a datagram from any other sender
        // (another process's socket) is not looked at.
        if (msg.msg_namelen != sizeof(sender) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
            continue;
        if (received == 0)
            return fail(ENODATA, "EOF on netlink\n");
        const Datagram datagram{bytes, std::min(static_cast<size_t>(received), room),
                                static_cast<size_t>(received) > room};
        const int found = find_answer(rth, seq, datagram);
        if (found != no_answer)
            return found;
    }
}

int genl_family_lookup(rtnl_handle *rth, const char *name) noexcept
{
    GenlRequest<controller_request_size> req(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, 0);
    addattr_l(req.header(), controller_request_size, CTRL_ATTR_FAMILY_NAME, name,
              static_cast<int>(std::strlen(name) + 1));
    const int held = genl_talk(rth, req.header(), req.header(), controller_request_size);
    if (held < 0) {
        std::fputs("Error talking to the kernel\n", stderr);
        return -2;
    }
    return family_of(req.header(), static_cast<size_t>(held));
}
