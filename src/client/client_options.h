#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "net/connect_options.h"

namespace vorn {

// Everything a client is made from, whichever entry point made it. New
// settings are added here and checked in checked_connect_options, so every
// entry point gets them the same way.
struct ClientOptions {
    // The entry points, which name some settings differently in messages
    // and greet differently in the log.
    enum class Entry {
        constructor,  // RedisClient(host, port, pool_size, timeout_ms, ...)
        from_url,     // from_url of either client
    };
    Entry entry = Entry::from_url;

    // Where and how each connection goes. A cluster client takes the
    // address of each node from the cluster and everything else from here.
    ConnectOptions connect;
    size_t pool_size = 5;  // connections, per node for a cluster
    std::optional<std::string> log_file;  // none: nothing is written to disk
    bool enable_console_logging = false;
    // For TLS: the file of CA certificates to verify the server with; none:
    // the system's.
    std::optional<std::string> ssl_ca_certs;
    // For TLS: the client certificate presented to servers that ask for one,
    // and its key (none: in the certificate's file).
    std::optional<std::string> ssl_certfile;
    std::optional<std::string> ssl_keyfile;
};

// The connection options `options` describe, with TLS set up. Throws
// std::invalid_argument for a value that is out of range, a string with an
// embedded NUL (the library would cut it short and open another host or
// file than the one asked for), or a TLS setting without TLS; nothing has
// been opened or logged then.
ConnectOptions checked_connect_options(const ClientOptions& options);

}  // namespace vorn
