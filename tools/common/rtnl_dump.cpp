#include "rtnl_dump.h"

#include "fd_owner.h"
#include "netlink_exchange.h"
#include "netlink_walk.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>

namespace tools {
namespace {

// The answers of one dump, kept until it ended whole.
struct Kept {
    std::vector<std::vector<uint8_t>> messages;
    bool out_of_memory = false;
};

void keep_message(const nlmsghdr *message, void *context) noexcept
{
    auto *kept = static_cast<Kept *>(context);
    const auto *bytes = reinterpret_cast<const uint8_t *>(message);
    try {
        kept->messages.emplace_back(bytes, bytes + message->nlmsg_len);
    } catch (const std::bad_alloc &) {
        kept->out_of_memory = true;
    }
}

void forget_messages(void *context) noexcept
{
    auto *kept = static_cast<Kept *>(context);
    kept->messages.clear();
    kept->out_of_memory = false;
}

} // namespace

Attributes::Attributes(const nlmsghdr &message, size_t header_size, unsigned max)
{
    // Attributes start after the aligned family header: with 20 bytes of it, at 16 + 20 = 36. A
    // message that ends before that gives length 0 instead of wrapping around.
    const size_t start = NLMSG_LENGTH(NLMSG_ALIGN(header_size));
    const size_t length = message.nlmsg_len > start ? message.nlmsg_len - start : 0;
    parse(reinterpret_cast<const rtattr *>(reinterpret_cast<const uint8_t *>(&message) + start), length, max);
}

Attributes::Attributes(const rtattr *nest, unsigned max)
{
    // A missing nest gives a table of nulls, so nested lookups need no check of their own.
    if (nest == nullptr || nest->rta_len < RTA_LENGTH(0)) {
        table_.assign(max + 1, nullptr);
        return;
    }
    parse(static_cast<const rtattr *>(RTA_DATA(nest)), RTA_PAYLOAD(nest), max);
}

void Attributes::parse(const rtattr *first, size_t length, unsigned max)
{
    table_.assign(max + 1, nullptr);
    nlwalk::for_each(first, static_cast<ptrdiff_t>(length), [&](const rtattr *attr) {
        all_.push_back(attr);
        const unsigned type = attr->rta_type & NLA_TYPE_MASK;
        if (type <= max)
            table_[type] = attr;
    });
}

// Absent or too short reads as 0, the same as a real zero.
uint8_t attr_u8(const rtattr *attr)
{
    return attr != nullptr && RTA_PAYLOAD(attr) >= 1 ? *static_cast<const uint8_t *>(RTA_DATA(attr)) : 0;
}

uint32_t attr_u32(const rtattr *attr)
{
    uint32_t value = 0;
    if (attr != nullptr && RTA_PAYLOAD(attr) >= sizeof(value))
        std::memcpy(&value, RTA_DATA(attr), sizeof(value));
    return value;
}

std::string attr_string(const rtattr *attr)
{
    if (attr == nullptr)
        return "";
    const auto *text = static_cast<const char *>(RTA_DATA(attr));
    // The payload may lack a terminating zero, so its length bounds the search.
    return std::string(text, strnlen(text, RTA_PAYLOAD(attr)));
}

std::vector<uint8_t> attr_bytes(const rtattr *attr)
{
    if (attr == nullptr)
        return {};
    const auto *bytes = static_cast<const uint8_t *>(RTA_DATA(attr));
    return {bytes, bytes + RTA_PAYLOAD(attr)};
}

bool rtnl_dump(uint16_t type, const void *header, size_t header_size, const DumpVisit &visit)
{
    uint32_t port = 0;
    const FdOwner sock(nlx::open_socket(NETLINK_ROUTE, &port));
    if (!sock.valid())
        return false;
    std::vector<uint8_t> request(NLMSG_SPACE(header_size), 0);
    auto *nlh = reinterpret_cast<nlmsghdr *>(request.data());
    nlh->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(header_size));
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(nlh), header, header_size);
    Kept kept;
    bool interrupted = false;
    if (nlx::dump(sock.get(), nlh, {keep_message, forget_messages, &kept}, &interrupted) != 0)
        return false;
    if (kept.out_of_memory) {
        errno = ENOMEM;
        return false;
    }
    if (interrupted) {
        errno = EAGAIN;
        return false;
    }
    for (const std::vector<uint8_t> &message : kept.messages)
        visit(*reinterpret_cast<const nlmsghdr *>(message.data()));
    return true;
}

} // namespace tools
