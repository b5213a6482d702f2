#include "l2tp_helpers.h"

#include "child_process.h"
#include "collector.h"
#include "ip_text.h"

#include "helpers/kovr_helpers.h"
#include <nlapi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace exporter {
namespace {

using Clock = std::chrono::steady_clock;

// An empty field at the end is lost: "a\t1\t" gives two fields, not three, and an empty text gives
// none. Callers have to check the count before indexing.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, separator);)
        fields.push_back(field);
    return fields;
}

// Compares device and inode, since the two paths differ even for one namespace. A path that cannot
// be looked up, such as that of a deleted VRF, counts as different.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

int l2tp_helper_main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    const char *vrf = argv[2];
    if (!lh_netns_is_default(vrf) && lh_netns_set(vrf) != 0)
        return 1;
    // Should the exporter die without stopping its helpers, its end of the socket closes and this
    // loop ends, so no helper is left behind.
    for (std::string line; std::getline(std::cin, line);) {
        for (const std::string &name : split(line, '\t')) {
            // The version stays 0 for an end without an address.
            network_ip_address local{}, peer{};
            if (nlapi_l2tp_query_iface(name.c_str(), &local, &peer) != 0)
                std::printf("%s\t0\t%s\n", name.c_str(), library_reason().c_str());
            else
                std::printf("%s\t1\t%s\t%s\n", name.c_str(), tools::address_text(local).c_str(),
                            tools::address_text(peer).c_str());
        }
        std::printf("\n");
        // Standard output is a socket here and so fully buffered: without the flush the answer
        // would stay in this process until the exporter gave up waiting.
        if (std::fflush(stdout) != 0)
            return 1;
    }
    return 0;
}

L2tpHelpers::L2tpHelpers(std::vector<std::string> words, std::chrono::milliseconds answer_time)
    : words_(std::move(words)), answer_time_(answer_time)
{
}

L2tpHelpers::~L2tpHelpers()
{
    for (auto &[vrf, helper] : helpers_)
        stop(helper);
}

bool L2tpHelpers::start(const std::string &vrf, Helper &helper) const
{
    // One socket pair: its standard input and output are the child's end.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    FdOwner ours(ends[0]), child(ends[1]);
    std::vector<std::string> words = words_;
    words.push_back(vrf);
    // Standard error goes nowhere: the query's own texts (the kernel's
    // refusal) would only repeat what the system log says.
    helper.pid = tools::spawn_process(words, {.in = child.get(), .out = child.get(), .err = -1});
    if (helper.pid < 0)
        return false;
    helper.channel = std::move(ours);
    return true;
}

void L2tpHelpers::stop(Helper &helper)
{
    // The guard matters: kill() with -1 would signal every process the exporter may signal, and
    // with 0 its own process group.
    if (helper.pid <= 0)
        return;
    helper.channel.reset();
    kill(helper.pid, SIGKILL);
    // Reaps the child, which would otherwise stay a zombie for the life of the exporter.
    waitpid(helper.pid, nullptr, 0);
    helper.pid = -1;
}

// Whether the helper is in the namespace its VRF names now (for the default
// VRF: the exporter's own).
bool L2tpHelpers::in_namespace_of(const std::string &vrf, const Helper &helper)
{
    const std::string own = "/proc/" + std::to_string(helper.pid) + "/ns/net";
    return same_file(own, lh_netns_is_default(vrf.c_str()) ? "/proc/self/ns/net" : "/var/run/netns/" + vrf);
}

bool L2tpHelpers::exchange(Helper &helper, const std::vector<std::string> &names, std::string &answer) const
{
    std::string request;
    for (const std::string &name : names)
        request += (request.empty() ? "" : "\t") + name;
    request += '\n';
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(helper.channel.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // gone
        sent += static_cast<size_t>(n);
    }
    answer.clear();
    const auto deadline = Clock::now() + answer_time_;
    char buf[4096];
    while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\n\n") != 0) {
        // Rounded up: poll never wakes before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{helper.channel.get(), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t n = recv(helper.channel.get(), buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        answer.append(buf, static_cast<size_t>(n));
    }
    answer.resize(answer.size() - 1); // the empty line
    return true;
}

bool L2tpHelpers::query(const std::string &vrf, const std::vector<std::string> &names,
                        std::vector<L2tpEndpoints> &found, std::string &why)
{
    found.clear();
    auto known = helpers_.find(vrf);
    // Checked before any start, as a helper just started may not have entered its VRF yet.
    if (known != helpers_.end() && !in_namespace_of(vrf, known->second)) {
        stop(known->second);
        helpers_.erase(known);
    }
    std::string answer;
    bool answered = false;
    // The second attempt covers a kept helper that died since the last query. With the default
    // 5000 ms, two silent helpers take about 10 seconds.
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
        Helper &helper = helpers_[vrf];
        if (helper.pid < 0 && !start(vrf, helper)) {
            helpers_.erase(vrf);
            why = std::string("cannot start the L2TP helper: ") + std::strerror(errno);
            return false;
        }
        answered = exchange(helper, names, answer);
        if (!answered) {
            // A helper that is merely late is ended too: its old answer would otherwise be read as
            // the reply to the next request.
            stop(helper);
            helpers_.erase(vrf);
        }
    }
    if (!answered) {
        why = "the L2TP helper did not answer";
        return false;
    }
    for (const std::string &line : split(answer, '\n')) {
        std::vector<std::string> fields = split(line, '\t');
        // One failed interface fails the whole query; `found` may by then hold the ones before it
        // and is not to be used.
        if (fields.size() < 2 || fields[1] != "1") {
            why = "cannot query L2TP interface " + (fields.empty() ? std::string("?") : fields[0]) +
                  (fields.size() > 2 && !fields[2].empty() ? ": " + fields[2] : " (see the system log)");
            return false;
        }
        fields.resize(4);
        found.push_back({fields[0], fields[2], fields[3]});
    }
    if (found.size() != names.size()) {
        why = "the L2TP helper answered " + std::to_string(found.size()) + " of " + std::to_string(names.size()) +
              " interfaces";
        return false;
    }
    return true;
}

void L2tpHelpers::keep_only(const std::set<std::string> &vrfs)
{
    for (auto it = helpers_.begin(); it != helpers_.end();) {
        if (vrfs.count(it->first) != 0) {
            ++it;
            continue;
        }
        stop(it->second);
        // erase() gives the next valid position; the erased iterator cannot be advanced.
        it = helpers_.erase(it);
    }
}

// Failed helpers are erased at once, so each entry has a real pid, though a child that exited by
// itself stays listed until a later call removes it.
std::map<std::string, pid_t> L2tpHelpers::helpers() const
{
    std::map<std::string, pid_t> pids;
    for (const auto &[vrf, helper] : helpers_)
        pids[vrf] = helper.pid;
    return pids;
}

} // namespace exporter
