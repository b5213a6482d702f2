#include "genl_family.h"

#include "fd_owner.h"
#include "netlink_exchange.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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
    uint32_t port = 0;
    const FdOwner sock(nlx::open_socket(NETLINK_GENERIC, &port));
    if (!sock.valid())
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
    // The family's answer, or the refusal of the lookup (ENOENT: no such family).
    const int code = nlx::transact(
        sock.get(), &req.header, [](const nlmsghdr *message, void *) { return message->nlmsg_type == GENL_ID_CTRL; },
        nullptr);
    if (code == 1 || code == 0)
        return Family::present;
    return code == ENOENT ? Family::absent : Family::unknown;
}

} // namespace tools
