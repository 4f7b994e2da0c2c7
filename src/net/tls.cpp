#include "net/tls.h"

#include <cerrno>
#include <cstdlib>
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
#include <unistd.h>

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
using CertificateError = FinalConnectionError;
// Nor will a server that refused this client in the TLS layer let it in.
using TlsRefusal = FinalConnectionError;

// Marks a connection whose server asked for a client certificate during the
// handshake (its CertificateRequest), in the SSL object's application data.
void note_certificate_request(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CERTIFICATE_REQUEST) {
        SSL_set_app_data(ssl, ssl);
    }
}

// OpenSSL's reason for a queued error `code`, with what to do about the
// common ones.
std::string refusal_reason(unsigned long code) {
    const char* text = ERR_reason_error_string(code);
    const std::string reason = text != nullptr ? text : fmt::format("TLS error {:#x}", code);
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) {
        return reason;
    }
    switch (ERR_GET_REASON(code)) {
#ifdef SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
#endif
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return fmt::format("the server refused the connection ({}): it may want a client certificate "
                           "(ssl_certfile, ssl_keyfile)", reason);
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        return fmt::format("the server refused the client certificate ({})", reason);
    case SSL_R_WRONG_VERSION_NUMBER:
        return fmt::format("{} (is the server speaking TLS on this port?)", reason);
    default:
        return reason;
    }
}

// Whether a queued error is an alert the server sent: a refusal in the TLS
// layer, which the next attempt would get again.
bool is_alert(unsigned long code) {
    return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET;
}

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

// Where distributions keep their CA bundle: Debian, Ubuntu and Alpine;
// RHEL, Fedora, Rocky and Alma; SUSE; Alpine's and the BSDs' cert.pem.
constexpr const char* kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem"};

// The system's CA certificates: OpenSSL's default locations (its build's
// directory, or SSL_CERT_FILE and SSL_CERT_DIR when set), and unless those
// variables choose, the first bundle found where distributions keep one, so
// that a build whose OpenSSL came with it (the wheel) finds the store of
// whatever system runs it.
bool load_system_ca_certs(SSL_CTX* ctx) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return false;
    }
    if (std::getenv("SSL_CERT_FILE") != nullptr || std::getenv("SSL_CERT_DIR") != nullptr) {
        return true;
    }
    for (const char* bundle : kCaBundles) {
        if (access(bundle, R_OK) == 0) {
            ERR_set_mark();
            const bool loaded = SSL_CTX_load_verify_locations(ctx, bundle, nullptr) == 1;
            ERR_pop_to_mark();
            if (loaded) {
                break;
            }
        }
    }
    return true;
}

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>& ca_certs,
                                             const std::optional<std::string>& certfile,
                                             const std::optional<std::string>& keyfile) {
    if (keyfile && !certfile) {
        throw std::invalid_argument("ssl_keyfile is given without ssl_certfile (the client certificate)");
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        throw ConnectionError(fmt::format("Redis Connection Failed: TLS: {}", openssl_error()));
    }
    auto owner = std::make_shared<TlsContext>(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_msg_callback(ctx, note_certificate_request);
    const bool loaded = ca_certs ? SSL_CTX_load_verify_locations(ctx, ca_certs->c_str(), nullptr) == 1
                                 : load_system_ca_certs(ctx);
    if (!loaded) {
        const std::string where = ca_certs ? " from " + *ca_certs : std::string();
        throw std::invalid_argument(fmt::format("cannot load CA certificates{}: {}", where, openssl_error()));
    }
    if (certfile) {
        // Files only: a key with a passphrase would make OpenSSL prompt on the terminal.
        SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
        if (SSL_CTX_use_certificate_chain_file(ctx, certfile->c_str()) != 1) {
            throw std::invalid_argument(
                fmt::format("cannot load the client certificate from {}: {}", *certfile, openssl_error()));
        }
        const std::string& key = keyfile ? *keyfile : *certfile;
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
                ERR_clear_error();
                throw std::invalid_argument(fmt::format(
                    "the private key in {} does not belong to the certificate in {}", key, *certfile));
            }
            throw std::invalid_argument(fmt::format(
                "cannot load the client certificate's private key from {} (an unencrypted PEM key): {}", key,
                openssl_error()));
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            throw std::invalid_argument(fmt::format("the private key in {} does not belong to the certificate in {}",
                                                    key, *certfile));
        }
    }
    return owner;
}

namespace {

// A new TLS state for a connection to `options`' host, with the checks of
// the server's name set up.
std::unique_ptr<SSL, SslDeleter> new_tls_state(const ConnectOptions& options) {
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
    return ssl;
}

// Throws what a failed handshake on `ssl` means: a certificate that does not
// verify, a refusal by the server, or a connection failure saying what went
// wrong. `error` is errno as the failure left it; `text` the library's own
// account, when it has one.
[[noreturn]] void throw_handshake_failure(SSL* ssl, int error, std::string_view text, const ConnectOptions& options) {
    const long verified = SSL_get_verify_result(ssl);
    const unsigned long queued = ERR_peek_last_error();
    ERR_clear_error();
    if (verified != X509_V_OK) {
        throw CertificateError(fmt::format("Redis Connection Failed: TLS: certificate verification failed: {}",
                                           X509_verify_cert_error_string(verified)));
    }
    if (is_alert(queued) || (queued != 0 && ERR_GET_REASON(queued) == SSL_R_WRONG_VERSION_NUMBER)) {
        throw TlsRefusal(fmt::format("Redis Connection Failed: TLS: {}", refusal_reason(queued)));
    }
    // The library's text names OpenSSL's reason when OpenSSL gave one;
    // without one (the wait for the server ran out, say) it reads
    // "(null)" or "unknown error", depending on its version.
    std::string reason;
    if (queued != 0 && !text.empty() && text.find("(null)") == std::string_view::npos) {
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

}  // namespace

ssl_st* start_tls(redisContext* ctx, const ConnectOptions& options) {
    std::unique_ptr<SSL, SslDeleter> ssl = new_tls_state(options);
    // The handshake is bounded by the connect timeout, each wait for the
    // server by the whole of it.
    redisSetTimeout(ctx, to_timeval(options.connect_timeout_ms));
    // hiredis takes the SSL object only when the handshake succeeds; after a
    // failure it is still ours to free.
    ERR_clear_error();
    errno = 0;
    if (redisInitiateSSL(ctx, ssl.get()) != REDIS_OK) {
        const int error = errno;
        throw_handshake_failure(ssl.get(), error, ctx->errstr, options);
    }
    redisSetTimeout(ctx, to_timeval(options.command_timeout_ms.value_or(0)));
    return ssl.release();
}

ssl_st* begin_tls(redisContext* ctx, const ConnectOptions& options) {
    std::unique_ptr<SSL, SslDeleter> ssl = new_tls_state(options);
    // On a non-blocking handle the library takes the SSL object as soon as
    // the handshake has started (or failed at once, when it is still ours).
    ERR_clear_error();
    errno = 0;
    if (redisInitiateSSL(ctx, ssl.get()) != REDIS_OK) {
        const int error = errno;
        throw_handshake_failure(ssl.get(), error, ctx->errstr, options);
    }
    return ssl.release();
}

TlsWait continue_tls(ssl_st* ssl, const ConnectOptions& options) {
    ERR_clear_error();
    errno = 0;
    const int done = SSL_do_handshake(ssl);
    if (done == 1) {
        return TlsWait::none;
    }
    const int error = errno;
    switch (SSL_get_error(ssl, done)) {
    case SSL_ERROR_WANT_READ:
        return TlsWait::readable;
    case SSL_ERROR_WANT_WRITE:
        return TlsWait::writable;
    default: {
        const unsigned long queued = ERR_peek_last_error();
        char text[256] = "";
        if (queued != 0) {
            ERR_error_string_n(queued, text, sizeof text);
        }
        // The peer closing the connection mid-handshake leaves errno at 0
        // or at whatever came before: only a failed call's errno is kept.
        throw_handshake_failure(ssl, error == EAGAIN || error == EWOULDBLOCK ? 0 : error, text, options);
    }
    }
}

void throw_tls_refusal(ssl_st* ssl, bool unanswered) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (is_alert(code)) {
        throw TlsRefusal(fmt::format("Redis Connection Failed: TLS: {}", refusal_reason(code)));
    }
    if (unanswered && SSL_get_app_data(ssl) != nullptr) {
        const bool presented = SSL_get_certificate(ssl) != nullptr;
        throw TlsRefusal(fmt::format(
            "Redis Connection Failed: TLS: the server asked for a client certificate and closed the connection "
            "after the handshake: {}",
            presented ? "it does not accept the one given (ssl_certfile)"
                      : "it wants one (ssl_certfile, ssl_keyfile)"));
    }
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

std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>&, const std::optional<std::string>&,
                                             const std::optional<std::string>&) {
    no_tls();
}

ssl_st* start_tls(redisContext*, const ConnectOptions&) { no_tls(); }

ssl_st* begin_tls(redisContext*, const ConnectOptions&) { no_tls(); }

TlsWait continue_tls(ssl_st*, const ConnectOptions&) { no_tls(); }

void throw_tls_refusal(ssl_st*, bool) {}

bool tls_input_pending(redisContext*, ssl_st*) { return true; }

#endif

}  // namespace vorn
