#include "net/tls.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "net/connect_options.h"
#include "net/errors.h"
#include "net/timeval.h"

#ifdef VORN_HAVE_TLS
#include <arpa/inet.h>
#include <fcntl.h>

#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#endif

namespace vorn {

#ifdef VORN_HAVE_TLS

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

// A server whose certificate does not verify will not present a better one
// on the next attempt: this failure is final.
class CertificateError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
    bool retryable() const override { return false; }
};

// The oldest error OpenSSL queued on this thread, as text. The queue is
// emptied: a stale entry would be taken for the cause of a later failure.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown TLS error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool is_ip_address(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>& ca_certs) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        throw ConnectionError(fmt::format("Redis Connection Failed: TLS: {}", openssl_error()));
    }
    auto owner = std::make_shared<TlsContext>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int loaded = ca_certs ? SSL_CTX_load_verify_locations(ctx, ca_certs->c_str(), nullptr)
                                : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1) {
        const std::string where = ca_certs ? " from " + *ca_certs : std::string();
        throw std::invalid_argument(fmt::format("cannot load CA certificates{}: {}", where, openssl_error()));
    }
    return owner;
}

ssl_st* start_tls(redisContext* ctx, const ConnectOptions& options) {
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(options.tls_context->get()));
    if (!ssl) {
        throw ConnectionError(fmt::format("Redis Connection Failed: TLS: {}", openssl_error()));
    }
    // The certificate must name the host that was asked for: an address by
    // one of its IP entries, a name by one of its DNS entries (the name is
    // also sent as SNI, which carries names only).
    const char* host = options.host.c_str();
    const bool named = is_ip_address(options.host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host) == 1
                           : SSL_set_tlsext_host_name(ssl.get(), host) == 1 && SSL_set1_host(ssl.get(), host) == 1;
    if (!named) {
        throw ConnectionError(fmt::format("Redis Connection Failed: TLS: cannot verify the host name {}: {}",
                                          options.host, openssl_error()));
    }
    // The handshake is bounded by the connect timeout, each wait for the
    // server by the whole of it.
    redisSetTimeout(ctx, to_timeval(options.connect_timeout_ms));
    // hiredis takes the SSL object only when the handshake succeeds; after a
    // failure it is still ours to free.
    errno = 0;
    if (redisInitiateSSL(ctx, ssl.get()) != REDIS_OK) {
        const int error = errno;
        const long verified = SSL_get_verify_result(ssl.get());
        ERR_clear_error();
        if (verified != X509_V_OK) {
            throw CertificateError(fmt::format("Redis Connection Failed: TLS: certificate verification failed: {}",
                                               X509_verify_cert_error_string(verified)));
        }
        // The library's text names OpenSSL's reason, or "(null)" when
        // OpenSSL gave none (the wait for the server ran out, say).
        const std::string_view text = ctx->errstr;
        std::string reason;
        if (!text.empty() && text.find("(null)") == std::string_view::npos) {
            reason = text;
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            reason = fmt::format("no handshake reply from the server within {} ms", options.connect_timeout_ms);
        } else if (error != 0) {
            reason = fmt::format("handshake failed: {}", std::strerror(error));
        } else {
            reason = "handshake failed";
        }
        throw ConnectionError(fmt::format("Redis Connection Failed: TLS: {}", reason));
    }
    redisSetTimeout(ctx, to_timeval(options.command_timeout_ms.value_or(0)));
    return ssl.release();
}

bool tls_input_pending(redisContext* ctx, ssl_st* ssl) {
    const int flags = fcntl(ctx->fd, F_GETFL);
    if (flags < 0 || fcntl(ctx->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return true;
    }
    char byte;
    const int n = SSL_peek(ssl, &byte, 1);
    // Only the TLS layer's own records were there when reading them all
    // leaves OpenSSL waiting for more.
    const bool pending = n > 0 || SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ;
    ERR_clear_error();
    fcntl(ctx->fd, F_SETFL, flags);
    return pending;
}

#else

class TlsContext {};

namespace {

[[noreturn]] void no_tls() {
    throw std::invalid_argument("rediss:// needs TLS, and this build of vorn has no TLS support");
}

}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>&) { no_tls(); }

ssl_st* start_tls(redisContext*, const ConnectOptions&) { no_tls(); }

bool tls_input_pending(redisContext*, ssl_st*) { return true; }

#endif

}  // namespace vorn
