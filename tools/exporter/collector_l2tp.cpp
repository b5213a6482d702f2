// The L2TP session interfaces of every VRF with the local
// and peer address of the tunnel that carries each, asked in a child per
// VRF that has any (see l2tp_query.h).
#include "child_process.h"
#include "collector.h"
#include "ip_text.h"
#include "l2tp_query.h"
#include "log.h"
#include "vrfs.h"

#include "helpers/kovr_helpers.h"
#include <nlapi.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace exporter {
namespace {

using tools::address_text;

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

struct Endpoints {
    std::string device, local, peer;
};

// Runs the child for the VRF's interfaces; false when it failed or a query did.
bool ask_child(const std::string &executable, const std::string &vrf, const std::vector<std::string> &names,
               std::vector<Endpoints> &found)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> words{executable, l2tp_query_flag, vrf};
    words.insert(words.end(), names.begin(), names.end());
    // Standard error goes nowhere: the query's own texts (the kernel's
    // refusal) would only repeat what the system log says.
    const pid_t pid = tools::spawn_process(words, {.in = -1, .out = out[1], .err = -1});
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (pid >= 0 && (n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (pid < 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    std::istringstream lines(text);
    size_t answered = 0;
    for (std::string line; std::getline(lines, line); ++answered) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(field);
        if (fields.size() < 2 || fields[1] != "1")
            return false;
        fields.resize(4);
        found.push_back({fields[0], fields[2], fields[3]});
    }
    return answered == names.size();
}

class L2tpCollector : public VrfCollector {
public:
    L2tpCollector() : executable_(own_executable()) {}

protected:
    void begin(Exposition &out) override
    {
        info_ = &out.family("nlapi_l2tp_info",
                            "The L2TP session interface and its tunnel's local and peer address; the value is always 1.",
                            MetricType::gauge);
    }

    VrfRead collect_vrf(const std::string &vrf, Scrape &scrape) override
    {
        // Known from the scrape's link list, the VRF is not entered here.
        std::vector<std::string> names;
        if (scrape.links(vrf) != nullptr) {
            links_of_kind(scrape, vrf, is_l2tp_session, names);
        } else {
            bool listed = false;
            if (!in_vrf(vrf, [&] { listed = links_of_kind(scrape, vrf, is_l2tp_session, names); }) || !listed)
                return VrfRead::vrf_failed;
        }
        if (names.empty())
            return VrfRead::done;
        std::vector<Endpoints> found;
        if (!ask_child(executable_, vrf, names, found)) {
            log_message(LogLevel::debug, "cannot read the L2TP tunnels of VRF " + vrf);
            return VrfRead::vrf_failed;
        }
        for (const Endpoints &e : found)
            info_->add(Labels{{"vrf", vrf}, {"device", e.device}, {"local", e.local}, {"peer", e.peer}}, uint64_t{1});
        return VrfRead::done;
    }

private:
    std::string executable_;
    Family *info_ = nullptr;
};

CollectorRegistrar registrar{{"l2tp", "L2TP session interfaces and their tunnels' endpoints", true, {},
                              [](const CollectorOptions &) { return std::make_unique<L2tpCollector>(); }}};

} // namespace

int l2tp_query_main(int argc, char **argv)
{
    if (argc < 3)
        return 1;
    const char *vrf = argv[2];
    if (!lh_netns_is_default(vrf) && lh_netns_set(vrf) != 0)
        return 1;
    for (int i = 3; i < argc; ++i) {
        // The version stays 0 for an end without an address.
        network_ip_address local{}, peer{};
        if (nlapi_l2tp_query_iface(argv[i], &local, &peer) != 0)
            std::printf("%s\t0\n", argv[i]);
        else
            std::printf("%s\t1\t%s\t%s\n", argv[i], address_text(local).c_str(), address_text(peer).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace exporter
