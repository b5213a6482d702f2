// libFuzzer target for the address list's reply parsing: arbitrary datagrams
// are judged as replies to the link or the address dump, the kept ones are
// built into a struct ifaddrs block, and every entry is read back.
//
// Input: records of a 2-byte little-endian length, a control byte (bit 0: the
// address dump rather than the link dump, bit 1: from a user-space sender,
// bit 2: truncated), then the datagram's bytes.
#include "fuzz_support.h"
#include "getifaddrs.h"
#include "ifaddrs_build.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netpacket/packet.h>
#include <vector>

namespace {

constexpr uint32_t kPid = 4242;
constexpr uint32_t kLinkSeq = 100;

struct Chunk {
    netlink_res res;
    std::unique_ptr<uint32_t[]> bytes; // 4-byte aligned, as a received datagram is
};

using fuzz::touch;

void read_back(const ifaddrs *head)
{
    for (const ifaddrs *ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name != nullptr)
            touch(ifa->ifa_name, std::strlen(ifa->ifa_name));
        for (const sockaddr *sa : {ifa->ifa_addr, ifa->ifa_netmask, ifa->ifa_broadaddr}) {
            if (sa == nullptr)
                continue;
            if (sa->sa_family == AF_PACKET) {
                // A slot holds up to 24 link-layer bytes; sll_halen of an address entry whose
                // family claims AF_PACKET is whatever bytes the message put there.
                const auto *ll = reinterpret_cast<const sockaddr_ll_max *>(sa);
                touch(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr)));
            } else {
                touch(sa, sizeof(union ifaddrs_sockaddr));
            }
        }
        touch(&ifa->ifa_flags, sizeof(ifa->ifa_flags));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<Chunk> chunks;
    netlink_handle h{};
    h.fd = -1;
    h.pid = kPid;
    size_t at = 0;
    bool request_over[2] = {false, false};
    while (at + 3 <= size) {
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 3);
        const uint8_t control = data[at + 2];
        at += 3;
        const int request = control & 1;
        h.seq = kLinkSeq + static_cast<uint32_t>(request);
        Chunk chunk{netlink_res{nullptr, nullptr, length, h.seq},
                    std::make_unique<uint32_t[]>(length / 4 + 1)};
        std::memcpy(chunk.bytes.get(), data + at, length);
        chunk.res.nlh = reinterpret_cast<nlmsghdr *>(chunk.bytes.get());
        at += length;
        if (request_over[request])
            continue;
        const auto verdict = ifaddrs_build::judge_datagram(h, (control & 2) ? 99 : 0, (control & 4) ? MSG_TRUNC : 0,
                                                           chunk.res.nlh, length);
        if (verdict == ifaddrs_build::Datagram::failed)
            return 0;
        if (verdict == ifaddrs_build::Datagram::ignored)
            continue;
        request_over[request] = verdict == ifaddrs_build::Datagram::done;
        chunks.push_back(std::move(chunk));
    }
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        chunks[i].res.next = &chunks[i + 1].res;
    h.nlm_list = chunks.empty() ? nullptr : &chunks[0].res;
    h.end_ptr = chunks.empty() ? nullptr : &chunks.back().res;
    ifaddrs *head = nullptr;
    if (ifaddrs_build::build_ifaddrs(h, &head) == 0) {
        read_back(head);
        freeifaddrs(head);
    } else if (head != nullptr) {
        std::abort(); // a failed build leaves no list behind
    }
    return 0;
}
