// The neighbour (ARP and IPv6 neighbour discovery) entries of every VRF,
// counted per interface and state, from a NeighbourSource: here the
// library's neighbour listing of one VRF at a time.
#include "collector.h"
#include "vrf_scope.h"
#include "vrfs.h"

#include <nlapi.h>

#include <linux/neighbour.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <memory>
#include <string>

namespace exporter {
namespace {

struct StateName {
    uint32_t bit;
    const char *name;
};
constexpr StateName state_names[] = {
    {NUD_INCOMPLETE, "incomplete"}, {NUD_REACHABLE, "reachable"}, {NUD_STALE, "stale"},
    {NUD_DELAY, "delay"},           {NUD_PROBE, "probe"},         {NUD_FAILED, "failed"},
    {NUD_NOARP, "noarp"},           {NUD_PERMANENT, "permanent"},
};

// iproute2's names in lower case; a state of several bits names each.
std::string state_text(uint32_t state)
{
    if (state == NUD_NONE)
        return "none";
    std::string text;
    for (const StateName &entry : state_names) {
        if (state & entry.bit) {
            text += text.empty() ? "" : ",";
            text += entry.name;
            state &= ~entry.bit;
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

// A listing buffer, and the VRF listings that use it.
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

// Each VRF's listing dumps its neighbours, and the kernel walks every
// namespace's entries for that: the slowest part of a scrape. The VRFs are
// listed by this many threads at once (the collector's and helpers), each
// moving only itself. More make it slower: their dumps and the interfaces
// collector's meet in the kernel.
constexpr size_t listing_threads = 2;

// The entries of each VRF from its listing, made on every read.
class ListedNeighbours : public NeighbourSource {
public:
    ListedNeighbours() : listers_(listing_threads)
    {
        for (size_t k = 1; k < listing_threads; ++k)
            helpers_.emplace_back(&ListedNeighbours::help, this, k);
    }

    ~ListedNeighbours() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &helper : helpers_)
            helper.join();
    }

    std::vector<VrfNeighbours> read(const std::vector<std::string> &vrfs) override
    {
        vrfs_ = &vrfs;
        results_.assign(vrfs.size(), {});
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++job_;
            pending_ = helpers_.size();
        }
        wake_.notify_all();
        list_share(0);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return pending_ == 0; });
        }
        return std::move(results_);
    }

private:
    // The VRFs whose place in the list is k modulo the thread count.
    void list_share(size_t k)
    {
        for (size_t i = k; i < vrfs_->size(); i += listing_threads)
            results_[i].read = listers_[k].list((*vrfs_)[i], results_[i].counts, results_[i].why);
    }

    void help(size_t k)
    {
        uint64_t done = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return job_ != done || stop_; });
            if (stop_)
                return;
            done = job_;
            lock.unlock();
            list_share(k);
            lock.lock();
            if (--pending_ == 0)
                done_.notify_all();
        }
    }

    std::vector<Lister> listers_; // one per thread
    const std::vector<std::string> *vrfs_ = nullptr;
    std::vector<VrfNeighbours> results_; // by VRF

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    uint64_t job_ = 0;   // reads handed to the helpers
    size_t pending_ = 0; // helpers still listing
    bool stop_ = false;
};

class NeighboursCollector : public Collector {
public:
    explicit NeighboursCollector(std::unique_ptr<NeighbourSource> source) : source_(std::move(source)) {}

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

// It lists each VRF through the library alone: it runs alongside the others.
CollectorRegistrar registrar{{"neighbours", "neighbour table entries per interface and state", true, {},
                              [](const CollectorOptions &) {
                                  return std::make_unique<NeighboursCollector>(std::make_unique<ListedNeighbours>());
                              },
                              true}};

} // namespace
} // namespace exporter
