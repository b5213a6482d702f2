// The web configuration file (--web.config.file), in the format of the
// Prometheus exporter toolkit, which Prometheus and its exporters share:
//
//   tls_server_config:         cert_file, key_file (or cert, key inline),
//                              client_auth_type, client_ca_file (or client_ca),
//                              client_allowed_sans, min_version, max_version,
//                              cipher_suites, prefer_server_cipher_suites,
//                              curve_preferences
//   http_server_config:        http2, headers (Content-Security-Policy,
//                              X-Frame-Options, X-Content-Type-Options,
//                              X-XSS-Protection, Strict-Transport-Security)
//   basic_auth_users:          user: bcrypt hash
//   rate_limit:                interval, burst
//
// with the toolkit's defaults and checks: unknown or repeated keys, values of
// the wrong kind, names it does not know are mistakes, each reported with its
// line. Relative file names are taken from the file's own directory. Reading
// the text is apart from loading the files it names (tls_context.h), so that
// the reader can be given any bytes.
#ifndef NLAPI_EXPORTER_WEB_CONFIG_H
#define NLAPI_EXPORTER_WEB_CONFIG_H

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

// A mistake in the file: its line (from 1; 0 for the file as a whole) and
// what is wrong there.
class WebConfigError : public std::runtime_error {
public:
    WebConfigError(int line, const std::string &reason) : std::runtime_error(reason), line_(line) {}
    int line() const { return line_; }

private:
    int line_;
};

// The client-certificate policies, as Go's crypto/tls names them.
enum class ClientAuth {
    none,               // NoClientCert
    request,            // RequestClientCert: asked for, neither needed nor checked
    require_any,        // RequireAnyClientCert: needed, not checked against the CA
    verify_if_given,    // VerifyClientCertIfGiven
    require_and_verify, // RequireAndVerifyClientCert
};

// TLS protocol versions as OpenSSL numbers them (TLS1_x_VERSION).
enum class TlsVersion : int { tls10 = 0x301, tls11 = 0x302, tls12 = 0x303, tls13 = 0x304 };

// A value taken from the file with the line it is on, so that a file it
// names that fails to load is reported there.
struct Sourced {
    std::string value;
    int line = 0;
    bool given() const { return !value.empty(); }
};

struct TlsServerConfig {
    bool enabled = false; // any certificate, key, CA or client_auth_type given
    Sourced cert, key, client_ca;                // inline PEM
    Sourced cert_file, key_file, client_ca_file; // paths, made absolute
    ClientAuth client_auth = ClientAuth::none;
    int client_auth_line = 0;
    bool sans_given = false;
    std::vector<std::string> client_allowed_sans;
    TlsVersion min_version = TlsVersion::tls12;
    TlsVersion max_version = TlsVersion::tls13;
    std::vector<std::string> cipher_suites; // OpenSSL's names, in the file's order
    int cipher_suites_line = 0;
    bool prefer_server_cipher_suites = true;
    std::vector<std::string> curve_preferences; // OpenSSL's group names
    int line = 0;                               // of tls_server_config
};

struct WebConfig {
    TlsServerConfig tls;
    bool http2 = true; // taken; the exporter serves HTTP/1.1 only
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> users; // name, bcrypt hash
    double rate_limit_interval_seconds = 0;   // 0: no rate limit
    unsigned rate_limit_burst = 0;
};

// The file as a whole is small; a bigger one is not a web configuration.
inline constexpr size_t web_config_text_limit = 1024 * 1024;

// The configuration the text gives; `directory` is the file's, for relative
// names. Throws WebConfigError.
WebConfig parse_web_config(const std::string &text, const std::string &directory);

// A Go duration ("1s", "1m30s", "250ms", "0") in seconds; false when the text
// is none.
bool parse_go_duration(const std::string &text, double &seconds);

} // namespace exporter

#endif
