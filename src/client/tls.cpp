/*
 * Provides TLS for hiredis connections, in one of two forms picked by VORN_HAVE_TLS. With it,
 * make_tls_context builds the shared certificate settings once, and start_tls makes an SSL object
 * from them for each connection, binds it to the expected host and runs the handshake. Without it,
 * both functions throw std::invalid_argument. options.tls_context must be set before start_tls is
 * called.
 */
#include "client/tls.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "client/connect_options.h"
#include "client/errors.h"

#ifdef VORN_HAVE_TLS
#include <arpa/inet.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace vorn {

#ifdef VORN_HAVE_TLS

// Sole owner of the SSL_CTX; a copy would free it twice, hence the deleted copying.
class TlsContext {
public:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsContext() { SSL_CTX_free(ctx_); }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

namespace {

std::string openssl_error() {
    // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue was empty.
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "unknown TLS error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool is_ip_address(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms written here.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool tls_supported() { return true; }

std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>& ca_certs) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        throw ConnectionError(fmt::format("Redis Connection Failed: {}", openssl_error()));
    }
    // From here on the wrapper frees ctx, also when loading the certificates throws below.
    auto owner = std::make_shared<TlsContext>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // An OpenSSL client does not enforce verification by default; with this flag a bad certificate
    // chain ends the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int loaded = ca_certs ? SSL_CTX_load_verify_locations(ctx, ca_certs->c_str(), nullptr)
                                : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1) {
        throw std::invalid_argument(
            fmt::format("cannot load CA certificates{}: {}", ca_certs ? " from " + *ca_certs : "", openssl_error()));
    }
    return owner;
}

void start_tls(redisContext* ctx, const ConnectOptions& options) {
    SSL* ssl = SSL_new(options.tls_context->get());
    if (ssl == nullptr) {
        throw ConnectionError(fmt::format("Redis Connection Failed: {}", openssl_error()));
    }
    // The certificate must name the host that was asked for.
    if (is_ip_address(options.host)) {
        // An address is matched against the certificate's IP entries. No server name is sent,
        // since that extension carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str());
    } else {
        // The first call tells the server which name is wanted, so it can choose its certificate;
        // the second makes verification check that name.
        SSL_set_tlsext_host_name(ssl, options.host.c_str());
        SSL_set1_host(ssl, options.host.c_str());
    }
    // The handshake is bounded by the connect timeout.
    timeval tv{options.connect_timeout_ms / 1000, (options.connect_timeout_ms % 1000) * 1000};
    redisSetTimeout(ctx, tv);
    // On success the handle owns the SSL object; on failure it is ours.
    if (redisInitiateSSL(ctx, ssl) != REDIS_OK) {
        const std::string reason = ctx->errstr[0] != '\0' ? ctx->errstr : openssl_error();
        throw ConnectionError(fmt::format("Redis Connection Failed: TLS: {}", reason));
    }
    // Replaces the handshake's limit with the one for commands: 1500 ms becomes 1 s and 500000 us,
    // and 0 means waiting without limit.
    const int command_ms = options.command_timeout_ms;
    redisSetTimeout(ctx, timeval{command_ms / 1000, (command_ms % 1000) * 1000});
}

#else

// Stays empty, because make_tls_context throws before one could be made.
class TlsContext {};

bool tls_supported() { return false; }

std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>&) {
    throw std::invalid_argument("rediss:// needs TLS, and this build of vorn has no TLS support");
}

void start_tls(redisContext*, const ConnectOptions&) {
    throw std::invalid_argument("rediss:// needs TLS, and this build of vorn has no TLS support");
}

#endif

}  // namespace vorn
