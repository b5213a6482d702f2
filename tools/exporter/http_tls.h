// TLS for the HTTP server, through OpenSSL: a server context made from the
// web configuration's tls_server_config (its certificate and key, the client
// CA, the client-certificate policy with its allowed SANs, the versions,
// cipher suites and curves), and connections served through one.
#ifndef NLAPI_EXPORTER_HTTP_TLS_H
#define NLAPI_EXPORTER_HTTP_TLS_H

#include "http_transport.h"
#include "web_config.h"

#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace exporter {

class TlsContext : public std::enable_shared_from_this<TlsContext> {
public:
    // Reads the files the configuration names; throws WebConfigError at the
    // line of what does not load.
    explicit TlsContext(const TlsServerConfig &config);
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    // A TLS connection over an accepted socket (its handshake runs with the
    // first reads); it keeps the context alive. Made through a shared_ptr only.
    std::unique_ptr<Transport> serve(FdOwner fd) const;

    // The client certificate's SANs must include one of these (when given).
    bool san_allowed(const std::vector<std::string> &sans) const;
    // Whether a client certificate's chain is checked against the CA.
    bool verifies_chain() const { return verify_chain_; }

private:
    struct CtxFree {
        void operator()(SSL_CTX *ctx) const noexcept;
    };
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    bool check_sans_ = false;
    std::vector<std::string> allowed_sans_;
    bool verify_chain_ = false;
};

} // namespace exporter

#endif
