// libFuzzer target for the QoS report's reading of a filter's counters from
// an RTM_NEWTFILTER message (its first action's statistics, or its own):
// one message, in a buffer of exactly its length, as libnl hands each
// message of a classifier dump to the report.
//
// Input: the message's bytes; its length field is the input's length (libnl
// passes on only whole messages).
#include "fuzz_checks.h"
#include "fuzz_support.h"
#include "qos_internal.h"

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(nlmsghdr) || size > UINT32_MAX)
        return 0;
    auto message = std::make_unique<unsigned char[]>(size);
    std::memcpy(message.get(), data, size);
    auto *hdr = reinterpret_cast<nlmsghdr *>(message.get());
    hdr->nlmsg_len = static_cast<uint32_t>(size);
    const qos::FilterCounters found = qos::filter_counters(hdr);
    fuzz::touch(&found.source, sizeof(found.source));
    fuzz::touch(found.first_action.data(), sizeof(found.first_action));
    return 0;
}
