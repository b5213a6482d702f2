// Captures seeds for monitor_message_fuzz in the current namespace: every
// datagram of the notifications that a shell command's changes give, then of
// a link, an address and a neighbour dump, each in a file of its own behind
// the kinds byte (every kind; a dump's with 0x80, read as the answer of the
// monitor's own dump).
//
//   monitor_capture_seed OUT_DIR COMMAND
// writes OUT_DIR/notification-1, ..., OUT_DIR/dump-link-1, ...
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned char every_kind = 0x0f;
constexpr unsigned char own_dump = 0x80;

bool write_seed(const std::string &path, unsigned char kinds, const unsigned char *bytes, size_t size)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool written = std::fputc(kinds, out) != EOF && std::fwrite(bytes, 1, size, out) == size;
    return std::fclose(out) == 0 && written;
}

// True when the datagram holds the end of a dump (NLMSG_DONE or NLMSG_ERROR).
bool ends_dump(const unsigned char *data, ssize_t size)
{
    for (ssize_t at = 0; size - at >= static_cast<ssize_t>(sizeof(nlmsghdr));) {
        const auto *msg = reinterpret_cast<const nlmsghdr *>(data + at);
        if (msg->nlmsg_type == NLMSG_DONE || msg->nlmsg_type == NLMSG_ERROR)
            return true;
        if (msg->nlmsg_len < sizeof(nlmsghdr))
            return false;
        at += static_cast<ssize_t>(NLMSG_ALIGN(msg->nlmsg_len));
    }
    return false;
}

// Writes every datagram waiting on sock as PREFIX-N; with `dump`, reads until
// the dump's end. False when a read or a write failed.
bool save_datagrams(int sock, const std::string &prefix, bool dump)
{
    std::vector<unsigned char> room(65536);
    for (int n = 1;; ++n) {
        const ssize_t got = recv(sock, room.data(), room.size(), dump ? 0 : MSG_DONTWAIT);
        if (got < 0)
            return !dump && (errno == EAGAIN || errno == EWOULDBLOCK);
        const unsigned char kinds = dump ? every_kind | own_dump : every_kind;
        if (!write_seed(prefix + "-" + std::to_string(n), kinds, room.data(), static_cast<size_t>(got)))
            return false;
        if (dump && ends_dump(room.data(), got))
            return true;
    }
}

bool dump(int sock, uint16_t type, const std::string &prefix)
{
    struct {
        nlmsghdr n;
        rtgenmsg g;
    } req{};
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(req.g));
    req.n.nlmsg_type = type;
    req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.n.nlmsg_seq = type;
    req.g.rtgen_family = AF_UNSPEC;
    return send(sock, &req, req.n.nlmsg_len, 0) == static_cast<ssize_t>(req.n.nlmsg_len) &&
           save_datagrams(sock, prefix, true);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: monitor_capture_seed OUT_DIR COMMAND\n");
        return 2;
    }
    const std::string out = argv[1];
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        std::perror("monitor_capture_seed: socket");
        return 1;
    }
    for (int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_NEIGH})
        if (setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
            std::perror("monitor_capture_seed: group");
            return 1;
        }
    if (std::system(argv[2]) != 0) {
        std::fprintf(stderr, "monitor_capture_seed: the command failed\n");
        return 1;
    }
    if (!save_datagrams(sock, out + "/notification", false)) {
        std::perror("monitor_capture_seed: notifications");
        return 1;
    }
    const int groups[] = {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_NEIGH};
    for (int group : groups)
        setsockopt(sock, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof(group));
    if (!dump(sock, RTM_GETLINK, out + "/dump-link") || !dump(sock, RTM_GETADDR, out + "/dump-addr") ||
        !dump(sock, RTM_GETNEIGH, out + "/dump-neigh")) {
        std::perror("monitor_capture_seed: dumps");
        return 1;
    }
    close(sock);
    return 0;
}
