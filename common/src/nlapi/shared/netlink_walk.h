// Walking the netlink messages of a datagram and the attributes of a
// message or a nest: the one walk of the library and the tools.
//
// The bytes left are counted in signed arithmetic. The kernel pads every
// record to 4 bytes, but the last one of a run may say it is shorter than
// its padded size (a datagram of 37 bytes holding one message of 37): an
// unsigned count would wrap below zero there, to about 4 G, and the next
// length check would pass over the bytes behind the run. Here a record is
// visited only when its header and its whole length lie inside the run.
#ifndef NLAPI_NETLINK_WALK_H
#define NLAPI_NETLINK_WALK_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nlwalk {

static_assert(NLMSG_ALIGNTO == RTA_ALIGNTO && RTA_ALIGNTO == NLA_ALIGNTO, "messages and attributes align alike");

inline size_t record_len(const nlmsghdr *record) noexcept
{
    return record->nlmsg_len;
}
inline size_t record_len(const rtattr *record) noexcept
{
    return record->rta_len;
}
inline size_t record_len(const nlattr *record) noexcept
{
    return record->nla_len;
}

// Calls visit(record) for every record (nlmsghdr, rtattr or nlattr, const or
// not) of the `size` bytes at `first`, in order, while each lies wholly
// inside them; a record shorter than its header ends the walk. visit returns
// bool (false stops the walk) or nothing. The result is false when visit
// stopped it.
template <class Record, class Visit>
bool for_each(Record *first, ptrdiff_t size, Visit &&visit)
{
    using Byte = std::conditional_t<std::is_const_v<Record>, const unsigned char, unsigned char>;
    auto *at = reinterpret_cast<Byte *>(first);
    ptrdiff_t left = size;
    while (left >= static_cast<ptrdiff_t>(sizeof(Record))) {
        auto *record = reinterpret_cast<Record *>(at);
        const auto len = static_cast<ptrdiff_t>(record_len(record));
        if (len < static_cast<ptrdiff_t>(sizeof(Record)) || len > left)
            return true;
        if constexpr (std::is_same_v<decltype(visit(record)), bool>) {
            if (!visit(record))
                return false;
        } else {
            visit(record);
        }
        const auto step = static_cast<ptrdiff_t>(NLMSG_ALIGN(static_cast<size_t>(len)));
        at += step < left ? step : left;
        left -= step;
    }
    return true;
}

// The messages of a datagram of `size` bytes.
template <class Visit>
bool for_each_message(const void *datagram, size_t size, Visit &&visit)
{
    return for_each(static_cast<const nlmsghdr *>(datagram), static_cast<ptrdiff_t>(size), visit);
}

// The attributes of a message after its family header of `header_size`
// bytes (none when the message is shorter).
template <class Visit>
bool for_each_attribute(const nlmsghdr *message, size_t header_size, Visit &&visit)
{
    const size_t start = NLMSG_LENGTH(NLMSG_ALIGN(header_size));
    if (message->nlmsg_len < start)
        return true;
    const auto *first = reinterpret_cast<const rtattr *>(reinterpret_cast<const unsigned char *>(message) + start);
    return for_each(first, static_cast<ptrdiff_t>(message->nlmsg_len - start), visit);
}

// The attributes nested in an attribute.
template <class Visit>
bool for_each_nested(const rtattr *nest, Visit &&visit)
{
    if (nest->rta_len < RTA_LENGTH(0))
        return true;
    return for_each(static_cast<const rtattr *>(RTA_DATA(nest)), static_cast<ptrdiff_t>(RTA_PAYLOAD(nest)), visit);
}

} // namespace nlwalk

#endif
