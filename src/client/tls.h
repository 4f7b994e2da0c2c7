#pragma once

#include <memory>
#include <optional>
#include <string>

struct redisContext;

namespace vorn {

struct ConnectOptions;

// Whether this build can speak TLS (the library it was built with has TLS).
bool tls_supported();

// The certificate store and settings shared by one client's TLS connections.
class TlsContext;
std::shared_ptr<TlsContext> make_tls_context(const std::optional<std::string>& ca_certs);

// Runs the TLS handshake on a freshly connected handle, verifying the
// server's certificate and its name. Throws ConnectionError on failure.
void start_tls(redisContext* ctx, const ConnectOptions& options);

}  // namespace vorn
