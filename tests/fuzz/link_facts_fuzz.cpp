// libFuzzer target for the nlapi tool's reading of a VRF's link and address
// dumps (tools/nlapi/link_facts.cpp, what `nlapi show` adds to the library's
// records): datagrams of either dump, their messages walked as the dump
// reader walks them, each read into the table, then every field of the
// table read back and turned into ip's words.
//
// Input: the records of the address list's target (its seeds serve): a
// 2-byte little-endian length, a control byte (bit 0: the address dump
// rather than the link dump), then the datagram's bytes.
#include "fuzz_support.h"
#include "ip_words.h"
#include "link_facts.h"
#include "netlink_exchange.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// The dumps themselves are not run: their socket calls are never reached.
int nlx::open_socket(int, uint32_t *, const SocketSetup &, SocketStep *) noexcept
{
    return -1;
}
int nlx::dump(int, nlmsghdr *, const DumpVisitor &, bool *, const RefusalHook &) noexcept
{
    return -1;
}

namespace {

void touch_text(const std::string &text)
{
    fuzz::touch(text.data(), text.size());
}

void read_back(const cli::LinkTable &table)
{
    for (const auto &[index, facts] : table) {
        for (const std::string *text : {&facts.operstate, &facts.master, &facts.kind, &facts.broadcast})
            touch_text(*text);
        for (const std::string &name : facts.altnames)
            touch_text(name);
        touch_text(cli::link_type_word(facts.type));
        if (facts.link)
            touch_text(cli::link_name_text(*facts.link));
        for (const cli::Address &a : facts.addresses) {
            for (const std::string *text : {&a.local, &a.peer, &a.broadcast, &a.label})
                touch_text(*text);
            touch_text(cli::scope_word(a.scope));
            for (const char *flag : cli::address_flag_words(a.family, a.flags))
                touch_text(flag);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cli::LinkTableReader reader;
    while (size >= 3) {
        const size_t length = std::min<size_t>(size - 3, data[0] | static_cast<size_t>(data[1]) << 8);
        const bool addresses = (data[2] & 1) != 0;
        // The messages walked in signed arithmetic, as the dump reader does;
        // each in a buffer of exactly its length (4-byte aligned, as a
        // received datagram is), so that a read past it is seen.
        long left = static_cast<long>(length);
        const uint8_t *at = data + 3;
        while (left >= static_cast<long>(sizeof(nlmsghdr))) {
            nlmsghdr head;
            std::memcpy(&head, at, sizeof(head));
            const long message_length = static_cast<long>(head.nlmsg_len);
            if (message_length < static_cast<long>(sizeof(nlmsghdr)) || message_length > left)
                break;
            const auto bytes = std::make_unique<uint32_t[]>(static_cast<size_t>(message_length + 3) / 4);
            std::memcpy(bytes.get(), at, static_cast<size_t>(message_length));
            const auto *message = reinterpret_cast<const nlmsghdr *>(bytes.get());
            if (addresses)
                reader.address(*message);
            else
                reader.link(*message);
            const long step = std::min(left, static_cast<long>(NLMSG_ALIGN(static_cast<size_t>(message_length))));
            at += step;
            left -= step;
        }
        data += 3 + length;
        size -= 3 + length;
    }
    read_back(reader.finish());
    return 0;
}
