/*
 * Checks a client's settings and returns a copy of its connection options, leaving the caller's
 * untouched. The first bad value throws, and the TLS context is made only after every check has
 * passed, so a refused setting never gets as far as loading certificates.
 */
#include "client/client_options.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "net/tls.h"

namespace vorn {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

void check_no_nul(const std::string& value, const char* name) {
    // Searches the full stored length, since a C string function would stop at the very byte
    // looked for.
    if (std::memchr(value.data(), '\0', value.size()) != nullptr) {
        refuse(std::string("embedded null byte in ") + name);
    }
}

}  // namespace

ConnectOptions checked_connect_options(const ClientOptions& options) {
    // The same setting goes by a different name at each entry point, and the message must use the
    // one its caller wrote.
    const bool from_url = options.entry == ClientOptions::Entry::from_url;
    ConnectOptions connect = options.connect;
    // Below 1 ms the library either fails every connect (0) or waits
    // without limit (negative).
    if (connect.connect_timeout_ms < 1) {
        refuse(from_url ? "connect_timeout_ms must be at least 1" : "timeout_ms must be at least 1");
    }
    // A count of 0 would leave callers waiting forever for a connection, and
    // a negative count from Python arrives here sign-extended to a huge one.
    if (options.pool_size < 1 || options.pool_size > static_cast<size_t>(INT_MAX)) {
        refuse("pool_size must be at least 1");
    }
    // An unset timeout passes, meaning no limit; a set one of 0 or less is refused.
    if (connect.command_timeout_ms && *connect.command_timeout_ms < 1) {
        refuse("command_timeout_ms must be at least 1, or None to wait without limit");
    }
    const std::pair<const char*, const std::optional<std::string>*> tls_files[] = {
        {"ssl_ca_certs", &options.ssl_ca_certs},
        {"ssl_certfile", &options.ssl_certfile},
        {"ssl_keyfile", &options.ssl_keyfile}};
    for (const auto& [name, value] : tls_files) {
        // A TLS file given without TLS is refused rather than ignored, so nobody believes a plain
        // connection is encrypted.
        if (value->has_value() && !connect.tls) {
            refuse(std::string(name) + " is given, but the URL does not ask for TLS (rediss://)");
        }
    }
    check_no_nul(connect.host, "host");
    check_no_nul(connect.unix_path, "unix socket path");
    if (options.log_file) {
        check_no_nul(*options.log_file, "log_file");
    }
    for (const auto& [name, value] : tls_files) {
        if (value->has_value()) {
            check_no_nul(**value, name);
        }
    }
    if (connect.tls) {
        connect.tls_context = make_tls_context(options.ssl_ca_certs, options.ssl_certfile, options.ssl_keyfile);
    }
    return connect;
}

}  // namespace vorn
