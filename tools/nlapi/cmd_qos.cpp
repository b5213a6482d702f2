// nlapi qos show|get|report: the QoS counters as the library reads them. show
// lists an interface's qdiscs, classes and filters with the counters one
// report call gives them (what `tc -s qdisc|class|filter show` shows, in one
// view); get reads one qdisc's or class's three counters; report fills a
// report described in a JSON file (tools/common/qos_report_read.h).
#include "cli.h"
#include "link_dump.h"
#include "qos_report_read.h"
#include "qos_report_write.h"
#include "tc_handle.h"

#include <nlapi.h>

#include <netlink/route/tc.h>
#include <netlink/utils.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------- listing

// One traffic-control object of the interface, as the kernel lists it.
struct TcObject {
    std::string kind;
    uint32_t handle = 0;
    uint32_t parent = 0;
    uint16_t prio = 0;          // filters
    std::string protocol;       // filters
};

struct Listing {
    std::vector<TcObject> qdiscs, classes, filters;
};

// A cache filled by one of the library's dumps; null when the dump failed.
template <class Fill>
nl::Cache fill_cache(Fill &&fill)
{
    nl::Cache cache;
    if (nl::fill(cache, fill) != 0)
        cache.reset();
    return cache;
}

TcObject tc_object(struct nl_object *object)
{
    struct rtnl_tc *tc = TC_CAST(object);
    const char *kind = rtnl_tc_get_kind(tc);
    return {kind != nullptr ? kind : "", rtnl_tc_get_handle(tc), rtnl_tc_get_parent(tc), 0, ""};
}

// The filters attached to one parent (not a priority's own node, handle 0).
void list_filters(struct nl_sock *sock, int ifindex, uint32_t parent, Listing &listing, bool &ok)
{
    nl::Cache filters = fill_cache([&](struct nl_cache **c) { return nlapi_cls_alloc_cache(sock, ifindex, parent, c); });
    if (!filters) {
        ok = false;
        return;
    }
    for (struct nl_object *o = nl_cache_get_first(filters.get()); o != nullptr; o = nl_cache_get_next(o)) {
        TcObject filter = tc_object(o);
        if (filter.handle == 0)
            continue;
        auto *cls = reinterpret_cast<struct rtnl_cls *>(o);
        filter.parent = parent;
        filter.prio = rtnl_cls_get_prio(cls);
        char protocol[32];
        filter.protocol = nl_ether_proto2str(rtnl_cls_get_protocol(cls), protocol, sizeof(protocol));
        listing.filters.push_back(filter);
    }
}

// The qdiscs, classes and filters of the interface in the thread's
// namespace, through the library's route socket and caches. Null when the
// interface is not there; `ok` false when a dump failed.
std::unique_ptr<Listing> list_objects(const std::string &ifname, bool &ok)
{
    ok = false;
    const tools::LinkDump links;
    if (!links.ok())
        return nullptr;
    const int ifindex = links.index_of(ifname);
    ok = true;
    if (ifindex <= 0)
        return nullptr;
    struct nl_sock *sock = links.socket();
    auto listing = std::make_unique<Listing>();
    nl::Cache qdiscs = fill_cache([&](struct nl_cache **c) { return nlapi_qdisc_alloc_cache(sock, c); });
    nl::Cache classes = fill_cache([&](struct nl_cache **c) { return nlapi_class_alloc_cache(sock, ifindex, c); });
    if (!qdiscs || !classes) {
        ok = false;
        return listing;
    }
    for (struct nl_object *o = nl_cache_get_first(qdiscs.get()); o != nullptr; o = nl_cache_get_next(o))
        if (rtnl_tc_get_ifindex(TC_CAST(o)) == ifindex)
            listing->qdiscs.push_back(tc_object(o));
    for (struct nl_object *o = nl_cache_get_first(classes.get()); o != nullptr; o = nl_cache_get_next(o))
        listing->classes.push_back(tc_object(o));
    std::vector<uint32_t> parents;
    for (const TcObject &qdisc : listing->qdiscs) {
        parents.push_back(qdisc.handle);
        if (qdisc.kind == "clsact") {
            parents.push_back(TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS));
            parents.push_back(TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS));
        }
    }
    for (const TcObject &cls : listing->classes)
        parents.push_back(cls.handle);
    for (uint32_t parent : parents)
        list_filters(sock, ifindex, parent, *listing, ok);
    return listing;
}

std::string filter_handle_text(const TcObject &filter)
{
    if (filter.kind == "u32")
        return tools::u32_handle_text(filter.handle);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", filter.handle);
    return text;
}

// ---------------------------------------------------------------- printing

void print_counters(const nlapi_qos_stat &r, bool drops, const char *indent)
{
    if (r.bytes == qos_report::not_read) {
        std::printf("%s(no counters)\n", indent);
        return;
    }
    std::printf("%sSent %" PRIu64 " bytes %" PRIu64 " pkt (", indent, r.bytes, r.packets);
    if (drops)
        std::printf("dropped %" PRIu64 ", ", r.drops);
    std::printf("overlimits %" PRIu64 ") rate %" PRIu64 "bit %" PRIu64 "pps\n", r.overlimits, r.rate_bps, r.rate_pps);
}

nlohmann::ordered_json object_json(const TcObject &object, const qos_report::Object &read, bool filter)
{
    nlohmann::ordered_json out;
    out["kind"] = object.kind;
    out["handle"] = read.handle;
    out["parent"] = tools::tc_handle_text(object.parent);
    if (filter) {
        out["pref"] = object.prio;
        out["protocol"] = object.protocol;
    }
    const nlapi_qos_stat &r = *read.record;
    if (r.bytes == qos_report::not_read) {
        out["found"] = false;
        return out;
    }
    for (const auto &[key, value] : {std::pair{"bytes", r.bytes}, std::pair{"packets", r.packets},
                                     std::pair{"drops", r.drops}, std::pair{"overlimits", r.overlimits},
                                     std::pair{"rate_bps", r.rate_bps}, std::pair{"rate_pps", r.rate_pps}})
        out[key] = value;
    return out;
}

// ---------------------------------------------------------------------- show

std::string ifname, kind, handle_text, file;

void declare_show(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
}

int run_show()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    const std::string vrf = cli::vrf_or_default();
    cli::discard_library_lines();
    std::unique_ptr<Listing> listing;
    {
        cli::VrfScope scope(vrf);
        if (!scope.entered())
            return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
        bool ok = false;
        listing = list_objects(ifname, ok);
        if (!ok)
            return cli::fail("cannot list the traffic control of %s in VRF %s", ifname.c_str(), vrf.c_str());
        if (!listing)
            return cli::fail("%s does not exist in VRF %s", ifname.c_str(), vrf.c_str());
    }
    // One report call reads every object: the qdiscs as policies, the
    // classes, and the filters as one classifier group.
    qos_report::Report report;
    qos_report::Entry &entry = report.add_entry(vrf, ifname);
    for (const TcObject &qdisc : listing->qdiscs)
        report.add(entry, qos_report::group_named("policy"), tools::tc_handle_text(qdisc.handle), qdisc.handle);
    for (const TcObject &cls : listing->classes)
        report.add(entry, qos_report::group_named("qos_class"), tools::tc_handle_text(cls.handle), cls.handle);
    for (const TcObject &filter : listing->filters)
        report.add(entry, qos_report::group_named("app"), filter_handle_text(filter), filter.handle,
                   tools::tc_handle_text(filter.parent), filter.parent);
    report.reset();
    if (nlapi_get_qos_statistic_from_all_namespaces(report.get()) != 0 || entry.record->done != 1)
        return cli::fail("cannot read the QoS counters of %s in VRF %s", ifname.c_str(), vrf.c_str());

    // Each kind of object: as tc names it, its JSON key, what the kernel
    // listed and what the report read, in the same order.
    struct Section {
        const char *name;
        const char *key;
        const std::vector<TcObject> &listed;
        const std::vector<qos_report::Object> &read;
        bool filter;
    };
    const Section sections[] = {{"qdisc", "qdiscs", listing->qdiscs, entry.policy, false},
                                {"class", "classes", listing->classes, entry.qos_class, false},
                                {"filter", "filters", listing->filters, entry.app, true}};
    if (cli::options().json) {
        nlohmann::ordered_json out{{"vrf", vrf}, {"ifname", ifname}};
        for (const Section &section : sections) {
            nlohmann::ordered_json objects = nlohmann::ordered_json::array();
            for (size_t i = 0; i < section.listed.size(); ++i)
                objects.push_back(object_json(section.listed[i], section.read[i], section.filter));
            out[section.key] = objects;
        }
        cli::print_json(out);
        return cli::kOk;
    }
    for (const Section &section : sections) {
        for (size_t i = 0; i < section.listed.size(); ++i) {
            const TcObject &object = section.listed[i];
            std::printf("%s %s %s parent %s", section.name, object.kind.c_str(), section.read[i].handle.c_str(),
                        tools::tc_handle_text(object.parent).c_str());
            if (section.filter)
                std::printf(" pref %u protocol %s", object.prio, object.protocol.c_str());
            std::printf("\n");
            print_counters(*section.read[i].record, true, "    ");
        }
    }
    return cli::kOk;
}

// ----------------------------------------------------------------------- get

void declare_get(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.positional("qdisc|class", kind);
    d.positional("HANDLE", handle_text);
}

int run_get()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    if (kind != "qdisc" && kind != "class")
        return cli::bad_argument("'%s' is neither qdisc nor class", kind.c_str());
    const std::optional<uint32_t> handle = tools::parse_tc_handle(handle_text);
    if (!handle)
        return cli::bad_argument("HANDLE: '%s' is not a tc handle (1:, 1:10)", handle_text.c_str());
    const std::string vrf = cli::vrf_or_default();
    cli::discard_library_lines();
    uint64_t bytes = 0, packets = 0, drops = 0;
    {
        cli::VrfScope scope(vrf);
        if (!scope.entered())
            return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
        const auto read = kind == "qdisc" ? nlapi_get_qdisc_stat : nlapi_get_class_stat;
        if (read(ifname.c_str(), &bytes, &packets, &drops, 0, *handle) != 0)
            return cli::fail("cannot read the counters of %s %s on %s in VRF %s", kind.c_str(), handle_text.c_str(),
                             ifname.c_str(), vrf.c_str());
    }
    if (cli::options().json)
        cli::print_json({{"vrf", vrf},
                         {"ifname", ifname},
                         {"kind", kind},
                         {"handle", tools::tc_handle_text(*handle)},
                         {"bytes", bytes},
                         {"packets", packets},
                         {"drops", drops}});
    else
        std::printf("%s %s %s: bytes %" PRIu64 " packets %" PRIu64 " drops %" PRIu64 "\n", ifname.c_str(), kind.c_str(),
                    tools::tc_handle_text(*handle).c_str(), bytes, packets, drops);
    return cli::kOk;
}

// -------------------------------------------------------------------- report

void declare_report(cli::Declare &d)
{
    d.positional("FILE", file);
}

void print_objects(const char *group, const std::vector<qos_report::Object> &objects, bool classifier, bool drops)
{
    for (const qos_report::Object &object : objects) {
        std::printf("  %s %s", group, object.handle.c_str());
        if (classifier)
            std::printf(" parent %s", object.parent.c_str());
        std::printf("\n");
        print_counters(*object.record, drops, "      ");
    }
}

void print_report(const qos_report::Report &report)
{
    for (const qos_report::Entry &entry : report.entries()) {
        std::printf("vrf %s %s: %s\n", entry.vrf.c_str(), entry.ifname.c_str(),
                    entry.record->done == 1 ? "read" : "not read");
        for (const qos_report::Group *group : qos_report::groups_in_record_order()) {
            if (!group->is_access_lists())
                print_objects(group->name, entry.*group->objects, group->classifier, group->drops);
            else
                for (size_t a = 0; a < entry.acl.size(); ++a)
                    print_objects(("acl " + std::to_string(a) + " rule").c_str(), entry.acl[a], true, true);
        }
    }
}

int run_report()
{
    if (cli::options().vrf)
        return cli::bad_argument("--vrf does not apply to qos report: the file names each entry's VRF");
    std::string error;
    std::unique_ptr<qos_report::Report> report = qos_report::read_file(file, error);
    if (!report)
        return cli::bad_argument("%s", error.c_str());
    report->reset();
    cli::discard_library_lines();
    const int result = nlapi_get_qos_statistic_from_all_namespaces(report->get());
    if (cli::options().json)
        cli::print_json(qos_report::to_json(*report));
    else
        print_report(*report);
    if (result != 0)
        return cli::fail("the QoS report failed");
    return cli::kOk;
}

cli::Registrar qos_object{
    {"qos",
     "QoS counters of qdiscs, classes and filters",
     {{"show", "IFNAME", "the qdiscs, classes and filters of an interface (in --vrf) with their counters", declare_show,
       run_show},
      {"get", "IFNAME qdisc|class HANDLE", "bytes, packets and drops of one qdisc or class (in --vrf)", declare_get,
       run_get},
      {"report", "FILE", "fill the QoS report FILE describes (JSON) in every VRF and print it", declare_report,
       run_report}}}};

} // namespace
