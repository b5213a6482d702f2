// nlapi qos show|get|report: the QoS counters as the library reads them. show
// lists the qdiscs, classes and filters of every interface of every VRF (or
// of one) with the counters one report call per VRF gives them, and what the
// kernel's dumps add as `tc -s qdisc|class|filter show` shows it (queue,
// requeues, the rate where an estimator runs, a filter's class), in one view;
// get reads one qdisc's or class's three counters; report fills a report
// described in a JSON file (tools/common/qos_report_read.h).
#include "cli.h"
#include "qos_report_read.h"
#include "qos_report_write.h"
#include "rtnl_dump.h"
#include "tc_handle.h"

#include <nlapi.h>

#include <linux/gen_stats.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <netlink/utils.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// ------------------------------------------------------------------- listing

// What the kernel's dump tells of a qdisc or class beside the report's
// counters: its queue, and whether an estimator runs (tc shows a rate only then).
struct Queue {
    // As tc prints them: backlog in bytes, qlen in packets. They stay 0 when the dump has no queue
    // statistics for the object.
    uint32_t qlen = 0, backlog = 0, requeues = 0;
    bool estimator = false;
};

// One traffic-control object of an interface, as the kernel lists it.
struct TcObject {
    std::string kind;
    uint32_t handle = 0;
    // For a filter this is the parent that list_filters asked about, not the one in the kernel's
    // message.
    uint32_t parent = 0;
    Queue queue;               // qdiscs and classes
    uint16_t prio = 0;         // filters
    std::string protocol;      // filters
    // Empty when the classifier is not in kClassidAttribute or its options name no class; the
    // flowid is then left out of the output.
    std::optional<uint32_t> flowid; // filters: the class they send to
};

// The order inside the three vectors matters. read_counters adds the objects to the report in this
// order, and the printing functions match the counters back to them by position, so nothing may be
// sorted or removed in between.
struct Interface {
    std::string vrf, ifname;
    std::vector<TcObject> qdiscs, classes, filters;
};

// The classifiers whose options name the class they send to, and the attribute that does.
const std::map<std::string, uint16_t> kClassidAttribute = {
    {"u32", TCA_U32_CLASSID},         {"fw", TCA_FW_CLASSID},           {"basic", TCA_BASIC_CLASSID},
    {"matchall", TCA_MATCHALL_CLASSID}, {"flower", TCA_FLOWER_CLASSID}, {"route", TCA_ROUTE4_CLASSID},
    {"bpf", TCA_BPF_CLASSID},
};

// Reads what qdiscs, classes and filters have in common. The priority, protocol and flowid are
// left blank for list_filters to fill in.
TcObject tc_object(const nlmsghdr &message)
{
    const auto *tcm = tools::payload<tcmsg>(message);
    const tools::Attributes at(message, sizeof(tcmsg), TCA_MAX);
    TcObject object{tools::attr_string(at[TCA_KIND]), tcm->tcm_handle, tcm->tcm_parent, {}, 0, "", std::nullopt};
    const tools::Attributes stats(at[TCA_STATS2], TCA_STATS_MAX);
    // Either attribute, the 32-bit or the 64-bit rate, shows that an estimator is attached. A rate
    // of 0 is then a measurement and not a missing value.
    object.queue.estimator = stats[TCA_STATS_RATE_EST] != nullptr || stats[TCA_STATS_RATE_EST64] != nullptr;
    const rtattr *queue = stats[TCA_STATS_QUEUE];
    // The length is checked before the copy, so a short attribute leaves the zeros in place. The
    // copy is used because attribute data is aligned to 4 bytes only.
    if (queue != nullptr && RTA_PAYLOAD(queue) >= sizeof(gnet_stats_queue)) {
        gnet_stats_queue q;
        std::memcpy(&q, RTA_DATA(queue), sizeof(q));
        // Replaces the whole struct, so the estimator flag set just above has to be passed through
        // or it would fall back to false.
        object.queue = {q.qlen, q.backlog, q.requeues, object.queue.estimator};
    }
    return object;
}

// The objects of one dump that belong to the interface.
bool dump_objects(uint16_t type, int ifindex, uint32_t parent, std::vector<TcObject> &out)
{
    // The request names the interface, and the callback still compares the index of each message,
    // so objects of other interfaces are dropped even if the dump includes them. Objects are
    // appended; out is not cleared first.
    tcmsg request{};
    request.tcm_family = AF_UNSPEC;
    request.tcm_ifindex = ifindex;
    request.tcm_parent = parent;
    return tools::rtnl_dump(type, request, [&](const nlmsghdr &message) {
        if (tools::payload<tcmsg>(message)->tcm_ifindex == ifindex)
            out.push_back(tc_object(message));
    });
}

// The filters attached to one parent (not a priority's own node, handle 0).
bool list_filters(int ifindex, uint32_t parent, Interface &shown)
{
    tcmsg request{};
    request.tcm_family = AF_UNSPEC;
    request.tcm_ifindex = ifindex;
    request.tcm_parent = parent;
    return tools::rtnl_dump(RTM_GETTFILTER, request, [&](const nlmsghdr &message) {
        const auto *tcm = tools::payload<tcmsg>(message);
        if (tcm->tcm_ifindex != ifindex || tcm->tcm_handle == 0)
            return;
        TcObject filter = tc_object(message);
        // Records the parent asked for, which is also the one read_counters hands to the report
        // together with the filter's handle.
        filter.parent = parent;
        // tcm_info packs the priority in its upper 16 bits and the protocol, in network byte
        // order, in its lower 16. On a little-endian machine 0x000a0008 gives priority 10 and,
        // after ntohs, protocol 0x0800, which is IPv4.
        filter.prio = static_cast<uint16_t>(TC_H_MAJ(tcm->tcm_info) >> 16);
        char protocol[32];
        filter.protocol = nl_ether_proto2str(ntohs(static_cast<uint16_t>(TC_H_MIN(tcm->tcm_info))), protocol,
                                             sizeof(protocol));
        const tools::Attributes at(message, sizeof(tcmsg), TCA_MAX);
        // The attribute number for the class differs by classifier, so the kind has to be known
        // before the options can be read. The options are parsed only up to that attribute.
        if (const auto classid = kClassidAttribute.find(filter.kind); classid != kClassidAttribute.end()) {
            const tools::Attributes options(at[TCA_OPTIONS], classid->second);
            if (const rtattr *target = options[classid->second])
                filter.flowid = tools::attr_u32(target);
        }
        shown.filters.push_back(filter);
    });
}

// The qdiscs, classes and filters of one interface of the thread's namespace.
bool list_interface(int ifindex, Interface &shown)
{
    if (!dump_objects(RTM_GETQDISC, ifindex, 0, shown.qdiscs) ||
        !dump_objects(RTM_GETTCLASS, ifindex, 0, shown.classes))
        return false;
    // Filters are dumped one parent at a time, so every place where one may hang is collected
    // first: each qdisc, the two hooks of clsact and each class.
    std::vector<uint32_t> parents;
    for (const TcObject &qdisc : shown.qdiscs) {
        parents.push_back(qdisc.handle);
        if (qdisc.kind == "clsact") {
            // The filters of clsact hang on its ingress and egress hooks and not on its own
            // handle. TC_H_MAKE joins the major number ffff with the minor, giving ffff:fff2 for
            // ingress and ffff:fff3 for egress.
            parents.push_back(TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS));
            parents.push_back(TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS));
        }
    }
    for (const TcObject &cls : shown.classes)
        parents.push_back(cls.handle);
    for (uint32_t parent : parents)
        if (!list_filters(ifindex, parent, shown))
            return false;
    return true;
}

// The interfaces of the thread's namespace (the one named, or all) with
// their objects; false after saying what failed.
bool list_vrf(const std::string &vrf, const std::string &only, std::vector<Interface> &out)
{
    // The links are gathered completely before any traffic-control dump begins, so no dump is
    // started from within another one's callback.
    std::vector<std::pair<int, std::string>> links;
    ifinfomsg all{};
    // A name that matches no link is not a failure: out stays empty and the result is true.
    // run_show relies on this to go on to the other VRFs.
    if (!tools::rtnl_dump(RTM_GETLINK, all, [&](const nlmsghdr &message) {
            const tools::Attributes at(message, sizeof(ifinfomsg), IFLA_MAX);
            const std::string name = tools::attr_string(at[IFLA_IFNAME]);
            if (only.empty() || name == only)
                links.emplace_back(tools::payload<ifinfomsg>(message)->ifi_index, name);
        })) {
        cli::fail("cannot list the interfaces of VRF %s: %s", vrf.c_str(), std::strerror(errno));
        return false;
    }
    // The first interface that cannot be listed ends the VRF. Interfaces already moved to out
    // remain there, so the caller must go by the return value.
    for (const auto &[ifindex, name] : links) {
        Interface shown{vrf, name, {}, {}, {}};
        if (!list_interface(ifindex, shown)) {
            cli::fail("cannot list the traffic control of %s in VRF %s: %s", name.c_str(), vrf.c_str(),
                      std::strerror(errno));
            return false;
        }
        out.push_back(std::move(shown));
    }
    return true;
}

// The text is what the report is given as the handle and what is printed later. u32 handles have a
// notation of their own; others are plain hex, so handle 10 becomes "0xa".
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
    // The byte count doubles as the marker for a record the library did not fill. An object that
    // has seen no traffic has 0 bytes and is printed with its zeros.
    if (r.bytes == qos_report::not_read) {
        std::printf("%s(no counters)\n", indent);
        return;
    }
    std::printf("%sSent %" PRIu64 " bytes %" PRIu64 " pkt (", indent, r.bytes, r.packets);
    if (drops)
        std::printf("dropped %" PRIu64 ", ", r.drops);
    std::printf("overlimits %" PRIu64 ") rate %" PRIu64 "bit %" PRIu64 "pps\n", r.overlimits, r.rate_bps, r.rate_pps);
}

// A listed object's counters as tc -s shows them: the rate only where an
// estimator runs, the queue of qdiscs and classes.
void print_listed(const nlapi_qos_stat &r, const TcObject &object, bool queue)
{
    // The same marker as in print_counters. The queue figures are skipped as well here, although
    // they come from the kernel's dump and not from the report.
    if (r.bytes == qos_report::not_read) {
        std::printf("    (no counters)\n");
        return;
    }
    std::printf("    Sent %" PRIu64 " bytes %" PRIu64 " pkt (dropped %" PRIu64 ", overlimits %" PRIu64, r.bytes,
                r.packets, r.drops, r.overlimits);
    if (queue)
        std::printf(" requeues %u", object.queue.requeues);
    std::printf(")\n");
    if (object.queue.estimator)
        std::printf("    rate %" PRIu64 "bit %" PRIu64 "pps\n", r.rate_bps, r.rate_pps);
    if (queue)
        std::printf("    backlog %ub %up requeues %u\n", object.queue.backlog, object.queue.qlen,
                    object.queue.requeues);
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
        if (object.flowid)
            out["flowid"] = tools::tc_handle_text(*object.flowid);
    }
    // A listed object the library reads no counters for (a filter without
    // an action) says so: it is there, unlike a report's "found": false.
    const nlapi_qos_stat &r = *read.record;
    if (r.bytes == qos_report::not_read) {
        out["counters"] = false;
        return out;
    }
    for (const auto &[key, value] : {std::pair{"bytes", r.bytes}, std::pair{"packets", r.packets},
                                     std::pair{"drops", r.drops}, std::pair{"overlimits", r.overlimits}})
        out[key] = value;
    if (object.queue.estimator) {
        out["rate_bps"] = r.rate_bps;
        out["rate_pps"] = r.rate_pps;
    }
    if (!filter) {
        out["requeues"] = object.queue.requeues;
        out["backlog"] = object.queue.backlog;
        out["qlen"] = object.queue.qlen;
    }
    return out;
}

// ---------------------------------------------------------------------- show

std::string ifname, kind, handle_text, file;

void declare_show(cli::Declare &d)
{
    d.optional("IFNAME", ifname);
}

// Each kind of object: as tc names it, its JSON key, the group the report
// reads it in, and where the interface lists it.
struct Section {
    const char *name;
    const char *key;
    // Must name the same group that the read member points to. read_counters fills the group by
    // this name, and the output takes it through the member.
    const char *group;
    // A pointer to member, so that one loop over kSections serves qdiscs, classes and filters
    // alike.
    std::vector<TcObject> Interface::*listed;
    std::vector<qos_report::Object> qos_report::Entry::*read;
    bool filter;
};
// The order of the rows is the order of the output. A new kind needs its vector in Interface, its
// group in the report and a row here.
constexpr Section kSections[] = {
    {"qdisc", "qdiscs", "policy", &Interface::qdiscs, &qos_report::Entry::policy, false},
    {"class", "classes", "qos_class", &Interface::classes, &qos_report::Entry::qos_class, false},
    {"filter", "filters", "app", &Interface::filters, &qos_report::Entry::app, true},
};

// One report call reads every object of the VRF's interfaces: the qdiscs as
// policies, the classes, and the filters as one classifier group. It is made
// with the thread inside the VRF and the entries named as the default VRF's:
// the report's first pass reads the namespace the thread is in, so the call
// reads this VRF alone, never walking the others (where one that cannot be
// entered would end it).
bool read_counters(const std::string &vrf, const std::vector<Interface> &interfaces, qos_report::Report &report)
{
    // Adding entries or objects can throw std::length_error. It is turned into a message and a
    // false result here, so that one VRF's failure does not end the program.
    try {
        for (const Interface &shown : interfaces) {
            qos_report::Entry &entry = report.add_entry("1", shown.ifname);
            for (const Section &section : kSections)
                for (const TcObject &object : shown.*section.listed) {
                    const std::string handle =
                        section.filter ? filter_handle_text(object) : tools::tc_handle_text(object.handle);
                    // A filter handle alone does not identify a filter, because the same handle
                    // can exist under several parents. The parent is therefore passed too, as text
                    // and as a number.
                    if (section.filter)
                        report.add(entry, qos_report::group_named(section.group), handle, object.handle,
                                   tools::tc_handle_text(object.parent), object.parent);
                    else
                        report.add(entry, qos_report::group_named(section.group), handle, object.handle);
                }
        }
    } catch (const std::length_error &error) {
        cli::fail("cannot read the QoS counters of VRF %s: %s", vrf.c_str(), error.what());
        return false;
    }
    // Comes after the last add and before the library call; run_report keeps the same order.
    report.reset();
    if (nlapi_get_qos_statistic_from_all_namespaces(report.get()) != 0) {
        cli::fail_call("cannot read the QoS counters of VRF %s", vrf.c_str());
        return false;
    }
    // A successful call is not enough: each entry has its own done mark, and one that was not
    // completed makes the whole VRF fail before anything of it is printed.
    for (const qos_report::Entry &entry : report.entries())
        if (entry.record->done != 1) {
            cli::fail("cannot read the QoS counters of %s in VRF %s", entry.ifname.c_str(), vrf.c_str());
            return false;
        }
    return true;
}

void print_interface(const Interface &shown, const qos_report::Entry &entry)
{
    std::printf("dev %s vrf %s\n", shown.ifname.c_str(), shown.vrf.c_str());
    for (const Section &section : kSections) {
        const std::vector<TcObject> &listed = shown.*section.listed;
        const std::vector<qos_report::Object> &read = entry.*section.read;
        // read[i] holds the counters of listed[i], because read_counters added the objects in the
        // order of the list.
        for (size_t i = 0; i < listed.size(); ++i) {
            const TcObject &object = listed[i];
            std::printf("%s %s %s parent %s", section.name, object.kind.c_str(), read[i].handle.c_str(),
                        tools::tc_handle_text(object.parent).c_str());
            if (section.filter) {
                std::printf(" pref %u protocol %s", object.prio, object.protocol.c_str());
                if (object.flowid)
                    std::printf(" flowid %s", tools::tc_handle_text(*object.flowid).c_str());
            }
            std::printf("\n");
            print_listed(*read[i].record, object, !section.filter);
        }
    }
}

nlohmann::ordered_json interface_json(const Interface &shown, const qos_report::Entry &entry)
{
    nlohmann::ordered_json out{{"vrf", shown.vrf}, {"ifname", shown.ifname}};
    for (const Section &section : kSections) {
        // Created as an array, so an interface without classes still has "classes": [] and readers
        // can count on all three keys.
        nlohmann::ordered_json objects = nlohmann::ordered_json::array();
        const std::vector<TcObject> &listed = shown.*section.listed;
        for (size_t i = 0; i < listed.size(); ++i)
            objects.push_back(object_json(listed[i], (entry.*section.read)[i], section.filter));
        out[section.key] = objects;
    }
    return out;
}

int run_show()
{
    if (!ifname.empty() && !cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    bool found = false;
    const int status = cli::for_each_vrf([&](const std::string &vrf) {
        std::vector<Interface> interfaces;
        qos_report::Report report;
        {
            cli::VrfScope scope(vrf);
            if (!scope.entered()) {
                cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
                return false;
            }
            if (!list_vrf(vrf, ifname, interfaces))
                return false;
            if (interfaces.empty())
                return true;
            found = true;
            if (!read_counters(vrf, interfaces, report))
                return false;
        }
        for (size_t i = 0; i < interfaces.size(); ++i) {
            if (cli::options().json)
                listed.push_back(interface_json(interfaces[i], report.entries()[i]));
            else
                print_interface(interfaces[i], report.entries()[i]);
        }
        return true;
    });
    if (cli::options().json)
        cli::print_json(listed);
    if (!ifname.empty() && !found && status == cli::kOk)
        return cli::missing_everywhere(ifname);
    return status;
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
    if (const std::string why = tools::vrf_problem(vrf); !why.empty())
        return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), why.c_str());
    // What the library would only report as a null pointer is looked up first, to be named.
    enum { present, no_interface, no_object, unread } found = present;
    uint64_t bytes = 0, packets = 0, drops = 0;
    {
        cli::VrfScope scope(vrf);
        if (!scope.entered())
            return cli::fail("cannot enter VRF %s: %s", vrf.c_str(), scope.why().c_str());
        const int ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        std::vector<TcObject> objects;
        if (ifindex == 0)
            found = no_interface;
        else if (!dump_objects(kind == "qdisc" ? RTM_GETQDISC : RTM_GETTCLASS, ifindex, 0, objects))
            found = unread;
        else if (std::none_of(objects.begin(), objects.end(), [&](const TcObject &o) { return o.handle == *handle; }))
            found = no_object;
        const auto read = kind == "qdisc" ? nlapi_get_qdisc_stat : nlapi_get_class_stat;
        if (found == present && read(ifname.c_str(), &bytes, &packets, &drops, 0, *handle) != 0)
            return cli::fail_call("cannot read the counters of %s %s on %s in VRF %s", kind.c_str(),
                                  handle_text.c_str(), ifname.c_str(), vrf.c_str());
    }
    switch (found) {
    case no_interface:
        return cli::missing_interface(ifname, vrf);
    case no_object:
        return cli::fail("%s %s does not exist on %s in VRF %s", kind.c_str(), tools::tc_handle_text(*handle).c_str(),
                         ifname.c_str(), vrf.c_str());
    case unread:
        return cli::fail("cannot list the %s of %s in VRF %s: %s", kind == "qdisc" ? "qdiscs" : "classes",
                         ifname.c_str(), vrf.c_str(), std::strerror(errno));
    case present:
        break;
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
        std::printf("%s %s %s bytes %" PRIu64 " packets %" PRIu64 " drops %" PRIu64 "\n", ifname.c_str(), kind.c_str(),
                    tools::tc_handle_text(*handle).c_str(), bytes, packets, drops);
    return cli::kOk;
}

// -------------------------------------------------------------------- report

void declare_report(cli::Declare &d)
{
    d.positional("FILE", file);
}

// Serves both the plain groups and the rules of access lists. The caller says whether the objects
// have a parent to show and whether a drop count applies to them.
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
        // Access lists are kept as a list of rule lists and need a loop of their own. The rules of
        // the first list are labelled "acl 0 rule", those of the second "acl 1 rule", and they are
        // printed with parent and drops.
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
    // Refused instead of ignored, since a user who gives --vrf would otherwise expect the report
    // to be limited to it.
    if (cli::options().vrf)
        return cli::bad_argument("--vrf does not apply to qos report: the file names each entry's VRF");
    std::string error;
    std::unique_ptr<qos_report::Report> report = qos_report::read_file(file, error);
    if (!report)
        return cli::bad_argument("%s", error.c_str());
    report->reset();
    const int result = nlapi_get_qos_statistic_from_all_namespaces(report->get());
    // Saved straight after the call, before the printing below can make other calls that might
    // replace the library's reason.
    const cli::LibraryReason reason = cli::library_reason();
    // The report is printed even when the call failed, because each entry says whether it was
    // read. The error and the failing status follow afterwards.
    if (cli::options().json)
        cli::print_json(qos_report::to_json(*report));
    else
        print_report(*report);
    if (result != 0)
        return cli::fail_with(reason, "", "the QoS report failed");
    return cli::kOk;
}

cli::Registrar qos_object{
    {"qos",
     "QoS counters of qdiscs, classes and filters",
     {{"show", "[IFNAME]",
       "the qdiscs, classes and filters of every interface of every VRF (or of --vrf), or of one, with their "
       "counters as `tc -s` shows them",
       declare_show, run_show},
      {"get", "IFNAME qdisc|class HANDLE", "bytes, packets and drops of one qdisc or class (in --vrf)", declare_get,
       run_get},
      {"report", "FILE", "fill the QoS report FILE describes (JSON) in every VRF and print it", declare_report,
       run_report}},
     "show"}};

} // namespace
