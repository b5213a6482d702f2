// Collectors: each one reads one kind of state (interfaces, neighbours,
// zones, ...) of every VRF and adds its metric families to the scrape. A
// collector is one source file that registers itself:
//
//   exporter::CollectorRegistrar registrar{{"zones", "security-zone membership", true, {},
//       [](const exporter::CollectorOptions &) { return std::make_unique<ZonesCollector>(); }}};
//
// and so gets its --collector.NAME / --no-collector.NAME flags, its place in
// --help and in nlapi_scrape_collector_success. Options of its own (such as
// "--qos.report FILE") are listed in its registration and handed to its
// factory.
#ifndef NLAPI_EXPORTER_COLLECTOR_H
#define NLAPI_EXPORTER_COLLECTOR_H

#include "exposition.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace exporter {

// A link of a VRF as the interfaces collector dumped it.
struct ScrapeLink {
    std::string name;
    std::string kind; // "veth", "wireguard", ...; "" for none
    uint32_t group = 0;
};

// What the collectors of one scrape share: its VRFs, those a collector could
// not read and why, the links the interfaces collector dumped. Collectors
// that run alongside the others use it at the same time: it locks.
class ScrapeState {
public:
    explicit ScrapeState(std::vector<std::string> vrfs) : vrfs_(std::move(vrfs)) {}
    const std::vector<std::string> &vrfs() const { return vrfs_; }

    // The collectors that could not read a VRF, by name, each with its
    // reason; the first one's reason stands for the VRF.
    struct VrfFailure {
        std::map<std::string, std::string> whys;
        const std::string &why() const { return whys.begin()->second; }
    };
    void vrf_failed(const std::string &vrf, const std::string &collector, const std::string &why);
    bool vrf_succeeded(const std::string &vrf) const;
    std::map<std::string, VrfFailure> failed_vrfs() const;

    const std::vector<ScrapeLink> *links(const std::string &vrf) const;
    void keep_links(const std::string &vrf, std::vector<ScrapeLink> links);

private:
    const std::vector<std::string> vrfs_;
    mutable std::mutex mutex_;
    std::map<std::string, VrfFailure> failed_vrfs_;
    std::map<std::string, std::vector<ScrapeLink>> links_;
};

// What one collector sees of a scrape: the VRFs it covers, the state the
// collectors share, and the families it adds to (its own).
class Scrape {
public:
    using Link = ScrapeLink;

    Scrape(ScrapeState &state, Exposition &out, std::string collector)
        : state_(state), out_(out), collector_(std::move(collector))
    {
    }
    const std::vector<std::string> &vrfs() const { return state_.vrfs(); }
    Exposition &out() { return out_; }

    // The collector could not read this VRF, for this reason (as the tool
    // would say it): nlapi_scrape_vrf_success shows 0.
    void vrf_failed(const std::string &vrf, const std::string &why) { state_.vrf_failed(vrf, collector_, why); }
    bool vrf_succeeded(const std::string &vrf) const { return state_.vrf_succeeded(vrf); }
    // The collector could not work at all, whatever the VRFs (a broken
    // configuration file, say).
    void collector_failed(const std::string &why) { collector_why_ = why; }
    const std::string &collector_why() const { return collector_why_; }

    // The links of a VRF, as a collector that dumped them left them for the
    // others of the same scrape (the interfaces collector runs first); null
    // when none did.
    const std::vector<Link> *links(const std::string &vrf) const { return state_.links(vrf); }
    void keep_links(const std::string &vrf, std::vector<Link> links) { state_.keep_links(vrf, std::move(links)); }

private:
    ScrapeState &state_;
    Exposition &out_;
    std::string collector_;
    std::string collector_why_;
};

// The library's reason for the calling thread's last failed call
// (nlapi_last_error()) on one line: its lines joined by "; ", tabs as
// spaces. Read right after the failed call.
std::string library_reason();
// What failed, and that reason: "cannot list its neighbours: <nlapi_get_arps>
// ..."; "(see the system log)" when the library gave none.
std::string with_library_reason(const std::string &what);

// The names of the links of the VRF the calling thread is in that `wanted`
// picks (by name and kind): from the scrape when a collector left them
// there, else from a link dump (tools::for_each_link). False when the dump
// failed.
using LinkFilter = bool (*)(const Scrape::Link &link);
bool links_of_kind(const Scrape &scrape, const std::string &vrf, LinkFilter wanted, std::vector<std::string> &names);

// Descriptors the exporter keeps for itself (its listener and connections,
// the collectors' calls): a collector that would hold a descriptor per VRF
// does so only while the VRFs fit beside these under the process's limit.
void keep_descriptors(size_t count);
size_t kept_descriptors();

class Collector {
public:
    virtual ~Collector() = default;
    // Adds the collector's series of every VRF of the scrape. False when it
    // could not read everything (nlapi_scrape_collector_success shows 0):
    // a VRF it could not read it reports with scrape.vrf_failed(), a failure
    // of its own with scrape.collector_failed().
    virtual bool collect(Scrape &scrape) = 0;
    // Once at start, the descriptors of the exporter's listener and
    // connections kept (keep_descriptors): what the collector may do before
    // its first scrape.
    virtual void start() {}
};

// What reading one VRF came to.
struct VrfRead {
    enum class Outcome {
        done,
        vrf_failed,       // this VRF could not be read; the others still are
        collector_failed, // nothing can be read (say, a configuration file is broken): no VRF is tried further
    };
    Outcome outcome = Outcome::done;
    std::string why; // when not done

    static VrfRead done() { return {}; }
    static VrfRead vrf_failed(std::string why) { return {Outcome::vrf_failed, std::move(why)}; }
    static VrfRead collector_failed(std::string why) { return {Outcome::collector_failed, std::move(why)}; }
};

// A collector that reads each VRF on its own: a VRF that cannot be read is
// reported, and the others are still read.
class VrfCollector : public Collector {
public:
    bool collect(Scrape &scrape) final;

protected:
    // Once per scrape, before the first VRF: declare the families (so that
    // their order stays the same whatever the VRFs hold).
    virtual void begin(Exposition &out) = 0;
    // Adds one VRF's series (to the families declared in begin()); a VRF
    // that could not be read has added nothing.
    virtual VrfRead collect_vrf(const std::string &vrf, Scrape &scrape) = 0;
    // Once per scrape, after the last VRF read (or the collector's failure).
    virtual void end() {}
};

// What the neighbours collector reports of one VRF: its neighbour entries
// counted by interface name and state (the NUD_* bits), or why the VRF could
// not be read.
struct VrfNeighbours {
    bool read = false;
    std::string why; // when not read
    std::map<std::pair<std::string, uint32_t>, uint64_t> counts;
};

// Where the neighbours collector takes the entries from: a table kept from
// the library's event monitor (each VRF's entries once, then their changes),
// where listing every VRF on every scrape would make the kernel walk the
// neighbour table of every namespace for each VRF's dump.
class NeighbourSource {
public:
    virtual ~NeighbourSource() = default;
    // The entries of each VRF, in the order given.
    virtual std::vector<VrfNeighbours> read(const std::vector<std::string> &vrfs) = 0;
    // Once the exporter serves (Collector::start).
    virtual void start() {}
};

// The values of a collector's own options that were given, by flag name
// ("qos.report" -> "/etc/qos.json").
using CollectorOptions = std::map<std::string, std::string>;

struct CollectorOption {
    std::string flag;       // without the leading "--", e.g. "qos.report"
    std::string value_name; // shown in --help, e.g. "FILE"
    std::string help;
};

struct CollectorInfo {
    std::string name; // [a-z0-9_]+, as in --collector.NAME
    std::string help;
    bool enabled_by_default;
    std::vector<CollectorOption> options;
    // Makes the collector at start-up: null when its options give it nothing
    // to read (it then does not run); throws std::runtime_error with a
    // message for the operator when its options do not work.
    std::function<std::unique_ptr<Collector>(const CollectorOptions &)> make;
    // Runs alongside the other collectors, on a thread of its own: it reads
    // nothing they leave in the scrape (the links), and they nothing of its.
    bool alongside = false;
};

struct CollectorRegistrar {
    explicit CollectorRegistrar(CollectorInfo info);
};

// Every registered collector, sorted by name.
const std::vector<CollectorInfo> &registered_collectors();

} // namespace exporter

#endif
