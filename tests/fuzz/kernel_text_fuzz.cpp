// libFuzzer target for the reader of the kernel's extended acknowledgements:
// an error answer, held in a buffer of exactly the bytes received, worded
// into a line of the size given, with the offending attribute looked up in
// the caller's request or in the answer's copy of it; then kept in the
// thread's reason, which is read back whole.
//
// Input: a control byte (bit 0: a generic netlink request, bit 1: the
// caller's request is given, bits 2-3: the line's size, 1, 24, 80 or 512
// bytes), a 2-byte little-endian length and that many bytes of the request,
// then the answer's bytes.
#include "fuzz_support.h"
#include "kernel_text.h"
#include "last_error.h"
#include "nlapi.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using fuzz::touch;

namespace {

// A buffer of exactly `size` bytes (none past it for the sanitizers to miss),
// 4-byte aligned as a received datagram or a request record is.
std::unique_ptr<uint32_t[]> held_copy(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint32_t[]> copy(new uint32_t[(size + 3) / 4]);
    std::memcpy(copy.get(), data, size);
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t control = data[0];
    const KernelProtocol protocol = (control & 1) != 0 ? KernelProtocol::generic : KernelProtocol::route;
    constexpr size_t line_sizes[] = {1, 24, 80, 512};
    const size_t line_size = line_sizes[(control >> 2) & 3];
    const size_t request_len = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
    const uint8_t *answer_bytes = data + 3 + request_len;
    const size_t answer_len = size - 3 - request_len;

    // The caller's request is its own record: its nlmsg_len never claims more than the record.
    std::unique_ptr<uint32_t[]> request;
    if ((control & 2) != 0 && request_len >= NLMSG_HDRLEN) {
        request = held_copy(data + 3, request_len);
        auto *header = reinterpret_cast<nlmsghdr *>(request.get());
        header->nlmsg_len = std::min<uint32_t>(header->nlmsg_len, static_cast<uint32_t>(request_len));
    }
    const auto *request_header = reinterpret_cast<const nlmsghdr *>(request.get());
    const std::unique_ptr<uint32_t[]> answer = held_copy(answer_bytes, answer_len);
    const auto *answer_header = reinterpret_cast<const nlmsghdr *>(answer.get());

    std::unique_ptr<char[]> line(new char[line_size]);
    kernel_text_line(answer_header, answer_len, request_header, protocol, line.get(), line_size);
    if (strnlen(line.get(), line_size) >= line_size)
        std::abort(); // a line is always terminated inside its buffer
    {
        const LastErrorScope call;
        keep_kernel_text(answer_header, answer_len, request_header, protocol);
    }
    const char *reason = nlapi_last_error();
    touch(reason, std::strlen(reason));
    if (std::strlen(reason) > last_error::text_limit + 48)
        std::abort();
    return 0;
}
