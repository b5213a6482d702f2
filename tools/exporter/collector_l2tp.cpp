// The L2TP session interfaces of every VRF with the local and peer address
// of the tunnel that carries each: the default VRF's asked in the exporter
// itself, every other VRF's through a helper process kept for it across
// scrapes (see l2tp_helpers.h).
#include "collector.h"
#include "ip_text.h"
#include "l2tp_helpers.h"
#include "vrf_scope.h"
#include "vrfs.h"

#include "helpers/kovr_helpers.h"
#include <nlapi.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace exporter {
namespace {

std::string own_executable()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        throw std::runtime_error(std::string("cannot find the exporter's own executable: ") + std::strerror(errno));
    return std::string(path, static_cast<size_t>(n));
}

// An L2TP Ethernet session interface: of kind "l2tpeth" where the kernel
// names the kind (6.1 does not), else without a kind and named as the
// kernel ("l2tpeth0") or the router's configuration ("l2tp_...") names them.
bool is_l2tp_session(const Scrape::Link &link)
{
    return link.kind == "l2tpeth" || (link.kind.empty() && link.name.find("l2tp") != std::string::npos);
}

// In the exporter's own thread, in the default VRF: the query's socket is
// then the default VRF's for good (no other VRF is asked here).
bool query_default_vrf(const std::vector<std::string> &names, std::vector<L2tpEndpoints> &found, std::string &why)
{
    found.clear();
    for (const std::string &name : names) {
        // The version stays 0 for an end without an address.
        network_ip_address local{}, peer{};
        if (nlapi_l2tp_query_iface(name.c_str(), &local, &peer) != 0) {
            why = l2tp_query_failed(name, l2tp_failure_reason());
            return false;
        }
        found.push_back({name, tools::address_text(local), tools::address_text(peer)});
    }
    return true;
}

class L2tpCollector : public VrfCollector {
public:
    L2tpCollector() : helpers_({own_executable(), l2tp_helper_flag}) {}

protected:
    void begin(Exposition &out) override
    {
        info_ = &out.family("nlapi_l2tp_info",
                            "The L2TP session interface and its tunnel's local and peer address; the value is always 1.",
                            MetricType::gauge);
        asked_.clear();
    }

    VrfRead collect_vrf(const std::string &vrf, Scrape &scrape) override
    {
        // Known from the scrape's link list, the VRF is not entered here.
        std::vector<std::string> names;
        if (scrape.links(vrf) != nullptr) {
            links_of_kind(scrape, vrf, is_l2tp_session, names);
        } else {
            bool listed = false;
            std::string why;
            if (!in_vrf(vrf, [&] { listed = links_of_kind(scrape, vrf, is_l2tp_session, names); }, why))
                return VrfRead::vrf_failed(why);
            if (!listed)
                return VrfRead::vrf_failed(with_library_reason("cannot dump its links"));
        }
        if (names.empty())
            return VrfRead::done();
        std::vector<L2tpEndpoints> found;
        std::string why;
        if (lh_netns_is_default(vrf.c_str())) {
            if (!query_default_vrf(names, found, why))
                return VrfRead::vrf_failed(why);
        } else {
            if (const std::string problem = tools::vrf_problem(vrf); !problem.empty())
                return VrfRead::vrf_failed(problem);
            asked_.insert(vrf);
            if (!helpers_.query(vrf, names, found, why))
                return VrfRead::vrf_failed(why);
        }
        for (const L2tpEndpoints &e : found)
            info_->add(Labels{{"vrf", vrf}, {"device", e.device}, {"local", e.local}, {"peer", e.peer}}, uint64_t{1});
        return VrfRead::done();
    }

    // The helpers of VRFs gone or without sessions end.
    void end() override { helpers_.keep_only(asked_); }

private:
    L2tpHelpers helpers_;
    std::set<std::string> asked_; // VRFs asked through a helper in this scrape
    Family *info_ = nullptr;
};

CollectorRegistrar registrar{{"l2tp", "L2TP session interfaces and their tunnels' endpoints", true, {},
                              [](const CollectorOptions &) { return std::make_unique<L2tpCollector>(); }}};

} // namespace
} // namespace exporter
