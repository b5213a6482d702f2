// A small owner of a file descriptor: closes it once, on every path.
#ifndef NLAPI_FD_OWNER_H
#define NLAPI_FD_OWNER_H

#include <unistd.h>
#include <utility>

// Holds one descriptor, a negative value meaning none; moves empty their source through release(),
// and closing happens in reset(), which the destructor also uses.
class FdOwner {
public:
    FdOwner() = default;
    explicit FdOwner(int fd) noexcept : fd_(fd) {}
    ~FdOwner() { reset(); }
    FdOwner(FdOwner &&other) noexcept : fd_(other.release()) {}
    FdOwner &operator=(FdOwner &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // The caller must close the returned descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Passing the descriptor already held would close it and keep its stale number.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

#endif
