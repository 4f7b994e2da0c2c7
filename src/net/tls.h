#pragma once

#include <memory>
#include <optional>
#include <string>

struct redisContext;
struct ssl_st;  // OpenSSL's SSL

namespace vorn {

struct ConnectOptions;

// The certificate store and settings shared by one client's TLS connections:
// the CA certificates to verify servers with (the system's own store when
// none are given) and, when certfile is given, the client certificate
// (with its key from keyfile, or from certfile itself) presented to servers
// that ask for one. Throws std::invalid_argument when a file cannot be used.
class TlsContext;
std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>& ca_certs,
                                             const std::optional<std::string>& certfile = std::nullopt,
                                             const std::optional<std::string>& keyfile = std::nullopt);

// Runs the TLS handshake on a freshly connected handle, verifying the
// server's certificate and its name. Throws ConnectionError on failure.
// Returns the connection's TLS state, which the handle owns from then on.
ssl_st* start_tls(redisContext* ctx, const ConnectOptions& options);

// The TLS handshake of a non-blocking handle, driven by the caller's event
// loop: begin_tls starts it on a freshly connected handle (the TLS state it
// returns is the handle's from then on), and continue_tls takes it one step
// further each time the socket is ready as the last step asked, until it
// says the handshake is over. The checks are start_tls's, and so are the
// exceptions; the caller bounds the whole by the connect timeout.
enum class TlsWait { none, readable, writable };
ssl_st* begin_tls(redisContext* ctx, const ConnectOptions& options);
TlsWait continue_tls(ssl_st* ssl, const ConnectOptions& options);

// After a read or write on a TLS connection failed: when the TLS layer says
// why (the server sent an alert: it wants a client certificate, does not
// trust the one it got, ...), throws that reason as a FinalConnectionError,
// which no retry could change. The same when the server asked for a client
// certificate in the handshake and the connection broke before its first
// reply (`unanswered`): on TLS 1.3 the server's alert comes after the
// handshake and may be lost when the connection is reset. Returns otherwise.
void throw_tls_refusal(ssl_st* ssl, bool unanswered);

// For an idle TLS connection on which poll(2) saw input: whether that input
// holds data, or the end of the stream, rather than only the TLS layer's
// own messages (the session tickets a server sends after the handshake),
// which are read and dropped. Never blocks.
bool tls_input_pending(redisContext* ctx, ssl_st* ssl);

}  // namespace vorn
