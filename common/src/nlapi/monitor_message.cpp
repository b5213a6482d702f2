// The event monitor's reading of the kernel's notifications: link, address
// and neighbour messages into nlapi_event records. Every length is checked
// before it is read: a message shorter than its header or an attribute whose
// payload is shorter than its type yields no event or leaves the fact out.
// Messages and attributes are walked by offset with the bytes left kept
// signed: a last length that is not a multiple of 4 makes the bytes left
// negative and ends the walk, where an unsigned count would wrap and read on
// past the datagram.
#include "monitor_message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace monitor {
namespace {

// Calls fn(type, payload, payload length) for every attribute in [attrs, attrs + length).
template <typename Fn>
void for_each_attr(const uint8_t *attrs, ptrdiff_t length, Fn &&fn)
{
    constexpr auto header = static_cast<ptrdiff_t>(sizeof(rtattr));
    for (ptrdiff_t at = 0; length - at >= header;) {
        const auto *rta = reinterpret_cast<const rtattr *>(attrs + at);
        const auto size = static_cast<ptrdiff_t>(rta->rta_len);
        if (size < header || size > length - at)
            return;
        fn(static_cast<unsigned short>(rta->rta_type & NLA_TYPE_MASK), attrs + at + RTA_LENGTH(0),
           static_cast<size_t>(size - static_cast<ptrdiff_t>(RTA_LENGTH(0))));
        at += static_cast<ptrdiff_t>(RTA_ALIGN(size));
    }
}

// The attributes that follow a message's family header of `header` bytes;
// false when the message is shorter than that header.
template <typename Header>
bool message_body(const nlmsghdr *msg, const Header *&header, const uint8_t *&attrs, ptrdiff_t &length)
{
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(Header)))
        return false;
    header = static_cast<const Header *>(NLMSG_DATA(msg));
    const auto used = static_cast<ptrdiff_t>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(Header))));
    attrs = reinterpret_cast<const uint8_t *>(msg) + used;
    length = std::max<ptrdiff_t>(static_cast<ptrdiff_t>(msg->nlmsg_len) - used, 0);
    return true;
}

bool read_u32(const uint8_t *data, size_t length, uint32_t &value)
{
    if (length < sizeof(value))
        return false;
    std::memcpy(&value, data, sizeof(value));
    return true;
}

// A name attribute into a field: at most size - 1 bytes, always terminated.
template <size_t N>
void copy_name(char (&field)[N], const uint8_t *data, size_t length)
{
    const size_t n = strnlen(reinterpret_cast<const char *>(data), std::min(length, N - 1));
    std::memcpy(field, data, n);
    field[n] = '\0';
}

// An address of the family's length into an IP address record; a payload of
// another length leaves the record empty (version 0).
void copy_ip(network_ip_address &ip, int family, const uint8_t *data, size_t length)
{
    const size_t want = family == AF_INET ? 4 : 16;
    if (length != want)
        return;
    ip.version = family == AF_INET ? NETWORK_IP_VERSION_4 : NETWORK_IP_VERSION_6;
    std::memcpy(ip.addr, data, want);
}

bool same_ip(const network_ip_address &a, const network_ip_address &b)
{
    return a.version == b.version && std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

bool is_ip_family(int family)
{
    return family == AF_INET || family == AF_INET6;
}

uint32_t action_of(uint16_t type, uint16_t deleted)
{
    return type == deleted ? NLAPI_EVENT_DEL : NLAPI_EVENT_NEW;
}

bool link_event(const nlmsghdr *msg, nlapi_event &event)
{
    const ifinfomsg *ifi = nullptr;
    const uint8_t *attrs = nullptr;
    ptrdiff_t length = 0;
    // The bridge's per-port messages (AF_BRIDGE) repeat the link's own.
    if (!message_body(msg, ifi, attrs, length) || ifi->ifi_family != AF_UNSPEC)
        return false;
    nlapi_event_link &link = event.data.link;
    link.ifindex = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    for_each_attr(attrs, length, [&](unsigned short type, const uint8_t *data, size_t size) {
        uint32_t value = 0;
        switch (type) {
        case IFLA_IFNAME:
            copy_name(link.ifname, data, size);
            break;
        case IFLA_MTU:
            if (read_u32(data, size, value))
                link.mtu = value;
            break;
        case IFLA_MASTER:
            if (read_u32(data, size, value))
                link.master = static_cast<int32_t>(value);
            break;
        case IFLA_OPERSTATE:
            if (size >= 1)
                link.operstate = data[0];
            break;
        case IFLA_GROUP:
            if (read_u32(data, size, value))
                link.group = value;
            break;
        case IFLA_ADDRESS:
            if (size <= sizeof(link.lladdr)) {
                std::memcpy(link.lladdr, data, size);
                link.lladdr_len = static_cast<uint8_t>(size);
            }
            break;
        case IFLA_IFALIAS:
            copy_name(link.alias, data, size);
            break;
        case IFLA_LINKINFO:
            for_each_attr(data, static_cast<ptrdiff_t>(size),
                          [&](unsigned short inner, const uint8_t *info, size_t info_size) {
                              if (inner == IFLA_INFO_KIND)
                                  copy_name(link.kind, info, info_size);
                          });
            break;
        default:
            break;
        }
    });
    event.kind = NLAPI_EVENT_LINK;
    event.action = action_of(msg->nlmsg_type, RTM_DELLINK);
    return true;
}

bool addr_event(const nlmsghdr *msg, nlapi_event &event)
{
    const ifaddrmsg *ifa = nullptr;
    const uint8_t *attrs = nullptr;
    ptrdiff_t length = 0;
    if (!message_body(msg, ifa, attrs, length) || !is_ip_family(ifa->ifa_family))
        return false;
    nlapi_event_addr &addr = event.data.addr;
    addr.ifindex = static_cast<int32_t>(ifa->ifa_index);
    addr.family = ifa->ifa_family;
    addr.prefixlen = ifa->ifa_prefixlen;
    addr.scope = ifa->ifa_scope;
    addr.flags = ifa->ifa_flags;
    network_ip_address address{}; // IFA_ADDRESS: the peer where IFA_LOCAL is given, else the address itself
    network_ip_address local{};
    for_each_attr(attrs, length, [&](unsigned short type, const uint8_t *data, size_t size) {
        uint32_t value = 0;
        switch (type) {
        case IFA_ADDRESS:
            copy_ip(address, ifa->ifa_family, data, size);
            break;
        case IFA_LOCAL:
            copy_ip(local, ifa->ifa_family, data, size);
            break;
        case IFA_BROADCAST:
            copy_ip(addr.broadcast, ifa->ifa_family, data, size);
            break;
        case IFA_LABEL:
            copy_name(addr.label, data, size);
            break;
        case IFA_FLAGS: // the whole 32 bits; ifa_flags holds the lower 8
            if (read_u32(data, size, value))
                addr.flags = value;
            break;
        default:
            break;
        }
    });
    if (local.version != 0) {
        addr.local = local;
        if (address.version != 0 && !same_ip(address, local))
            addr.peer = address;
    } else {
        addr.local = address;
    }
    event.kind = NLAPI_EVENT_ADDR;
    event.action = action_of(msg->nlmsg_type, RTM_DELADDR);
    return true;
}

bool neigh_event(const nlmsghdr *msg, nlapi_event &event)
{
    const ndmsg *ndm = nullptr;
    const uint8_t *attrs = nullptr;
    ptrdiff_t length = 0;
    // The bridge's forwarding entries (AF_BRIDGE) are no neighbours of an address.
    if (!message_body(msg, ndm, attrs, length) || !is_ip_family(ndm->ndm_family))
        return false;
    nlapi_event_neigh &neigh = event.data.neigh;
    neigh.ifindex = ndm->ndm_ifindex;
    neigh.state = ndm->ndm_state;
    for_each_attr(attrs, length, [&](unsigned short type, const uint8_t *data, size_t size) {
        if (type == NDA_DST) {
            copy_ip(neigh.dst, ndm->ndm_family, data, size);
        } else if (type == NDA_LLADDR && size <= sizeof(neigh.lladdr)) {
            std::memcpy(neigh.lladdr, data, size);
            neigh.lladdr_len = static_cast<uint8_t>(size);
        }
    });
    event.kind = NLAPI_EVENT_NEIGH;
    event.action = action_of(msg->nlmsg_type, RTM_DELNEIGH);
    return true;
}

void set_vrf(nlapi_event &event, const char *vrf)
{
    const size_t n = strnlen(vrf, sizeof(event.vrf) - 1);
    std::memcpy(event.vrf, vrf, n);
    event.vrf[n] = '\0';
}

} // namespace

bool event_from_message(const nlmsghdr *msg, unsigned kinds, const char *vrf, nlapi_event &event) noexcept
{
    event = nlapi_event{};
    bool made = false;
    switch (msg->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        made = (kinds & NLAPI_MONITOR_LINK) != 0 && link_event(msg, event);
        break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
        made = (kinds & NLAPI_MONITOR_ADDR) != 0 && addr_event(msg, event);
        break;
    case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
        made = (kinds & NLAPI_MONITOR_NEIGH) != 0 && neigh_event(msg, event);
        break;
    default:
        break;
    }
    if (made)
        set_vrf(event, vrf);
    return made;
}

namespace {

// A message sent to the dump's port: false when it is no content to decode
// (the dump's end, or an answer of a dump given up).
bool dump_content(const nlmsghdr *msg, DumpWatch &dump)
{
    if (msg->nlmsg_seq != dump.seq)
        return false;
    if ((msg->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
        dump.interrupted = true;
    if (msg->nlmsg_type != NLMSG_DONE && msg->nlmsg_type != NLMSG_ERROR)
        return true;
    dump.ended = true;
    // Both carry an int: NLMSG_DONE the dump's result, NLMSG_ERROR the error (0: an acknowledgement).
    int32_t result = 0;
    if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(result)))
        std::memcpy(&result, NLMSG_DATA(msg), sizeof(result));
    // The kernel's errors are -1 to -4095; any other negative number is no errno of its own.
    dump.error = result >= 0 ? 0 : result > -4096 ? -result : EIO;
    return false;
}

} // namespace

Datagram events_from_datagram(const uint8_t *data, size_t length, uint32_t sender, int msg_flags, unsigned kinds,
                              const char *vrf, std::vector<nlapi_event> &out, DumpWatch *dump)
{
    // Only the kernel speaks for a VRF: any local process may send to a netlink port.
    if (sender != 0)
        return Datagram::foreign;
    if ((msg_flags & MSG_TRUNC) != 0)
        return Datagram::truncated;
    constexpr auto header = static_cast<ptrdiff_t>(sizeof(nlmsghdr));
    const auto total = static_cast<ptrdiff_t>(length);
    nlapi_event event;
    for (ptrdiff_t at = 0; total - at >= header;) {
        const auto *msg = reinterpret_cast<const nlmsghdr *>(data + at);
        const auto size = static_cast<ptrdiff_t>(msg->nlmsg_len);
        if (size < header || size > total - at)
            break;
        const bool answer = dump != nullptr && dump->port != 0 && msg->nlmsg_pid == dump->port;
        if ((!answer || dump_content(msg, *dump)) && event_from_message(msg, kinds, vrf, event))
            out.push_back(event);
        at += static_cast<ptrdiff_t>(NLMSG_ALIGN(size));
    }
    return Datagram::events;
}

} // namespace monitor
