// The interfaces of every VRF: the 23 counters of the kernel's link
// statistics, named after node exporter's netdev collector, and the state
// that its netclass collector shows (up, MTU, flags, address, alias,
// operational state). One link dump per VRF: each link object is turned into
// the library's interface record (fill_link_data) and its operational state
// read beside it, which the record does not carry.
#include "collector.h"
#include "link_dump.h"
#include "vrfs.h"

#include <nlapi.h>

#include <netlink/route/link.h>

#include <cstring>
#include <memory>

namespace exporter {
namespace {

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
static_assert(counter_count * sizeof(uint64_t) == sizeof(nlapi_if_netstat), "every counter of the record, once");

class InterfacesCollector : public VrfCollector {
protected:
    void begin(Exposition &out) override
    {
        for (size_t i = 0; i < counter_count; ++i)
            counter_families_[i] = &out.family(counters[i].name, counters[i].help, MetricType::counter);
        up_ = &out.family("nlapi_network_up", "Whether the interface's operational state is up (1) or not (0).",
                          MetricType::gauge);
        mtu_ = &out.family("nlapi_network_mtu_bytes", "The interface's MTU.", MetricType::gauge);
        flags_ = &out.family("nlapi_network_flags", "The interface's flags (IFF_UP = 1, ...) as the kernel reports them.",
                             MetricType::gauge);
        info_ = &out.family("nlapi_network_info",
                            "The interface's link-layer address, alias and operational state; the value is always 1.",
                            MetricType::gauge);
    }

    VrfRead collect_vrf(const std::string &vrf, Scrape &scrape) override
    {
        bool read = false;
        if (!in_vrf(vrf, [&] { read = read_links(vrf); }) || !read)
            return VrfRead::vrf_failed;
        scrape.keep_links(vrf, std::move(links_));
        return VrfRead::done;
    }

private:
    // The thread is in the VRF: one dump of its links, taken whole before
    // anything is added.
    bool read_links(const std::string &vrf)
    {
        links_.clear();
        return tools::for_each_link([&](struct rtnl_link *link) { add_link(vrf, link); });
    }

    void add_link(const std::string &vrf, struct rtnl_link *link)
    {
        const char *kind = rtnl_link_get_type(link);
        links_.push_back({rtnl_link_get_name(link) ? rtnl_link_get_name(link) : "", kind ? kind : ""});
        nlapi_iface record{}; // zeroed: no alias unless the link has one
        fill_link_data(link, &record);
        char operstate[32];
        rtnl_link_operstate2str(rtnl_link_get_operstate(link), operstate, sizeof(operstate));
        labels_.clear();
        labels_.add("vrf", vrf).add("device", record.name);
        for (size_t i = 0; i < counter_count; ++i)
            counter_families_[i]->add(labels_, record.stats.*counters[i].member);
        up_->add(labels_, uint64_t{std::strcmp(operstate, "up") == 0 ? 1u : 0u});
        mtu_->add(labels_, uint64_t{record.mtu});
        flags_->add(labels_, uint64_t{record.flags});
        info_labels_ = labels_;
        info_labels_.add("address", record.mac).add("ifalias", record.alias).add("operstate", operstate);
        info_->add(info_labels_, uint64_t{1});
    }

    Family *counter_families_[counter_count] = {};
    Family *up_ = nullptr;
    Family *mtu_ = nullptr;
    Family *flags_ = nullptr;
    Family *info_ = nullptr;
    Labels labels_;
    Labels info_labels_;
    std::vector<Scrape::Link> links_; // of the VRF being read, for the other collectors
};

CollectorRegistrar registrar{{"interfaces", "counters and state of every interface", true, {},
                              [](const CollectorOptions &) { return std::make_unique<InterfacesCollector>(); }}};

} // namespace
} // namespace exporter
