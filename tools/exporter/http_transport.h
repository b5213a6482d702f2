// The bytes of one connection, plain or through TLS: reads and writes that
// never block and say what they wait for, so that the serving thread can
// watch the socket for it.
#ifndef NLAPI_EXPORTER_HTTP_TRANSPORT_H
#define NLAPI_EXPORTER_HTTP_TRANSPORT_H

#include "fd_owner.h"

#include <cstddef>
#include <memory>
#include <string>
#include <sys/uio.h>

namespace exporter {

struct Io {
    enum class Status {
        moved,   // `bytes` went through
        blocked, // nothing now: wait until the socket is readable (or writable)
        ended,   // the client ended its side
        failed,  // the connection is of no further use
    };
    Status status;
    size_t bytes = 0;
    bool wants_write = false; // when blocked: for the socket to be writable

    static Io moved_bytes(size_t n) { return {Status::moved, n, false}; }
    static Io blocked_on(bool write) { return {Status::blocked, 0, write}; }
    static Io ended_here() { return {Status::ended, 0, false}; }
    static Io failure() { return {Status::failed, 0, false}; }
};

class Transport {
public:
    explicit Transport(FdOwner fd) : fd_(std::move(fd)) {}
    virtual ~Transport() = default;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    int fd() const { return fd_.get(); }
    virtual Io read(char *buffer, size_t size) = 0;
    // Writes from the first of `parts` on (a head and a body).
    virtual Io write(const iovec *parts, size_t count) = 0;
    // Read from the socket, not yet handed out (TLS records): the socket
    // being quiet does not mean there is nothing to read.
    virtual bool holds_input() const { return false; }
    // Ends the sending side (after TLS's close notice), keeps reading.
    virtual void end_writing();
    // Why a TLS handshake failed (for the debug log); "" otherwise.
    virtual std::string failure() const { return ""; }
    // The client spoke plain HTTP to a TLS port.
    virtual bool plain_http_seen() const { return false; }

protected:
    FdOwner fd_;
};

// A plain TCP connection.
std::unique_ptr<Transport> plain_transport(FdOwner fd);

// Reads that drop what they read, for a connection being closed: the plain
// socket underneath whatever transport it had.
Io drain_socket(int fd);

} // namespace exporter

#endif
