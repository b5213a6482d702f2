// Building rtnetlink requests in fixed-size records on the caller's stack,
// and sending them with netlink_send_request_ack.
#ifndef NLAPI_REQUEST_H
#define NLAPI_REQUEST_H

#include "netlink_exchange.h"
#include "nlapi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

// Appends one attribute of n payload bytes to a request record of `size`
// bytes: 0, or -1 without writing anything when the record is too small. The
// refusal is an unsigned IS_LT report "sizeof(req)" written with the calling
// function's name and report id.
int request_addattr(const char *func, int line, nlmsghdr *req, size_t size, uint16_t type, const void *payload,
                    size_t n) noexcept;
// Appends the head of a nested attribute and returns where it starts, or
// null after the same refusal as request_addattr with n = 0.
rtattr *request_nest_begin(const char *func, int line, nlmsghdr *req, size_t size, uint16_t type) noexcept;
// Closes a nested attribute opened by request_nest_begin.
void request_nest_end(nlmsghdr *req, rtattr *nest) noexcept;

// The error text buffer every configuration call hands to netlink_send_request_ack.
constexpr size_t request_errbuf_size = 128;

// Sends a finished request on fd and waits for the kernel's acknowledgement;
// on failure logs "<func> netlink_send_request_ack failed: TEXT". 0, or -1.
int request_send(const char *func, int fd, nlmsghdr *req) noexcept;

// Logs that a request could not be completed (an attribute was refused); -1.
int request_not_completed(const char *func) noexcept;

// Sends a dump request (NLM_F_DUMP) on fd through the netlink exchange
// (nlx::dump): every message of the answer goes to the visitor, in order,
// until the kernel's NLMSG_DONE; a dump the kernel interrupted is started
// again (the visitor's restart first), a few times. *interrupted is set when
// the last one was interrupted still (its view may then be incomplete). 0;
// -1 with errno set when the request could not be sent, a receive failed, or
// the kernel answered with an error (its text in the thread's reason).
int request_dump(int fd, nlmsghdr *req, const nlx::DumpVisitor &visitor, bool *interrupted) noexcept;

// One request record: the netlink header, the family header of the message
// type (ifinfomsg, ifaddrmsg, ndtmsg) and attribute room, Size bytes in all,
// zeroed. Size is the bound of the attribute checks ("sizeof(req)").
template <typename Family, size_t Size>
class Request {
public:
    static constexpr size_t header_len = NLMSG_LENGTH(sizeof(Family));
    static_assert(Size >= header_len && Size % NLMSG_ALIGNTO == 0);

    Request(uint16_t type, uint16_t flags) noexcept
    {
        header()->nlmsg_len = header_len;
        header()->nlmsg_type = type;
        header()->nlmsg_flags = flags;
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    nlmsghdr *header() noexcept { return reinterpret_cast<nlmsghdr *>(bytes_); }
    Family *family() noexcept { return reinterpret_cast<Family *>(bytes_ + NLMSG_HDRLEN); }
    const unsigned char *bytes() const noexcept { return bytes_; }

    // Places one attribute of fixed size right after the family header,
    // without a check: the record's size is chosen so that it always fits.
    template <size_t N>
    void place_direct(uint16_t type, const void *payload) noexcept
    {
        static_assert(header_len + RTA_SPACE(N) <= Size, "the fixed attribute does not fit the record");
        auto *rta = reinterpret_cast<rtattr *>(bytes_ + header_len);
        rta->rta_len = RTA_LENGTH(N);
        rta->rta_type = type;
        std::memcpy(RTA_DATA(rta), payload, N);
        header()->nlmsg_len = header_len + RTA_SPACE(N);
    }
    template <typename T>
    void place_direct(uint16_t type, const T &value) noexcept
    {
        place_direct<sizeof(T)>(type, &value);
    }

    int add(const char *func, int line, uint16_t type, const void *payload, size_t n) noexcept
    {
        return request_addattr(func, line, header(), Size, type, payload, n);
    }
    template <typename T>
    int add(const char *func, int line, uint16_t type, const T &value) noexcept
    {
        return add(func, line, type, &value, sizeof(T));
    }
    rtattr *nest_begin(const char *func, int line, uint16_t type) noexcept
    {
        return request_nest_begin(func, line, header(), Size, type);
    }
    void nest_end(rtattr *nest) noexcept { request_nest_end(header(), nest); }

    int send(const char *func, int fd) noexcept { return request_send(func, fd, header()); }

private:
    alignas(nlmsghdr) unsigned char bytes_[Size] = {};
};

#endif
