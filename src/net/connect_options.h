#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

class TlsContext;
struct SentinelConfig;
// "the master of '<service>' (sentinels host:port,...)", for log lines.
std::string describe_sentinel(const SentinelConfig& sentinel);

// How a client's connections reach the server and wait for it.
struct ConnectOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string unix_path;  // when set, a Unix socket instead of host and port

    int connect_timeout_ms = 200;
    std::optional<int> command_timeout_ms;  // none: a reply is awaited as long as the connection stays up

    std::optional<std::string> username;
    std::optional<std::string> password;  // AUTH is sent on every new connection when set
    int db = 0;                           // SELECT is sent on every new connection when not 0

    bool tls = false;
    std::shared_ptr<TlsContext> tls_context;  // certificates to verify the server with
    bool keepalive = false;
    // When set, every connection asks these sentinels for the master's host
    // and port when it opens (host and port above are not used), and drops
    // itself on a READONLY reply.
    std::shared_ptr<const SentinelConfig> sentinel;

    // Blocking: the library's own blocking calls, as long as they take.
    // Polled: replies are awaited with poll(2) in slices, honouring the
    // command timeout and calling check_interrupts between slices.
    bool polled = false;
    // Throws Interrupted when the host wants the wait abandoned.
    std::function<void()> check_interrupts;

    // "host:port" or the socket's path, for log lines and messages.
    std::string describe() const {
        if (sentinel) return describe_sentinel(*sentinel);
        return unix_path.empty() ? host + ":" + std::to_string(port) : unix_path;
    }
};

}  // namespace vorn
