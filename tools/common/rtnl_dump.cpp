#include "rtnl_dump.h"

#include "fd_owner.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tools {
namespace {

// The kernel sizes each dump datagram to the reader's buffer: never less than 32 KiB.
constexpr size_t kReadRoom = 64 * 1024;
constexpr int kAttempts = 5;


bool send_request(int fd, uint16_t type, const void *header, size_t header_size, uint32_t seq)
{
    std::vector<uint8_t> request(NLMSG_SPACE(header_size), 0);
    auto *nlh = reinterpret_cast<nlmsghdr *>(request.data());
    nlh->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(header_size));
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    std::memcpy(NLMSG_DATA(nlh), header, header_size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, request.data(), nlh->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) ==
           static_cast<ssize_t>(nlh->nlmsg_len);
}

// One datagram from the kernel, whatever its size; false on a read error.
bool receive(int fd, std::vector<uint8_t> &datagram)
{
    for (;;) {
        datagram.resize(kReadRoom);
        sockaddr_nl from{};
        iovec iov{datagram.data(), datagram.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t peeked = recvmsg(fd, &msg, MSG_PEEK | MSG_TRUNC);
        if (peeked < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (static_cast<size_t>(peeked) > datagram.size())
            datagram.resize(static_cast<size_t>(peeked));
        iov = {datagram.data(), datagram.size()};
        const ssize_t got = recvmsg(fd, &msg, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        datagram.resize(static_cast<size_t>(got));
        if (from.nl_pid != 0)
            continue; // not the kernel's
        return true;
    }
}

enum class Outcome { done, interrupted, failed };

// One attempt: the answers, kept until the dump ends whole.
Outcome dump_once(int fd, uint16_t type, const void *header, size_t header_size, uint32_t seq,
                  std::vector<std::vector<uint8_t>> &messages)
{
    if (!send_request(fd, type, header, header_size, seq))
        return Outcome::failed;
    bool interrupted = false;
    std::vector<uint8_t> datagram;
    for (;;) {
        if (!receive(fd, datagram))
            return Outcome::failed;
        // The bytes left in signed arithmetic: a last message whose length is
        // no multiple of 4 takes them below zero, never round to 4 G.
        long left = static_cast<long>(datagram.size());
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(datagram.data());
             left >= static_cast<long>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
             static_cast<long>(nlh->nlmsg_len) <= left;
             left -= static_cast<long>(NLMSG_ALIGN(nlh->nlmsg_len)),
                        nlh = reinterpret_cast<const nlmsghdr *>(reinterpret_cast<const uint8_t *>(nlh) +
                                                                NLMSG_ALIGN(nlh->nlmsg_len))) {
            if (nlh->nlmsg_seq != seq)
                continue;
            if ((nlh->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
                interrupted = true;
            if (nlh->nlmsg_type == NLMSG_DONE)
                return interrupted ? Outcome::interrupted : Outcome::done;
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(nlh));
                errno = nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error < 0 ? -error->error : EPROTO;
                return Outcome::failed;
            }
            const auto *bytes = reinterpret_cast<const uint8_t *>(nlh);
            messages.emplace_back(bytes, bytes + nlh->nlmsg_len);
        }
    }
}

} // namespace

Attributes::Attributes(const nlmsghdr &message, size_t header_size, unsigned max)
{
    const size_t start = NLMSG_LENGTH(NLMSG_ALIGN(header_size));
    const size_t length = message.nlmsg_len > start ? message.nlmsg_len - start : 0;
    parse(reinterpret_cast<const rtattr *>(reinterpret_cast<const uint8_t *>(&message) + start), length, max);
}

Attributes::Attributes(const rtattr *nest, unsigned max)
{
    if (nest == nullptr || nest->rta_len < RTA_LENGTH(0)) {
        table_.assign(max + 1, nullptr);
        return;
    }
    parse(static_cast<const rtattr *>(RTA_DATA(nest)), RTA_PAYLOAD(nest), max);
}

void Attributes::parse(const rtattr *first, size_t length, unsigned max)
{
    table_.assign(max + 1, nullptr);
    // The bytes left in signed arithmetic, as for the messages.
    long left = static_cast<long>(length);
    for (const rtattr *attr = first; left >= static_cast<long>(sizeof(rtattr)) && attr->rta_len >= sizeof(rtattr) &&
                                     static_cast<long>(attr->rta_len) <= left;
         left -= static_cast<long>(RTA_ALIGN(attr->rta_len)),
                      attr = reinterpret_cast<const rtattr *>(reinterpret_cast<const uint8_t *>(attr) +
                                                              RTA_ALIGN(attr->rta_len))) {
        all_.push_back(attr);
        const unsigned type = attr->rta_type & NLA_TYPE_MASK;
        if (type <= max)
            table_[type] = attr;
    }
}

uint8_t attr_u8(const rtattr *attr)
{
    return attr != nullptr && RTA_PAYLOAD(attr) >= 1 ? *static_cast<const uint8_t *>(RTA_DATA(attr)) : 0;
}

uint32_t attr_u32(const rtattr *attr)
{
    uint32_t value = 0;
    if (attr != nullptr && RTA_PAYLOAD(attr) >= sizeof(value))
        std::memcpy(&value, RTA_DATA(attr), sizeof(value));
    return value;
}

std::string attr_string(const rtattr *attr)
{
    if (attr == nullptr)
        return "";
    const auto *text = static_cast<const char *>(RTA_DATA(attr));
    return std::string(text, strnlen(text, RTA_PAYLOAD(attr)));
}

std::vector<uint8_t> attr_bytes(const rtattr *attr)
{
    if (attr == nullptr)
        return {};
    const auto *bytes = static_cast<const uint8_t *>(RTA_DATA(attr));
    return {bytes, bytes + RTA_PAYLOAD(attr)};
}

bool rtnl_dump(uint16_t type, const void *header, size_t header_size, const DumpVisit &visit)
{
    const FdOwner sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0)
        return false;
    std::vector<std::vector<uint8_t>> messages;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        messages.clear();
        switch (dump_once(sock.get(), type, header, header_size, static_cast<uint32_t>(attempt), messages)) {
        case Outcome::failed:
            return false;
        case Outcome::interrupted:
            continue;
        case Outcome::done:
            for (const std::vector<uint8_t> &message : messages)
                visit(*reinterpret_cast<const nlmsghdr *>(message.data()));
            return true;
        }
    }
    errno = EAGAIN;
    return false;
}

} // namespace tools
