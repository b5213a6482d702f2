// The libnl route socket and the link, qdisc, class and classifier caches of
// the query side, in the namespace the calling thread is in.
#include "check.h"
#include "kernel_text.h"
#include "last_error.h"
#include "nlapi.h"

#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/class.h>
#include <netlink/route/classifier.h>
#include <netlink/route/link.h>
#include <netlink/route/qdisc.h>
#include <netlink/socket.h>

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// A link dump that the kernel interrupted (its table changed meanwhile) is
// tried again, at most this many times in all, with a short pause between.
constexpr int link_cache_attempts = 100;
constexpr useconds_t link_cache_pause_us = 200;
// libnl's receive buffer on the listings' sockets. The kernel sizes each dump
// datagram to the largest buffer its reader has offered, up to 32 KiB: with
// libnl's default (one page, read after a peek) a link dump arrives about two
// links per datagram, with 32 KiB some twenty, in one read each.
constexpr size_t route_msg_buf_size = 32768;

// How a cache function reports a cache that libnl returned without filling.
struct NullCacheReport {
    int line;
    const char *expr;
    const char *text;
};

// The common end of the cache functions: libnl's result rc, then the cache
// (read after the libnl call has returned).
int filled_cache(const char *func, int rc, const char *failure_text, NullCacheReport null_report,
                 const struct nl_cache *cache)
{
    if (rc < 0) {
        log_add(LOG_DEBUG, "<%s> %s", func, failure_text);
        return -1;
    }
    if (check_ptr_is_null(func, null_report.line, null_report.expr, cache)) {
        log_add(LOG_DEBUG, "<%s> %s", func, null_report.text);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int nlapi_route_connect(struct nl_sock **sock) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 41, "sock", sock))
        return -1;
    *sock = nl_socket_alloc();
    if (check_ptr_is_null(__func__, 44, "*sock", *sock)) {
        log_add(LOG_DEBUG, "<%s> Unable to allocate netlink socket", __func__);
        return -1;
    }
    if (nl_connect(*sock, NETLINK_ROUTE) < 0) {
        log_add(LOG_DEBUG, "<%s> Could not connect to netlink socket", __func__);
        nl_socket_free(*sock);
        *sock = nullptr;
        return -1;
    }
    nl_socket_set_msg_buf_size(*sock, route_msg_buf_size);
    ask_for_kernel_text(*sock);
    return 0;
}

int nlapi_link_alloc_cache(struct nl_sock *sock, struct nl_cache **link_cache) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 65, "sock", sock) || check_ptr_is_null(__func__, 66, "link_cache", link_cache))
        return -1;
    int rc = 0;
    for (int attempt = 0; attempt < link_cache_attempts; ++attempt) {
        rc = rtnl_link_alloc_cache(sock, AF_INET, link_cache);
        if (rc != -NLE_DUMP_INTR)
            break;
        usleep(link_cache_pause_us);
    }
    return filled_cache(__func__, rc, "Couldn't get interfaces cache (link)",
                        {89, "*link_cache", "Unable to allocate netlink cache"}, *link_cache);
}

int nlapi_qdisc_alloc_cache(struct nl_sock *sock, struct nl_cache **qdisc_cache) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_ptr_is_null(__func__, 102, "sock", sock) || check_ptr_is_null(__func__, 103, "qdisc_cache", qdisc_cache))
        return -1;
    const int rc = rtnl_qdisc_alloc_cache(sock, qdisc_cache);
    return filled_cache(__func__, rc, "Couldn't get interfaces cache (link)",
                        {111, "*qdisc_cache", "Unable to allocate qdisk cache"}, *qdisc_cache);
}

int nlapi_class_alloc_cache(struct nl_sock *sock, int ifindex, struct nl_cache **class_cache) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_is_lt(__func__, 125, "ifindex", ifindex, 0) || check_ptr_is_null(__func__, 126, "sock", sock) ||
        check_ptr_is_null(__func__, 127, "class_cache", class_cache))
        return -1;
    // libnl aborts the process on a class dump without an interface (index
    // 0): that request fails here as a failed dump would.
    const int rc = ifindex == 0 ? -NLE_INVAL : rtnl_class_alloc_cache(sock, ifindex, class_cache);
    return filled_cache(__func__, rc, "Couldn't get class cache (link)",
                        {135, "*class_cache", "Unable to allocate class cache"}, *class_cache);
}

int nlapi_cls_alloc_cache(struct nl_sock *sock, int ifindex, uint32_t parent, struct nl_cache **cls_cache) noexcept
{
    const LastErrorScope last_error_scope;
    if (check_is_lt(__func__, 150, "ifindex", ifindex, 0) || check_ptr_is_null(__func__, 151, "sock", sock) ||
        check_ptr_is_null(__func__, 152, "cls_cache", cls_cache))
        return -1;
    const int rc = rtnl_cls_alloc_cache(sock, ifindex, parent, cls_cache);
    return filled_cache(__func__, rc, "Couldn't get cls cache (link)",
                        {160, "*cls_cache", "Unable to allocate cls cache"}, *cls_cache);
}

} // extern "C"
