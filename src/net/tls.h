#pragma once

#include <memory>
#include <optional>
#include <string>

struct redisContext;
struct ssl_st;  // OpenSSL's SSL

namespace vorn {

struct ConnectOptions;

// The certificate store and settings shared by one client's TLS connections.
class TlsContext;
std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>& ca_certs);

// Runs the TLS handshake on a freshly connected handle, verifying the
// server's certificate and its name. Throws ConnectionError on failure.
// Returns the connection's TLS state, which the handle owns from then on.
ssl_st* start_tls(redisContext* ctx, const ConnectOptions& options);

// For an idle TLS connection on which poll(2) saw input: whether that input
// holds data, or the end of the stream, rather than only the TLS layer's
// own messages (the session tickets a server sends after the handshake),
// which are read and dropped. Never blocks.
bool tls_input_pending(redisContext* ctx, ssl_st* ssl);

}  // namespace vorn
