// The one netlink exchange of the library's own requests and of the tools'
// dumps, where neither libnl nor libnetlink carries them. Compiled into the
// library (hidden) and into the tools (nlapi_shared), never exported.
//
// Its rules, for every socket it reads:
// - Only the kernel's datagrams count: one from another sender (a process's
//   port) is passed over. A socket pair standing in for the kernel has no
//   sender address and counts as the kernel.
// - Dumps are read through nlx::dump_room bytes at least: the kernel builds
//   each dump datagram to the room its reader offered, and ends a dump
//   without a word at a message that does not fit a small one. A datagram
//   that does not fit its room (MSG_TRUNC) is reported as such; a dump fails
//   on one (EMSGSIZE).
// - Answers are the messages with the request's sequence number (as the
//   caller set it); the others (a late answer to an earlier request) are
//   passed over.
// - An error answer, or a dump's end that carries an error, fails the
//   exchange with its code; the kernel's extended acknowledgement (asked for
//   on every socket opened here) goes to the caller's refusal hook.
// - A dump the kernel marks as interrupted by a change (NLM_F_DUMP_INTR) is
//   started again, dump_attempts times at most.
// The walk over the messages and attributes is netlink_walk.h's.
//
// A socket that reads many datagrams (the event monitor's, subscribed to
// notifications) reads them several at a time through nlx::Rooms with
// receive_batch, under the same sender and truncation rules.
#ifndef NLAPI_NETLINK_EXCHANGE_H
#define NLAPI_NETLINK_EXCHANGE_H

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <sys/types.h>

namespace nlx {

inline constexpr size_t dump_room = 32768;
inline constexpr int dump_attempts = 5;

// Where the kernel's error answers go (the library keeps their text in the
// calling thread's reason): the answer, the bytes of it held, the request.
struct RefusalHook {
    void (*keep)(const nlmsghdr *answer, size_t held, const nlmsghdr *request, void *context) = nullptr;
    void *context = nullptr;
};

// Asks the kernel to explain its refusals on the socket (NETLINK_EXT_ACK);
// a kernel that cannot is no failure. errno is kept.
void ask_for_ext_ack(int fd) noexcept;

// What a socket is opened with besides its protocol.
struct SocketSetup {
    int flags = 0;       // socket(2)'s type flags, such as SOCK_NONBLOCK
    uint32_t groups = 0; // multicast groups 1 to 32 (bit n - 1 for group n), joined in the bind:
                         // one join for all (the kernel walks every listener of the protocol,
                         // machine-wide, at each join)
    int rcvbuf = 0;      // receive buffer bytes, set before the bind (0: the system's); past the
                         // system's limit where the process may (CAP_NET_ADMIN)
};

// The step of open_socket that failed.
enum class SocketStep { create, receive_buffer, bind, port };

// A netlink socket of `protocol` (close-on-exec, with setup's flags, buffer
// and groups), bound to a port the kernel chooses (in *port), asking for
// extended acknowledgements: the descriptor, or -1 with errno and, when
// `failed` is not null, the step that failed in it.
int open_socket(int protocol, uint32_t *port, const SocketSetup &setup, SocketStep *failed = nullptr) noexcept;
inline int open_socket(int protocol, uint32_t *port, int flags = 0) noexcept
{
    return open_socket(protocol, port, SocketSetup{flags});
}

// Sends the request's nlmsg_len bytes to the kernel (retried when a signal
// interrupts): 0, or -1 with errno (EMSGSIZE for a short send).
int send_request(int fd, const nlmsghdr *req) noexcept;

// Discards the datagrams queued on the socket, without waiting. An error the
// socket reports (ENOBUFS: it overran) ends the draining, unless
// past_overruns: then the datagrams queued behind it go too.
void drain(int fd, bool past_overruns = false) noexcept;

// The next datagram from the kernel into `room` bytes at buf (recv flags
// such as MSG_DONTWAIT): the datagram's length, of which min(length, room)
// bytes are held (*truncated when it did not fit); 0 at the end of a socket
// pair; -1 with errno. Retried when a signal interrupts.
ssize_t receive(int fd, void *buf, size_t room, bool *truncated, int flags = 0) noexcept;

// One datagram of a batch: `held` bytes at `bytes` of its whole `length`
// (truncated: it did not fit its room, the rest is lost).
struct Datagram {
    const unsigned char *bytes = nullptr;
    size_t held = 0;
    size_t length = 0;
    bool truncated = false;
};

// The rooms that receive_batch reads datagrams into, one datagram each:
// first_room bytes at first (a dump's room), grown to the size of a datagram
// that did not fit, up to max_room; as they grow there are fewer of them
// (max_batch at most), max_batch * first_room bytes in all.
class Rooms {
public:
    static constexpr int max_batch = 16;
    static constexpr size_t first_room = dump_room;
    static constexpr size_t max_room = size_t{1} << 20;

    // The first rooms: false without memory.
    bool allocate() noexcept { return allocate(first_room); }
    size_t room() const noexcept { return room_; }
    int count() const noexcept { return count_; }

    // The kernel's datagrams of the last receive_batch, in their order; valid
    // until the next one.
    const Datagram *begin() const noexcept { return received_; }
    const Datagram *end() const noexcept { return received_ + kept_; }

private:
    friend int receive_batch(int fd, Rooms &rooms, int flags) noexcept;
    // Rooms of at least `size` bytes each: false without memory, the old kept.
    bool allocate(size_t size) noexcept;

    std::unique_ptr<unsigned char[]> bytes_;
    size_t room_ = 0;
    int count_ = 0;
    size_t wanted_ = 0; // the largest datagram of the last batch that did not fit
    int kept_ = 0;
    mmsghdr msgs_[max_batch] = {};
    iovec iovs_[max_batch] = {};
    sockaddr_nl senders_[max_batch] = {};
    Datagram received_[max_batch] = {};
};

// Reads the datagrams queued on the socket into the rooms, as many as they
// hold, in one call (recvmmsg, with recv flags such as MSG_DONTWAIT; without
// it, waiting for the first datagram alone; retried when a signal
// interrupts): the number read, those of other senders (passed over)
// included; 0 when none waited (EAGAIN); -1 with errno. The kernel's are the
// rooms' datagrams. After a truncated one, the next batch is read through
// rooms large enough for it (up to max_room; the same rooms without memory).
int receive_batch(int fd, Rooms &rooms, int flags) noexcept;

// The messages of req's answers (by sequence number) until NLMSG_DONE, each
// handed to visit. When the kernel interrupted the dump, restart() is called
// and the dump is sent again, dump_attempts times in all; *interrupted says
// whether the last one was interrupted still. 0, or -1 with errno: the
// request could not be sent or the answer read (EPIPE at the end of a socket
// pair, EMSGSIZE for a datagram beyond dump_room), or the kernel refused
// (its code; EBADMSG for an error answer too short to hold one).
struct DumpVisitor {
    void (*visit)(const nlmsghdr *message, void *context);
    void (*restart)(void *context); // may be null when visit keeps nothing
    void *context;
};
int dump(int fd, nlmsghdr *req, const DumpVisitor &visitor, bool *interrupted, const RefusalHook &hook = {}) noexcept;

// A request and its answer: sends req, then hands each message of req's
// answers to visit until an NLMSG_ERROR (the acknowledgement, or the
// refusal, whose text goes to the hook) or until visit returns true. The
// acknowledgement's code (0, or the refusal's errno; EBADMSG for one too
// short to hold it), 1 when visit ended it, or -1 with errno when the
// request could not be sent or the answer read (EPIPE at the end of a socket
// pair).
using AnswerVisit = bool (*)(const nlmsghdr *message, void *context);
int transact(int fd, const nlmsghdr *req, AnswerVisit visit, void *context, const RefusalHook &hook = {}) noexcept;

// The error code of an NLMSG_ERROR message, as a positive errno value (0 for
// an acknowledgement); EBADMSG when it is too short to hold one or holds a
// positive number.
int error_code(const nlmsghdr *message) noexcept;

} // namespace nlx

#endif
