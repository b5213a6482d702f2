// A real Prometheus (Debian's) scrapes the exporter every second, on loopback
// inside the test's sandbox; its HTTP API then holds the series of two VRFs
// with the values `ip -s -s -j link` and `tc -s` read once the traffic has
// stopped.
#include "exporter_support.h"
#include "tc_handle.h"
#include "qos_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int prometheus_port = 9090;

std::string url_encoded(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// A scrape job of the exporter on loopback: its name and the lines that
// configure how it connects (scheme, tls_config, basic_auth), indented as
// the job's keys are.
struct ScrapeJob {
    std::string name;
    std::string settings;
};

// Debian's Prometheus with its own configuration and storage under /run (the
// sandbox's own tmpfs), stopped with SIGTERM at the end.
class Prometheus {
public:
    explicit Prometheus(int target_port) : Prometheus(target_port, {{"nlapi", ""}}) {}
    Prometheus(int target_port, const std::vector<ScrapeJob> &jobs)
    {
        mkdir(dir_.c_str(), 0700);
        std::ofstream config(dir_ + "/prometheus.yml");
        config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
        for (const ScrapeJob &job : jobs)
            config << "  - job_name: " << job.name << "\n" << job.settings << "    static_configs:\n      - targets: ['127.0.0.1:"
                   << target_port << "']\n";
        config.close();
        pid_ = xt::spawn_shell("exec setpriv --pdeathsig TERM prometheus --config.file=" + dir_ + "/prometheus.yml --storage.tsdb.path=" + dir_ +
                               "/data --web.listen-address=127.0.0.1:" + std::to_string(prometheus_port) +
                               " --log.level=warn 2>" + dir_ + "/log");
    }
    ~Prometheus()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        nt::run("rm -rf " + dir_);
    }

    // The result vector of an instant query, or null when Prometheus does not answer.
    json query(const std::string &promql) const
    {
        const nt::Output out = nt::run("busybox wget -q -O - 'http://127.0.0.1:" + std::to_string(prometheus_port) +
                                       "/api/v1/query?query=" + url_encoded(promql) + "'");
        if (out.status != 0)
            return nullptr;
        const json answer = json::parse(out.out, nullptr, false);
        if (answer.is_discarded() || answer.value("status", "") != "success")
            return nullptr;
        return answer["data"]["result"];
    }

    // Waits (at most two minutes) for a scrape of the exporter whose series
    // include `promql`'s; true once there is one.
    bool wait_for(const std::string &promql) const
    {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            const json result = query(promql);
            if (result.is_array() && !result.empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    std::string log() const { return nt::run("cat " + dir_ + "/log").out; }

private:
    std::string dir_ = "/run/nlapi-prometheus";
    pid_t pid_ = -1;
};

TEST(ExporterPrometheus, PrometheusStoresTheSeriesOfTwoVrfsAsIpReadsThem)
{
    // Quiet VRFs (no IPv6) with HTB on their qd0.
    nt::qos::build_htb("red");
    nt::qos::build_htb("blue");
    nt::add_veth("r0", "red", "b0", "blue");
    nt::must(nt::in_vrf("red", "ip link set dev r0 alias 'to \"blue\" \\ über'"));
    nt::must(nt::in_vrf("red", "ip addr add 10.0.0.1/24 dev r0"));
    nt::must(nt::in_vrf("blue", "ip addr add 10.0.0.2/24 dev b0"));
    nt::must(nt::in_vrf("blue", "ip link add b1 mtu 4000 type veth peer name b2"));
    xt::pin_neighbours({"red", "r0", "10.0.0.1"}, {"blue", "b0", "10.0.0.2"});

    // The traffic ends before the exporter and Prometheus start: whichever
    // scrape Prometheus keeps, the counters of red and blue are those ip and
    // tc read now.
    nt::must(nt::in_vrf("red", "busybox ping -c 3 -W 1 10.0.0.2"));
    nt::must(nt::in_vrf("blue", "busybox ping -c 2 -s 1200 -W 1 10.0.0.1"));
    nt::qos::send_traffic("red", 2);
    nt::qos::send_traffic("blue", 1);
    std::map<std::string, std::map<std::string, json>> ip;
    std::map<std::string, nt::qos::TcView> tc;
    for (const std::string vrf : {"red", "blue"}) {
        ip[vrf] = xt::ip_links(vrf);
        tc[vrf] = nt::qos::tc_view(vrf, "qd0", {"1:", "1:1"});
    }
    // Both VRFs' qdisc, classes and the filters of 1:1 as access-list rules.
    std::string entries;
    for (const std::string vrf : {"red", "blue"}) {
        std::string rules;
        for (const auto &[key, counters] : tc[vrf].filters)
            if (key.first == 0x10001)
                rules += std::string(rules.empty() ? "" : ",") + R"({"parent": "1:1", "handle": ")" +
                         tools::u32_handle_text(key.second) + "\"}";
        entries += std::string(entries.empty() ? "" : ",") + R"({"vrf": ")" + vrf +
                   R"(", "ifname": "qd0", "policy": ["1:"], "qos_class": ["1:1", "1:10", "1:20", "1:30"],
                      "acl": [{"rules": [)" + rules + "]}]}";
    }
    std::ofstream("/run/qos-report.json") << "{\"entries\": [" << entries << "]}";
    xt::Exporter exporter({"--qos.report", "/run/qos-report.json"});

    Prometheus prometheus(xt::default_port);
    ASSERT_TRUE(prometheus.wait_for("nlapi_scrape_collector_success{collector=\"qos\"} == 1")) << prometheus.log();
    const json up = prometheus.query("up{job=\"nlapi\"}");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]["value"][1], "1");

    // Every series of the two VRFs that Prometheus holds, by metric and device.
    const json result = prometheus.query("{__name__=~\"nlapi_network_.*\",vrf=~\"red|blue\"}");
    ASSERT_TRUE(result.is_array());
    std::map<std::string, std::map<std::string, json>> stored; // vrf/device -> metric -> series
    for (const json &series : result)
        stored[std::string(series["metric"]["vrf"]) + "/" + std::string(series["metric"]["device"])]
              [series["metric"]["__name__"]] = series;
    size_t devices = 0;
    for (const auto &[vrf, links] : ip) {
        for (const auto &[name, link] : links) {
            SCOPED_TRACE(name + " in VRF " + vrf);
            ++devices;
            const auto &metrics = stored[vrf + "/" + name];
            for (const xt::CounterKey &counter : xt::counter_keys()) {
                ASSERT_TRUE(metrics.count(counter.metric)) << counter.metric;
                EXPECT_EQ(std::stod(std::string(metrics.at(counter.metric)["value"][1])),
                          link["stats64"][counter.direction].value(counter.key, 0.0))
                    << counter.metric;
            }
            EXPECT_EQ(std::stod(std::string(metrics.at("nlapi_network_mtu_bytes")["value"][1])),
                      link["mtu"].get<double>());
            const json &info = metrics.at("nlapi_network_info")["metric"];
            EXPECT_EQ(info.value("ifalias", ""), link.value("ifalias", ""));
            EXPECT_EQ(info.value("address", ""), link.value("address", ""));
            EXPECT_EQ(metrics.at("nlapi_network_info")["value"][1], "1");
        }
    }
    EXPECT_EQ(stored.size(), devices) << "series of interfaces ip does not show";
    EXPECT_EQ(stored.at("red/r0").at("nlapi_network_info")["metric"]["ifalias"], "to \"blue\" \\ über");
    EXPECT_GE(std::stod(std::string(stored.at("blue/b0").at("nlapi_network_receive_packets_total")["value"][1])), 4);

    // Every QoS series against tc: the counters of the object its labels name.
    const json qos = prometheus.query("{__name__=~\"nlapi_qos_.*_total|nlapi_qos_rate_.*\"}");
    ASSERT_TRUE(qos.is_array());
    std::map<std::string, size_t> objects;
    for (const json &series : qos) {
        const json &m = series["metric"];
        SCOPED_TRACE(m.dump());
        const std::string vrf = m["vrf"], group = m["group"], name = m["__name__"];
        ASSERT_TRUE(tc.count(vrf));
        const nt::qos::TcView &view = tc.at(vrf);
        const nt::qos::Counters *c = nullptr;
        if (group == "policy")
            c = &view.qdiscs.at(nt::qos::tc_handle(m["handle"]));
        else if (group == "qos_class")
            c = &view.classes.at(nt::qos::tc_handle(m["handle"]));
        else
            c = &view.filters.at({nt::qos::tc_handle(m["parent"]), nt::qos::filter_handle(m["handle"])});
        const std::map<std::string, uint64_t> expected{
            {"nlapi_qos_bytes_total", c->bytes},          {"nlapi_qos_packets_total", c->packets},
            {"nlapi_qos_drops_total", c->drops},          {"nlapi_qos_overlimits_total", c->overlimits},
            {"nlapi_qos_rate_bytes_per_second", c->rate_bps / 8}, {"nlapi_qos_rate_packets_per_second", c->rate_pps}};
        EXPECT_EQ(std::stod(std::string(series["value"][1])), static_cast<double>(expected.at(name))) << name;
        ++objects[vrf + " " + group];
    }
    // Six series each: one qdisc, four classes and two rules per VRF.
    EXPECT_EQ(objects, (std::map<std::string, size_t>{{"blue acl", 12}, {"blue policy", 6}, {"blue qos_class", 24},
                                                      {"red acl", 12}, {"red policy", 6}, {"red qos_class", 24}}));
    EXPECT_EQ(tc.at("red").classes.at(0x10010).packets, 4u);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// The exporter behind TLS with a required client certificate and basic
// auth, as an operator sets it up: Prometheus scrapes it with its CA, its
// certificate and its password (and gzip, which it asks for), and stores
// the series; a job with a wrong password or no certificate gets nothing.
TEST(ExporterPrometheus, PrometheusScrapesOverTlsWithBasicAuthAndAClientCertificate)
{
    nt::add_vrf("red");
    nt::add_veth("r0", "red", "r1", "red");
    const xt::TestCertificates certs;
    const std::string web = "/run/nlapi-web.yml";
    std::ofstream(web) << "tls_server_config:\n  cert_file: " << certs("server.crt") << "\n  key_file: "
                       << certs("server.key") << "\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: "
                       << certs("ca.crt") << "\nbasic_auth_users:\n  prometheus: " << xt::bcrypt_hash("scrape-secret")
                       << "\n";
    xt::Exporter exporter({"--web.config.file=" + web});
    const std::string tls = "    scheme: https\n    tls_config:\n      ca_file: " + certs("ca.crt") + "\n";
    const std::string client = "      cert_file: " + certs("client.crt") + "\n      key_file: " + certs("client.key") + "\n";
    const auto auth = [](const std::string &password) {
        return "    basic_auth:\n      username: prometheus\n      password: " + password + "\n";
    };
    Prometheus prometheus(xt::default_port, {{"nlapi", tls + client + auth("scrape-secret")},
                                             {"wrong_password", tls + client + auth("guess")},
                                             {"no_certificate", tls + auth("scrape-secret")}});
    ASSERT_TRUE(prometheus.wait_for("nlapi_network_info{job=\"nlapi\",vrf=\"red\",device=\"r0\"}")) << prometheus.log();
    ASSERT_TRUE(prometheus.wait_for("up{job=\"wrong_password\"} == 0")) << prometheus.log();
    ASSERT_TRUE(prometheus.wait_for("up{job=\"no_certificate\"} == 0")) << prometheus.log();
    EXPECT_EQ(prometheus.query("up{job=\"nlapi\"}")[0]["value"][1], "1");
    EXPECT_EQ(prometheus.query("nlapi_scrape_vrf_success{job=\"nlapi\",vrf=\"red\"}")[0]["value"][1], "1");
    for (const std::string job : {"wrong_password", "no_certificate"})
        EXPECT_TRUE(prometheus.query("nlapi_scrape_duration_seconds{job=\"" + job + "\"}").empty()) << job;
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

} // namespace
