// The QoS counters of the tc objects a report description names
// (--qos.report FILE, the JSON format of `nlapi qos report`), read VRF by
// VRF, so that a VRF that cannot be read costs only its own series: the
// library's report call fails as a whole when one VRF cannot be entered.
// For one VRF the thread enters it and the call is given that VRF's entries
// alone, each named with the default VRF's name: the call's first pass reads
// the namespace the thread is in for exactly those entries, and once every
// entry is read it visits no other VRF. Entries whose interface the VRF does
// not have are left out (they would send the call through every other VRF).
// The file is read again when it changes, so that the configuration side
// can rewrite it as policies come and go.
#include "collector.h"
#include "link_dump.h"
#include "qos_report_read.h"
#include "tc_handle.h"
#include "vrf_scope.h"
#include "vrfs.h"

#include "helpers/kovr_helpers.h"
#include <nlapi.h>

#include <netlink/route/link.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>

namespace exporter {
namespace {

constexpr const char report_option[] = "qos.report";

struct FileVersion {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileVersion &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileVersion version_of(const std::string &path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::string vrf_of(const qos_report::Entry &entry)
{
    return entry.vrf.empty() || lh_netns_is_default(entry.vrf.c_str()) ? default_vrf : entry.vrf;
}

class QosCollector : public Collector {
public:
    explicit QosCollector(std::string path) : path_(std::move(path)), view_(std::make_unique<nlapi_all_qos>())
    {
        std::string error;
        if (!load(error))
            throw std::runtime_error("--qos.report " + path_ + ": " + error);
    }

    bool collect(Scrape &scrape) override
    {
        declare(scrape.out());
        std::string error;
        if (version_of(path_) != version_ && !load(error)) {
            why_ = "--qos.report " + path_ + " cannot be read again: " + error;
            report_.reset();
        }
        if (!report_) {
            scrape.collector_failed(why_);
            return false;
        }
        report_->reset();
        bool every_vrf = true;
        std::set<std::string> failed;
        for (const std::string &vrf : scrape.vrfs()) {
            const auto entries = entries_by_vrf_.find(vrf);
            if (entries == entries_by_vrf_.end())
                continue;
            std::string why;
            if (!read_vrf(vrf, entries->second, scrape, why)) {
                scrape.vrf_failed(vrf, why);
                failed.insert(vrf);
                every_vrf = false;
            }
        }
        add_series(failed);
        return every_vrf;
    }

private:
    // False, with the reason, when the file cannot be read; the report is
    // then the one read before (none at start-up).
    bool load(std::string &error)
    {
        version_ = version_of(path_);
        auto report = qos_report::read_file(path_, error);
        if (!report)
            return false;
        report_ = std::move(report);
        entries_by_vrf_.clear();
        for (const qos_report::Entry &entry : report_->entries()) {
            entries_by_vrf_[vrf_of(entry)].push_back(&entry);
            // Read in the namespace the thread is in (the first pass).
            std::snprintf(entry.record->vrf, sizeof(entry.record->vrf), "%s", default_vrf);
        }
        return true;
    }

    // The VRF's entries whose interface it has, read in one call with the
    // thread in the VRF. False when the VRF cannot be entered or its pass
    // failed before it read anything.
    bool read_vrf(const std::string &vrf, const std::vector<const qos_report::Entry *> &entries, Scrape &scrape,
                  std::string &why)
    {
        const std::vector<Scrape::Link> *links = scrape.links(vrf);
        int result = 0;
        bool listed = true;
        bool walked = false;
        std::string reason; // of the library, for its last failed call
        const bool entered = in_vrf(
            vrf,
            [&] {
                std::set<std::string> present;
                if (links != nullptr) {
                    for (const Scrape::Link &link : *links)
                        present.insert(link.name);
                } else {
                    listed = tools::for_each_link([&](struct rtnl_link *link) {
                        if (const char *name = rtnl_link_get_name(link))
                            present.insert(name);
                    });
                }
                view_->count = 0;
                view_->done_count = 0;
                for (const qos_report::Entry *entry : entries)
                    if (present.count(entry->ifname) != 0)
                        view_->qos[view_->count++] = entry->record;
                if (!listed)
                    reason = with_library_reason("cannot dump its links");
                if (!listed || view_->count == 0)
                    return;
                result = nlapi_get_qos_statistic_from_all_namespaces(view_.get());
                if (result != 0)
                    reason = with_library_reason("cannot read its QoS objects");
                // An entry left unread sends the call on through every other
                // VRF, and back to the default one: this VRF's pass worked.
                walked = !lh_netns_is_default(vrf.c_str()) && tools::thread_in_default_vrf();
            },
            why);
        // The call may have failed on its way back to the default VRF.
        return_to_default_vrf(vrf);
        if (!entered)
            return false;
        if (!listed || (result != 0 && !walked && view_->done_count == 0)) {
            why = reason;
            return false;
        }
        return true;
    }

    void declare(Exposition &out)
    {
        bytes_ = &out.family("nlapi_qos_bytes_total", "Bytes through the tc object.", MetricType::counter);
        packets_ = &out.family("nlapi_qos_packets_total", "Packets through the tc object.", MetricType::counter);
        drops_ = &out.family("nlapi_qos_drops_total", "Packets the tc object dropped (not for policers).",
                             MetricType::counter);
        overlimits_ = &out.family("nlapi_qos_overlimits_total", "Times the tc object was over its limit.",
                                  MetricType::counter);
        rate_bytes_ = &out.family("nlapi_qos_rate_bytes_per_second",
                                  "The tc object's rate estimate (0 without an estimator).", MetricType::gauge);
        rate_packets_ = &out.family("nlapi_qos_rate_packets_per_second",
                                    "The tc object's packet rate estimate (0 without an estimator).", MetricType::gauge);
        read_ = &out.family("nlapi_qos_interface_read",
                            "Whether the report's interface was found in its VRF and its objects read (1) or not (0).",
                            MetricType::gauge);
    }

    // Objects the library found (their counters written), but none of a VRF
    // that could not be read; an object named twice in the file is written
    // once.
    void add_series(const std::set<std::string> &failed_vrfs)
    {
        std::set<std::pair<std::string, std::string>> interfaces;
        std::set<std::tuple<std::string, std::string, std::string, uint32_t, uint32_t>> seen;
        for (const qos_report::Entry &entry : report_->entries()) {
            const std::string vrf = vrf_of(entry);
            if (failed_vrfs.count(vrf) != 0)
                continue;
            Labels interface_labels{{"vrf", vrf}, {"device", entry.ifname}};
            if (interfaces.insert({vrf, entry.ifname}).second)
                read_->add(interface_labels, uint64_t{entry.record->done == 1 ? 1u : 0u});
            auto add = [&](const char *group, const qos_report::Object &object, bool classifier, bool drops) {
                const nlapi_qos_stat &stat = *object.record;
                if (stat.bytes == qos_report::not_read ||
                    !seen.insert({vrf, entry.ifname, group, classifier ? stat.parent : 0, stat.handle}).second)
                    return;
                Labels labels = interface_labels;
                labels.add("group", group);
                if (classifier)
                    labels.add("parent", tools::tc_handle_text(stat.parent)).add("handle", object.handle);
                else
                    labels.add("handle", tools::tc_handle_text(stat.handle));
                bytes_->add(labels, stat.bytes);
                packets_->add(labels, stat.packets);
                if (drops)
                    drops_->add(labels, stat.drops);
                overlimits_->add(labels, stat.overlimits);
                // The library keeps the rate in bits (the kernel's bytes times 8).
                rate_bytes_->add(labels, stat.rate_bps / 8);
                rate_packets_->add(labels, stat.rate_pps);
            };
            for (const qos_report::Group *group : qos_report::groups_in_record_order())
                if (!group->is_access_lists())
                    for (const qos_report::Object &object : entry.*group->objects)
                        add(group->name, object, group->classifier, group->drops);
            for (const std::vector<qos_report::Object> &rules : entry.acl)
                for (const qos_report::Object &rule : rules)
                    add("acl", rule, true, true);
        }
    }

    std::string path_;
    FileVersion version_;
    std::string why_; // why the file cannot be read
    std::unique_ptr<qos_report::Report> report_;
    std::map<std::string, std::vector<const qos_report::Entry *>> entries_by_vrf_;
    std::unique_ptr<nlapi_all_qos> view_; // one VRF's entries
    Family *bytes_ = nullptr;
    Family *packets_ = nullptr;
    Family *drops_ = nullptr;
    Family *overlimits_ = nullptr;
    Family *rate_bytes_ = nullptr;
    Family *rate_packets_ = nullptr;
    Family *read_ = nullptr;
};

std::unique_ptr<Collector> make_qos(const CollectorOptions &options)
{
    const auto path = options.find(report_option);
    if (path == options.end())
        return nullptr; // nothing to report on
    return std::make_unique<QosCollector>(path->second);
}

CollectorRegistrar registrar{{"qos",
                              "counters of the tc objects of a QoS report description (needs --qos.report)",
                              true,
                              {{report_option, "FILE",
                                "The QoS report description (the JSON of `nlapi qos report`) whose objects the qos "
                                "collector reads; read again when it changes."}},
                              make_qos}};

} // namespace
} // namespace exporter
