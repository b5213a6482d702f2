// The event monitor's reading of the kernel's notifications: link, address
// and neighbour messages into nlapi_event records. Every length is checked
// before it is read: a message shorter than its header or an attribute whose
// payload is shorter than its type yields no event or leaves the fact out.
// Messages and attributes are walked with the library's one walk
// (netlink_walk.h), which visits only what lies wholly inside its datagram.
#include "monitor_message.h"

#include "netlink_walk.h"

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

// An attribute's type (without the nested and byte-order flags) and payload.
struct Payload {
    unsigned short type;
    const uint8_t *data;
    size_t size;
};

Payload payload_of(const rtattr *rta)
{
    return {static_cast<unsigned short>(rta->rta_type & NLA_TYPE_MASK), static_cast<const uint8_t *>(RTA_DATA(rta)),
            RTA_PAYLOAD(rta)};
}

// The message's family header, or null when the message is shorter.
template <typename Header>
const Header *family_header(const nlmsghdr *msg)
{
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(Header)))
        return nullptr;
    return static_cast<const Header *>(NLMSG_DATA(msg));
}

bool read_u32(const Payload &payload, uint32_t &value)
{
    if (payload.size < sizeof(value))
        return false;
    std::memcpy(&value, payload.data, sizeof(value));
    return true;
}

// A name attribute into a field: at most size - 1 bytes, always terminated.
template <size_t N>
void copy_name(char (&field)[N], const Payload &payload)
{
    const size_t n = strnlen(reinterpret_cast<const char *>(payload.data), std::min(payload.size, N - 1));
    std::memcpy(field, payload.data, n);
    field[n] = '\0';
}

// A link-layer address into its field and length; one longer than the field is left out.
template <size_t N>
void copy_lladdr(uint8_t (&field)[N], uint8_t &length, const Payload &payload)
{
    if (payload.size > N)
        return;
    std::memcpy(field, payload.data, payload.size);
    length = static_cast<uint8_t>(payload.size);
}

// An address of the family's length into an IP address record; a payload of
// another length leaves the record empty (version 0).
void copy_ip(network_ip_address &ip, int family, const Payload &payload)
{
    const size_t want = family == AF_INET ? 4 : 16;
    if (payload.size != want)
        return;
    ip.version = family == AF_INET ? NETWORK_IP_VERSION_4 : NETWORK_IP_VERSION_6;
    std::memcpy(ip.addr, payload.data, want);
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
    // The bridge's per-port messages (AF_BRIDGE) repeat the link's own.
    const auto *ifi = family_header<ifinfomsg>(msg);
    if (ifi == nullptr || ifi->ifi_family != AF_UNSPEC)
        return false;
    nlapi_event_link &link = event.data.link;
    link.ifindex = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    nlwalk::for_each_attribute(msg, sizeof(*ifi), [&](const rtattr *rta) {
        const Payload payload = payload_of(rta);
        uint32_t value = 0;
        switch (payload.type) {
        case IFLA_IFNAME:
            copy_name(link.ifname, payload);
            break;
        case IFLA_MTU:
            if (read_u32(payload, value))
                link.mtu = value;
            break;
        case IFLA_MASTER:
            if (read_u32(payload, value))
                link.master = static_cast<int32_t>(value);
            break;
        case IFLA_OPERSTATE:
            if (payload.size >= 1)
                link.operstate = payload.data[0];
            break;
        case IFLA_GROUP:
            if (read_u32(payload, value))
                link.group = value;
            break;
        case IFLA_ADDRESS:
            copy_lladdr(link.lladdr, link.lladdr_len, payload);
            break;
        case IFLA_IFALIAS:
            copy_name(link.alias, payload);
            break;
        case IFLA_LINKINFO:
            nlwalk::for_each_nested(rta, [&](const rtattr *info) {
                if (payload_of(info).type == IFLA_INFO_KIND)
                    copy_name(link.kind, payload_of(info));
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
    const auto *ifa = family_header<ifaddrmsg>(msg);
    if (ifa == nullptr || !is_ip_family(ifa->ifa_family))
        return false;
    nlapi_event_addr &addr = event.data.addr;
    addr.ifindex = static_cast<int32_t>(ifa->ifa_index);
    addr.family = ifa->ifa_family;
    addr.prefixlen = ifa->ifa_prefixlen;
    addr.scope = ifa->ifa_scope;
    addr.flags = ifa->ifa_flags;
    network_ip_address address{}; // IFA_ADDRESS: the peer where IFA_LOCAL is given, else the address itself
    network_ip_address local{};
    nlwalk::for_each_attribute(msg, sizeof(*ifa), [&](const rtattr *rta) {
        const Payload payload = payload_of(rta);
        uint32_t value = 0;
        switch (payload.type) {
        case IFA_ADDRESS:
            copy_ip(address, ifa->ifa_family, payload);
            break;
        case IFA_LOCAL:
            copy_ip(local, ifa->ifa_family, payload);
            break;
        case IFA_BROADCAST:
            copy_ip(addr.broadcast, ifa->ifa_family, payload);
            break;
        case IFA_LABEL:
            copy_name(addr.label, payload);
            break;
        case IFA_FLAGS: // the whole 32 bits; ifa_flags holds the lower 8
            if (read_u32(payload, value))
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
    // The bridge's forwarding entries (AF_BRIDGE) are no neighbours of an address.
    const auto *ndm = family_header<ndmsg>(msg);
    if (ndm == nullptr || !is_ip_family(ndm->ndm_family))
        return false;
    nlapi_event_neigh &neigh = event.data.neigh;
    neigh.ifindex = ndm->ndm_ifindex;
    neigh.state = ndm->ndm_state;
    nlwalk::for_each_attribute(msg, sizeof(*ndm), [&](const rtattr *rta) {
        const Payload payload = payload_of(rta);
        if (payload.type == NDA_DST)
            copy_ip(neigh.dst, ndm->ndm_family, payload);
        else if (payload.type == NDA_LLADDR)
            copy_lladdr(neigh.lladdr, neigh.lladdr_len, payload);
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

void events_from_datagram(const uint8_t *data, size_t length, unsigned kinds, const char *vrf,
                          std::vector<nlapi_event> &out, DumpWatch *dump)
{
    nlapi_event event;
    nlwalk::for_each_message(data, length, [&](const nlmsghdr *msg) {
        const bool answer = dump != nullptr && dump->port != 0 && msg->nlmsg_pid == dump->port;
        if ((!answer || dump_content(msg, *dump)) && event_from_message(msg, kinds, vrf, event))
            out.push_back(event);
    });
}

} // namespace monitor
