#include "http_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/socket.h>

namespace exporter {
namespace {

// A certificate, key or CA file is small.
constexpr std::streamsize pem_limit = 1024 * 1024;

struct SslFree {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};
struct BioFree {
    void operator()(BIO *bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509 *cert) const noexcept { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
};
using X509Owner = std::unique_ptr<X509, X509Free>;

// OpenSSL's reason for the last failure of this thread; its queue is left
// empty.
std::string openssl_reason()
{
    std::string reason;
    while (const unsigned long error = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(error, text, sizeof(text));
        const char *why = ERR_reason_error_string(error);
        reason = why != nullptr ? why : text;
    }
    return reason.empty() ? "unknown error" : reason;
}

std::string pem_text(const Sourced &inline_text, const Sourced &file, const char *file_key)
{
    if (inline_text.given())
        return inline_text.value;
    std::ifstream in(file.value, std::ios::binary);
    if (!in)
        throw WebConfigError(file.line, std::string("cannot read ") + file_key + " " + file.value + ": " +
                                            std::strerror(errno));
    std::string text(static_cast<size_t>(pem_limit) + 1, '\0');
    in.read(text.data(), pem_limit + 1);
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(pem_limit))
        throw WebConfigError(file.line, std::string(file_key) + " " + file.value + " is larger than 1 MiB");
    return text;
}

int line_of(const Sourced &inline_text, const Sourced &file)
{
    return inline_text.given() ? inline_text.line : file.line;
}

std::string named(const Sourced &inline_text, const Sourced &file, const char *inline_key, const char *file_key)
{
    return inline_text.given() ? inline_key : std::string(file_key) + " " + file.value;
}

std::unique_ptr<BIO, BioFree> memory_bio(const std::string &text)
{
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order.
std::vector<X509Owner> certificates(const std::string &text)
{
    std::vector<X509Owner> certs;
    const auto bio = memory_bio(text);
    while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certs.emplace_back(cert);
    ERR_clear_error(); // the end of the text
    return certs;
}

std::vector<std::string> sans_of(X509 *cert)
{
    std::vector<std::string> sans;
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return sans;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        switch (name->type) {
        case GEN_DNS:
        case GEN_EMAIL:
        case GEN_URI: {
            const ASN1_IA5STRING *text = name->d.ia5;
            sans.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                              static_cast<size_t>(ASN1_STRING_length(text)));
            break;
        }
        case GEN_IPADD: {
            const ASN1_OCTET_STRING *address = name->d.ip;
            char text[INET6_ADDRSTRLEN] = "";
            const int length = ASN1_STRING_length(address);
            if ((length == 4 || length == 16) &&
                inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(address), text, sizeof(text)))
                sans.emplace_back(text);
            break;
        }
        default:
            break;
        }
    }
    GENERAL_NAMES_free(names);
    return sans;
}

// The client certificate's check: its chain where the policy verifies it,
// its SANs where the configuration lists those allowed.
int verify_client(int ok, X509_STORE_CTX *store)
{
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto *context = static_cast<const TlsContext *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!context->verifies_chain())
        ok = 1;
    if (ok && X509_STORE_CTX_get_error_depth(store) == 0 &&
        !context->san_allowed(sans_of(X509_STORE_CTX_get_current_cert(store)))) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        ok = 0;
    }
    return ok;
}

// HTTP/1.1 when the client offers it; no protocol named otherwise.
int select_protocol(SSL *, const unsigned char **out, unsigned char *out_length, const unsigned char *in,
                    unsigned in_length, void *)
{
    static const unsigned char http11[] = "\x08http/1.1";
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, http11, sizeof(http11) - 1, in, in_length) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string list;
    for (const std::string &name : names)
        list += (list.empty() ? "" : ":") + name;
    return list;
}

class TlsTransport : public Transport {
public:
    TlsTransport(std::shared_ptr<const TlsContext> context, SSL_CTX *ctx, FdOwner fd)
        : Transport(std::move(fd)), context_(std::move(context)), ssl_(SSL_new(ctx))
    {
        if (ssl_) {
            SSL_set_fd(ssl_.get(), fd_.get());
            SSL_set_accept_state(ssl_.get());
        }
    }

    Io read(char *buffer, size_t size) override
    {
        if (!ssl_)
            return Io::failure();
        ERR_clear_error();
        if (!handshaken_) {
            const int rc = SSL_do_handshake(ssl_.get());
            if (rc != 1)
                return outcome(rc);
            handshaken_ = true;
        }
        ERR_clear_error();
        const int rc = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        return rc > 0 ? Io::moved_bytes(static_cast<size_t>(rc)) : outcome(rc);
    }

    Io write(const iovec *parts, size_t count) override
    {
        if (!ssl_ || !handshaken_)
            return Io::failure();
        for (size_t i = 0; i < count; ++i) {
            if (parts[i].iov_len == 0)
                continue;
            ERR_clear_error();
            const int rc = SSL_write(ssl_.get(), parts[i].iov_base,
                                     static_cast<int>(std::min<size_t>(parts[i].iov_len, 1 << 30)));
            return rc > 0 ? Io::moved_bytes(static_cast<size_t>(rc)) : outcome(rc);
        }
        return Io::moved_bytes(0);
    }

    bool holds_input() const override { return ssl_ && SSL_pending(ssl_.get()) > 0; }

    void end_writing() override
    {
        if (ssl_ && handshaken_) {
            SSL_shutdown(ssl_.get()); // the close notice, if the socket takes it now
            ERR_clear_error();
        }
        Transport::end_writing();
    }

    std::string failure() const override { return failure_; }
    bool plain_http_seen() const override { return plain_http_; }

private:
    Io outcome(int rc)
    {
        switch (SSL_get_error(ssl_.get(), rc)) {
        case SSL_ERROR_WANT_READ:
            return Io::blocked_on(false);
        case SSL_ERROR_WANT_WRITE:
            return Io::blocked_on(true);
        case SSL_ERROR_ZERO_RETURN:
            return Io::ended_here();
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET || errno == EPIPE))
                return errno == 0 ? Io::ended_here() : Io::failure();
            break;
        default:
            break;
        }
        const unsigned long error = ERR_peek_error();
        if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            return Io::ended_here();
        }
        plain_http_ = !handshaken_ && ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_HTTP_REQUEST;
        failure_ = openssl_reason();
        return Io::failure();
    }

    std::shared_ptr<const TlsContext> context_; // outlives the SSL that points at it
    std::unique_ptr<SSL, SslFree> ssl_;
    bool handshaken_ = false;
    bool plain_http_ = false;
    std::string failure_;
};

// Whether the client auth type verifies the certificate's chain.
bool chain_checked(ClientAuth auth)
{
    return auth == ClientAuth::verify_if_given || auth == ClientAuth::require_and_verify;
}

int verify_mode(ClientAuth auth)
{
    switch (auth) {
    case ClientAuth::none: return SSL_VERIFY_NONE;
    case ClientAuth::request:
    case ClientAuth::verify_if_given: return SSL_VERIFY_PEER;
    case ClientAuth::require_any:
    case ClientAuth::require_and_verify: return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    return SSL_VERIFY_NONE;
}

} // namespace

TlsContext::TlsContext(const TlsServerConfig &config)
    : check_sans_(config.sans_given), allowed_sans_(config.client_allowed_sans),
      verify_chain_(chain_checked(config.client_auth))
{
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_)
        throw WebConfigError(config.line, "cannot set TLS up: " + openssl_reason());
    SSL_CTX_set_app_data(ctx_.get(), this);
    SSL_CTX_set_min_proto_version(ctx_.get(), static_cast<int>(config.min_version));
    SSL_CTX_set_max_proto_version(ctx_.get(), static_cast<int>(config.max_version));
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_RENEGOTIATION |
                                  (config.prefer_server_cipher_suites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
    static const unsigned char session_context[] = "nlapi-exporter";
    SSL_CTX_set_session_id_context(ctx_.get(), session_context, sizeof(session_context) - 1);
    SSL_CTX_set_alpn_select_cb(ctx_.get(), select_protocol, nullptr);

    const std::string cert_name = named(config.cert, config.cert_file, "cert", "cert_file");
    const int cert_line = line_of(config.cert, config.cert_file);
    std::vector<X509Owner> chain = certificates(pem_text(config.cert, config.cert_file, "cert_file"));
    if (chain.empty())
        throw WebConfigError(cert_line, cert_name + " holds no PEM certificate");
    if (SSL_CTX_use_certificate(ctx_.get(), chain.front().get()) != 1)
        throw WebConfigError(cert_line, cert_name + ": " + openssl_reason());
    for (size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(ctx_.get(), chain[i].get()) != 1)
            throw WebConfigError(cert_line, cert_name + ": " + openssl_reason());

    const std::string key_name = named(config.key, config.key_file, "key", "key_file");
    const int key_line = line_of(config.key, config.key_file);
    const std::string key_text = pem_text(config.key, config.key_file, "key_file");
    const auto key_bio = memory_bio(key_text);
    const std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw WebConfigError(key_line, key_name + " holds no PEM private key (" + openssl_reason() + ")");
    if (SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx_.get()) != 1)
        throw WebConfigError(key_line, key_name + " is not the key of " + cert_name + " (" + openssl_reason() + ")");

    if (!config.cipher_suites.empty() && SSL_CTX_set_cipher_list(ctx_.get(), joined(config.cipher_suites).c_str()) != 1)
        throw WebConfigError(config.cipher_suites_line, "cipher_suites: " + openssl_reason());
    if (!config.curve_preferences.empty() &&
        SSL_CTX_set1_groups_list(ctx_.get(), joined(config.curve_preferences).c_str()) != 1)
        throw WebConfigError(config.line, "curve_preferences: " + openssl_reason());

    if (config.client_ca.given() || config.client_ca_file.given()) {
        const std::string ca_name = named(config.client_ca, config.client_ca_file, "client_ca", "client_ca_file");
        const int ca_line = line_of(config.client_ca, config.client_ca_file);
        const std::vector<X509Owner> cas = certificates(pem_text(config.client_ca, config.client_ca_file, "client_ca_file"));
        if (cas.empty())
            throw WebConfigError(ca_line, ca_name + " holds no PEM certificate");
        X509_STORE *store = SSL_CTX_get_cert_store(ctx_.get());
        for (const X509Owner &ca : cas)
            if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx_.get(), ca.get()) != 1)
                throw WebConfigError(ca_line, ca_name + ": " + openssl_reason());
    } else if (verify_chain_) {
        // As the toolkit: without a client CA, the system's.
        SSL_CTX_set_default_verify_paths(ctx_.get());
    }
    SSL_CTX_set_verify(ctx_.get(), verify_mode(config.client_auth), config.client_auth == ClientAuth::none ? nullptr : verify_client);
}

void TlsContext::CtxFree::operator()(SSL_CTX *ctx) const noexcept
{
    SSL_CTX_free(ctx);
}

std::unique_ptr<Transport> TlsContext::serve(FdOwner fd) const
{
    return std::make_unique<TlsTransport>(shared_from_this(), ctx_.get(), std::move(fd));
}

bool TlsContext::san_allowed(const std::vector<std::string> &sans) const
{
    if (!check_sans_)
        return true;
    return std::any_of(sans.begin(), sans.end(), [this](const std::string &san) {
        return std::find(allowed_sans_.begin(), allowed_sans_.end(), san) != allowed_sans_.end();
    });
}

} // namespace exporter
