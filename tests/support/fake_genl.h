// A fake generic netlink kernel for the tunnel queries: FakeNetlinkPeer's
// socket pair, whose datagrams the library reads as if they came from the
// kernel (or, as scripted, from another netlink socket, or from a sender
// without an address), and builders for generic netlink messages. Include
// this header in exactly one source file of an executable: it defines
// recvmsg, which the library's objects linked into the executable call.
#ifndef NLAPI_TEST_FAKE_GENL_H
#define NLAPI_TEST_FAKE_GENL_H

#include "fake_netlink.h"
#include "real_function.h"

#include <arpa/inet.h>
#include <deque>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <linux/genetlink.h>
#include <sys/socket.h>

namespace fake_genl {

// The library's end of the fake peer: datagrams read there get a sender address.
inline int kernel_fd = -1;
// The sender of each next datagram read there (a netlink port id: 0 is the
// kernel); no_address leaves the address out. Empty: the kernel.
constexpr uint32_t no_address = 0xffffffffu;
inline std::deque<uint32_t> senders;

inline nt::Bytes genl_message(uint16_t type, uint8_t cmd, std::initializer_list<nt::Bytes> attrs, uint32_t seq,
                              uint16_t flags = 0)
{
    const genlmsghdr genl{cmd, 1, 0};
    return nt::message(type, flags, {nt::bytes_of(genl), nt::concat(attrs)}, seq);
}

// The kernel's error answer (code 0: an acknowledgement) to request `seq`.
inline nt::Bytes error_answer(int code, uint32_t seq)
{
    nlmsgerr err{};
    err.error = -code;
    return nt::message(NLMSG_ERROR, 0, {nt::bytes_of(err)}, seq);
}

// The controller's answer to a family lookup.
inline nt::Bytes family_answer(uint16_t family, uint32_t seq)
{
    return genl_message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                        {nt::attr(CTRL_ATTR_FAMILY_NAME, nt::bytes_of_text("fake", true)),
                         nt::attr(CTRL_ATTR_FAMILY_ID, nt::bytes_of(family))},
                        seq);
}

inline nt::Bytes text_payload(const char *text)
{
    return nt::bytes_of_text(text, true);
}

// The parts of a captured request.
struct Request {
    nlmsghdr header;
    genlmsghdr genl;
    nt::Bytes attrs;
};
inline Request parse_request(const nt::Bytes &bytes)
{
    Request req{};
    if (bytes.size() >= NLMSG_LENGTH(GENL_HDRLEN)) {
        std::memcpy(&req.header, bytes.data(), sizeof(req.header));
        std::memcpy(&req.genl, bytes.data() + NLMSG_HDRLEN, sizeof(req.genl));
        req.attrs.assign(bytes.begin() + NLMSG_LENGTH(GENL_HDRLEN), bytes.end());
    }
    return req;
}

// An address in network byte order, from its text.
inline nt::Bytes address(int family, const char *text)
{
    unsigned char bytes[16];
    EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
    return nt::Bytes(bytes, bytes + (family == AF_INET ? 4 : 16));
}

// Limits the process's descriptors to those it has open while it lives: a
// new socket fails.
class NoFreeDescriptor {
public:
    NoFreeDescriptor()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptor(const NoFreeDescriptor &) = delete;
    NoFreeDescriptor &operator=(const NoFreeDescriptor &) = delete;

private:
    // Every new descriptor would be this one or above.
    static int lowest_free_fd()
    {
        const int fd = dup(0);
        close(fd);
        return fd;
    }
    rlimit saved_{};
};

} // namespace fake_genl

extern "C" ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    using Fn = ssize_t(int, struct msghdr *, int);
    static Fn *real = fake::real<Fn>("recvmsg");
    const ssize_t n = real(fd, msg, flags);
    if (n < 0 || fd != fake_genl::kernel_fd || msg->msg_name == nullptr || (flags & MSG_PEEK) != 0)
        return n;
    uint32_t sender = 0;
    if (!fake_genl::senders.empty()) {
        sender = fake_genl::senders.front();
        fake_genl::senders.pop_front();
    }
    if (sender == fake_genl::no_address) {
        msg->msg_namelen = 0;
        return n;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = sender;
    std::memcpy(msg->msg_name, &address, sizeof(address));
    msg->msg_namelen = sizeof(address);
    return n;
}

#endif
