// The neighbour (ARP and IPv6 neighbour discovery) entries of every VRF,
// counted per interface and state, from a NeighbourSource: here a table kept
// from the library's event monitor, which delivers each VRF's entries once
// and then their changes (or, while the descriptors are too few for it, the
// library's listing of one VRF at a time).
#include "collector.h"
#include "deadline.h"
#include "fd_owner.h"
#include "log.h"
#include "neighbour_table.h"
#include "options.h"
#include "text_tables.h"
#include "vrf_scope.h"
#include "vrfs.h"

#include <nlapi.h>

#include <linux/neighbour.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace exporter {
namespace {

// iproute2's names in lower case; a state of several bits names each.
std::string state_text(uint32_t state)
{
    const auto lower = [](const char *name) {
        std::string text(name);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    if (state == NUD_NONE)
        return lower(nltext::nud_none_name);
    std::string text;
    for (const nltext::NudName &entry : nltext::nud_names) {
        if (state & entry.bit) {
            text += text.empty() ? "" : ",";
            text += lower(entry.name);
            state &= ~uint32_t{entry.bit};
        }
    }
    if (state != 0) {
        char rest[16];
        std::snprintf(rest, sizeof(rest), "%s0x%x", text.empty() ? "" : ",", state);
        text += rest;
    }
    return text;
}

struct Free {
    void operator()(void *p) const noexcept { std::free(p); }
};

using Counts = decltype(VrfNeighbours::counts);

// A listing buffer, and the VRF listings that use it (while the descriptors
// are too few for the monitor). Each VRF's listing dumps its neighbours, and
// the kernel walks every namespace's entries for that.
class Lister {
public:
    Lister() : arps_(static_cast<nlapi_arp *>(std::calloc(NLAPI_ARPS_SIZE, sizeof(nlapi_arp))))
    {
        if (!arps_)
            throw std::bad_alloc();
    }

    // False, with the reason, when the VRF cannot be listed.
    bool list(const std::string &vrf, Counts &counts, std::string &why)
    {
        // Positions that hold no record keep an empty interface name only if
        // they were cleared: clear what the previous listing used.
        std::memset(arps_.get(), 0, static_cast<size_t>(used_) * sizeof(nlapi_arp));
        used_ = 0;
        // The listing enters the VRF itself: why it could not is said first.
        if (why = tools::vrf_problem(vrf); !why.empty())
            return false;
        const int entries = nlapi_get_arps_composition(arps_.get(), vrf.c_str());
        if (entries < 0) {
            return_to_default_vrf(vrf);
            used_ = tagged_extent();
            why = with_library_reason("cannot list its neighbours");
            return false;
        }
        used_ = std::min(entries, NLAPI_ARPS_SIZE);
        for (int i = 0; i < used_; ++i) {
            const nlapi_arp &arp = arps_.get()[i];
            if (arp.ifname[0] != '\0')
                ++counts[{std::string(arp.ifname, strnlen(arp.ifname, sizeof(arp.ifname))), arp.state}];
        }
        return true;
    }

private:
    // A listing that failed after it had listed (on its way back to the
    // default VRF) has tagged every position it took with the VRF's name,
    // from the first one on.
    int tagged_extent() const
    {
        int n = 0;
        while (n < NLAPI_ARPS_SIZE && arps_.get()[n].vrf[0] != '\0')
            ++n;
        return n;
    }

    std::unique_ptr<nlapi_arp, Free> arps_; // NLAPI_ARPS_SIZE records, about 4 MB
    int used_ = 0;                          // positions the last listing may have written
};

using Clock = std::chrono::steady_clock;

// A scrape waits this long at most for the VRFs it lists whose state the
// monitor is still reading (a VRF just made, one resynced): a name becomes a
// namespace within the monitor's grace of a second, and its dumps take
// milliseconds, unless the kernel is slow to answer (its routing lock held
// long by others), when a listing would wait as long. Prometheus gives up
// on a scrape after 10 s by default.
constexpr auto catch_up_time = std::chrono::seconds(10);

// The events read at a time.
constexpr unsigned events_per_read = 64;

// The monitor's descriptors beside one per VRF (its own three, two more
// while it takes a VRF up) and some room.
constexpr size_t monitor_descriptors = 8;

// The entries of every VRF kept from one monitor of every VRF, opened with
// its initial state: no dump of the router's neighbour table per scrape. A
// thread of its own reads the monitor as its events come (so that its
// buffers do not overrun between scrapes); a scrape reads what is still
// queued before it answers, so that it shows every change made before it.
// The monitor is read under the lock, by one thread at a time.
//
// The monitor holds a descriptor per VRF. When the VRFs would not leave the
// descriptors the exporter keeps for itself (kept_descriptors()) under the
// process's limit, the monitor is closed, and each VRF is listed on every
// scrape instead, as slow as that is, until they fit again.
class FollowedNeighbours : public NeighbourSource {
public:
    explicit FollowedNeighbours(uint32_t receive_buffer)
        : receive_buffer_(receive_buffer), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), events_(events_per_read)
    {
        if (!wake_.valid())
            throw std::runtime_error(std::string("cannot make an event descriptor: ") + std::strerror(errno));
        follower_ = std::thread(&FollowedNeighbours::follow, this);
    }

    ~FollowedNeighbours() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            wake_follower();
        }
        follower_.join();
        nlapi_monitor_close(monitor_);
    }

    FollowedNeighbours(const FollowedNeighbours &) = delete;
    FollowedNeighbours &operator=(const FollowedNeighbours &) = delete;

    std::vector<VrfNeighbours> read(const std::vector<std::string> &vrfs) override
    {
        std::vector<VrfNeighbours> results(vrfs.size());
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!follow_or_list(vrfs.size())) {
            if (!lister_)
                lister_ = std::make_unique<Lister>();
            for (size_t i = 0; i < vrfs.size(); ++i)
                results[i].read = lister_->list(vrfs[i], results[i].counts, results[i].why);
            return results;
        }
        lister_.reset();
        catch_up(vrfs);
        for (size_t i = 0; i < vrfs.size(); ++i)
            answer(vrfs[i], results[i]);
        return results;
    }

    // The monitor is opened now when the VRFs there fit: the follower reads
    // their state before the first scrape.
    void start() override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string why;
        follow_or_list(list_vrfs(why).size());
    }

private:
    // Under the lock: whether the VRFs are answered from the monitor (opened
    // if it was not), or listed (the monitor closed if it was open).
    bool follow_or_list(size_t vrfs)
    {
        rlimit limit{};
        const bool fit = getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
                         vrfs + monitor_descriptors + kept_descriptors() <= limit.rlim_cur;
        if (fit != fit_) {
            log_message(LogLevel::info,
                        fit ? "the neighbours of the VRFs are followed again"
                            : std::to_string(vrfs) + " VRFs need more descriptors than the limit of " +
                                  std::to_string(limit.rlim_cur) + " leaves: their neighbours are listed on every scrape");
            fit_ = fit;
        }
        if (!fit) {
            close_monitor();
            return false;
        }
        if (monitor_ == nullptr)
            open_monitor();
        return true;
    }

    // Under the lock. A failure is logged once, and its end once.
    void open_monitor()
    {
        constexpr unsigned kinds =
            NLAPI_MONITOR_LINK | NLAPI_MONITOR_NEIGH | NLAPI_MONITOR_VRF | NLAPI_MONITOR_INITIAL_STATE;
        if (nlapi_monitor_open(&monitor_, kinds, nullptr, receive_buffer_) == 0) {
            if (!monitor_failure_.empty())
                log_message(LogLevel::info, "the monitor of the VRFs' neighbours works again");
            monitor_failure_.clear();
            wake_follower();
            return;
        }
        failed(with_library_reason("cannot open the monitor"));
    }

    void close_monitor()
    {
        if (monitor_ == nullptr)
            return;
        nlapi_monitor_close(monitor_);
        monitor_ = nullptr;
        table_.clear();
        wake_follower();
    }

    void failed(const std::string &why)
    {
        if (why != monitor_failure_)
            log_message(LogLevel::warn, "cannot follow the neighbours of the VRFs: " + why);
        monitor_failure_ = why;
    }

    void wake_follower()
    {
        const uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof(one)) < 0) {
            // The counter is far from full: it is readable either way.
        }
    }

    // Under the lock: applies every event the monitor has now. False when the
    // monitor failed: it is closed then, and what it told forgotten (the next
    // scrape opens it again).
    bool drain()
    {
        if (monitor_ == nullptr)
            return false;
        unsigned count = 0;
        do {
            const int rc = nlapi_monitor_read(monitor_, events_.data(), events_per_read, &count);
            for (unsigned i = 0; i < count; ++i) {
                table_.apply(events_[i]);
                if (events_[i].kind == NLAPI_EVENT_RESYNC)
                    log_message(LogLevel::info, "VRF " + std::string(events_[i].vrf, strnlen(events_[i].vrf, sizeof(events_[i].vrf))) +
                                                    ": events were lost, its neighbours are read again");
            }
            if (rc != 0) {
                failed(with_library_reason("cannot read the monitor"));
                close_monitor();
                return false;
            }
        } while (count == events_per_read);
        return true;
    }

    // Under the lock: what is queued, then, for a while, the state of the
    // listed VRFs that the monitor is still reading.
    void catch_up(const std::vector<std::string> &vrfs)
    {
        const Clock::time_point deadline = Clock::now() + catch_up_time;
        while (drain() && any_syncing(vrfs) && still_reading()) {
            const int left = nlapi_time::milliseconds_left(deadline);
            if (left == 0)
                return;
            pollfd ready{nlapi_monitor_fd(monitor_), POLLIN, 0};
            poll(&ready, 1, left);
        }
    }

    bool any_syncing(const std::vector<std::string> &vrfs) const
    {
        return std::any_of(vrfs.begin(), vrfs.end(), [this](const std::string &vrf) {
            return table_.vrf_state(vrf) == NeighbourTable::Vrf::syncing && tools::vrf_problem(vrf).empty();
        });
    }

    // Whether the monitor is about to follow a name or to deliver a VRF's state.
    bool still_reading() const
    {
        nlapi_monitor_stats stats{};
        nlapi_monitor_get_stats(monitor_, &stats);
        return stats.pending > 0 || stats.syncing > 0;
    }

    // Under the lock. A VRF that cannot be entered is not read, whatever the
    // monitor (which may still hold the namespace of a name unmounted since)
    // says, with the reason the other collectors give.
    void answer(const std::string &vrf, VrfNeighbours &result) const
    {
        if (result.why = tools::vrf_problem(vrf); !result.why.empty())
            return;
        if (monitor_ == nullptr) {
            result.why = "cannot follow the neighbours: " + monitor_failure_;
            return;
        }
        switch (table_.vrf_state(vrf)) {
        case NeighbourTable::Vrf::synced:
            table_.count(vrf, result.counts);
            result.read = true;
            break;
        case NeighbourTable::Vrf::not_followed:
            result.why = "cannot follow its neighbours: " + table_.why(vrf);
            break;
        case NeighbourTable::Vrf::syncing:
            result.why = "its neighbours are not read yet";
            break;
        }
    }

    // The follower: reads the monitor whenever it has something, until told
    // to stop; woken when the monitor is opened or closed.
    void follow()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            const int fd = monitor_ == nullptr ? -1 : nlapi_monitor_fd(monitor_);
            lock.unlock();
            pollfd ready[2] = {{wake_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
            poll(ready, fd < 0 ? 1 : 2, -1);
            uint64_t woken = 0;
            if ((ready[0].revents & POLLIN) != 0 && ::read(wake_.get(), &woken, sizeof(woken)) < 0) {
                // Read by nobody else: it was readable.
            }
            lock.lock();
            if (!stop_ && fd >= 0 && monitor_ != nullptr && (ready[1].revents & POLLIN) != 0)
                drain();
        }
    }

    const uint32_t receive_buffer_;
    FdOwner wake_; // the follower's wake-up: stop, or the monitor opened or closed
    std::thread follower_;
    std::mutex mutex_; // everything below
    nlapi_monitor *monitor_ = nullptr;
    std::string monitor_failure_; // why it could not be opened or read, when it could not
    bool fit_ = true;             // whether the VRFs fitted beside the kept descriptors at the last scrape
    std::vector<nlapi_event> events_;
    NeighbourTable table_;
    std::unique_ptr<Lister> lister_; // while the VRFs are listed
    bool stop_ = false;
};

class NeighboursCollector : public Collector {
public:
    explicit NeighboursCollector(std::unique_ptr<NeighbourSource> source) : source_(std::move(source)) {}

    void start() override { source_->start(); }

    bool collect(Scrape &scrape) override
    {
        Family &family = scrape.out().family(
            "nlapi_neighbours", "Neighbour table entries (ARP and IPv6) by interface and state.", MetricType::gauge);
        const std::vector<std::string> &vrfs = scrape.vrfs();
        const std::vector<VrfNeighbours> results = source_->read(vrfs);
        bool every_vrf = true;
        for (size_t i = 0; i < vrfs.size(); ++i) {
            if (!results[i].read) {
                scrape.vrf_failed(vrfs[i], results[i].why);
                every_vrf = false;
                continue;
            }
            for (const auto &[key, count] : results[i].counts)
                family.add(Labels{{"vrf", vrfs[i]}, {"device", key.first}, {"state", state_text(key.second)}}, count);
        }
        return every_vrf;
    }

private:
    std::unique_ptr<NeighbourSource> source_;
};

constexpr const char receive_buffer_option[] = "collector.neighbours.receive-buffer";

std::unique_ptr<Collector> make_neighbours(const CollectorOptions &options)
{
    uint32_t receive_buffer = 0; // the library's default
    if (const auto given = options.find(receive_buffer_option); given != options.end()) {
        const size_t bytes = parse_size_bytes(given->second);
        if (bytes == 0 || bytes > 0x7fff'ffff)
            throw std::runtime_error("--" + std::string(receive_buffer_option) + "=" + given->second +
                                     ": not a size in bytes (4194304, 512KiB, 32MiB ...) up to 2 GiB");
        receive_buffer = static_cast<uint32_t>(bytes);
    }
    return std::make_unique<NeighboursCollector>(std::make_unique<FollowedNeighbours>(receive_buffer));
}

// It reads what it keeps alone: it runs alongside the others.
CollectorRegistrar registrar{
    {"neighbours",
     "neighbour table entries per interface and state",
     true,
     {{receive_buffer_option, "SIZE",
       "Bytes the kernel holds per VRF for the neighbour and link changes not read yet (default 8MiB); a burst "
       "beyond it makes the exporter read that VRF's neighbours again."}},
     make_neighbours,
     true}};

} // namespace
} // namespace exporter
