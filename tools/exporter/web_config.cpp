#include "web_config.h"

#include <yaml-cpp/yaml.h>

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <set>

namespace exporter {
namespace {

int line_of(const YAML::Node &node)
{
    return node.Mark().is_null() ? 0 : node.Mark().line + 1;
}

[[noreturn]] void mistake(const YAML::Node &node, const std::string &reason)
{
    throw WebConfigError(line_of(node), reason);
}

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

const char *kind_name(const YAML::Node &node)
{
    switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a single value";
    default: return "empty";
    }
}

// The keys of one mapping: each known one handled by its reader, each at
// most once; an unknown key is a mistake, as in the toolkit's strict reading.
using KeyReader = std::function<void(const YAML::Node &key, const YAML::Node &value)>;

void read_mapping(const YAML::Node &map, const std::string &where,
                  const std::vector<std::pair<const char *, KeyReader>> &readers)
{
    if (map.IsNull())
        return;
    if (!map.IsMap())
        mistake(map, where + " must be a mapping, not " + kind_name(map));
    std::set<std::string> seen;
    for (const auto &entry : map) {
        if (!entry.first.IsScalar())
            mistake(entry.first, "a key of " + where + " must be a name");
        const std::string name = entry.first.Scalar();
        const auto reader = std::find_if(readers.begin(), readers.end(),
                                         [&](const auto &candidate) { return name == candidate.first; });
        if (reader == readers.end())
            mistake(entry.first, "unknown key " + quoted(name) + " in " + where);
        if (!seen.insert(name).second)
            mistake(entry.first, "key " + quoted(name) + " given twice in " + where);
        reader->second(entry.first, entry.second);
    }
}

std::string scalar(const YAML::Node &value, const std::string &key)
{
    if (value.IsNull())
        return "";
    if (!value.IsScalar())
        mistake(value, key + " must be a single value, not " + kind_name(value));
    return value.Scalar();
}

bool boolean(const YAML::Node &value, const std::string &key)
{
    bool result = false;
    if (!value.IsScalar() || !YAML::convert<bool>::decode(value, result))
        mistake(value, key + " must be true or false");
    return result;
}

std::vector<std::string> scalars(const YAML::Node &value, const std::string &key)
{
    std::vector<std::string> items;
    if (value.IsNull())
        return items;
    if (!value.IsSequence())
        mistake(value, key + " must be a list, not " + kind_name(value));
    for (const YAML::Node &item : value)
        items.push_back(scalar(item, "an entry of " + key));
    return items;
}

// A name from a table of (file's name, OpenSSL's or the program's value).
template <typename Value, size_t N>
Value looked_up(const YAML::Node &node, const std::string &name, const std::pair<const char *, Value> (&table)[N],
                const std::string &what)
{
    for (const auto &[text, value] : table)
        if (name == text)
            return value;
    std::string known;
    for (const auto &entry : table)
        known += (known.empty() ? "" : ", ") + std::string(entry.first);
    mistake(node, "unknown " + what + " " + quoted(name) + " (" + known + ")");
}

constexpr std::pair<const char *, ClientAuth> client_auth_types[] = {
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::require_any},
    {"RequireClientCert", ClientAuth::require_any}, // the toolkit's older name
    {"VerifyClientCertIfGiven", ClientAuth::verify_if_given},
    {"RequireAndVerifyClientCert", ClientAuth::require_and_verify},
};

constexpr std::pair<const char *, TlsVersion> tls_versions[] = {
    {"TLS10", TlsVersion::tls10},
    {"TLS11", TlsVersion::tls11},
    {"TLS12", TlsVersion::tls12},
    {"TLS13", TlsVersion::tls13},
};

// Go's cipher suites by their names, with OpenSSL's; those of TLS 1.3 ("")
// are taken and, as in Go, not configurable.
constexpr std::pair<const char *, const char *> cipher_suite_names[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

constexpr std::pair<const char *, const char *> curve_names[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// The headers an operator may add, and the values each may take (none
// listed: any).
struct ExtraHeader {
    const char *name;
    std::vector<std::string> values;
};
const ExtraHeader extra_headers[] = {
    {"Strict-Transport-Security", {}}, {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}}, {"X-XSS-Protection", {}},
    {"Content-Security-Policy", {}},
};

std::string absolute(const std::string &path, const std::string &directory)
{
    if (path.empty() || path.front() == '/' || directory.empty())
        return path;
    return directory + (directory.back() == '/' ? "" : "/") + path;
}

Sourced sourced(const YAML::Node &value, const std::string &key)
{
    return {scalar(value, key), line_of(value)};
}

void read_tls(const YAML::Node &key, const YAML::Node &node, const std::string &directory, TlsServerConfig &tls)
{
    tls.line = line_of(key);
    bool auth_given = false;
    int version_line = 0;
    read_mapping(node, "tls_server_config",
                 {
                     {"cert", [&](auto &, auto &v) { tls.cert = sourced(v, "cert"); }},
                     {"key", [&](auto &, auto &v) { tls.key = sourced(v, "key"); }},
                     {"client_ca", [&](auto &, auto &v) { tls.client_ca = sourced(v, "client_ca"); }},
                     {"cert_file", [&](auto &, auto &v) { tls.cert_file = sourced(v, "cert_file"); }},
                     {"key_file", [&](auto &, auto &v) { tls.key_file = sourced(v, "key_file"); }},
                     {"client_ca_file", [&](auto &, auto &v) { tls.client_ca_file = sourced(v, "client_ca_file"); }},
                     {"client_auth_type",
                      [&](auto &, auto &v) {
                          const std::string name = scalar(v, "client_auth_type");
                          auth_given = !name.empty();
                          tls.client_auth_line = line_of(v);
                          tls.client_auth =
                              name.empty() ? ClientAuth::none : looked_up(v, name, client_auth_types, "client_auth_type");
                      }},
                     {"client_allowed_sans",
                      [&](auto &, auto &v) {
                          tls.sans_given = !v.IsNull();
                          tls.client_allowed_sans = scalars(v, "client_allowed_sans");
                      }},
                     {"min_version",
                      [&](auto &, auto &v) {
                          tls.min_version = looked_up(v, scalar(v, "min_version"), tls_versions, "TLS version");
                          version_line = std::max(version_line, line_of(v));
                      }},
                     {"max_version",
                      [&](auto &, auto &v) {
                          tls.max_version = looked_up(v, scalar(v, "max_version"), tls_versions, "TLS version");
                          version_line = std::max(version_line, line_of(v));
                      }},
                     {"cipher_suites",
                      [&](auto &, auto &v) {
                          tls.cipher_suites_line = line_of(v);
                          size_t index = 0;
                          for (const std::string &name : scalars(v, "cipher_suites")) {
                              const std::string openssl = looked_up(v[index++], name, cipher_suite_names, "cipher suite");
                              if (!openssl.empty())
                                  tls.cipher_suites.push_back(openssl);
                          }
                      }},
                     {"prefer_server_cipher_suites",
                      [&](auto &, auto &v) { tls.prefer_server_cipher_suites = boolean(v, "prefer_server_cipher_suites"); }},
                     {"curve_preferences",
                      [&](auto &, auto &v) {
                          size_t index = 0;
                          for (const std::string &name : scalars(v, "curve_preferences"))
                              tls.curve_preferences.push_back(looked_up(v[index++], name, curve_names, "curve"));
                      }},
                 });
    for (Sourced *file : {&tls.cert_file, &tls.key_file, &tls.client_ca_file})
        file->value = absolute(file->value, directory);
    tls.enabled = tls.cert.given() || tls.cert_file.given() || tls.key.given() || tls.key_file.given() ||
                  tls.client_ca.given() || tls.client_ca_file.given() || auth_given;
    if (!tls.enabled)
        return;
    const int line = tls.line;
    if (tls.cert.given() && tls.cert_file.given())
        throw WebConfigError(tls.cert.line, "give cert or cert_file, not both");
    if (tls.key.given() && tls.key_file.given())
        throw WebConfigError(tls.key.line, "give key or key_file, not both");
    if (tls.client_ca.given() && tls.client_ca_file.given())
        throw WebConfigError(tls.client_ca.line, "give client_ca or client_ca_file, not both");
    if (!tls.cert.given() && !tls.cert_file.given())
        throw WebConfigError(line, "tls_server_config is missing one of cert or cert_file");
    if (!tls.key.given() && !tls.key_file.given())
        throw WebConfigError(line, "tls_server_config is missing one of key or key_file");
    if ((tls.client_ca.given() || tls.client_ca_file.given()) && tls.client_auth == ClientAuth::none)
        throw WebConfigError(std::max(tls.client_ca.line, tls.client_ca_file.line),
                             "a client CA is given but client_auth_type asks for no client certificate");
    if (tls.sans_given && tls.client_auth != ClientAuth::require_any && tls.client_auth != ClientAuth::require_and_verify)
        throw WebConfigError(tls.client_auth_line != 0 ? tls.client_auth_line : line,
                             "client_allowed_sans needs client_auth_type RequireAnyClientCert or "
                             "RequireAndVerifyClientCert");
    if (static_cast<int>(tls.min_version) > static_cast<int>(tls.max_version))
        throw WebConfigError(version_line, "min_version is above max_version");
}

bool valid_header_value(const std::string &value)
{
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

void read_headers(const YAML::Node &headers, WebConfig &config)
{
    if (headers.IsNull())
        return;
    if (!headers.IsMap())
        mistake(headers, "headers must be a mapping, not " + std::string(kind_name(headers)));
    std::set<std::string> seen;
    for (const auto &entry : headers) {
        const std::string name = scalar(entry.first, "a header name");
        const auto known = std::find_if(std::begin(extra_headers), std::end(extra_headers),
                                        [&](const ExtraHeader &header) { return name == header.name; });
        if (known == std::end(extra_headers))
            mistake(entry.first, "HTTP header " + quoted(name) + " cannot be configured");
        if (!seen.insert(name).second)
            mistake(entry.first, "header " + quoted(name) + " given twice");
        const std::string value = scalar(entry.second, name);
        if (!valid_header_value(value))
            mistake(entry.second, "the value of " + name + " holds a control character");
        if (!known->values.empty() &&
            std::find(known->values.begin(), known->values.end(), value) == known->values.end()) {
            std::string allowed;
            for (const std::string &v : known->values)
                allowed += (allowed.empty() ? "" : ", ") + v;
            mistake(entry.second, "invalid value " + quoted(value) + " for " + name + " (" + allowed + ")");
        }
        if (!value.empty()) // blank: unset
            config.headers.emplace_back(name, value);
    }
}

// A bcrypt hash ("$2y$10$..."), as libxcrypt takes it.
bool is_bcrypt_hash(const std::string &hash)
{
    const bool bcrypt_prefix = hash.rfind("$2a$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2y$", 0) == 0;
    return bcrypt_prefix && hash.size() == 60 && crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
}

void read_users(const YAML::Node &node, WebConfig &config)
{
    if (node.IsNull())
        return;
    if (!node.IsMap())
        mistake(node, "basic_auth_users must be a mapping, not " + std::string(kind_name(node)));
    for (const auto &entry : node) {
        const std::string user = scalar(entry.first, "a user name");
        if (user.find(':') != std::string::npos)
            mistake(entry.first, "user name " + quoted(user) + " holds ':', which basic auth cannot send");
        if (config.users.count(user) != 0)
            mistake(entry.first, "user " + quoted(user) + " given twice");
        const std::string hash = scalar(entry.second, "the password hash of " + user);
        if (!is_bcrypt_hash(hash))
            mistake(entry.second, "the password hash of user " + quoted(user) + " is not a bcrypt hash");
        config.users[user] = hash;
    }
}

void read_rate_limit(const YAML::Node &node, WebConfig &config)
{
    read_mapping(node, "rate_limit",
                 {
                     {"interval",
                      [&](auto &, auto &v) {
                          const std::string text = scalar(v, "interval");
                          if (!parse_go_duration(text, config.rate_limit_interval_seconds))
                              mistake(v, "interval " + quoted(text) + " is not a duration (such as 1s or 500ms)");
                      }},
                     {"burst",
                      [&](auto &, auto &v) {
                          const std::string text = scalar(v, "burst");
                          unsigned long burst = 0;
                          size_t used = 0;
                          try {
                              burst = std::stoul(text, &used);
                          } catch (const std::exception &) {
                              used = 0;
                          }
                          if (text.empty() || used != text.size() || text.front() == '-' || burst > 1'000'000'000)
                              mistake(v, "burst must be a whole number");
                          config.rate_limit_burst = static_cast<unsigned>(burst);
                      }},
                 });
}

} // namespace

bool parse_go_duration(const std::string &text, double &seconds)
{
    if (text == "0") {
        seconds = 0;
        return true;
    }
    struct Unit {
        const char *name;
        double seconds;
    };
    constexpr Unit units[] = {{"ns", 1e-9}, {"us", 1e-6}, {"\xc2\xb5s", 1e-6}, {"\xce\xbcs", 1e-6},
                              {"ms", 1e-3}, {"s", 1},     {"m", 60},          {"h", 3600}};
    const auto is_number_char = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; };
    double total = 0;
    size_t at = 0;
    if (text.empty())
        return false;
    while (at < text.size()) {
        const size_t number_start = at;
        while (at < text.size() && is_number_char(text[at]))
            ++at;
        const std::string number = text.substr(number_start, at - number_start);
        const size_t unit_start = at;
        while (at < text.size() && !is_number_char(text[at]))
            ++at;
        const std::string name = text.substr(unit_start, at - unit_start);
        if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
            return false;
        const auto unit = std::find_if(std::begin(units), std::end(units),
                                       [&](const Unit &candidate) { return name == candidate.name; });
        if (unit == std::end(units))
            return false;
        total += std::strtod(number.c_str(), nullptr) * unit->seconds;
    }
    if (!std::isfinite(total))
        return false;
    seconds = total;
    return true;
}

WebConfig parse_web_config(const std::string &text, const std::string &directory)
{
    if (text.size() > web_config_text_limit)
        throw WebConfigError(0, "the file is larger than " + std::to_string(web_config_text_limit / 1024) + " KiB");
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        throw WebConfigError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
    }
    WebConfig config;
    try {
        read_mapping(root, "the file",
                     {
                         {"tls_server_config", [&](auto &k, auto &v) { read_tls(k, v, directory, config.tls); }},
                         {"http_server_config",
                          [&](auto &, auto &v) {
                              read_mapping(v, "http_server_config",
                                           {
                                               {"http2", [&](auto &, auto &h) { config.http2 = boolean(h, "http2"); }},
                                               {"headers", [&](auto &, auto &h) { read_headers(h, config); }},
                                           });
                          }},
                         {"basic_auth_users", [&](auto &, auto &v) { read_users(v, config); }},
                         {"rate_limit", [&](auto &, auto &v) { read_rate_limit(v, config); }},
                     });
    } catch (const YAML::Exception &e) {
        // A conversion yaml-cpp refused (an alias to nothing, say).
        throw WebConfigError(e.mark.is_null() ? 0 : e.mark.line + 1, e.msg);
    }
    return config;
}

} // namespace exporter
