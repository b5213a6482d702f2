// The libnetlink calls in the form libnlapi's callers use (see netlink_compat.h).
#include "netlink_compat.h"

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

// Wraps iproute2's allocating talk in a form that copies into the caller's buffer, and builds link
// dump requests by hand. The plain dump request goes through the filtered one, which stores its
// sequence number in the handle so that libnetlink's dump reader can match the replies.
struct MallocFree {
    void operator()(void *p) const noexcept { std::free(p); }
};

} // namespace

extern "C" {

int rtnl_talk(struct rtnl_handle *rtnl, struct nlmsghdr *n, struct nlmsghdr *answer, size_t maxlen) noexcept
{
    if (answer == nullptr)
        return iproute2_rtnl_talk_alloc(rtnl, n, nullptr);
    struct nlmsghdr *reply = nullptr;
    const int rc = iproute2_rtnl_talk_alloc(rtnl, n, &reply);
    // Takes ownership before rc is tested, so an answer is freed on the failure path too.
    std::unique_ptr<struct nlmsghdr, MallocFree> owner(reply);
    if (rc < 0)
        return rc;
    // A cut copy keeps the received nlmsg_len: a 1000-byte answer with maxlen 256 gives 256 bytes
    // whose header still says 1000.
    if (reply != nullptr)
        std::memcpy(answer, reply, std::min<size_t>(reply->nlmsg_len, maxlen));
    return 0;
}

int rtnl_wilddump_req_filter(struct rtnl_handle *rth, int family, int type, __u32 filt_mask) noexcept
{
    struct {
        struct nlmsghdr nlh;
        struct ifinfomsg ifm;
        struct rtattr ext_req __attribute__((aligned(NLMSG_ALIGNTO)));
        __u32 ext_filter_mask;
    } req;
    std::memset(&req, 0, sizeof(req));
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = static_cast<__u16>(type);
    req.nlh.nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
    req.nlh.nlmsg_seq = rth->dump = ++rth->seq;
    req.ifm.ifi_family = static_cast<unsigned char>(family);
    req.ext_req.rta_type = IFLA_EXT_MASK;
    req.ext_req.rta_len = RTA_LENGTH(sizeof(__u32));
    req.ext_filter_mask = filt_mask;
    // Success is the byte count sent, not 0; failure is -1.
    return static_cast<int>(send(rth->fd, &req, sizeof(req), 0));
}

int rtnl_wilddump_request(struct rtnl_handle *rth, int family, int type) noexcept
{
    return rtnl_wilddump_req_filter(rth, family, type, RTEXT_FILTER_VF);
}

} // extern "C"
