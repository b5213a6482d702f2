// libFuzzer target for the event monitor's decoder: one datagram through
// events_from_datagram, in a buffer of exactly its length, every event it
// gives read whole.
//
// Input: one byte, the kinds asked for (NLAPI_MONITOR_* bits, any value;
// with 0x80, the datagram is read as the answer of the monitor's own dump,
// its first message's port and sequence number those the dump waits for),
// then the datagram. Seeds: notifications and dump answers of every kind the
// monitor reads, captured with monitor_capture_seed (see
// capture-monitor-seeds), and the two inputs whose last length is not a
// multiple of 4.
#include "fuzz_support.h"
#include "monitor_message.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned kinds = data[0];
    const size_t length = size - 1;
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[length == 0 ? 1 : length]);
    std::memcpy(datagram.get(), data + 1, length);
    monitor::DumpWatch watch;
    if ((kinds & 0x80) != 0 && length >= sizeof(nlmsghdr)) {
        nlmsghdr first;
        std::memcpy(&first, datagram.get(), sizeof(first));
        watch = {first.nlmsg_pid, first.nlmsg_seq};
    }
    std::vector<nlapi_event> events;
    monitor::events_from_datagram(datagram.get(), length, kinds & 0x7f, "fuzz", events, &watch);
    fuzz::touch(&watch, sizeof(watch));
    for (const nlapi_event &event : events)
        fuzz::touch(&event, sizeof(event));
    return 0;
}
