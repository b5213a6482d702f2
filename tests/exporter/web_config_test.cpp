// The web configuration reader and the credentials decoder, called directly:
// the toolkit's defaults, every key's value as read, names made absolute
// from the file's directory, Go's durations, and Authorization values.
#include "exporter_support.h"
#include "http_auth.h"
#include "web_config.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using exporter::ClientAuth;
using exporter::TlsVersion;

TEST(WebConfig, AnEmptyFileIsPlainHttpWithTheToolkitsDefaults)
{
    for (const std::string text : {"", "# nothing\n", "---\n", "tls_server_config:\nbasic_auth_users:\n"}) {
        SCOPED_TRACE(text);
        const exporter::WebConfig config = exporter::parse_web_config(text, "/etc/nlapi");
        EXPECT_FALSE(config.tls.enabled);
        EXPECT_EQ(config.tls.min_version, TlsVersion::tls12);
        EXPECT_EQ(config.tls.max_version, TlsVersion::tls13);
        EXPECT_TRUE(config.tls.prefer_server_cipher_suites);
        EXPECT_TRUE(config.http2);
        EXPECT_TRUE(config.users.empty());
        EXPECT_TRUE(config.headers.empty());
        EXPECT_EQ(config.rate_limit_interval_seconds, 0);
    }
}

TEST(WebConfig, EveryKeyAsRead)
{
    const std::string hash = xt::bcrypt_hash("secret");
    const exporter::WebConfig config = exporter::parse_web_config(
        "tls_server_config:\n"
        "  cert_file: certs/server.crt\n"
        "  key_file: /etc/keys/server.key\n"
        "  client_auth_type: RequireAnyClientCert\n"
        "  client_ca: |\n    -----BEGIN CERTIFICATE-----\n    x\n    -----END CERTIFICATE-----\n"
        "  client_allowed_sans: [scraper.example, 192.0.2.1]\n"
        "  min_version: TLS13\n"
        "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_256_CBC_SHA]\n"
        "  prefer_server_cipher_suites: false\n"
        "  curve_preferences: [X25519, CurveP384]\n"
        "http_server_config:\n"
        "  http2: false\n"
        "  headers:\n"
        "    X-Content-Type-Options: nosniff\n"
        "    Strict-Transport-Security: max-age=31536000\n"
        "    X-XSS-Protection: ''\n"
        "basic_auth_users:\n"
        "  alice: " + hash + "\n"
        "rate_limit:\n"
        "  interval: 1m30s\n"
        "  burst: 7\n",
        "/etc/nlapi");
    EXPECT_TRUE(config.tls.enabled);
    EXPECT_EQ(config.tls.cert_file.value, "/etc/nlapi/certs/server.crt");
    EXPECT_EQ(config.tls.cert_file.line, 2);
    EXPECT_EQ(config.tls.key_file.value, "/etc/keys/server.key");
    EXPECT_EQ(config.tls.client_auth, ClientAuth::require_any);
    EXPECT_EQ(config.tls.client_ca.value, "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(config.tls.client_allowed_sans, (std::vector<std::string>{"scraper.example", "192.0.2.1"}));
    EXPECT_EQ(config.tls.min_version, TlsVersion::tls13);
    // TLS 1.3's suites are not configurable, as in Go.
    EXPECT_EQ(config.tls.cipher_suites, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256", "AES256-SHA"}));
    EXPECT_FALSE(config.tls.prefer_server_cipher_suites);
    EXPECT_EQ(config.tls.curve_preferences, (std::vector<std::string>{"X25519", "P-384"}));
    EXPECT_FALSE(config.http2);
    EXPECT_EQ(config.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"X-Content-Type-Options", "nosniff"}, {"Strict-Transport-Security", "max-age=31536000"}}));
    EXPECT_EQ(config.users, (std::map<std::string, std::string>{{"alice", hash}}));
    EXPECT_EQ(config.rate_limit_interval_seconds, 90);
    EXPECT_EQ(config.rate_limit_burst, 7u);
}

TEST(WebConfig, GoDurations)
{
    struct Case {
        const char *text;
        bool valid;
        double seconds;
    };
    const Case cases[] = {
        {"0", true, 0},        {"1s", true, 1},         {"1.5s", true, 1.5},    {"250ms", true, 0.25},
        {"1m30s", true, 90},   {"2h", true, 7200},      {"10us", true, 1e-5},   {"3ns", true, 3e-9},
        {"1h1m1s", true, 3661}, {"", false, 0},         {"1", false, 0},        {"s", false, 0},
        {"1x", false, 0},      {"-1s", false, 0},       {"1..2s", false, 0},    {".s", false, 0},
        {"1 s", false, 0},
    };
    for (const Case &c : cases) {
        double seconds = -1;
        EXPECT_EQ(exporter::parse_go_duration(c.text, seconds), c.valid) << "'" << c.text << "'";
        if (c.valid) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(BasicAuth, CredentialsOfAnAuthorizationValue)
{
    struct Case {
        const char *value;
        bool valid;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"Basic YWxpY2U6d29uZGVybGFuZA==", true, "alice", "wonderland"},
        {"basic YWxpY2U6d29uZGVybGFuZA==", true, "alice", "wonderland"},
        {"Basic YWxpY2U6", true, "alice", ""},             // "alice:"
        {"Basic OnNlY3JldA==", true, "", "secret"},        // ":secret"
        {"Basic YTpiOmM=", true, "a", "b:c"},              // the first colon splits
        {"Basic YWxpY2U=", false, "", ""},                 // "alice", no colon
        {"Basic YWxpY2U6d29uZGVybGFuZA", false, "", ""},   // padding missing
        {"Basic YWxp*2U6", false, "", ""},
        {"Basic ", false, "", ""},
        {"Bearer YWxpY2U6d29uZGVybGFuZA==", false, "", ""},
        {"Basic", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const auto credentials = exporter::basic_credentials(c.value);
        ASSERT_EQ(credentials.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(credentials->user, c.user);
            EXPECT_EQ(credentials->password, c.password);
        }
    }
}

// The same credentials are checked once; unknown users and wrong passwords
// are refused after a check as long as a known user's.
TEST(BasicAuth, ChecksAreKept)
{
    std::atomic<int> wakes{0};
    exporter::PasswordChecks checks([&] { ++wakes; });
    const std::map<std::string, std::string> users{{"alice", xt::bcrypt_hash("wonderland")}};
    const auto verdict_of = [&](const std::string &user, const std::string &password, uint64_t ticket) {
        const auto verdict = checks.check(users, {user, password}, ticket);
        if (verdict != exporter::PasswordChecks::Verdict::pending)
            return verdict == exporter::PasswordChecks::Verdict::allowed;
        for (int i = 0; i < 5000; ++i) {
            for (const auto &[done, allowed] : checks.finished())
                if (done == ticket)
                    return allowed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no outcome for ticket " << ticket;
        return false;
    };
    EXPECT_TRUE(verdict_of("alice", "wonderland", 1));
    EXPECT_FALSE(verdict_of("alice", "looking-glass", 2));
    EXPECT_FALSE(verdict_of("carol", "wonderland", 3));
    EXPECT_EQ(checks.computed(), 3u);
    for (uint64_t ticket = 4; ticket < 10; ++ticket) {
        EXPECT_TRUE(verdict_of("alice", "wonderland", ticket));
        EXPECT_FALSE(verdict_of("alice", "looking-glass", ticket + 100));
    }
    EXPECT_EQ(checks.computed(), 3u) << "kept outcomes were checked again";
    EXPECT_EQ(wakes, 3);
}

} // namespace
