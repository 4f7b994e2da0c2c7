#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/connect_options.h"
#include "net/reply.h"

struct ssl_st;

namespace vorn {

// One connection to the server, opened on demand. Owns its handle; closing
// or destroying it frees the handle and sends nothing on the socket.
class Connection {
public:
    explicit Connection(const ConnectOptions& options) : options_(&options) {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects, then sends AUTH and SELECT as the options ask. Throws
    // ConnectionError "Redis Connection Failed: {}", AuthenticationError for
    // refused credentials, or ResponseError for a refused SELECT.
    void open();
    void close() noexcept {
        tls_ = nullptr;
        ctx_.reset();
    }
    // For a forked child: closes the socket this process inherited and
    // forgets the handle without freeing it. Another thread of the parent
    // may have been changing the handle (its buffers) at the moment of the
    // fork, so its memory cannot be trusted; it is left as it is.
    void abandon() noexcept;

    bool is_open() const { return ctx_ != nullptr; }
    std::string describe() const { return master_ ? master_->describe() : options_->describe(); }
    // Whether the connection was open at some time before.
    bool was_opened() const { return was_opened_; }
    // After a READONLY reply closed a Sentinel client's connection: the
    // address ("host:port") of the demoted master, once; otherwise nullopt.
    std::optional<std::string> take_demoted() {
        std::optional<std::string> address;
        address.swap(demoted_);
        return address;
    }

    // True when the open handle cannot carry a command: the library has
    // flagged an error on it, the peer has closed it, or bytes nobody asked
    // for are waiting on it or sit unparsed in its read buffer. Looks only at
    // local state and never blocks.
    bool is_broken() const;

    // Sends one encoded request and returns its reply, which may be an error
    // reply. Throws ConnectionError(`network_error`) when the request cannot
    // go out or no reply comes back; in polled mode also TimeoutError after
    // the command timeout and Interrupted, and then closes the connection,
    // whose reply is still owed.
    // `skip` replies that come before the one wanted (to commands sent in
    // the same request, such as ASKING) are read and dropped.
    ReplyPtr exchange(std::string_view request, const char* network_error, int skip = 0);

private:
    ReplyPtr exchange_blocking(std::string_view request, const char* network_error, int skip);
    ReplyPtr exchange_polled(std::string_view request, const char* network_error, int skip);
    void wait_readable(long long deadline_ms);
    [[noreturn]] void fail_io(const char* network_error);
    // Closes the connection, whose reply is still owed, and throws
    // TimeoutError.
    [[noreturn]] void fail_timed_out();
    void authenticate();
    void select_database();

    const ConnectOptions* options_;
    std::optional<ConnectOptions> master_;  // the address found through the sentinels
    ContextPtr ctx_;
    ssl_st* tls_ = nullptr;  // the TLS state of a rediss:// connection, owned by ctx_
    bool answered_ = false;  // a reply has come on this connection since it was opened
    bool was_opened_ = false;
    std::optional<std::string> demoted_;  // see take_demoted()
};

}  // namespace vorn
