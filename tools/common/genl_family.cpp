#include "genl_family.h"

#include "fd_owner.h"
#include "netlink_walk.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/socket.h>

namespace tools {
namespace {

constexpr size_t kNameRoom = 32; // GENL_NAMSIZ, with the terminator

struct Request {
    nlmsghdr header;
    genlmsghdr genl;
    nlattr name_attr;
    char name[kNameRoom];
};

} // namespace

Family genl_family(const char *name)
{
    const size_t length = std::strlen(name) + 1;
    if (length > kNameRoom)
        return Family::absent;
    const FdOwner sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
    if (sock.get() < 0)
        return Family::unknown;
    Request req{};
    req.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(GENL_HDRLEN) + NLA_ALIGN(NLA_HDRLEN + length));
    req.header.nlmsg_type = GENL_ID_CTRL;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.header.nlmsg_seq = 1;
    req.genl.cmd = CTRL_CMD_GETFAMILY;
    req.genl.version = 1;
    req.name_attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    req.name_attr.nla_type = CTRL_ATTR_FAMILY_NAME;
    std::memcpy(req.name, name, length);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.get(), &req, req.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0)
        return Family::unknown;
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t got = recv(sock.get(), answer, sizeof(answer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Family::unknown;
        std::optional<Family> family;
        nlwalk::for_each_message(answer, static_cast<size_t>(got), [&](const nlmsghdr *nlh) {
            if (nlh->nlmsg_seq != req.header.nlmsg_seq)
                return true;
            if (nlh->nlmsg_type == GENL_ID_CTRL)
                family = Family::present;
            else if (nlh->nlmsg_type == NLMSG_ERROR && nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const int error = static_cast<const nlmsgerr *>(NLMSG_DATA(nlh))->error;
                family = error == -ENOENT ? Family::absent : error == 0 ? Family::present : Family::unknown;
            }
            return !family;
        });
        if (family)
            return *family;
    }
}

} // namespace tools
