// Captures the filters of a classifier dump of the current namespace as
// seeds for qos_filter_fuzz: each RTM_NEWTFILTER message of the kernel's
// answer, its port id and sequence number set to 0, in a file of its own.
//
//   qos_capture_seed IFNAME PARENT PREFIX    (PARENT as tc writes it: 1:, 1:10, ffff:)
// writes PREFIX-1, PREFIX-2, ...
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// "MAJ:" or "MAJ:MIN" in hexadecimal.
bool parse_handle(const char *text, uint32_t &handle)
{
    char *end = nullptr;
    const unsigned long major = std::strtoul(text, &end, 16);
    // No digits before the colon, or no colon at all, is refused. "1:10" gives major 1 and minor
    // 0x10, so handle 0x00010010; "ffff:" gives 0xffff0000.
    if (end == text || *end != ':' || major > 0xffff)
        return false;
    const char *minor_text = end + 1;
    // With an empty minor strtoul is not called and end still points at the colon, so the check
    // below looks at end only when there was a minor to parse.
    const unsigned long minor = *minor_text == '\0' ? 0 : std::strtoul(minor_text, &end, 16);
    if ((*minor_text != '\0' && *end != '\0') || minor > 0xffff)
        return false;
    handle = static_cast<uint32_t>(major << 16 | minor);
    return true;
}

bool write_file(const std::string &path, const void *bytes, size_t size)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool written = std::fwrite(bytes, 1, size, out) == size;
    // The file is closed even after a short write, and a failure to flush buffered bytes counts as
    // a failed write.
    return std::fclose(out) == 0 && written;
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t parent = 0;
    const unsigned ifindex = argc == 4 ? if_nametoindex(argv[1]) : 0;
    // The order matters: argv[2] is read only once argc is known to be 4. An interface name that
    // does not resolve gives index 0 and ends in the usage message too.
    if (argc != 4 || ifindex == 0 || !parse_handle(argv[2], parent)) {
        std::fprintf(stderr, "usage: %s IFNAME PARENT PREFIX\n", argv[0]);
        return 2;
    }
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
        nlmsghdr nlh;
        tcmsg tcm;
    } request{};
    request.nlh = {sizeof(request), RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP, 1, 0};
    request.tcm.tcm_family = AF_UNSPEC;
    request.tcm.tcm_ifindex = static_cast<int>(ifindex);
    request.tcm.tcm_parent = parent;
    // A socket that could not be opened is caught here, before send uses it.
    if (fd < 0 || send(fd, &request, sizeof(request), 0) != static_cast<ssize_t>(sizeof(request))) {
        std::perror("request");
        return 1;
    }
    std::vector<unsigned char> datagram(32768);
    int written = 0;
    // A dump may span several datagrams, so receiving goes on until one holds NLMSG_DONE or
    // NLMSG_ERROR.
    for (bool done = false; !done;) {
        const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
        if (n <= 0) {
            std::perror("receive");
            return 1;
        }
        // Signed, since the aligned step past the last message can take it below zero, which
        // NLMSG_OK then rejects.
        int left = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(datagram.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            done = done || h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR;
            if (h->nlmsg_type != RTM_NEWTFILTER)
                continue;
            h->nlmsg_pid = 0;
            h->nlmsg_seq = 0;
            // Numbering starts at 1 and runs on across datagrams. nlmsg_len leaves out alignment
            // padding, so the file's size equals the message's own length field.
            if (!write_file(std::string(argv[3]) + "-" + std::to_string(++written), h, h->nlmsg_len)) {
                std::perror(argv[3]);
                return 1;
            }
        }
    }
    close(fd);
    std::printf("%d filters\n", written);
    return 0;
}
