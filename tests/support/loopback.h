// A TCP connection to a server on loopback, as the exporter's tests and its
// benchmark scrape it. Header-only: the benchmark uses it without the rest of
// the test support.
#ifndef NLAPI_LOOPBACK_H
#define NLAPI_LOOPBACK_H

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nt {

// A socket connected to 127.0.0.1:port in the calling thread's network
// namespace, or -1.
inline int connect_loopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace nt

#endif
