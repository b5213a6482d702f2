// One dump of the links of the VRF the calling thread is in, through the
// library's route socket and link cache (nlapi_route_connect,
// nlapi_link_alloc_cache): the tool's listings and the exporter's collectors
// read links this way.
#ifndef NLAPI_TOOLS_LINK_DUMP_H
#define NLAPI_TOOLS_LINK_DUMP_H

#include "nl_owner.h"

#include <functional>
#include <string>

namespace tools {

class LinkDump {
public:
    // Each message of the dump as the kernel sent it, before the cache takes
    // it (for what the cache does not keep, such as the carrier up and down
    // counts); a dump the kernel interrupts and starts again shows a link
    // more than once.
    using MessageVisitor = std::function<void(const struct nlmsghdr *message)>;

    // Dumps the links at once; ok() tells whether that worked.
    explicit LinkDump(const MessageVisitor &each_message = {});
    bool ok() const { return cache_ != nullptr; }

    // The socket, for further dumps in the same VRF.
    struct nl_sock *socket() const { return sock_.get(); }
    // Each link in the kernel's order (the link is the dump's: valid while it lives).
    void for_each(const std::function<void(struct rtnl_link *link)> &visit) const;
    // The name of the link with that index; "" when there is none.
    std::string name_of(int ifindex) const;
    // The index of the link of that name; 0 when there is none.
    int index_of(const std::string &name) const;

private:
    nl::ClosingSocket sock_;
    nl::Cache cache_;
};

// One dump, each link handed to `visit`; false when the dump failed (then
// nothing was visited).
bool for_each_link(const std::function<void(struct rtnl_link *link)> &visit);

} // namespace tools

#endif
