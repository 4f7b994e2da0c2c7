#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "aio/loop.h"
#include "aio/waiter.h"
#include "net/connect_options.h"
#include "net/node_address.h"
#include "net/reply.h"
#include "logging/logging.h"

struct ssl_st;

namespace vorn {

class AioSentinelLookup;

// One non-blocking connection served on an event loop. Requests are
// appended to its output buffer as they come and go out together, in one
// write, from a callback that the first request of a loop iteration
// schedules; the socket is read when the loop reports it readable, and each
// reply goes to the oldest request still waiting, as the server answers a
// connection's requests in order. Any number of requests may be in flight.
//
// A reply nobody waits for any more (its caller was cancelled) is read and
// dropped by the waiter. When the connection fails, is closed, or a request
// outlives the command timeout, the connection is shut and every request in
// flight on it is told, so no later byte can be taken for another's reply.
//
// With a Sentinel service in the options, the connection first looks the
// master up (AioSentinelLookup, on the loop too) and holds the requests sent
// meanwhile; a failed lookup fails them. A READONLY reply (the master was
// demoted) is handed to its waiter as a refusal to retry, and the connection
// retires: it takes no new requests and closes once the replies still owed
// have come.
class AioConnection : public std::enable_shared_from_this<AioConnection> {
public:
    AioConnection(const ConnectOptions& options, std::shared_ptr<Loop> loop, const Log& log);
    ~AioConnection();

    AioConnection(const AioConnection&) = delete;
    AioConnection& operator=(const AioConnection&) = delete;

    // Starts connecting, or looking the master up first; AUTH and SELECT go
    // first on the connection. Throws ConnectionError when the attempt fails
    // at once.
    void open();
    // Queues one encoded request; `waiter` hears of its reply.
    void send(std::shared_ptr<Waiter> waiter, std::string_view request);
    // Shuts the connection and tells every waiter of `why`. Idempotent.
    void close(std::exception_ptr why);
    // For a forked child: closes the inherited socket, frees nothing and
    // tells no one.
    void abandon() noexcept;

    bool is_closed() const { return state_ == State::closed; }
    // Whether new requests may be sent on it: open and not retiring.
    bool takes_requests() const { return state_ != State::closed && !retiring_; }
    size_t in_flight() const { return pending_.size() + held_.size(); }

private:
    enum class State { looking_up, connecting, ready, closed };
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::shared_ptr<Waiter> waiter;
        Clock::time_point deadline;
    };

    py::object callback(void (AioConnection::*member)());
    const ConnectOptions& target() const { return target_ ? *target_ : *options_; }
    void connect();
    void on_master_found(std::exception_ptr failure, const NodeAddress& master);
    void on_connected();
    void start_tls_blocking();
    void flush();
    void on_writable();
    void on_readable();
    void on_timer();
    void arm_timer(Clock::time_point deadline);
    void fail(const std::string& message);
    void send_internal(std::string_view request, bool auth);
    void watch_writes(bool on);

    const ConnectOptions* options_;
    std::optional<ConnectOptions> target_;  // the master the sentinels named
    std::shared_ptr<AioSentinelLookup> lookup_;
    // Requests sent while the master is being looked up.
    std::deque<std::pair<std::shared_ptr<Waiter>, std::string>> held_;
    bool retiring_ = false;
    std::shared_ptr<Loop> loop_;
    const Log* log_;
    ContextPtr ctx_;
    int fd_ = -1;
    State state_ = State::connecting;
    std::deque<Pending> pending_;
    bool flush_scheduled_ = false;
    bool writing_ = false;
    bool reading_ = false;
    py::object flush_cb_, writable_cb_, readable_cb_, timer_cb_, timer_;
};

}  // namespace vorn
