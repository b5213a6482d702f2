// Internal steps of the neighbour listing and deletion.
#ifndef NLAPI_NEIGH_INTERNAL_H
#define NLAPI_NEIGH_INTERNAL_H

#include "nl_owner.h"
#include "nlapi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

struct rtnl_neigh;
struct nl_msg;
struct nlmsghdr;

namespace neigh {

// What tells one neighbour entry from another within a dump (family,
// interface, VLAN, destination and link-layer address, packed). A type of the
// library's own, so that the table's template code stays inside the library.
struct EntryKey {
    std::string bytes;
    bool operator==(const EntryKey &other) const = default;
};
struct EntryKeyHash {
    size_t operator()(const EntryKey &key) const noexcept { return std::hash<std::string>{}(key.bytes); }
};

// The kernel's used times (clock ticks) of the neighbour entries carried by
// the RTM_NEWNEIGH answers it is given: libnl parses NDA_CACHEINFO but keeps
// it to itself.
class UsedTimes {
public:
    UsedTimes() = default;
    UsedTimes(const UsedTimes &) = delete;
    UsedTimes &operator=(const UsedTimes &) = delete;

    // Every message the socket receives from now on passes through add()
    // before libnl parses it, so a cache filled on this socket and the table
    // come from the same dump. unwatch() ends that.
    void watch(struct nl_sock *sock);
    static void unwatch(struct nl_sock *sock);
    void add(struct nlmsghdr *hdr);
    // The ticks of the entry the object was parsed from, if the table has it.
    std::optional<uint32_t> ticks_of(struct rtnl_neigh *neigh) const;

private:
    static int collect(struct nl_msg *msg, void *arg);
    std::unordered_map<EntryKey, uint32_t, EntryKeyHash> ticks_;
};

// Makes a table the one rtnl_link_get_used_time() reads on this thread, for
// the scope's lifetime.
class ListingScope {
public:
    explicit ListingScope(const UsedTimes &times);
    ~ListingScope();
    ListingScope(const ListingScope &) = delete;
    ListingScope &operator=(const ListingScope &) = delete;
    static const UsedTimes *current();

private:
    const UsedTimes *previous_;
};

} // namespace neigh

// The neighbours of the calling thread's namespace, stored from position
// start: the number of entries in its neighbour table, or -1.
int nlapi_get_arps(nlapi_arp *arps, int start) noexcept;
// The same inside one VRF, each stored record tagged with the VRF's name.
int nlapi_get_arps_from_vrf(nlapi_arp *arps, int start, const char *vrf) noexcept;

// The destination address of one record, replacing the one dst held: 0, or -1.
int nlapi_get_dst_from_arp(const nlapi_arp *arp, nl::Addr &dst) noexcept;
// The index of the record's interface, looked up on fd: 0 with *ifindex set, or -1.
int nlapi_get_ifindex_from_arp(const nlapi_arp *arp, int fd, int *ifindex) noexcept;

extern "C" {
// The time since the kernel last used the neighbour entry, in seconds, as the
// kernel reports it (NDA_CACHEINFO's ndm_used, in clock ticks). libnl parses
// that attribute but offers no accessor for it, so the value is taken from the
// very dump that filled the listing's neighbour cache or, for an object of
// some other cache, asked of the kernel for that one entry. 0 when the kernel
// has no such entry.
uint32_t rtnl_link_get_used_time(struct rtnl_neigh *neigh) noexcept;
}

#endif
