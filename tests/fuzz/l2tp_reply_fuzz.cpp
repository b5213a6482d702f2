// libFuzzer target for the L2TP query's reply parser: a session answer and
// a tunnel answer parsed into one reply record, each from a buffer of exactly
// the bytes received, then both endpoints copied out.
//
// Input: up to two records of a 2-byte little-endian length and the answer's
// bytes (as received: its header may claim more).
#include "fuzz_support.h"
#include "tunnel_reply.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" void log_add(int, const char *, ...) noexcept {}

using fuzz::touch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    l2tp_reply reply;
    std::memset(&reply, 0, sizeof(reply));
    size_t at = 0;
    for (int answer = 0; answer < 2 && at + 2 <= size; ++answer) {
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        at += 2;
        std::unique_ptr<unsigned char[]> held(new unsigned char[length]);
        std::memcpy(held.get(), data + at, length);
        at += length;
        reply.ifname = nullptr; // it pointed into the previous answer
        const int rc = l2tp_reply_parse(reinterpret_cast<const nlmsghdr *>(held.get()), length, &reply);
        if (rc != 0 && rc != -1 && rc != -EBADMSG)
            std::abort();
        if (reply.ifname != nullptr)
            touch(reply.ifname, std::strlen(reply.ifname));
    }
    if (reply.cookie_len < 0 || reply.cookie_len > 8 || reply.peer_cookie_len < 0 || reply.peer_cookie_len > 8)
        std::abort();
    network_ip_address local, peer;
    std::memset(&local, 0, sizeof(local));
    std::memset(&peer, 0, sizeof(peer));
    if (l2tp_addr_copy_out(reply.local_ip, &local) == 0 && local.version != 1 && local.version != 2)
        std::abort();
    l2tp_addr_copy_out(reply.peer_ip, &peer);
    touch(&local, sizeof(local));
    touch(&peer, sizeof(peer));
    touch(&reply.stats, sizeof(reply.stats));
    return 0;
}
