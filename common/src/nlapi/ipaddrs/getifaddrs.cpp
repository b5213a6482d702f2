// nlapi_getifaddrs: the calling thread's namespace's links and addresses in
// the C library's struct ifaddrs form, over a NETLINK_ROUTE socket of its own.
// One attempt dumps the links, then the addresses, and builds the list; when
// the links changed between the two dumps, the attempt starts over.
#include "getifaddrs.h"
#include "ifaddrs_build.h"

#include "kernel_text.h"
#include "last_error.h"
#include "netlink_exchange.h"
#include "netlink_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// errno as it was when the guard was made, restored when it goes.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

struct DumpRequest {
    nlmsghdr nlh;
    rtgenmsg g;
    unsigned char pad[3];
};
static_assert(sizeof(DumpRequest) == 20, "a dump request is 20 bytes");

int send_dump_request(const netlink_handle &h, int type)
{
    DumpRequest req{};
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = static_cast<uint16_t>(type);
    req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    req.nlh.nlmsg_seq = h.seq;
    req.nlh.nlmsg_pid = 0;
    req.g.rtgen_family = AF_UNSPEC;
    return nlx::send_request(h.fd, &req.nlh);
}

struct FreeDeleter {
    void operator()(void *block) const { std::free(block); }
};
using ChunkOwner = std::unique_ptr<netlink_res, FreeDeleter>;

// A chunk with room for one datagram of `room` bytes right behind it.
ChunkOwner new_chunk(size_t room)
{
    auto *chunk = static_cast<netlink_res *>(std::malloc(sizeof(netlink_res) + room));
    if (chunk != nullptr)
        *chunk = netlink_res{nullptr, reinterpret_cast<nlmsghdr *>(chunk + 1), 0, 0};
    return ChunkOwner(chunk);
}

// The chunk cut down to its datagram of `size` bytes: the room it did not
// use goes back to the heap, for the next datagram.
void fit_chunk(ChunkOwner &chunk, size_t size)
{
    auto *fitted = static_cast<netlink_res *>(std::realloc(chunk.get(), sizeof(netlink_res) + size));
    if (fitted == nullptr)
        return; // it stays as large as it was
    static_cast<void>(chunk.release());
    fitted->nlh = reinterpret_cast<nlmsghdr *>(fitted + 1);
    chunk.reset(fitted);
}

void keep_chunk(netlink_handle &h, ChunkOwner chunk)
{
    netlink_res *kept = chunk.release();
    if (h.end_ptr != nullptr)
        h.end_ptr->next = kept;
    else
        h.nlm_list = kept;
    h.end_ptr = kept;
}

// Receives one datagram of the kernel's into the chunk: its length, with
// MSG_TRUNC in the flags when it did not fit.
ssize_t receive_datagram(const netlink_handle &h, netlink_res &chunk, size_t room, int &flags)
{
    bool truncated = false;
    const ssize_t received = nlx::receive(h.fd, chunk.nlh, room, &truncated);
    flags = truncated ? MSG_TRUNC : 0;
    return received;
}

// The receive room of every datagram. The kernel builds each dump datagram
// at the size of the largest room its reader has offered on the socket (up
// to 32 KiB): through one page it sends about two links per datagram, through
// 32 KiB some twenty, and no dump datagram is ever larger. A smaller room
// would cost the kernel less for a small dump, but the kernel leaves out of
// the dump, without a word, a link whose message does not fit a datagram of
// the room offered (one with many alternative names outgrows a page).
size_t datagram_room()
{
    return std::max<size_t>(static_cast<size_t>(getpagesize()), 32768);
}

// The chunk that keeps a datagram of `size` bytes received into `chunk`. A
// small one (the end of a dump, a small namespace's addresses) is copied
// into a chunk of its own size, and the receiving chunk stays for the next
// datagram; a larger one keeps the receiving chunk, cut down to its size.
// Otherwise every datagram would hold a whole room, and the heap would grow
// by rooms that it hands back to the system at the end, to be faulted in
// again by the next call. Null when the heap is exhausted.
ChunkOwner chunk_to_keep(ChunkOwner &chunk, size_t size)
{
    constexpr size_t small_datagram = 1024;
    if (size <= small_datagram) {
        ChunkOwner copy = new_chunk(size);
        if (copy)
            std::memcpy(copy->nlh, chunk->nlh, size);
        return copy;
    }
    ChunkOwner kept = std::move(chunk);
    fit_chunk(kept, size);
    return kept;
}

// The kernel's explanation of the error answer that failed the request.
void keep_error_text(const netlink_handle &h, const nlmsghdr *nlh, size_t size)
{
    const auto *end = reinterpret_cast<const unsigned char *>(nlh) + size;
    nlwalk::for_each_message(nlh, size, [&](const nlmsghdr *message) {
        if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_seq == h.seq)
            keep_kernel_text(message, static_cast<size_t>(end - reinterpret_cast<const unsigned char *>(message)),
                             nullptr, KernelProtocol::route);
    });
}

// Keeps every datagram that answers the current request until its NLMSG_DONE,
// each in a chunk of its own.
int receive_dump(netlink_handle &h)
{
    const size_t room = datagram_room();
    ChunkOwner chunk;
    for (;;) {
        if (!chunk && !(chunk = new_chunk(room)))
            return -1;
        int flags = 0;
        const ssize_t received = receive_datagram(h, *chunk, room, flags);
        if (received < 0)
            return -1;
        const auto size = std::min(static_cast<size_t>(received), room);
        const auto verdict = ifaddrs_build::judge_datagram(h, 0, flags, chunk->nlh, size);
        if (verdict == ifaddrs_build::Datagram::failed) {
            keep_error_text(h, chunk->nlh, size);
            return -1;
        }
        if (verdict == ifaddrs_build::Datagram::ignored)
            continue;
        ChunkOwner kept = chunk_to_keep(chunk, size);
        if (!kept)
            return -1;
        kept->size = size;
        kept->seq = h.seq;
        keep_chunk(h, std::move(kept));
        if (verdict == ifaddrs_build::Datagram::done)
            return 0;
    }
}

// Frees the datagrams and closes the socket of an attempt, whatever way it ends.
class AttemptGuard {
public:
    explicit AttemptGuard(netlink_handle &h) : h_(h) {}
    ~AttemptGuard()
    {
        __netlink_free_handle(&h_);
        __netlink_close(&h_);
    }
    AttemptGuard(const AttemptGuard &) = delete;
    AttemptGuard &operator=(const AttemptGuard &) = delete;

private:
    netlink_handle &h_;
};

} // namespace

extern "C" {

NLAPI_EXPORT int __netlink_open(struct netlink_handle *h) noexcept
{
    const LastErrorScope last_error_scope;
    // Close-on-exec: the socket belongs to this call alone, and must not leak into a program
    // that another thread starts meanwhile.
    uint32_t port = 0;
    const int fd = nlx::open_socket(NETLINK_ROUTE, &port);
    if (fd < 0)
        return -1;
    h->pid = port;
    h->fd = fd;
    return 0;
}

NLAPI_EXPORT int __netlink_request(struct netlink_handle *h, int type) noexcept
{
    const LastErrorScope last_error_scope;
    if (send_dump_request(*h, type) < 0)
        return -1;
    return receive_dump(*h);
}

NLAPI_EXPORT void __netlink_free_handle(struct netlink_handle *h) noexcept
{
    const LastErrorScope last_error_scope;
    ErrnoKeeper keep;
    for (netlink_res *chunk = h->nlm_list; chunk != nullptr;) {
        netlink_res *next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
    h->nlm_list = nullptr;
    h->end_ptr = nullptr;
    h->newlink = 0;
    h->newaddr = 0;
    h->ifa_data_size = 0;
}

NLAPI_EXPORT void __netlink_close(struct netlink_handle *h) noexcept
{
    const LastErrorScope last_error_scope;
    ErrnoKeeper keep;
    if (h->fd >= 0)
        close(h->fd);
    h->fd = -1;
}

NLAPI_EXPORT int getifaddrs_internal(struct ifaddrs **ifap) noexcept
{
    const LastErrorScope last_error_scope;
    *ifap = nullptr;
    netlink_handle h{-1, 0, 0, nullptr, nullptr, 0, 0, 0};
    if (__netlink_open(&h) < 0)
        return -1;
    AttemptGuard guard(h);
    h.seq = static_cast<uint32_t>(time(nullptr));
    if (__netlink_request(&h, RTM_GETLINK) < 0)
        return -1;
    ++h.seq;
    if (__netlink_request(&h, RTM_GETADDR) < 0)
        return -1;
    return ifaddrs_build::build_ifaddrs(h, ifap);
}

NLAPI_EXPORT int nlapi_getifaddrs(struct ifaddrs **ifap) noexcept
{
    const LastErrorScope last_error_scope;
    if (ifap == nullptr) {
        log_add(LOG_DEBUG, "<%s> null list pointer", __func__);
        errno = EINVAL;
        return -1;
    }
    int result;
    do
        result = getifaddrs_internal(ifap);
    while (result == -EAGAIN);
    return result;
}

// The list is one heap block with the head entry at its start, as the C
// library's is, and is freed here directly: calling freeifaddrs would come
// back into this function in a process whose freeifaddrs is libnlapi's
// (libnlapi-getifaddrs.so preloaded).
NLAPI_EXPORT void nlapi_freeifaddrs(struct ifaddrs *ifa) noexcept
{
    const LastErrorScope last_error_scope;
    std::free(ifa);
}

} // extern "C"
