// The kernel's extended acknowledgements: asked for on every netlink socket
// of the library, read from its error answers into the calling thread's
// record (see kernel_text.h).
#include "kernel_text.h"

#include "last_error.h"

#include <netlink/handlers.h>
#include <netlink/socket.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace {

// ------------------------------------------------------ attribute names

// The attribute spaces of the requests the library sends, and the names of
// their attributes; any other attribute is named by its number.
// `leaf` stands for "no nest", `numbers` for a space whose names are unknown.
enum class Space { leaf, numbers, link, link_info, address, neigh, neigh_table, neigh_table_parms };

struct NamedAttribute {
    Space space;
    uint16_t type;
    const char *name;
    Space nested = Space::leaf; // for a nest, the space of its attributes
};

constexpr NamedAttribute named_attributes[] = {
    {Space::link, IFLA_ADDRESS, "IFLA_ADDRESS"},
    {Space::link, IFLA_IFNAME, "IFLA_IFNAME"},
    {Space::link, IFLA_MTU, "IFLA_MTU"},
    {Space::link, IFLA_LINK, "IFLA_LINK"},
    {Space::link, IFLA_MASTER, "IFLA_MASTER"},
    {Space::link, IFLA_LINKINFO, "IFLA_LINKINFO", Space::link_info},
    {Space::link, IFLA_IFALIAS, "IFLA_IFALIAS"},
    {Space::link, IFLA_GROUP, "IFLA_GROUP"},
    {Space::link, IFLA_NET_NS_FD, "IFLA_NET_NS_FD"},
    {Space::link, IFLA_EXT_MASK, "IFLA_EXT_MASK"},
    {Space::link_info, IFLA_INFO_KIND, "IFLA_INFO_KIND"},
    {Space::link_info, IFLA_INFO_DATA, "IFLA_INFO_DATA", Space::numbers},
    {Space::address, IFA_ADDRESS, "IFA_ADDRESS"},
    {Space::address, IFA_LOCAL, "IFA_LOCAL"},
    {Space::address, IFA_LABEL, "IFA_LABEL"},
    {Space::address, IFA_BROADCAST, "IFA_BROADCAST"},
    {Space::neigh, NDA_DST, "NDA_DST"},
    {Space::neigh, NDA_LLADDR, "NDA_LLADDR"},
    {Space::neigh_table, NDTA_NAME, "NDTA_NAME"},
    {Space::neigh_table, NDTA_PARMS, "NDTA_PARMS", Space::neigh_table_parms},
    {Space::neigh_table_parms, NDTPA_IFINDEX, "NDTPA_IFINDEX"},
    {Space::neigh_table_parms, NDTPA_BASE_REACHABLE_TIME, "NDTPA_BASE_REACHABLE_TIME"},
};

const NamedAttribute *named_attribute(Space space, uint16_t type)
{
    for (const NamedAttribute &named : named_attributes)
        if (named.space == space && named.type == type)
            return &named;
    return nullptr;
}

struct Layout {
    size_t family_header;
    Space space;
};

// Where a request's attributes start and in which space, by its type; none
// for a type whose family header is not known here.
std::optional<Layout> layout_of(uint16_t type, KernelProtocol protocol)
{
    if (protocol == KernelProtocol::generic)
        return Layout{GENL_HDRLEN, Space::numbers};
    if (type >= RTM_NEWLINK && type <= RTM_SETLINK)
        return Layout{sizeof(ifinfomsg), Space::link};
    if (type >= RTM_NEWADDR && type <= RTM_GETADDR)
        return Layout{sizeof(ifaddrmsg), Space::address};
    if (type >= RTM_NEWNEIGH && type <= RTM_GETNEIGH)
        return Layout{sizeof(ndmsg), Space::neigh};
    if (type >= RTM_NEWQDISC && type <= RTM_GETTFILTER)
        return Layout{sizeof(tcmsg), Space::numbers};
    if (type >= RTM_NEWNEIGHTBL && type <= RTM_SETNEIGHTBL)
        return Layout{sizeof(ndtmsg), Space::neigh_table};
    return std::nullopt;
}

// Text appended to a fixed buffer, cut at its end.
class Line {
public:
    Line(char *buf, size_t size) noexcept : buf_(buf), size_(size) { buf_[0] = '\0'; }
    void add(const char *format, ...) noexcept __attribute__((format(printf, 2, 3)))
    {
        if (used_ + 1 >= size_)
            return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf_ + used_, size_ - used_, format, args);
        va_end(args);
        if (n > 0)
            used_ = std::min(size_ - 1, used_ + static_cast<size_t>(n));
    }
    bool empty() const noexcept { return used_ == 0; }

private:
    char *buf_;
    size_t size_;
    size_t used_ = 0;
};

// A request as far as it is in memory.
struct RequestBytes {
    const unsigned char *bytes;
    size_t len;
};

// Names the attribute that starts at or contains `offset` (counted from the
// request's netlink header), through the nests that hold it:
// "IFLA_LINKINFO/IFLA_INFO_DATA/attribute 1". Without such an attribute in
// the bytes at hand, "the attribute at byte N".
void name_attribute(Line &line, RequestBytes req, KernelProtocol protocol, uint32_t offset)
{
    if (req.len < NLMSG_HDRLEN) {
        line.add("the attribute at byte %u", static_cast<unsigned>(offset));
        return;
    }
    nlmsghdr header;
    std::memcpy(&header, req.bytes, sizeof(header));
    const std::optional<Layout> layout = layout_of(header.nlmsg_type, protocol);
    size_t end = layout ? std::min(req.len, static_cast<size_t>(header.nlmsg_len)) : 0;
    size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(layout ? layout->family_header : 0);
    Space space = layout ? layout->space : Space::numbers;
    struct Step {
        uint16_t type;
        Space space;
    } path[8];
    size_t depth = 0;
    while (at + NLA_HDRLEN <= end && offset >= at && depth < std::size(path)) {
        nlattr attr;
        std::memcpy(&attr, req.bytes + at, sizeof(attr));
        if (attr.nla_len < NLA_HDRLEN)
            break;
        const size_t attr_end = std::min(end, at + attr.nla_len);
        if (offset >= attr_end) {
            at += NLA_ALIGN(attr.nla_len);
            continue;
        }
        const auto type = static_cast<uint16_t>(attr.nla_type & NLA_TYPE_MASK);
        path[depth++] = {type, space};
        const NamedAttribute *named = named_attribute(space, type);
        Space nested = named != nullptr ? named->nested : Space::leaf;
        if (nested == Space::leaf && (attr.nla_type & NLA_F_NESTED) != 0)
            nested = Space::numbers;
        if (offset == at || nested == Space::leaf)
            break;
        space = nested;
        at += NLA_HDRLEN;
        end = attr_end;
    }
    if (depth == 0) {
        line.add("the attribute at byte %u", static_cast<unsigned>(offset));
        return;
    }
    for (size_t i = 0; i < depth; ++i) {
        const NamedAttribute *named = named_attribute(path[i].space, path[i].type);
        const char *separator = i == 0 ? "" : "/";
        if (named != nullptr)
            line.add("%s%s", separator, named->name);
        else
            line.add("%sattribute %u", separator, static_cast<unsigned>(path[i].type));
    }
}

// An attribute the request lacks, named in the request's own space.
void name_missing_attribute(Line &line, RequestBytes req, KernelProtocol protocol, uint32_t type)
{
    Space space = Space::numbers;
    if (req.len >= NLMSG_HDRLEN) {
        nlmsghdr header;
        std::memcpy(&header, req.bytes, sizeof(header));
        if (const std::optional<Layout> layout = layout_of(header.nlmsg_type, protocol))
            space = layout->space;
    }
    const NamedAttribute *named = type <= UINT16_MAX ? named_attribute(space, static_cast<uint16_t>(type)) : nullptr;
    if (named != nullptr)
        line.add("%s", named->name);
    else
        line.add("%u", static_cast<unsigned>(type));
}

// ------------------------------------------------------- the answer

struct ExtAck {
    const char *msg = nullptr; // terminated within the answer
    bool has_offset = false;
    uint32_t offset = 0;
    bool has_missing = false;
    uint32_t missing_type = 0;
};

bool read_u32(const nlattr &attr, const unsigned char *payload, uint32_t &value)
{
    if (attr.nla_len < NLA_HDRLEN + sizeof(uint32_t))
        return false;
    std::memcpy(&value, payload, sizeof(value));
    return true;
}

// The extended acknowledgement attributes of an error answer.
ExtAck read_ext_ack(const nlmsghdr *answer, size_t held)
{
    ExtAck ack;
    const size_t end = std::min(held, static_cast<size_t>(answer->nlmsg_len));
    if ((answer->nlmsg_flags & NLM_F_ACK_TLVS) == 0 || end < NLMSG_LENGTH(sizeof(nlmsgerr)))
        return ack;
    const auto *bytes = reinterpret_cast<const unsigned char *>(answer);
    nlmsgerr err;
    std::memcpy(&err, bytes + NLMSG_HDRLEN, sizeof(err));
    // The copy of the request: its header alone when the kernel capped it.
    size_t at = NLMSG_HDRLEN + sizeof(nlmsgerr);
    if ((answer->nlmsg_flags & NLM_F_CAPPED) == 0 && err.msg.nlmsg_len > NLMSG_HDRLEN)
        at += NLMSG_ALIGN(err.msg.nlmsg_len - NLMSG_HDRLEN);
    while (at + NLA_HDRLEN <= end) {
        nlattr attr;
        std::memcpy(&attr, bytes + at, sizeof(attr));
        if (attr.nla_len < NLA_HDRLEN || at + attr.nla_len > end)
            break;
        const unsigned char *payload = bytes + at + NLA_HDRLEN;
        const size_t payload_len = attr.nla_len - NLA_HDRLEN;
        switch (attr.nla_type & NLA_TYPE_MASK) {
        case NLMSGERR_ATTR_MSG:
            if (payload_len > 0 && std::memchr(payload, '\0', payload_len) != nullptr)
                ack.msg = reinterpret_cast<const char *>(payload);
            break;
        case NLMSGERR_ATTR_OFFS:
            ack.has_offset = read_u32(attr, payload, ack.offset);
            break;
        case NLMSGERR_ATTR_MISS_TYPE:
            ack.has_missing = read_u32(attr, payload, ack.missing_type);
            break;
        default:
            break;
        }
        at += NLA_ALIGN(attr.nla_len);
    }
    return ack;
}

// The request the kernel refused: the caller's, or the answer's copy.
RequestBytes refused_request(const nlmsghdr *answer, size_t held, const nlmsghdr *request)
{
    if (request != nullptr)
        return {reinterpret_cast<const unsigned char *>(request), request->nlmsg_len};
    if ((answer->nlmsg_flags & NLM_F_CAPPED) != 0)
        return {nullptr, 0};
    const size_t copy_at = NLMSG_HDRLEN + offsetof(nlmsgerr, msg);
    const size_t end = std::min(held, static_cast<size_t>(answer->nlmsg_len));
    if (end < copy_at)
        return {nullptr, 0};
    return {reinterpret_cast<const unsigned char *>(answer) + copy_at, end - copy_at};
}

int answer_code(const nlmsghdr *answer, size_t held)
{
    if (answer->nlmsg_type != NLMSG_ERROR || std::min(held, static_cast<size_t>(answer->nlmsg_len)) <
                                                 NLMSG_LENGTH(sizeof(nlmsgerr)))
        return 0;
    nlmsgerr err;
    std::memcpy(&err, reinterpret_cast<const unsigned char *>(answer) + NLMSG_HDRLEN, sizeof(err));
    return err.error;
}

// The answer's line is written on the stack: a line of the kernel is short,
// and the configuration path allocates nothing.
constexpr size_t kernel_line_size = 512;

// libnl's error callback: keeps the text and stops as libnl's default does,
// so that the call's result is libnl's own.
int keep_libnl_error(struct sockaddr_nl *, struct nlmsgerr *err, void *) noexcept
{
    const auto *header = reinterpret_cast<const unsigned char *>(err) - NLMSG_HDRLEN;
    const auto *answer = reinterpret_cast<const nlmsghdr *>(header);
    keep_kernel_text(answer, answer->nlmsg_len, nullptr, KernelProtocol::route);
    return NL_STOP;
}

} // namespace

void ask_for_kernel_text(int fd) noexcept
{
    const int saved_errno = errno;
    const int one = 1;
    (void)setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
    errno = saved_errno;
}

void ask_for_kernel_text(struct nl_sock *sock) noexcept
{
    ask_for_kernel_text(nl_socket_get_fd(sock));
    nl_socket_modify_err_cb(sock, NL_CB_CUSTOM, keep_libnl_error, nullptr);
}

bool read_kernel_text(const nlmsghdr *answer, size_t held, const nlmsghdr *request, KernelProtocol protocol,
                      KernelText &text) noexcept
{
    text = KernelText{};
    if (held < NLMSG_HDRLEN)
        return false;
    const int code = answer_code(answer, held);
    if (code == 0)
        return false;
    text.code = code < 0 && code != INT32_MIN ? -code : EIO;
    const ExtAck ack = read_ext_ack(answer, held);
    const bool has_msg = ack.msg != nullptr && ack.msg[0] != '\0';
    if (!has_msg && !ack.has_offset && !ack.has_missing)
        return false;
    if (has_msg)
        std::snprintf(text.message, sizeof(text.message), "%s", ack.msg);
    if (ack.has_offset) {
        Line attribute(text.attribute, sizeof(text.attribute));
        name_attribute(attribute, refused_request(answer, held, request), protocol, ack.offset);
    }
    if (ack.has_missing) {
        Line missing(text.missing_attribute, sizeof(text.missing_attribute));
        name_missing_attribute(missing, refused_request(answer, held, request), protocol, ack.missing_type);
    }
    return true;
}

void kernel_text_line(const KernelText &text, char *buf, size_t size) noexcept
{
    Line line(buf, size);
    line.add("kernel: %s", text.message[0] != '\0' ? text.message : "refused");
    if (text.attribute[0] != '\0')
        line.add(" (attribute %s)", text.attribute);
    if (text.missing_attribute[0] != '\0')
        line.add(" (missing attribute %s)", text.missing_attribute);
}

void kernel_text_line(const nlmsghdr *answer, size_t held, const nlmsghdr *request, KernelProtocol protocol,
                      char *buf, size_t size) noexcept
{
    KernelText text;
    if (read_kernel_text(answer, held, request, protocol, text))
        kernel_text_line(text, buf, size);
    else if (size > 0)
        buf[0] = '\0';
}

void keep_kernel_text(const nlmsghdr *answer, size_t held, const nlmsghdr *request, KernelProtocol protocol) noexcept
{
    const int saved_errno = errno;
    KernelText text;
    if (read_kernel_text(answer, held, request, protocol, text)) {
        char line[kernel_line_size];
        kernel_text_line(text, line, sizeof(line));
        last_error_add_kernel(text, line);
    } else if (text.code != 0) {
        last_error_note_kernel_code(text.code);
    }
    errno = saved_errno;
}
