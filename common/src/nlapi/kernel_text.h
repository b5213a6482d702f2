// The kernel's own explanation of a refusal (its extended acknowledgement):
// asked for on the library's netlink sockets and kept, worded as one line
// "kernel: TEXT (attribute NAME)", in the calling thread's record.
#ifndef NLAPI_KERNEL_TEXT_H
#define NLAPI_KERNEL_TEXT_H

#include "last_error.h"

#include <cstddef>
#include <linux/netlink.h>

struct nl_sock;

// Asks the kernel to explain its refusals on this netlink socket
// (NETLINK_EXT_ACK). A kernel that cannot is no failure: it just says less.
// Strict checking of requests (NETLINK_GET_STRICT_CHK) is not asked for: it
// changes only how the kernel reads dump and get requests, and there it would
// refuse the one-byte family headers that the address list and libnl's
// neighbour dump send, and make the address dumps filter by interface.
void ask_for_kernel_text(int fd) noexcept;

// The same for a connected libnl socket, and its error answers' text kept as
// libnl reads them (libnl itself drops it); libnl's result is unchanged.
void ask_for_kernel_text(struct nl_sock *sock) noexcept;

// How the attributes of the refused request are named.
enum class KernelProtocol { route, generic };

// Keeps the kernel's text of an error answer (NLMSG_ERROR with a non-zero
// code) of which `held` bytes are in memory. The offending attribute is
// looked up in `request` when given (the request as it was sent), otherwise
// in the copy the answer carries. An answer without text keeps nothing.
void keep_kernel_text(const nlmsghdr *answer, size_t held, const nlmsghdr *request, KernelProtocol protocol) noexcept;

// The parts of an error answer's text into `text`: false when the answer is
// no refusal or carries no text (text.code then says which: 0 for none).
bool read_kernel_text(const nlmsghdr *answer, size_t held, const nlmsghdr *request, KernelProtocol protocol,
                      KernelText &text) noexcept;

// The line "kernel: TEXT (attribute NAME) (missing attribute NAME)" of the
// parts, written into line (at least 1 byte).
void kernel_text_line(const KernelText &text, char *line, size_t size) noexcept;

// The line that keep_kernel_text keeps ("" when the answer carries no
// text), written into line (at least 1 byte). For the tests.
void kernel_text_line(const nlmsghdr *answer, size_t held, const nlmsghdr *request, KernelProtocol protocol,
                      char *line, size_t size) noexcept;

#endif
