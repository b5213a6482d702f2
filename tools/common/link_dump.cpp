/*
 * Fills a link cache from the kernel in the constructor and answers lookups from it afterwards. If
 * connecting or filling fails, the cache stays empty, ok() is false and the lookups give their
 * empty results. A caller's visitor can also see the raw messages while the cache is being filled.
 */
#include "link_dump.h"

#include <nlapi.h>

#include <netlink/handlers.h>
#include <netlink/msg.h>

#include <linux/rtnetlink.h>

#include <net/if.h>

namespace tools {
namespace {

int visit_message(struct nl_msg *message, void *visitor)
{
    const struct nlmsghdr *header = nlmsg_hdr(message);
    // The hook sees other messages of the dump too, such as its end mark; those carry no link.
    if (header->nlmsg_type == RTM_NEWLINK)
        (*static_cast<const LinkDump::MessageVisitor *>(visitor))(header);
    return NL_OK;
}

} // namespace

LinkDump::LinkDump(const MessageVisitor &each_message)
{
    struct nl_sock *raw = nullptr;
    if (nlapi_route_connect(&raw) != 0)
        return;
    sock_.reset(raw);
    // The cache's own reading keeps the socket's hook for arriving messages.
    if (each_message)
        nl_socket_modify_cb(sock_.get(), NL_CB_MSG_IN, NL_CB_CUSTOM, visit_message,
                            const_cast<MessageVisitor *>(&each_message));
    if (nl::fill(cache_, [&](struct nl_cache **c) { return nlapi_link_alloc_cache(sock_.get(), c); }) != 0)
        cache_.reset();
    // The hook points at the caller's visitor, which may be gone after the constructor, while the
    // socket lives on for further dumps.
    if (each_message)
        nl_socket_modify_cb(sock_.get(), NL_CB_MSG_IN, NL_CB_DEFAULT, nullptr, nullptr);
}

void LinkDump::for_each(const std::function<void(struct rtnl_link *link)> &visit) const
{
    if (!cache_)
        return;
    for (struct nl_object *object = nl_cache_get_first(cache_.get()); object != nullptr;
         object = nl_cache_get_next(object))
        visit(reinterpret_cast<struct rtnl_link *>(object));
}

std::string LinkDump::name_of(int ifindex) const
{
    char name[IF_NAMESIZE] = "";
    // A null result means no such index, so the buffer is not used.
    if (!cache_ || rtnl_link_i2name(cache_.get(), ifindex, name, sizeof(name)) == nullptr)
        return "";
    return name;
}

int LinkDump::index_of(const std::string &name) const
{
    return cache_ ? rtnl_link_name2i(cache_.get(), name.c_str()) : 0;
}

bool for_each_link(const std::function<void(struct rtnl_link *link)> &visit)
{
    const LinkDump links;
    links.for_each(visit);
    return links.ok();
}

} // namespace tools
