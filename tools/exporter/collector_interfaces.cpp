// The interfaces of every VRF: the 23 counters of the kernel's link
// statistics, named after node exporter's netdev collector, and the state
// that its netclass collector shows (up, MTU, flags, address, alias,
// operational state, carrier changes). One link dump per VRF: each link
// object is turned into the library's interface record (fill_link_data) and
// what the record does not carry is read beside it (operational state, kind,
// master, group; the carrier counts from the dump's messages). Device
// filters as node exporter's (--collector.interfaces.device-include or
// -exclude, extended regular expressions searched in the name) choose the interfaces
// whose series are written; the other collectors still see every link.
#include "collector.h"
#include "link_dump.h"
#include "vrfs.h"

#include <nlapi.h>

#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/route/link.h>

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <memory>
#include <optional>
#include <regex.h>
#include <stdexcept>
#include <unordered_map>

namespace exporter {
namespace {

// One row of the table below. The pointer to member lets add_link() read the value from any record
// in a loop, and a row's index is also the index of its family in counter_families_.
struct Counter {
    uint64_t nlapi_if_netstat::*member;
    const char *name;
    const char *help;
};

// Where /proc/net/dev shows one kernel counter, node exporter's name for that
// column; for the counters it folds into another column (drops and missed,
// the four frame kinds, the four carrier kinds), the counter's own name.
constexpr Counter counters[] = {
    {&nlapi_if_netstat::rx_bytes, "nlapi_network_receive_bytes_total", "Bytes received."},
    {&nlapi_if_netstat::rx_packets, "nlapi_network_receive_packets_total", "Packets received."},
    {&nlapi_if_netstat::rx_errors, "nlapi_network_receive_errs_total", "Receive errors of any kind."},
    {&nlapi_if_netstat::rx_dropped, "nlapi_network_receive_drop_total",
     "Received packets dropped (without the missed ones, counted apart)."},
    {&nlapi_if_netstat::rx_fifo_errors, "nlapi_network_receive_fifo_total", "Receive FIFO overruns."},
    {&nlapi_if_netstat::rx_frame_errors, "nlapi_network_receive_frame_total", "Receive frame alignment errors."},
    {&nlapi_if_netstat::rx_length_errors, "nlapi_network_receive_length_errors_total",
     "Received packets of a wrong length."},
    {&nlapi_if_netstat::rx_over_errors, "nlapi_network_receive_over_errors_total", "Receive ring buffer overflows."},
    {&nlapi_if_netstat::rx_crc_errors, "nlapi_network_receive_crc_errors_total", "Received packets with a CRC error."},
    {&nlapi_if_netstat::rx_missed_errors, "nlapi_network_receive_missed_errors_total",
     "Packets the interface missed for lack of room."},
    {&nlapi_if_netstat::rx_compressed, "nlapi_network_receive_compressed_total", "Compressed packets received."},
    {&nlapi_if_netstat::multicast, "nlapi_network_receive_multicast_total", "Multicast packets received."},
    {&nlapi_if_netstat::tx_bytes, "nlapi_network_transmit_bytes_total", "Bytes sent."},
    {&nlapi_if_netstat::tx_packets, "nlapi_network_transmit_packets_total", "Packets sent."},
    {&nlapi_if_netstat::tx_errors, "nlapi_network_transmit_errs_total", "Transmit errors of any kind."},
    {&nlapi_if_netstat::tx_dropped, "nlapi_network_transmit_drop_total", "Packets dropped on transmission."},
    {&nlapi_if_netstat::tx_fifo_errors, "nlapi_network_transmit_fifo_total", "Transmit FIFO underruns."},
    {&nlapi_if_netstat::collisions, "nlapi_network_transmit_colls_total", "Collisions on transmission."},
    {&nlapi_if_netstat::tx_carrier_errors, "nlapi_network_transmit_carrier_total", "Transmit carrier losses."},
    {&nlapi_if_netstat::tx_aborted_errors, "nlapi_network_transmit_aborted_errors_total", "Aborted transmissions."},
    {&nlapi_if_netstat::tx_heartbeat_errors, "nlapi_network_transmit_heartbeat_errors_total",
     "Transmit heartbeat (SQE test) errors."},
    {&nlapi_if_netstat::tx_window_errors, "nlapi_network_transmit_window_errors_total", "Late collisions."},
    {&nlapi_if_netstat::tx_compressed, "nlapi_network_transmit_compressed_total", "Compressed packets sent."},
};
constexpr size_t counter_count = sizeof(counters) / sizeof(counters[0]);
// Compares sizes: 23 rows of 8 bytes are 184 bytes, so a counter added to the library's record
// stops the build until the table has a row for it.
static_assert(counter_count * sizeof(uint64_t) == sizeof(nlapi_if_netstat), "every counter of the record, once");

// Both names are written without the leading "--", as CollectorOption::flag wants them; the same
// constants serve the registration, the lookup in the options and the error messages.
constexpr const char include_option[] = "collector.interfaces.device-include";
constexpr const char exclude_option[] = "collector.interfaces.device-exclude";

// Which interfaces get series: those whose name the include expression
// finds a match in, or those the exclude expression finds none in (node
// exporter's semantics), as POSIX extended regular expressions. Decisions
// are kept by name.
class DeviceFilter {
public:
    // Without an expression wants() accepts every name; this is the filter when neither option is
    // given.
    DeviceFilter() = default;
    DeviceFilter(const std::string &pattern, bool include) : include_(include)
    {
        // Held by a plain unique_ptr until regcomp() has succeeded: the deleter of regex_ calls
        // regfree(), which is meant for a compiled expression only. If compiling fails, just the
        // structure is deleted.
        auto compiled = std::make_unique<regex_t>();
        // REG_NOSUB because only match or no match is asked for, never where the match lies.
        const int rc = regcomp(compiled.get(), pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char why[256];
            regerror(rc, compiled.get(), why, sizeof(why));
            // Passes through make_interfaces() to whoever makes the collector, so a bad expression
            // is reported at start-up and not during a scrape.
            throw std::runtime_error("--" + std::string(include ? include_option : exclude_option) + "=" + pattern +
                                     ": not a regular expression (" + why + ")");
        }
        // From here on RegexFree owns the expression and releases its inner memory too.
        regex_.reset(compiled.release());
    }

    // Records its decisions without a lock, so calls on one filter must not overlap.
    bool wants(const std::string &name)
    {
        if (!regex_)
            return true;
        const auto known = decisions_.find(name);
        if (known != decisions_.end())
            return known->second;
        // The whole table is dropped at 65536 names instead of single entries; the cost is only
        // that names seen again go through the expression once more.
        if (decisions_.size() >= max_decisions)
            decisions_.clear(); // names come and go: keep the memory bounded
        // A name is wanted when "it matches" equals include_. With the exclude expression "^veth",
        // "veth0" gives true == false, so it is refused, and "eth0" gives false == false, so it is
        // kept.
        const bool wanted = (regexec(regex_.get(), name.c_str(), 0, nullptr, 0) == 0) == include_;
        decisions_.emplace(name, wanted);
        return wanted;
    }

private:
    struct RegexFree {
        // regfree() releases what regcomp() allocated inside the structure, but not the structure
        // itself, which came from make_unique; hence both steps, in this order.
        void operator()(regex_t *regex) const noexcept
        {
            regfree(regex);
            delete regex;
        }
    };
    static constexpr size_t max_decisions = 65536;
    std::unique_ptr<regex_t, RegexFree> regex_;
    bool include_ = true;
    std::unordered_map<std::string, bool> decisions_;
};

// The counts of carrier changes the link's message holds (the kernel adds
// the up and down counts from 4.16 on); absent ones stay empty.
struct CarrierCounts {
    // Empty is not the same as 0: an empty count gets no series, while a 0 is written as a sample.
    std::optional<uint32_t> changes, ups, downs;
};

// Reads one 32-bit attribute of a link message. An absent attribute and one too short to hold the
// value both come back empty, so nothing is read past the payload. The casts only satisfy libnl's
// non-const parameters; the message is not changed.
std::optional<uint32_t> u32_attribute(const struct nlmsghdr *message, int type)
{
    // The attributes start after the ifinfomsg header, whose size libnl needs to find the first
    // one.
    const struct nlattr *attribute = nlmsg_find_attr(const_cast<struct nlmsghdr *>(message), sizeof(struct ifinfomsg), type);
    if (attribute == nullptr || nla_len(attribute) < static_cast<int>(sizeof(uint32_t)))
        return std::nullopt;
    return nla_get_u32(const_cast<struct nlattr *>(attribute));
}

// Works in two steps for each VRF: read_links() takes the dump and adds the series, then
// collect_vrf() hands the list of links to the scrape. The family pointers belong to the scrape
// begun last, and links_ and carrier_ to the VRF being read, so one object can serve only one
// scrape at a time.
class InterfacesCollector : public VrfCollector {
public:
    explicit InterfacesCollector(DeviceFilter filter) : filter_(std::move(filter)) {}

protected:
    // Fetches every family pointer anew for this scrape's Exposition. add_link() uses them until
    // the last VRF is read, so the references family() returns have to stay valid while further
    // families are declared.
    void begin(Exposition &out) override
    {
        for (size_t i = 0; i < counter_count; ++i)
            counter_families_[i] = &out.family(counters[i].name, counters[i].help, MetricType::counter);
        up_ = &out.family("nlapi_network_up", "Whether the interface's operational state is up (1) or not (0).",
                          MetricType::gauge);
        oper_state_ = &out.family("nlapi_network_oper_state",
                                  "The interface's operational state as the kernel numbers it (IF_OPER_*): 0 unknown, "
                                  "1 notpresent, 2 down, 3 lowerlayerdown, 4 testing, 5 dormant, 6 up.",
                                  MetricType::gauge);
        carrier_changes_ = &out.family("nlapi_network_carrier_changes_total",
                                       "Times the interface's carrier came or went.", MetricType::counter);
        carrier_ups_ = &out.family("nlapi_network_carrier_up_changes_total", "Times the interface's carrier came.",
                                   MetricType::counter);
        carrier_downs_ = &out.family("nlapi_network_carrier_down_changes_total", "Times the interface's carrier went.",
                                     MetricType::counter);
        mtu_ = &out.family("nlapi_network_mtu_bytes", "The interface's MTU.", MetricType::gauge);
        flags_ = &out.family("nlapi_network_flags", "The interface's flags (IFF_UP = 1, ...) as the kernel reports them.",
                             MetricType::gauge);
        info_ = &out.family("nlapi_network_info",
                            "The interface's link-layer address, alias, operational state, kind, master and group; "
                            "the value is always 1.",
                            MetricType::gauge);
    }

    VrfRead collect_vrf(const std::string &vrf, Scrape &scrape) override
    {
        // Two failures are told apart: in_vrf() returning false supplies its own reason in why,
        // while read staying false means that the dump failed and the reason comes from the
        // library.
        bool read = false;
        std::string why;
        if (!in_vrf(vrf, [&] { read = read_links(vrf); }, why))
            return VrfRead::vrf_failed(why);
        if (!read)
            return VrfRead::vrf_failed(with_library_reason("cannot dump its links"));
        // Reached only after a complete dump, so other collectors never get a partial list. The
        // move leaves links_ in an unspecified state, which the clear() at the start of
        // read_links() puts right for the next VRF.
        scrape.keep_links(vrf, std::move(links_));
        return VrfRead::done();
    }

private:
    // The thread is in the VRF: one dump of its links, taken whole before
    // anything is added.
    bool read_links(const std::string &vrf)
    {
        links_.clear();
        // Interface indexes are unique only within a namespace: without this, counts left from
        // index 2 of one VRF could be attached to index 2 of the next.
        carrier_.clear();
        const tools::LinkDump dump([&](const struct nlmsghdr *message) {
            const auto *info = static_cast<const struct ifinfomsg *>(nlmsg_data(message));
            // Stored by interface index, because add_link() later has the link object and not its
            // message. Should an index turn up twice, the later message replaces the earlier one.
            carrier_[info->ifi_index] = {u32_attribute(message, IFLA_CARRIER_CHANGES),
                                         u32_attribute(message, IFLA_CARRIER_UP_COUNT),
                                         u32_attribute(message, IFLA_CARRIER_DOWN_COUNT)};
        });
        // Nothing has been added to the families yet, so a failed VRF leaves no series behind, as
        // collect_vrf() has to guarantee.
        if (!dump.ok())
            return false;
        // The first pass records every link, including those the device filter refuses. A missing
        // name or kind becomes "", since a std::string cannot be built from null.
        dump.for_each([&](struct rtnl_link *link) {
            const char *name = rtnl_link_get_name(link);
            const char *kind = rtnl_link_get_type(link);
            links_.push_back({name ? name : "", kind ? kind : "", rtnl_link_get_group(link)});
        });
        // The second pass finds each link's entry by position, which relies on for_each() visiting
        // the links in the same order both times.
        size_t at = 0;
        dump.for_each([&](struct rtnl_link *link) {
            if (filter_.wants(links_[at].name))
                add_link(vrf, link, links_[at], dump);
            // Counts refused links as well; advancing only for wanted ones would pair the next
            // link with the wrong entry.
            ++at;
        });
        return true;
    }

    // Adds all series of one interface. The record supplies the counters, MTU, flags, address and
    // alias; the link object the operational state and master; `seen` the kind and group. `dump`
    // is needed only to turn the master's index into a name.
    void add_link(const std::string &vrf, struct rtnl_link *link, const Scrape::Link &seen, const tools::LinkDump &dump)
    {
        nlapi_iface record{}; // zeroed: no alias unless the link has one
        fill_link_data(link, &record);
        const uint8_t oper_state = rtnl_link_get_operstate(link);
        char operstate[32];
        rtnl_link_operstate2str(oper_state, operstate, sizeof(operstate));
        // These two labels identify the interface in every family. The object is shared by all
        // links, so the previous link's labels have to go first.
        labels_.clear();
        labels_.add("vrf", vrf).add("device", record.name);
        for (size_t i = 0; i < counter_count; ++i)
            counter_families_[i]->add(labels_, record.stats.*counters[i].member);
        // Only IF_OPER_UP (6) counts as up. An interface in state unknown (0), as loopback usually
        // is, shows 0 here even when IFF_UP is set in its flags.
        up_->add(labels_, uint64_t{oper_state == IF_OPER_UP ? 1u : 0u});
        oper_state_->add(labels_, uint64_t{oper_state});
        // find() and not [], so that a link without a message entry gets no carrier series and no
        // empty entry is created.
        const auto carrier = carrier_.find(rtnl_link_get_ifindex(link));
        if (carrier != carrier_.end()) {
            // The pairs refer to the counts inside carrier_ without copying them; this holds
            // because the map is not changed in this method.
            const std::pair<Family *, const std::optional<uint32_t> &> carrier_counts[] = {
                {carrier_changes_, carrier->second.changes},
                {carrier_ups_, carrier->second.ups},
                {carrier_downs_, carrier->second.downs}};
            // A count the kernel did not send is left out: a 0 would claim that the carrier never
            // changed.
            for (const auto &[family, count] : carrier_counts)
                if (count)
                    family->add(labels_, uint64_t{*count});
        }
        mtu_->add(labels_, uint64_t{record.mtu});
        flags_->add(labels_, uint64_t{record.flags});
        // An index of 0 means no master, and the label is then empty. Otherwise the name is looked
        // up in the same dump, without another request to the kernel.
        const int master = rtnl_link_get_master(link);
        // The largest group, 4294967295, takes 10 digits and the terminator, so 16 bytes are
        // enough.
        char group[16];
        std::snprintf(group, sizeof(group), "%u", seen.group);
        // Works on a copy, so the descriptive labels stay out of labels_. They belong to this one
        // family: on the counters, a changed alias or state would start new series.
        info_labels_ = labels_;
        info_labels_.add("address", record.mac)
            .add("ifalias", record.alias)
            .add("operstate", operstate)
            .add("kind", seen.kind)
            .add("master", master > 0 ? dump.name_of(master) : "")
            .add("group", group);
        info_->add(info_labels_, uint64_t{1});
    }

    DeviceFilter filter_;
    // In the order of `counters`; this and the pointers below are null until begin() has run, so
    // add_link() must not be called before it.
    Family *counter_families_[counter_count] = {};
    Family *up_ = nullptr;
    Family *oper_state_ = nullptr;
    Family *carrier_changes_ = nullptr;
    Family *carrier_ups_ = nullptr;
    Family *carrier_downs_ = nullptr;
    Family *mtu_ = nullptr;
    Family *flags_ = nullptr;
    Family *info_ = nullptr;
    Labels labels_;
    Labels info_labels_;
    std::vector<Scrape::Link> links_; // of the VRF being read, for the other collectors
    std::unordered_map<int, CarrierCounts> carrier_; // by interface index, of the VRF being read
};

// Builds the filter from the collector's own options. It either returns a collector or throws, for
// two options that conflict or an expression that does not compile; it does not return null.
std::unique_ptr<Collector> make_interfaces(const CollectorOptions &options)
{
    const auto include = options.find(include_option);
    const auto exclude = options.find(exclude_option);
    // Being given is what counts, not the value: an empty expression also conflicts with the other
    // option.
    if (include != options.end() && exclude != options.end())
        throw std::runtime_error("--" + std::string(include_option) + " and --" + exclude_option +
                                 " exclude each other");
    DeviceFilter filter;
    if (include != options.end())
        filter = DeviceFilter(include->second, true);
    else if (exclude != options.end())
        filter = DeviceFilter(exclude->second, false);
    // Moved because the filter is the single owner of its compiled expression and cannot be
    // copied.
    return std::make_unique<InterfacesCollector>(std::move(filter));
}

// Constructing this object enters the collector in the registry. `alongside` is not given and so
// stays false, which matters: this collector leaves links in the scrape for others to read, and
// that rules out running beside them on its own thread.
CollectorRegistrar registrar{
    {"interfaces",
     "counters and state of every interface",
     true,
     {{include_option, "REGEX",
       "Only interfaces whose name this (POSIX extended) regular expression matches (anywhere in the name) get "
       "series of the "
       "interfaces collector; excludes --collector.interfaces.device-exclude."},
      {exclude_option, "REGEX",
       "Interfaces whose name this regular expression matches (anywhere in the name) get no series of the "
       "interfaces collector; excludes --collector.interfaces.device-include."}},
     make_interfaces}};

} // namespace
} // namespace exporter
