// One rtnetlink dump in the namespace of the calling thread, read message by
// message, for the facts the library's records do not carry (an address's
// peer, a link's alternative names, a neighbour's times, a qdisc's queue):
//
//   ifaddrmsg all{};
//   tools::rtnl_dump(RTM_GETADDR, all, [&](const nlmsghdr &message) {
//       const auto *ifa = tools::payload<ifaddrmsg>(message);
//       const tools::Attributes at(message, sizeof(ifaddrmsg), IFA_MAX);
//       if (const rtattr *local = at[IFA_LOCAL]) ...
//   });
#ifndef NLAPI_TOOLS_RTNL_DUMP_H
#define NLAPI_TOOLS_RTNL_DUMP_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tools {

// The family header of a message (ifinfomsg, ifaddrmsg, ndmsg, tcmsg, ...).
template <class Header>
const Header *payload(const nlmsghdr &message)
{
    return static_cast<const Header *>(NLMSG_DATA(&message));
}

// The attributes of a message after its family header, or of a nest: for
// each type up to `max` the last attribute of that type (null when absent),
// and every attribute in order.
class Attributes {
public:
    Attributes(const nlmsghdr &message, size_t header_size, unsigned max);
    Attributes(const rtattr *nest, unsigned max);
    const rtattr *operator[](unsigned type) const { return type < table_.size() ? table_[type] : nullptr; }
    const std::vector<const rtattr *> &all() const { return all_; }

private:
    void parse(const rtattr *first, size_t length, unsigned max);
    std::vector<const rtattr *> table_;
    std::vector<const rtattr *> all_;
};

// An attribute's payload as a value; 0 or "" when it is too short.
uint8_t attr_u8(const rtattr *attr);
uint32_t attr_u32(const rtattr *attr);
std::string attr_string(const rtattr *attr); // up to the terminator
// The payload bytes (an address).
std::vector<uint8_t> attr_bytes(const rtattr *attr);

using DumpVisit = std::function<void(const nlmsghdr &message)>;

// Dumps `type` (RTM_GETLINK, RTM_GETADDR, RTM_GETNEIGH, RTM_GETQDISC, ...)
// with this family header and hands each answer to `visit`. A dump the
// kernel interrupts (the table changed meanwhile) is started again, a few
// times; false with errno set when the socket failed, the kernel refused
// the dump or it kept being interrupted.
bool rtnl_dump(uint16_t type, const void *header, size_t header_size, const DumpVisit &visit);

template <class Header>
bool rtnl_dump(uint16_t type, const Header &header, const DumpVisit &visit)
{
    return rtnl_dump(type, &header, sizeof(header), visit);
}

} // namespace tools

#endif
