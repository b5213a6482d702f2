// Stand-ins that a unit test executable defines for the C library's socket
// calls and if_indextoname, so that libnetlink's rtnl_open, reached from the
// library's objects, talks to a fake kernel (fake_netlink.h): while
// fake::rtnl_peer_fd holds the peer's fd(), a new NETLINK_ROUTE socket is a
// duplicate of it, binds and names itself as a netlink socket of port id 0,
// sends to the fake kernel whatever address it names (libnl names the
// kernel's), and receives with the kernel's address, as libnetlink's dump
// loop expects.
// if_indextoname answers from fake::ifnames while that is set (the interface
// names of a captured namespace); a failed lookup leaves fake::stale_name in
// the caller's buffer when that is set, as a buffer that still holds an
// earlier name would. Everything else goes to the real calls.
// Include this header in exactly one source file of an executable.
#ifndef NLAPI_TEST_RTNL_INTERPOSE_H
#define NLAPI_TEST_RTNL_INTERPOSE_H

#include "real_function.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <map>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

namespace fake {

inline int rtnl_peer_fd = -1;          // the fake kernel's socket; -1: real sockets
inline bool rtnl_socket_fails = false; // a NETLINK_ROUTE socket() fails with EMFILE
inline int rtnl_send_fails_at = 0;     // the n-th send on a fake socket fails with ENOBUFS (0: none)
inline int rtnl_sends = 0;             // sends on fake sockets so far
inline const std::map<unsigned, std::string> *ifnames = nullptr;
inline const char *stale_name = nullptr;

inline void reset_rtnl()
{
    rtnl_peer_fd = -1;
    rtnl_socket_fails = false;
    rtnl_send_fails_at = 0;
    rtnl_sends = 0;
    ifnames = nullptr;
    stale_name = nullptr;
}

// Whether fd is (a duplicate of) the fake kernel's socket.
inline bool is_fake_rtnl(int fd)
{
    struct stat mine;
    struct stat peer;
    return rtnl_peer_fd >= 0 && fstat(fd, &mine) == 0 && fstat(rtnl_peer_fd, &peer) == 0 &&
           mine.st_dev == peer.st_dev && mine.st_ino == peer.st_ino;
}

inline void kernel_address(void *addr, socklen_t *len)
{
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    std::memcpy(addr, &nl, sizeof(nl));
    *len = sizeof(nl);
}

} // namespace fake

extern "C" {

int socket(int domain, int type, int protocol) noexcept
{
    if (fake::rtnl_peer_fd >= 0 && domain == AF_NETLINK && protocol == NETLINK_ROUTE) {
        if (fake::rtnl_socket_fails) {
            errno = EMFILE;
            return -1;
        }
        return fcntl(fake::rtnl_peer_fd, F_DUPFD_CLOEXEC, 0);
    }
    static auto *real = fake::real<int(int, int, int)>("socket");
    return real(domain, type, protocol);
}

int bind(int fd, const struct sockaddr *addr, socklen_t len) noexcept
{
    if (fake::is_fake_rtnl(fd))
        return 0;
    static auto *real = fake::real<int(int, const struct sockaddr *, socklen_t)>("bind");
    return real(fd, addr, len);
}

int getsockname(int fd, struct sockaddr *addr, socklen_t *len) noexcept
{
    if (fake::is_fake_rtnl(fd) && *len >= sizeof(sockaddr_nl)) {
        fake::kernel_address(addr, len);
        return 0;
    }
    static auto *real = fake::real<int(int, struct sockaddr *, socklen_t *)>("getsockname");
    return real(fd, addr, len);
}

ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    if (fake::is_fake_rtnl(fd) && ++fake::rtnl_sends == fake::rtnl_send_fails_at) {
        errno = ENOBUFS;
        return -1;
    }
    static auto *real = fake::real<ssize_t(int, const void *, size_t, int)>("send");
    return real(fd, buf, len, flags);
}

// libnl sends with the kernel's address, which a socket pair refuses: the
// datagram goes to the pair's other end without it.
ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    static auto *real = fake::real<ssize_t(int, const struct msghdr *, int)>("sendmsg");
    if (!fake::is_fake_rtnl(fd))
        return real(fd, msg, flags);
    struct msghdr unaddressed = *msg;
    unaddressed.msg_name = nullptr;
    unaddressed.msg_namelen = 0;
    return real(fd, &unaddressed, flags);
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    static auto *real = fake::real<ssize_t(int, struct msghdr *, int)>("recvmsg");
    const socklen_t capacity = msg->msg_namelen;
    const ssize_t n = real(fd, msg, flags);
    // A datagram of the socket pair comes from no address; the kernel's
    // come from port id 0.
    if (n >= 0 && msg->msg_name != nullptr && capacity >= sizeof(sockaddr_nl) && fake::is_fake_rtnl(fd))
        fake::kernel_address(msg->msg_name, &msg->msg_namelen);
    return n;
}

char *if_indextoname(unsigned index, char *name) noexcept
{
    if (fake::ifnames != nullptr) {
        auto found = fake::ifnames->find(index);
        const char *known = found != fake::ifnames->end() ? found->second.c_str() : fake::stale_name;
        if (known != nullptr) {
            std::strncpy(name, known, IF_NAMESIZE - 1);
            name[IF_NAMESIZE - 1] = '\0';
        }
        if (found == fake::ifnames->end()) {
            errno = ENXIO;
            return nullptr;
        }
        return name;
    }
    static auto *real = fake::real<char *(unsigned, char *)>("if_indextoname");
    return real(index, name);
}

} // extern "C"

#endif
