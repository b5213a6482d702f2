#include "http_transport.h"

#include <cerrno>
#include <sys/socket.h>

namespace exporter {
namespace {

class PlainTransport : public Transport {
public:
    using Transport::Transport;

    Io read(char *buffer, size_t size) override
    {
        for (;;) {
            const ssize_t n = recv(fd_.get(), buffer, size, 0);
            if (n > 0)
                return Io::moved_bytes(static_cast<size_t>(n));
            if (n == 0)
                return Io::ended_here();
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? Io::blocked_on(false) : Io::failure();
        }
    }

    Io write(const iovec *parts, size_t count) override
    {
        msghdr message{};
        message.msg_iov = const_cast<iovec *>(parts);
        message.msg_iovlen = count;
        for (;;) {
            const ssize_t n = sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return Io::moved_bytes(static_cast<size_t>(n));
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? Io::blocked_on(true) : Io::failure();
        }
    }
};

} // namespace

void Transport::end_writing()
{
    ::shutdown(fd_.get(), SHUT_WR);
}

std::unique_ptr<Transport> plain_transport(FdOwner fd)
{
    return std::make_unique<PlainTransport>(std::move(fd));
}

Io drain_socket(int fd)
{
    char buffer[16 * 1024];
    size_t drained = 0;
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            drained += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return Io::ended_here();
        return errno == EAGAIN ? Io{Io::Status::blocked, drained, false} : Io::failure();
    }
}

} // namespace exporter
