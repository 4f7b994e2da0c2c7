#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// have come. Before the waiter hears of it, `on_demoted` is told the
// address, so that the client retires its other connections to it too.
class AioConnection : public std::enable_shared_from_this<AioConnection> {
public:
    using OnDemoted = std::function<void(const std::string& address)>;
    using OnRoom = std::function<void()>;

    // `on_room` is called after replies have come or the connection has
    // closed: requests in flight have gone.
    AioConnection(const ConnectOptions& options, std::shared_ptr<Loop> loop, const Log& log,
                  OnDemoted on_demoted = {}, OnRoom on_room = {});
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
    // "host:port" of the server it is connected or connecting to; empty
    // while the master is being looked up.
    std::string address() const;
    // Takes no new requests from now on, and closes once the replies still
    // owed have come (at once when none are).
    void retire();

private:
    enum class State { looking_up, resolving, connecting, handshaking, ready, closed };
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::shared_ptr<Waiter> waiter;
        Clock::time_point deadline;
    };

    py::object callback(void (AioConnection::*member)());
    const ConnectOptions& target() const { return target_ ? *target_ : *options_; }
    // Resolves the target's name on the loop when it is one, then connects
    // to the addresses it has in turn, the first that connects kept.
    void connect();
    void on_resolved(py::object done);
    void start_connect();
    bool open_socket();
    bool try_next_address(const std::string& failure);
    void on_master_found(std::exception_ptr failure, const NodeAddress& master);
    void on_connected();
    // One step of the TLS handshake, each time the socket is ready as the
    // last one asked; the connection is ready once it is over.
    void step_tls();
    void on_ready();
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
    OnDemoted on_demoted_;
    OnRoom on_room_;
    std::shared_ptr<Loop> loop_;
    const Log* log_;
    ContextPtr ctx_;
    ssl_st* tls_ = nullptr;  // owned by ctx_
    py::object resolving_;   // the loop's getaddrinfo, while it runs
    std::vector<std::string> addresses_;
    size_t next_address_ = 0;
    std::string last_failure_;
    int fd_ = -1;
    State state_ = State::connecting;
    std::deque<Pending> pending_;
    bool flush_scheduled_ = false;
    bool writing_ = false;
    bool reading_ = false;
    py::object flush_cb_, writable_cb_, readable_cb_, timer_cb_, timer_;
};

}  // namespace vorn
