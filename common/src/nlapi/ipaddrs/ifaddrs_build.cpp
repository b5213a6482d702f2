// Builds the struct ifaddrs block from the kept RTM_GETLINK and RTM_GETADDR
// datagrams: link entries first (one per interface index, in link-dump
// order), then address entries (in address-dump order), then the links'
// statistics. Nothing here touches a socket: the fuzz target feeds it bytes.
#include "ifaddrs_build.h"

#include "last_error.h"
#include "netlink_walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netpacket/packet.h>

static_assert(sizeof(union ifaddrs_sockaddr) == 36, "address slots are 36 bytes");
static_assert(offsetof(struct sockaddr_ll_max, sll_addr) == 12, "link-layer bytes start 12 bytes into the slot");
static_assert(offsetof(struct sockaddr_ll_max, sll_addr) == offsetof(struct sockaddr_ll, sll_addr));
static_assert(offsetof(struct sockaddr_ll_max, sll_halen) == offsetof(struct sockaddr_ll, sll_halen));
static_assert(sizeof(((struct ifaddrs_storage *)nullptr)->name) == 17, "the name area holds 16 bytes and a NUL");

// The assertion stays in every build (NDEBUG or not): a statistics copy past the block is memory
// corruption. It prints what the C library's assert prints, then aborts.
#define IFADDRS_ASSERT(expr) ((expr) ? void(0) : assertion_failed(#expr, __FILE__, __LINE__, __func__))

namespace ifaddrs_build {
namespace {

[[noreturn]] void assertion_failed(const char *expression, const char *file, int line, const char *function)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::abort();
}

constexpr size_t kSockaddrDataRoom = sizeof(union ifaddrs_sockaddr) - offsetof(struct sockaddr, sa_data);
constexpr size_t kLinkLayerRoom = sizeof(((struct sockaddr_ll_max *)nullptr)->sll_addr);

// ------------------------------------------------------------ message walks

// Calls visit(record) for every message or attribute in `size` bytes at
// `first`, as long as each lies wholly inside them; visit returns false to
// stop the walk.
template <class Record, class Visit>
void for_each_record(const Record *first, size_t size, Visit visit)
{
    nlwalk::for_each(first, static_cast<ptrdiff_t>(size), visit);
}

bool answers(const nlmsghdr *nlh, uint32_t pid, uint32_t seq)
{
    return nlh->nlmsg_pid == pid && nlh->nlmsg_seq == seq;
}

// Asks the processor for the cache lines of a chunk a little ahead of a walk
// over it. The list is built long after the datagrams arrived, so they are
// no longer in the cache, and the walk over a link message's attributes
// jumps over the nested ones, which the processor's own read-ahead does not
// follow: without this, the building waits on memory for most of its time.
// Chunks of a page or less are left alone: those are a small dump's, still in
// the cache, or the first few of a large one.
class ReadAhead {
public:
    ReadAhead(const void *begin, size_t size)
        : next_(static_cast<const char *>(begin)),
          end_(static_cast<const char *>(begin) + (size > static_cast<size_t>(kDistance) ? size : 0))
    {
    }

    // The lines up to kDistance bytes past `at`.
    void past(const void *at)
    {
        const auto *from = static_cast<const char *>(at);
        const char *limit = end_ - from > kDistance ? from + kDistance : end_;
        for (; next_ < limit; next_ += kLine)
            __builtin_prefetch(next_);
    }

private:
    static constexpr ptrdiff_t kDistance = 4096;
    static constexpr ptrdiff_t kLine = 64;
    const char *next_;
    const char *end_;
};

// Every message of the kept datagrams that answers its datagram's request, up to its NLMSG_DONE.
// Returns false when visit stopped the walk.
template <class Visit>
bool for_each_message(const netlink_res *chunks, uint32_t pid, Visit visit)
{
    bool completed = true;
    for (const netlink_res *chunk = chunks; chunk != nullptr && completed; chunk = chunk->next) {
        ReadAhead read_ahead(chunk->nlh, chunk->size);
        for_each_record(chunk->nlh, chunk->size, [&](const nlmsghdr *nlh) {
            read_ahead.past(nlh);
            if (!answers(nlh, pid, chunk->seq))
                return true;
            if (nlh->nlmsg_type == NLMSG_DONE)
                return false;
            completed = visit(nlh);
            return completed;
        });
    }
    return completed;
}

// The family header of a message of the given type, or null when the message is of another type
// or too short to hold it (such a message is neither counted nor filled).
template <class Header>
const Header *family_header(const nlmsghdr *nlh, uint16_t type)
{
    if (nlh->nlmsg_type != type || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(Header)))
        return nullptr;
    return static_cast<const Header *>(NLMSG_DATA(nlh));
}

template <class Header>
void for_each_attribute_of(const nlmsghdr *nlh, const Header *header, auto visit)
{
    const size_t offset = NLMSG_ALIGN(sizeof(Header));
    const size_t payload = nlh->nlmsg_len - NLMSG_LENGTH(0);
    if (payload < offset)
        return;
    for_each_record(reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(header) + offset),
                       payload - offset, visit);
}

const void *payload_of(const rtattr *rta)
{
    return RTA_DATA(rta);
}

size_t payload_size(const rtattr *rta)
{
    return RTA_PAYLOAD(rta);
}

// ------------------------------------------------------------------ counting

struct DumpCounts {
    int links = 0;
    int addrs = 0;
    size_t stats_size = 0; // the links' first IFLA_STATS payloads
};

size_t first_stats_size(const nlmsghdr *nlh, const ifinfomsg *ifim)
{
    size_t size = 0;
    for_each_attribute_of(nlh, ifim, [&](const rtattr *rta) {
        if (rta->rta_type != IFLA_STATS)
            return true;
        size = payload_size(rta);
        return false;
    });
    return size;
}

void count_message(DumpCounts &counts, const nlmsghdr *nlh)
{
    if (const auto *ifim = family_header<ifinfomsg>(nlh, RTM_NEWLINK)) {
        ++counts.links;
        counts.stats_size += first_stats_size(nlh, ifim);
    } else if (family_header<ifaddrmsg>(nlh, RTM_NEWADDR) != nullptr) {
        ++counts.addrs;
    }
}

// ------------------------------------------------------------- address slots

bool is_ipv6_link_local(const unsigned char *bytes)
{
    const bool unicast = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    const bool multicast = bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
    return unicast || multicast;
}

// An address of the message's family into a slot: IPv4 only from 4 bytes, IPv6 only from 16 (a
// link-local one scoped to the interface), other families as far as the slot holds them.
void set_address(union ifaddrs_sockaddr &slot, const ifaddrmsg &ifam, const rtattr *rta)
{
    const auto *bytes = static_cast<const unsigned char *>(payload_of(rta));
    const size_t size = payload_size(rta);
    slot.sa.sa_family = ifam.ifa_family;
    switch (ifam.ifa_family) {
    case AF_INET:
        if (size == sizeof(slot.s4.sin_addr))
            std::memcpy(&slot.s4.sin_addr, bytes, size);
        break;
    case AF_INET6:
        if (size == sizeof(slot.s6.sin6_addr)) {
            std::memcpy(&slot.s6.sin6_addr, bytes, size);
            if (is_ipv6_link_local(bytes))
                slot.s6.sin6_scope_id = ifam.ifa_index;
        }
        break;
    default:
        if (size <= sizeof(slot))
            std::memcpy(slot.sa.sa_data, bytes, std::min(size, kSockaddrDataRoom));
        break;
    }
}

// A link-layer address (IFLA_ADDRESS, IFLA_BROADCAST) as an AF_PACKET record; false when the
// payload is longer than a slot. Up to 24 bytes are kept, and sll_halen says how many.
bool set_link_layer(union ifaddrs_sockaddr &slot, const ifinfomsg &ifim, const rtattr *rta)
{
    const size_t size = payload_size(rta);
    if (size > sizeof(slot))
        return false;
    const size_t kept = std::min(size, kLinkLayerRoom);
    slot.sl.sll_family = AF_PACKET;
    slot.sl.sll_ifindex = ifim.ifi_index;
    slot.sl.sll_hatype = ifim.ifi_type;
    slot.sl.sll_halen = static_cast<unsigned char>(kept);
    std::memcpy(slot.sl.sll_addr, payload_of(rta), kept);
    return true;
}

// A name attribute into the name area: taken when it fits with a terminating NUL.
void set_name(ifaddrs_storage &entry, const rtattr *rta)
{
    const size_t size = payload_size(rta);
    if (size + 1 > sizeof(entry.name))
        return;
    std::memcpy(entry.name, payload_of(rta), size);
    entry.name[size] = '\0';
    entry.ifa.ifa_name = entry.name;
}

void set_prefix_mask(unsigned char *bytes, unsigned prefix_len, unsigned max_len)
{
    const unsigned bits = std::min(prefix_len, max_len);
    std::memset(bytes, 0xff, bits / 8);
    if (bits % 8 != 0)
        bytes[bits / 8] = static_cast<unsigned char>(0xff << (8 - bits % 8));
}

void set_netmask(ifaddrs_storage &entry, const ifaddrmsg &ifam)
{
    entry.ifa.ifa_netmask = &entry.netmask.sa;
    entry.netmask.sa.sa_family = ifam.ifa_family;
    if (ifam.ifa_family == AF_INET)
        set_prefix_mask(reinterpret_cast<unsigned char *>(&entry.netmask.s4.sin_addr), ifam.ifa_prefixlen, 32);
    else if (ifam.ifa_family == AF_INET6)
        set_prefix_mask(entry.netmask.s6.sin6_addr.s6_addr, ifam.ifa_prefixlen, 128);
}

// ------------------------------------------------------------------- filling

struct FreeDeleter {
    void operator()(void *block) const { std::free(block); }
};
using Block = std::unique_ptr<ifaddrs_storage[], FreeDeleter>;

// The index map of one build, with room inside it for a small namespace's
// table (which then takes no block of the heap).
class LinkMapOwner {
public:
    LinkMapOwner() = default;
    ~LinkMapOwner() { link_map_release(&map, cells_); }
    LinkMapOwner(const LinkMapOwner &) = delete;
    LinkMapOwner &operator=(const LinkMapOwner &) = delete;

    int init(int max) { return link_map_init(&map, max, cells_, kCells); }

    ifaddrs_link_map map{};

private:
    static constexpr uint32_t kCells = 64;
    ifaddrs_link_cell cells_[kCells];
};

class Filler {
public:
    Filler(ifaddrs_storage *ifas, const DumpCounts &counts, ifaddrs_link_map &map)
        : ifas_(ifas), newlink_(counts.links), newaddr_(counts.addrs), map_(map),
          ifa_data_ptr_(reinterpret_cast<char *>(&ifas[counts.links + counts.addrs])),
          ifa_data_limit_(ifa_data_ptr_ + counts.stats_size)
    {
    }

    // False when an index finds no link entry.
    bool fill(const nlmsghdr *nlh)
    {
        if (const auto *ifim = family_header<ifinfomsg>(nlh, RTM_NEWLINK))
            return fill_link(nlh, *ifim);
        if (const auto *ifam = family_header<ifaddrmsg>(nlh, RTM_NEWADDR))
            return fill_address(nlh, *ifam);
        return true;
    }

    char *ifa_data_end() const { return ifa_data_ptr_; }

    // ifa_next: the link entries given a slot, then every address entry.
    void chain() const
    {
        const int links = map_.used;
        for (int i = 0; i + 1 < links; ++i)
            ifas_[i].ifa.ifa_next = &ifas_[i + 1].ifa;
        if (links > 0 && newaddr_ > 0)
            ifas_[links - 1].ifa.ifa_next = &ifas_[newlink_].ifa;
        for (int i = newlink_; i + 1 < newlink_ + newaddr_; ++i)
            ifas_[i].ifa.ifa_next = &ifas_[i + 1].ifa;
    }

private:
    bool fill_link(const nlmsghdr *nlh, const ifinfomsg &ifim)
    {
        const int slot = map_newlink(ifim.ifi_index, &map_);
        if (slot < 0)
            return false;
        ifaddrs_storage &entry = ifas_[slot];
        entry.ifa.ifa_flags = ifim.ifi_flags;
        bool stats_taken = false;
        for_each_attribute_of(nlh, &ifim, [&](const rtattr *rta) {
            switch (rta->rta_type) {
            case IFLA_ADDRESS:
                if (set_link_layer(entry.addr, ifim, rta))
                    entry.ifa.ifa_addr = &entry.addr.sa;
                break;
            case IFLA_BROADCAST:
                if (set_link_layer(entry.broadaddr, ifim, rta))
                    entry.ifa.ifa_broadaddr = &entry.broadaddr.sa;
                break;
            case IFLA_IFNAME:
                set_name(entry, rta);
                break;
            case IFLA_STATS:
                if (!stats_taken)
                    take_stats(entry, rta);
                stats_taken = true;
                break;
            default:
                break;
            }
            return true;
        });
        return true;
    }

    // The counts taken on arrival bound every write: the statistics area ends the block.
    void take_stats(ifaddrs_storage &entry, const rtattr *rta)
    {
        if (payload_size(rta) > static_cast<size_t>(ifa_data_limit_ - ifa_data_ptr_))
            return;
        entry.ifa.ifa_data = ifa_data_ptr_;
        std::memcpy(ifa_data_ptr_, payload_of(rta), payload_size(rta));
        ifa_data_ptr_ += payload_size(rta);
    }

    bool fill_address(const nlmsghdr *nlh, const ifaddrmsg &ifam)
    {
        // The address dump follows the link dump: an address whose interface
        // no link message named (its slot would be made here, empty, with no
        // name) means the links changed between the two dumps, as a full map
        // does.
        const int slots_before = map_.used;
        const int link = map_newlink(static_cast<int>(ifam.ifa_index), &map_);
        if (link < 0 || map_.used != slots_before)
            return false;
        if (filled_addrs_ == newaddr_)
            return true; // more than counted on arrival: no entry for it
        ifaddrs_storage &entry = ifas_[newlink_ + filled_addrs_++];
        entry.ifa.ifa_flags = ifas_[link].ifa.ifa_flags;
        for_each_attribute_of(nlh, &ifam, [&](const rtattr *rta) {
            switch (rta->rta_type) {
            case IFA_ADDRESS:
                take_ifa_address(entry, ifam, rta);
                break;
            case IFA_LOCAL:
                take_ifa_local(entry, ifam, rta);
                break;
            case IFA_BROADCAST:
                take_ifa_broadcast(entry, ifam, rta);
                break;
            case IFA_LABEL:
                set_name(entry, rta);
                break;
            default:
                break;
            }
            return true;
        });
        if (entry.ifa.ifa_name == nullptr)
            entry.ifa.ifa_name = ifas_[link].ifa.ifa_name;
        if (entry.ifa.ifa_addr != nullptr && entry.ifa.ifa_addr->sa_family != AF_UNSPEC &&
            entry.ifa.ifa_addr->sa_family != AF_PACKET)
            set_netmask(entry, ifam);
        return true;
    }

    // IFA_ADDRESS: the address, or, after an IFA_LOCAL, the point-to-point peer.
    static void take_ifa_address(ifaddrs_storage &entry, const ifaddrmsg &ifam, const rtattr *rta)
    {
        if (entry.ifa.ifa_addr != nullptr) {
            set_address(entry.broadaddr, ifam, rta);
            entry.ifa.ifa_broadaddr = &entry.broadaddr.sa;
        } else {
            set_address(entry.addr, ifam, rta);
            entry.ifa.ifa_addr = &entry.addr.sa;
        }
    }

    // IFA_LOCAL: the local address; an IFA_ADDRESS taken before it moves to the peer slot.
    static void take_ifa_local(ifaddrs_storage &entry, const ifaddrmsg &ifam, const rtattr *rta)
    {
        if (entry.ifa.ifa_addr != nullptr) {
            entry.broadaddr = entry.addr;
            entry.ifa.ifa_broadaddr = &entry.broadaddr.sa;
            std::memset(&entry.addr, 0, sizeof(entry.addr));
        }
        set_address(entry.addr, ifam, rta);
        entry.ifa.ifa_addr = &entry.addr.sa;
    }

    // IFA_BROADCAST: replaces whatever the broadcast-or-peer slot held.
    static void take_ifa_broadcast(ifaddrs_storage &entry, const ifaddrmsg &ifam, const rtattr *rta)
    {
        if (entry.ifa.ifa_broadaddr != nullptr)
            std::memset(&entry.broadaddr, 0, sizeof(entry.broadaddr));
        set_address(entry.broadaddr, ifam, rta);
        entry.ifa.ifa_broadaddr = &entry.broadaddr.sa;
    }

    ifaddrs_storage *ifas_;
    int newlink_;
    int newaddr_;
    ifaddrs_link_map &map_;
    char *ifa_data_ptr_;
    char *ifa_data_limit_;
    int filled_addrs_ = 0;
};

// Checks that the statistics copies ended inside the block.
void check_stats_end(ifaddrs_storage *ifas, int newlink, int newaddr, size_t ifa_data_size, const char *ifa_data_ptr)
{
    IFADDRS_ASSERT(ifa_data_ptr <= (char *)&ifas[newlink + newaddr] + ifa_data_size);
}

// The error of an NLMSG_ERROR reply: the kernel's code, EIO when it is too short to hold one or
// holds no error.
int error_reply_code(const nlmsghdr *nlh)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        return EIO;
    const int error = static_cast<const nlmsgerr *>(NLMSG_DATA(nlh))->error;
    return error < 0 && error != INT_MIN ? -error : EIO;
}

} // namespace

// ---------------------------------------------------------------- datagrams

Datagram judge_datagram(netlink_handle &h, uint32_t sender, int msg_flags, const nlmsghdr *nlh, size_t size)
{
    if (sender != 0)
        return Datagram::ignored;
    if ((msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return Datagram::failed;
    }
    int messages = 0;
    bool done = false;
    int error = 0;
    DumpCounts counts;
    for_each_record(nlh, size, [&](const nlmsghdr *message) {
        if (!answers(message, h.pid, h.seq))
            return true;
        ++messages;
        if (message->nlmsg_type == NLMSG_DONE)
            done = true;
        else if (message->nlmsg_type == NLMSG_ERROR)
            error = error_reply_code(message);
        else
            count_message(counts, message);
        return !done && error == 0;
    });
    if (error != 0) {
        errno = error;
        return Datagram::failed;
    }
    if (messages == 0)
        return Datagram::ignored;
    h.newlink += counts.links;
    h.newaddr += counts.addrs;
    h.ifa_data_size += counts.stats_size;
    return done ? Datagram::done : Datagram::kept;
}

// ------------------------------------------------------------------ the list

int build_ifaddrs(const netlink_handle &h, struct ifaddrs **ifap)
{
    *ifap = nullptr;
    const DumpCounts counts{h.newlink, h.newaddr, h.ifa_data_size};
    if (counts.links + counts.addrs == 0)
        return 0;
    const size_t entries = static_cast<size_t>(counts.links) + static_cast<size_t>(counts.addrs);
    Block block(static_cast<ifaddrs_storage *>(std::calloc(1, entries * sizeof(ifaddrs_storage) + counts.stats_size)));
    if (!block)
        return -1;
    LinkMapOwner map;
    if (map.init(counts.links) != 0)
        return -1;
    Filler filler(block.get(), counts, map.map);
    if (!for_each_message(h.nlm_list, h.pid, [&](const nlmsghdr *nlh) { return filler.fill(nlh); }))
        return -EAGAIN;
    check_stats_end(block.get(), counts.links, counts.addrs, counts.stats_size, filler.ifa_data_end());
    filler.chain();
    *ifap = &block.release()[0].ifa;
    return 0;
}

// ----------------------------------------------------------------- index map

int link_map_init(ifaddrs_link_map *map, int max, ifaddrs_link_cell *cells, uint32_t cell_count)
{
    uint32_t size = 2;
    while (size < 2u * static_cast<uint32_t>(max))
        size *= 2;
    *map = ifaddrs_link_map{};
    if (size <= cell_count) {
        map->table = cells;
        std::memset(cells, 0, size * sizeof(ifaddrs_link_cell));
    } else {
        map->table = static_cast<ifaddrs_link_cell *>(std::calloc(size, sizeof(ifaddrs_link_cell)));
    }
    if (map->table == nullptr)
        return -1;
    map->mask = size - 1;
    map->max = max;
    return 0;
}

void link_map_release(ifaddrs_link_map *map, const ifaddrs_link_cell *cells)
{
    if (map->table != cells)
        std::free(map->table);
    map->table = nullptr;
}

} // namespace ifaddrs_build

namespace {

uint32_t index_hash(int index)
{
    const uint32_t h = static_cast<uint32_t>(index) * 0x9e3779b1u;
    return h ^ (h >> 15);
}

} // namespace

extern "C" NLAPI_EXPORT int map_newlink(int index, struct ifaddrs_link_map *map) noexcept
{
    const LastErrorScope last_error_scope;
    if (map->table == nullptr)
        return -1;
    for (uint32_t i = index_hash(index) & map->mask;; i = (i + 1) & map->mask) {
        ifaddrs_link_cell &cell = map->table[i];
        if (cell.slot_plus_one != 0 && cell.index == index)
            return cell.slot_plus_one - 1;
        if (cell.slot_plus_one == 0) {
            if (map->used >= map->max)
                return -1;
            cell.index = index;
            cell.slot_plus_one = ++map->used;
            return cell.slot_plus_one - 1;
        }
    }
}
