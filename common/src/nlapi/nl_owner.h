// Owners for libnl objects: each releases its object once, on every path.
#ifndef NLAPI_NL_OWNER_H
#define NLAPI_NL_OWNER_H

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/route/class.h>
#include <netlink/route/classifier.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/qdisc.h>
#include <netlink/socket.h>

#include <memory>

namespace nl {

// A route socket released with nl_close() and nl_socket_free().
struct SocketCloseFree {
    void operator()(struct nl_sock *sock) const noexcept
    {
        nl_close(sock);
        nl_socket_free(sock);
    }
};
// A route socket released with nl_socket_free() alone (which also closes it).
struct SocketFree {
    void operator()(struct nl_sock *sock) const noexcept { nl_socket_free(sock); }
};
struct CachePut {
    void operator()(struct nl_cache *cache) const noexcept { nl_cache_put(cache); }
};
struct AddrPut {
    void operator()(struct nl_addr *addr) const noexcept { nl_addr_put(addr); }
};
struct ObjectPut {
    void operator()(struct nl_object *object) const noexcept { nl_object_put(object); }
};

struct NeighPut {
    void operator()(struct rtnl_neigh *neigh) const noexcept { rtnl_neigh_put(neigh); }
};

// A reference to a libnl object of one kind, released with that kind's put.
template <class Object, void (*Put)(Object *)>
struct ReferencePut {
    void operator()(Object *object) const noexcept { Put(object); }
};

using ClosingSocket = std::unique_ptr<struct nl_sock, SocketCloseFree>;
using Socket = std::unique_ptr<struct nl_sock, SocketFree>;
using Cache = std::unique_ptr<struct nl_cache, CachePut>;
using Addr = std::unique_ptr<struct nl_addr, AddrPut>;
using Neigh = std::unique_ptr<struct rtnl_neigh, NeighPut>;
using Link = std::unique_ptr<struct rtnl_link, ReferencePut<struct rtnl_link, rtnl_link_put>>;
using Qdisc = std::unique_ptr<struct rtnl_qdisc, ReferencePut<struct rtnl_qdisc, rtnl_qdisc_put>>;
using Class = std::unique_ptr<struct rtnl_class, ReferencePut<struct rtnl_class, rtnl_class_put>>;
using Cls = std::unique_ptr<struct rtnl_cls, ReferencePut<struct rtnl_cls, rtnl_cls_put>>;

// Fills an owner through a function that takes a T** out-parameter:
//   nl::Cache cache; rc = fill(cache, [&](nl_cache **c) { return nlapi_link_alloc_cache(sock, c); });
template <class Owner, class Fill>
int fill(Owner &owner, Fill &&fill_out)
{
    typename Owner::pointer raw = nullptr;
    const int rc = fill_out(&raw);
    owner.reset(raw);
    return rc;
}

} // namespace nl

#endif
