// The L2TP query keeps one socket for the life of the process, in the
// namespace of its first call: a process can ask one VRF only. The l2tp
// collector asks the default VRF itself and every other VRF that has L2TP
// session interfaces through a helper process of its own, the exporter's
// binary started as
//   nlapi-exporter --l2tp.query-in-vrf VRF
// which enters the VRF and answers on its standard output each request
// line of its standard input until that closes (both are one socket). A request is the interface
// names separated by tabs; the answer one line per name,
// "IFNAME\t1\tLOCAL\tPEER" (an end without an address empty) or
// "IFNAME\t0\tREASON" when the query failed (the library's reason on one
// line), then an empty line.
//
// Helpers are kept from one scrape to the next: one is started when its VRF
// first has sessions, and ended when the VRF has none any more or is gone,
// when it is no longer in the namespace its VRF names (the VRF was deleted
// and made again), or when it does not answer in time.
#ifndef NLAPI_EXPORTER_L2TP_HELPERS_H
#define NLAPI_EXPORTER_L2TP_HELPERS_H

#include "fd_owner.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace exporter {

inline constexpr char l2tp_helper_flag[] = "--l2tp.query-in-vrf";

// The helper's main: argv[1] is the flag, argv[2] the VRF. 0 when its input
// ends, 1 when the VRF cannot be entered.
int l2tp_helper_main(int argc, char **argv);

// Why the calling thread's last nlapi_l2tp_query_iface failed, on one line:
// the library's reason, else the kernel's lack of L2TP where it lacks it
// (the family lookup leaves the library no reason), else "".
std::string l2tp_failure_reason();
// The VRF's failure for interface `name` whose query failed for `reason`.
std::string l2tp_query_failed(const std::string &name, const std::string &reason);

struct L2tpEndpoints {
    std::string device, local, peer;
};

class L2tpHelpers {
public:
    // `words`: the command that starts a helper, the VRF's name appended.
    explicit L2tpHelpers(std::vector<std::string> words,
                         std::chrono::milliseconds answer_time = std::chrono::milliseconds(5000));
    ~L2tpHelpers();
    L2tpHelpers(const L2tpHelpers &) = delete;
    L2tpHelpers &operator=(const L2tpHelpers &) = delete;

    // The endpoints of the session interfaces `names` of `vrf`, from its
    // helper (started first if needed; one that fails is started once more).
    // False, with the reason, when no helper answered or a query failed.
    bool query(const std::string &vrf, const std::vector<std::string> &names, std::vector<L2tpEndpoints> &found,
               std::string &why);
    // Ends the helpers of the VRFs not in `vrfs`.
    void keep_only(const std::set<std::string> &vrfs);
    // The helpers running, by VRF.
    std::map<std::string, pid_t> helpers() const;

private:
    struct Helper {
        pid_t pid = -1;
        FdOwner channel; // to its standard input and from its standard output
    };
    bool start(const std::string &vrf, Helper &helper) const;
    static void stop(Helper &helper);
    static bool in_namespace_of(const std::string &vrf, const Helper &helper);
    bool exchange(Helper &helper, const std::vector<std::string> &names, std::string &answer) const;

    std::vector<std::string> words_;
    std::chrono::milliseconds answer_time_;
    std::map<std::string, Helper> helpers_;
};

} // namespace exporter

#endif
