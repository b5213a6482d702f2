// The exporter with a web configuration file, as Prometheus's exporters take
// one: files that do not read are refused at start with their line and
// reason; TLS 1.2 and 1.3 (not 1.1), with client certificates optional,
// required or checked against the CA and their SANs; basic authentication
// with bcrypt hashes whose checks are kept, so that a flood of wrong
// passwords neither burns the CPU nor delays a scraper checked before;
// extra headers and the rate limit; and the file read again when it, or a
// certificate it names, changes (a bad change keeps the last good file).
// curl is the client, with certificates made for each test.
#include "base64.h"
#include "exporter_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char web_dir[] = "/run/nlapi-web";
const std::string web_file = std::string(web_dir) + "/web.yml";

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ExporterWeb : public testing::Test {
protected:
    void SetUp() override { nt::must(std::string("rm -rf ") + web_dir + " && mkdir -p " + web_dir); }
    void TearDown() override { nt::run(std::string("rm -rf ") + web_dir); }

    void write_config(const std::string &text) const { std::ofstream(web_file) << text; }

    // The TLS part of a configuration with the test's certificates.
    std::string tls_config(const std::string &extra = "") const
    {
        return "tls_server_config:\n  cert_file: " + certs("server.crt") + "\n  key_file: " + certs("server.key") +
               "\n" + extra;
    }

    // curl over TLS to the exporter, trusting the test CA.
    xt::CurlResult https(const std::string &options, const std::string &path = "/metrics") const
    {
        return xt::curl("--cacert " + certs("ca.crt") + " " + options + " https://127.0.0.1:9847" + path);
    }
    std::string client_cert() const { return "--cert " + certs("client.crt") + " --key " + certs("client.key"); }
    std::string stranger_cert() const { return "--cert " + certs("stranger.crt") + " --key " + certs("stranger.key"); }

    xt::TestCertificates certs;
};

// Each bad file on its own: the exporter does not start, and its error line
// names the file, the line and what is wrong there.
TEST_F(ExporterWeb, BadFilesAreRefusedAtStartWithTheirLineAndReason)
{
    const std::string hash = xt::bcrypt_hash("secret");
    const std::string cert = certs("server.crt"), key = certs("server.key"), ca = certs("ca.crt");
    std::ofstream(std::string(web_dir) + "/not-a-cert.pem") << "hello\n";
    struct Case {
        std::string name;
        std::string text;
        int line;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"unknown key", "tls_server_config:\n  cert_file: x\n  colour: blue\n", 3,
         "unknown key 'colour' in tls_server_config"},
        {"unknown top-level key", "basic_auth_users: {}\nweb_server_config: {}\n", 2, "unknown key 'web_server_config' in the file"},
        {"key given twice", "http_server_config:\n  http2: true\n  http2: false\n", 3,
         "key 'http2' given twice in http_server_config"},
        {"YAML syntax", "tls_server_config:\n  cert_file: [a\n", 3, ""},
        {"a list for a mapping", "basic_auth_users:\n  - alice\n", 2, "basic_auth_users must be a mapping, not a list"},
        {"a boolean that is none", "http_server_config:\n  http2: maybe\n", 2, "http2 must be true or false"},
        {"unknown client_auth_type", tls_config("  client_auth_type: Sometimes\n"), 4,
         "unknown client_auth_type 'Sometimes'"},
        {"unknown TLS version", tls_config("  min_version: TLS14\n"), 4, "unknown TLS version 'TLS14'"},
        {"versions the wrong way round", tls_config("  min_version: TLS13\n  max_version: TLS12\n"), 5,
         "min_version is above max_version"},
        {"unknown cipher suite", tls_config("  cipher_suites:\n    - TLS_RSA_WITH_RC4_128_SHA\n"), 5,
         "unknown cipher suite 'TLS_RSA_WITH_RC4_128_SHA'"},
        {"unknown curve", tls_config("  curve_preferences: [CurveP256, Curve25519]\n"), 4, "unknown curve 'Curve25519'"},
        {"no key", "tls_server_config:\n  cert_file: " + cert + "\n", 1,
         "tls_server_config is missing one of key or key_file"},
        {"cert and cert_file", tls_config("  cert: inline\n"), 4, "give cert or cert_file, not both"},
        {"a CA without a policy", tls_config("  client_ca_file: " + ca + "\n"), 4,
         "a client CA is given but client_auth_type asks for no client certificate"},
        {"SANs without a required certificate",
         tls_config("  client_auth_type: VerifyClientCertIfGiven\n  client_allowed_sans: [a]\n"), 4,
         "client_allowed_sans needs client_auth_type RequireAnyClientCert or RequireAndVerifyClientCert"},
        {"missing cert_file", "tls_server_config:\n  cert_file: nothere.crt\n  key_file: " + key + "\n", 2,
         "cannot read cert_file " + std::string(web_dir) + "/nothere.crt: No such file or directory"},
        {"cert_file that is no certificate", "tls_server_config:\n  cert_file: not-a-cert.pem\n  key_file: " + key + "\n",
         2, "cert_file " + std::string(web_dir) + "/not-a-cert.pem holds no PEM certificate"},
        {"key of another certificate", "tls_server_config:\n  cert_file: " + cert + "\n  key_file: " + certs("client.key") + "\n",
         3, "key_file " + certs("client.key") + " is not the key of cert_file " + cert},
        {"client CA that is no certificate",
         tls_config("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: not-a-cert.pem\n"), 5,
         "client_ca_file " + std::string(web_dir) + "/not-a-cert.pem holds no PEM certificate"},
        {"password that is no bcrypt hash", "basic_auth_users:\n  alice: secret\n", 2,
         "the password hash of user 'alice' is not a bcrypt hash"},
        {"user name with a colon", "basic_auth_users:\n  'a:b': " + hash + "\n", 2,
         "user name 'a:b' holds ':', which basic auth cannot send"},
        {"header that cannot be set", "http_server_config:\n  headers:\n    Server: nginx\n", 3,
         "HTTP header 'Server' cannot be configured"},
        {"header value not allowed", "http_server_config:\n  headers:\n    X-Frame-Options: always\n", 3,
         "invalid value 'always' for X-Frame-Options (deny, sameorigin)"},
        {"rate limit interval", "rate_limit:\n  interval: soon\n  burst: 1\n", 2,
         "interval 'soon' is not a duration (such as 1s or 500ms)"},
        {"rate limit burst", "rate_limit:\n  interval: 1s\n  burst: -1\n", 3, "burst must be a whole number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.text);
        const nt::Output out = nt::run(std::string(NLAPI_EXPORTER_PATH) +
                                       " --web.listen-address=127.0.0.1:9850 --web.config.file=" + web_file);
        EXPECT_EQ(out.status, 1);
        const std::string expected =
            "level=error msg=\"web configuration " + web_file + ":" + std::to_string(c.line) + ": " + c.reason;
        EXPECT_NE(out.err.find(expected), std::string::npos) << out.err;
    }
    // A file that cannot be read at all, and a missing one.
    for (const std::string &path : {std::string(web_dir), std::string(web_dir) + "/none.yml"}) {
        const nt::Output out =
            nt::run(std::string(NLAPI_EXPORTER_PATH) + " --web.listen-address=127.0.0.1:9850 --web.config.file=" + path);
        EXPECT_EQ(out.status, 1);
        EXPECT_NE(out.err.find("level=error msg=\"web configuration " + path + ": cannot read it"), std::string::npos)
            << out.err;
    }
}

struct TlsCase {
    std::string name;
    std::string curl_options; // besides the trusted CA
    bool served;
};

// Each client_auth_type with the clients it lets in, and the versions.
TEST_F(ExporterWeb, TlsVersionsAndClientCertificatesAsTheConfigurationSays)
{
    // TLS 1.1 takes the client's lowest security level to be tried at all:
    // the exporter's refusal is then the server's, not curl's.
    const std::string tls11 = "--tlsv1.1 --tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0";
    struct Config {
        std::string extra;
        std::vector<TlsCase> clients;
    };
    const std::vector<Config> configs = {
        {"",
         {{"TLS 1.2", "--tlsv1.2 --tls-max 1.2", true},
          {"TLS 1.3", "--tlsv1.3", true},
          {"TLS 1.1", tls11, false}, // the server's alert: "protocol version"
          {"a client certificate nobody asked for", client_cert(), true}}},
        {"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + certs("ca.crt") + "\n",
         {{"the CA's client", client_cert(), true},
          {"the CA's client over TLS 1.2", client_cert() + " --tlsv1.2 --tls-max 1.2", true},
          {"no certificate", "", false},
          {"a stranger's certificate", stranger_cert(), false}}},
        {"  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + certs("ca.crt") + "\n",
         {{"the CA's client", client_cert(), true},
          {"no certificate", "", true},
          {"a stranger's certificate", stranger_cert(), false}}},
        {"  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [scraper.example]\n",
         {{"the allowed SAN", client_cert(), true},
          {"another SAN", stranger_cert(), false},
          {"no certificate", "", false}}},
        {"  min_version: TLS13\n",
         {{"TLS 1.3", "--tlsv1.3", true}, {"TLS 1.2", "--tlsv1.2 --tls-max 1.2", false}}},
    };
    for (const Config &config : configs) {
        SCOPED_TRACE(config.extra);
        write_config(tls_config(config.extra));
        xt::Exporter exporter({"--collector.disable-defaults", "--web.config.file=" + web_file});
        for (const TlsCase &client : config.clients) {
            SCOPED_TRACE(client.name);
            const xt::CurlResult result = https(client.curl_options);
            if (client.served) {
                EXPECT_EQ(result.http_code, 200) << result.err;
                EXPECT_NE(result.body.find("nlapi_scrape_duration_seconds"), std::string::npos);
            } else {
                EXPECT_NE(result.exit_status, 0);
                EXPECT_EQ(result.http_code, 0) << "served: " << result.body.substr(0, 100);
                // Refused by the exporter's side of the handshake.
                EXPECT_NE(result.err.find("alert"), std::string::npos) << result.err;
            }
        }
        EXPECT_EQ(exporter.stop(), 0) << exporter.log();
    }
}

// Plain HTTP to the TLS port gets Go's answer, then the connection ends.
TEST_F(ExporterWeb, PlainHttpToTheTlsPortIsTold)
{
    write_config(tls_config());
    xt::Exporter exporter({"--collector.disable-defaults", "--web.config.file=" + web_file});
    const xt::Reply reply = xt::request("GET", "/metrics");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Client sent an HTTP request to an HTTPS server.\n");
    EXPECT_EQ(https("").http_code, 200);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

TEST_F(ExporterWeb, BasicAuthWithBcryptHashes)
{
    write_config(tls_config() + "basic_auth_users:\n  alice: " + xt::bcrypt_hash("wonderland") +
                 "\n  bob: " + xt::bcrypt_hash("builder") + "\n");
    xt::Exporter exporter({"--collector.disable-defaults", "--web.config.file=" + web_file});
    struct Case {
        std::string name;
        std::string options;
        int status;
    };
    const Case cases[] = {
        {"no credentials", "", 401},
        {"a wrong password", "-u alice:builder", 401},
        {"an unknown user", "-u carol:wonderland", 401},
        {"an empty password", "-u alice:", 401},
        {"alice", "-u alice:wonderland", 200},
        {"bob", "-u bob:builder", 200},
        {"alice again (kept)", "-u alice:wonderland", 200},
        {"another scheme", "-H 'Authorization: Bearer d29uZGVybGFuZA=='", 401},
        {"not base64", "-H 'Authorization: Basic a*b='", 401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const xt::CurlResult result = https(c.options, "/");
        EXPECT_EQ(result.http_code, c.status);
    }
    // Every path asks for credentials, and says how to give them.
    const xt::CurlResult refused = https("-i", "/nothere");
    EXPECT_EQ(refused.http_code, 401);
    EXPECT_NE(refused.body.find("WWW-Authenticate: Basic\r\n"), std::string::npos) << refused.body;
    EXPECT_EQ(https("-u alice:wonderland", "/nothere").http_code, 404);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// A hash of cost 12 takes about a quarter of a second to check. The same
// wrong password sent again costs no second check; a flood of different
// wrong passwords is checked one at a time (the rest turned away at once)
// and never delays a scraper whose credentials were checked before.
TEST_F(ExporterWeb, WrongPasswordsCannotBurnTheCpuNorHoldAScraperUp)
{
    write_config("basic_auth_users:\n  alice: " + xt::bcrypt_hash("wonderland", 12) + "\n");
    xt::Exporter exporter({"--collector.disable-defaults", "--web.config.file=" + web_file});
    const auto get = [](const std::string &credentials) {
        return xt::curl("-u " + credentials + " http://127.0.0.1:9847/");
    };
    ASSERT_EQ(get("alice:wonderland").http_code, 200);

    const double cpu_before_repeats = xt::cpu_seconds(exporter.pid());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(get("alice:looking-glass").http_code, 401);
    // 20 checks would take some 5 CPU-seconds; kept, the one costs a quarter.
    EXPECT_LT(xt::cpu_seconds(exporter.pid()) - cpu_before_repeats, 2.0);

    // The flood: 40 clients sending passwords never sent before, 20 a
    // second each, for 3 s.
    std::atomic<int> turned_away{0}, refused{0};
    std::atomic<bool> flooding{true};
    const double cpu_before_flood = xt::cpu_seconds(exporter.pid());
    const auto flood_start = Clock::now();
    std::vector<std::thread> flooders;
    for (int t = 0; t < 40; ++t)
        flooders.emplace_back([&, t] {
            for (int i = 0; flooding; ++i) {
                const std::string credentials = "alice:guess-" + std::to_string(t) + "-" + std::to_string(i);
                const xt::Reply reply =
                    xt::exchange("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nAuthorization: Basic " +
                                 tools::base64(reinterpret_cast<const uint8_t *>(credentials.data()), credentials.size()) +
                                 "\r\n\r\n");
                (reply.status == 503 ? turned_away : refused)++;
                EXPECT_TRUE(reply.status == 503 || reply.status == 401) << reply.status;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    // Meanwhile alice, checked before, is served as if nothing happened.
    double slowest = 0;
    while (seconds_since(flood_start) < 3) {
        const auto start = Clock::now();
        EXPECT_EQ(get("alice:wonderland").http_code, 200);
        slowest = std::max(slowest, seconds_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    flooding = false;
    for (std::thread &flooder : flooders)
        flooder.join();
    const double flood_seconds = seconds_since(flood_start);
    const double flood_cpu = xt::cpu_seconds(exporter.pid()) - cpu_before_flood;
    RecordProperty("flood", std::to_string(turned_away) + " turned away, " + std::to_string(refused) + " refused in " +
                                std::to_string(flood_seconds) + " s, " + std::to_string(flood_cpu) +
                                " CPU-seconds; slowest scrape " + std::to_string(slowest) + " s");
    // Checked one at a time: at most one core's time, and a little for the
    // serving thread; the flood asks for some 600 checks a second, 150 cores.
    EXPECT_LT(flood_cpu, flood_seconds + 1.5);
    EXPECT_GT(turned_away, 0);
    // Alice waits for no password check: the flood's take over a minute.
    EXPECT_LT(slowest, 5.0);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

TEST_F(ExporterWeb, ExtraHeadersOnEveryAnswerAndTheRateLimit)
{
    write_config("http_server_config:\n  headers:\n    X-Frame-Options: deny\n    Content-Security-Policy: \"default-src 'self'\"\n"
                 "    X-XSS-Protection: ''\n"
                 "rate_limit:\n  interval: 1h\n  burst: 4\n");
    xt::Exporter exporter({"--collector.disable-defaults", "--web.config.file=" + web_file});
    for (const std::string path : {"/", "/nothere", "/metrics"}) {
        const xt::Reply reply = xt::request("GET", path);
        EXPECT_EQ(reply.headers.count("x-frame-options") ? reply.headers.at("x-frame-options") : "", "deny") << path;
        EXPECT_EQ(reply.headers.count("content-security-policy") ? reply.headers.at("content-security-policy") : "",
                  "default-src 'self'");
        EXPECT_EQ(reply.headers.count("x-xss-protection"), 0u) << "a blank header is not set";
    }
    // Three requests of the burst of four are spent: one more, then 429.
    EXPECT_EQ(xt::request("GET", "/").status, 200);
    const xt::Reply limited = xt::request("GET", "/");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.headers.count("x-frame-options") ? limited.headers.at("x-frame-options") : "", "deny");
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

// The file is read again at the next connection after it changed: users
// come and go, a renewed certificate is served, a bad change is logged with
// its line and keeps the last good file, and TLS cannot be turned off.
TEST_F(ExporterWeb, ChangesAreTakenAndABadChangeKeepsTheLastGoodFile)
{
    const std::string alice = "basic_auth_users:\n  alice: " + xt::bcrypt_hash("wonderland") + "\n";
    const std::string bob = "basic_auth_users:\n  bob: " + xt::bcrypt_hash("builder") + "\n";
    xt::replace_file(web_file, tls_config() + alice);
    xt::Exporter exporter({"--collector.disable-defaults", "--web.config.file=" + web_file});
    EXPECT_EQ(https("-u alice:wonderland", "/").http_code, 200);

    xt::replace_file(web_file, tls_config() + bob);
    EXPECT_EQ(https("-u alice:wonderland", "/").http_code, 401);
    EXPECT_EQ(https("-u bob:builder", "/").http_code, 200);

    // A renewed certificate: the next connection is served with it.
    const std::string serial = certs.renew_server();
    const nt::Output served = nt::run("openssl s_client -connect 127.0.0.1:9847 -CAfile " + certs("ca.crt") +
                                      " </dev/null 2>/dev/null | openssl x509 -noout -serial");
    EXPECT_EQ(served.out, serial + "\n");

    const std::vector<std::pair<std::string, std::string>> bad_changes = {
        {tls_config() + bob + "  carol: plain\n", ":6: the password hash of user 'carol' is not a bcrypt hash"},
        {bob, ": TLS cannot be turned off while the exporter runs (restart it)"},
    };
    for (const auto &[text, reason] : bad_changes) {
        SCOPED_TRACE(reason);
        xt::replace_file(web_file, text);
        EXPECT_EQ(https("-u bob:builder", "/").http_code, 200) << "the last good file holds";
        EXPECT_EQ(https("-u bob:builder", "/").http_code, 200);
        const std::string line = "level=warn msg=\"web configuration " + web_file + reason + "; keeping the last good one\"";
        const std::string log = exporter.log();
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once, not at every connection";
    }
    xt::replace_file(web_file, tls_config() + alice);
    EXPECT_EQ(https("-u alice:wonderland", "/").http_code, 200);
    EXPECT_NE(exporter.log().find("level=info msg=\"web configuration " + web_file + " read again\""), std::string::npos);
    EXPECT_EQ(exporter.stop(), 0) << exporter.log();
}

} // namespace
