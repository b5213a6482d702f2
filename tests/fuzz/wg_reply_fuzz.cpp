// libFuzzer target for the WireGuard query's answer parser: a device answer
// parsed into a zeroed device record from a buffer of exactly the bytes
// received, optionally with one record allocation failing; the lists are
// walked (each tail where the record says) and freed.
//
// Input: one byte naming the allocation that fails (0: none), then the
// answer's bytes (as received: its header may claim more).
#include "fuzz_support.h"
#include "tunnel_reply.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" void log_add(int, const char *, ...) noexcept {}

namespace {

using fuzz::touch;

int allocations = 0;
int fail_at = 0;

void *failing_calloc(size_t count, size_t size)
{
    ++allocations;
    return allocations == fail_at ? nullptr : std::calloc(count, size);
}

void check_lists(const nlapi_wg_device &dev)
{
    const nlapi_wg_peer *last_peer = nullptr;
    for (const nlapi_wg_peer *peer = dev.first_peer; peer != nullptr; peer = peer->next_peer) {
        touch(peer, sizeof(*peer));
        const nlapi_wg_allowedip *last_ip = nullptr;
        for (const nlapi_wg_allowedip *ip = peer->first_allowedip; ip != nullptr; ip = ip->next_allowedip) {
            touch(ip, sizeof(*ip));
            last_ip = ip;
        }
        if (peer->last_allowedip != last_ip)
            std::abort();
        last_peer = peer;
    }
    if (dev.last_peer != last_peer || std::memchr(dev.ifname, '\0', sizeof(dev.ifname)) == nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t held = size - 1;
    std::unique_ptr<unsigned char[]> answer(new unsigned char[held]);
    std::memcpy(answer.get(), data + 1, held);
    nlapi_wg_device dev;
    std::memset(&dev, 0, sizeof(dev));
    allocations = 0;
    fail_at = data[0];
    wg_reply_parse(reinterpret_cast<const nlmsghdr *>(answer.get()), held, &dev, failing_calloc);
    check_lists(dev);
    nlapi_wg_device_free(&dev);
    return 0;
}
