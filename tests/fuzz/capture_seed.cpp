// Captures the link and address dumps of the current namespace as a seed for
// ifaddrs_fuzz: each kept datagram as one record, its messages given the
// target's port id and sequence numbers.
#include "ipaddrs/getifaddrs.h"

#include <linux/rtnetlink.h>

#include <cstdio>
#include <ctime>

namespace {

// Rewrites the headers in place. NLMSG_NEXT subtracts from the local signed copy of the size, so
// chunk.size still holds the full length when the caller writes the datagram out.
void readdress(netlink_res &chunk, uint32_t pid, uint32_t seq)
{
    int size = static_cast<int>(chunk.size);
    for (nlmsghdr *nlh = chunk.nlh; NLMSG_OK(nlh, size); nlh = NLMSG_NEXT(nlh, size)) {
        nlh->nlmsg_pid = pid;
        nlh->nlmsg_seq = seq;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED-FILE\n", argv[0]);
        return 2;
    }
    netlink_handle h{};
    h.fd = -1;
    if (__netlink_open(&h) != 0)
        return 1;
    h.seq = static_cast<uint32_t>(time(nullptr));
    // Kept because h.seq moves on for the second request, and both dumps are read back from the
    // one list in h.nlm_list.
    const uint32_t link_seq = h.seq;
    int status = __netlink_request(&h, RTM_GETLINK);
    ++h.seq;
    if (status == 0)
        status = __netlink_request(&h, RTM_GETADDR);
    FILE *out = status == 0 ? std::fopen(argv[1], "wb") : nullptr;
    for (netlink_res *chunk = h.nlm_list; out != nullptr && chunk != nullptr; chunk = chunk->next) {
        // 0 for a link chunk and 1 for an address chunk, which gives sequence number 100 or 101.
        // With port id 4242, these are the values ifaddrs_fuzz puts in its handle.
        const int addr_dump = chunk->seq != link_seq;
        readdress(*chunk, 4242, 100 + static_cast<uint32_t>(addr_dump));
        // Low byte first: a size of 3000 (0x0bb8) is written as b8 0b. The control byte has only
        // bit 0 in use, so the target replays the datagram as untruncated and sent by the kernel.
        const unsigned char head[3] = {static_cast<unsigned char>(chunk->size & 0xff),
                                       static_cast<unsigned char>(chunk->size >> 8),
                                       static_cast<unsigned char>(addr_dump)};
        std::fwrite(head, 1, sizeof(head), out);
        std::fwrite(chunk->nlh, 1, chunk->size, out);
    }
    if (out != nullptr)
        status = std::fclose(out);
    __netlink_free_handle(&h);
    __netlink_close(&h);
    return status == 0 ? 0 : 1;
}
