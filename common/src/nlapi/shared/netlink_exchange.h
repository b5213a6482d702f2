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
#ifndef NLAPI_NETLINK_EXCHANGE_H
#define NLAPI_NETLINK_EXCHANGE_H

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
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

// A netlink socket of `protocol` (close-on-exec, and `flags` such as
// SOCK_NONBLOCK), bound to a port the kernel chooses (in *port), asking for
// extended acknowledgements: the descriptor, or -1 with errno.
int open_socket(int protocol, uint32_t *port, int flags = 0) noexcept;

// Sends the request's nlmsg_len bytes to the kernel (retried when a signal
// interrupts): 0, or -1 with errno (EMSGSIZE for a short send).
int send_request(int fd, const nlmsghdr *req) noexcept;

// Discards the datagrams queued on the socket, without waiting.
void drain(int fd) noexcept;

// The next datagram from the kernel into `room` bytes at buf (recv flags
// such as MSG_DONTWAIT): the datagram's length, of which min(length, room)
// bytes are held (*truncated when it did not fit); 0 at the end of a socket
// pair; -1 with errno. Retried when a signal interrupts.
ssize_t receive(int fd, void *buf, size_t room, bool *truncated, int flags = 0) noexcept;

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
