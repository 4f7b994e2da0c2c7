#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <pybind11/pybind11.h>

#include "aio/connection.h"
#include "aio/loop.h"
#include "aio/python_errors.h"
#include "aio/reply_decode.h"
#include "aio/waiter.h"
#include "net/connect_options.h"
#include "logging/logging.h"

namespace vorn {

// The requests in flight on one connection, by default, beyond which new
// ones wait: enough to keep a server busy through pipelining (the benchmark
// gains nothing past a few hundred), few enough that a stalled server costs
// little memory.
constexpr size_t kDefaultMaxInFlight = 1024;

// An asyncio client of one Redis server: up to pool_size AioConnections,
// opened on first use, all served on the event loop the client was first
// used on. Each command is an AioOperation that completes a future of that
// loop.
//
// At most max_in_flight requests are in flight on each connection; with
// every connection of the pool that full, requests wait in line, unsent, and
// go first in, first out as replies make room. A waiting request whose
// caller was cancelled is dropped unsent.
class AioClient : public std::enable_shared_from_this<AioClient> {
public:
    // `name` is the Python class that messages name.
    AioClient(ConnectOptions options, size_t pool_size, Log log, std::shared_ptr<const PythonErrors> errors,
              py::object get_running_loop, const char* name = "AsyncRedisClient",
              size_t max_in_flight = kDefaultMaxInFlight);
    ~AioClient();

    AioClient(const AioClient&) = delete;
    AioClient& operator=(const AioClient&) = delete;

    // Starts one command on the running loop and returns the future its
    // caller awaits. `script` is the source to load when the server answers
    // NOSCRIPT (eval_script), empty for none.
    py::object start(ReplyKind kind, std::string request, std::string script);

    // Sends one request on the least busy connection, opening one when the
    // pool has room and every open one is busy.
    // A non-empty `preamble` (ASKING, say) goes just before it on the same
    // connection, its reply read and dropped.
    void dispatch(const std::shared_ptr<Waiter>& waiter, std::string_view request, std::string_view preamble = {});

    // The loop of this process and of the running event loop, checked as
    // start() does; call it before dispatch() from outside start().
    Loop& current_loop();

    // Closes every connection; calls in flight and later ones fail with
    // ClientClosedError.
    void close();

    Loop& loop() { return *loop_; }
    const Log& log() const { return log_; }
    const PythonErrors& errors() const { return *errors_; }

private:
    void drop_connections(std::exception_ptr why);
    // Retires every connection to `address` (a demoted master's).
    void retire(const std::string& address);
    // A request that found no room, and its preamble.
    struct Waiting {
        std::shared_ptr<Waiter> waiter;
        std::string request;
        std::string preamble;
    };
    // The connection to send the next request on: the least busy one, a new
    // one when the pool has room and every open one is busy, or null when
    // every connection is full.
    AioConnection* choose(std::exception_ptr& failure);
    // A connection has room again: the requests waiting go out from a
    // callback of the loop.
    void room();
    void send_waiting();

    ConnectOptions options_;
    size_t pool_size_;
    size_t max_in_flight_;
    const char* name_;
    Log log_;
    std::shared_ptr<const PythonErrors> errors_;
    py::object get_running_loop_;
    std::shared_ptr<Loop> loop_;
    std::vector<std::shared_ptr<AioConnection>> connections_;
    std::deque<Waiting> waiting_;
    static constexpr size_t kCompactAt = 1024;
    size_t compact_at_ = kCompactAt;
    bool send_waiting_scheduled_ = false;
    py::object send_waiting_cb_;
    pid_t owner_;
    bool closed_ = false;
};

}  // namespace vorn
