/*
 * Spreads requests over a pool of connections and keeps a line of those that find no room.
 * dispatch() asks choose() for a connection and sends at once or queues; when a connection reports
 * room, room() schedules send_waiting() on the loop, which drains the line through choose() again.
 * current_loop() guards this state and has to run before a dispatch: after a fork, or once the
 * first loop has closed, it discards the old connections and waiting requests.
 */
#include "aio/client.h"

#include <algorithm>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "aio/operation.h"
#include "net/errors.h"

namespace vorn {

AioClient::AioClient(ConnectOptions options, size_t pool_size, Log log, std::shared_ptr<const PythonErrors> errors,
                     py::object get_running_loop, const char* name, size_t max_in_flight)
    : options_(std::move(options)),
      pool_size_(pool_size),
      max_in_flight_(max_in_flight),
      name_(name),
      log_(std::move(log)),
      errors_(std::move(errors)),
      get_running_loop_(std::move(get_running_loop)),
      owner_(getpid()) {
    log_.debug("Initializing {} for {} with pool_size={}", name_, options_.describe(), pool_size_);
}

AioClient::~AioClient() {
    // In a forked child the sockets are still the parent's, so they are abandoned, not closed, and
    // no waiter is told of a failure.
    if (owner_ != getpid()) {
        for (auto& connection : connections_) {
            connection->abandon();
        }
        return;
    }
    drop_connections(std::make_exception_ptr(ClientClosedError()));
}

void AioClient::drop_connections(std::exception_ptr why) {
    // Both lists are emptied into locals before anyone is told. A waiter's on_failure() may come
    // back into dispatch(), which would otherwise change a list being walked.
    std::vector<std::shared_ptr<AioConnection>> connections;
    connections.swap(connections_);
    for (auto& connection : connections) {
        connection->close(why);
    }
    std::deque<Waiting> waiting;
    waiting.swap(waiting_);
    for (Waiting& entry : waiting) {
        entry.waiter->on_failure(why);
    }
}

Loop& AioClient::current_loop() {
    const pid_t me = getpid();
    if (owner_ != me) {
        // A forked child: the sockets are shared with the parent and the
        // loop is the parent's; both are left to it.
        for (auto& connection : connections_) {
            connection->abandon();
        }
        // Logged before the clear below, as it reports how many connections there were.
        log_.warn("Process {} inherited {} connections to {} from process {}: dropped them unused, opening new ones",
                  me, connections_.size(), options_.describe(), owner_);
        connections_.clear();
        waiting_.clear();  // the parent's callers, on the parent's loop
        // The callback the parent scheduled sits on the parent's loop. Were the flag left set,
        // room() would take a run to be pending and return early.
        send_waiting_scheduled_ = false;
        send_waiting_cb_ = py::object();
        // With no loop recorded, the code below adopts the child's running loop instead of
        // comparing it with the parent's.
        loop_.reset();
        owner_ = me;
    }
    py::object running = get_running_loop_();
    if (!loop_) {
        loop_ = std::make_shared<Loop>(std::move(running));
    } else if (!loop_->is(running)) {
        if (!loop_->is_closed()) {
            throw std::runtime_error(fmt::format(
                "this {} is in use on another event loop, the one it was first used on; "
                "make one client per event loop", name_));
        }
        // The first loop is gone (asyncio.run has returned): start afresh.
        drop_connections(std::make_exception_ptr(ConnectionError("the event loop was closed")));
        loop_ = std::make_shared<Loop>(std::move(running));
    }
    return *loop_;
}

py::object AioClient::start(ReplyKind kind, std::string request, std::string script) {
    Loop& loop = current_loop();
    if (closed_) {
        // A closed client throws to the caller directly; no future has been made yet.
        throw ClientClosedError();
    }
    py::object future = loop.create_future();
    auto operation =
        std::make_shared<AioOperation>(shared_from_this(), future, kind, std::move(request), std::move(script));
    operation->send();
    return future;
}

namespace {

// Reads and drops the reply to a preamble.
class Discard : public Waiter {
public:
    void on_reply(const redisReply&) override {}
    void on_failure(std::exception_ptr) override {}
};

}  // namespace

void AioClient::dispatch(const std::shared_ptr<Waiter>& waiter, std::string_view request, std::string_view preamble) {
    if (closed_) {
        waiter->on_failure(std::make_exception_ptr(ClientClosedError()));
        return;
    }
    AioConnection* best = nullptr;
    // While others wait, choose() is not even asked: a connection that has just gained room must
    // not let a newcomer overtake the line. When opening a connection fails, the waiter hears of
    // it before dispatch() returns.
    if (waiting_.empty()) {
        std::exception_ptr failure;
        best = choose(failure);
        if (failure) {
            waiter->on_failure(failure);
            return;
        }
    }
    if (best == nullptr) {
        // Behind the requests already waiting, to keep their order.
        waiting_.push_back(Waiting{waiter, std::string(request), std::string(preamble)});
        if (waiting_.size() >= compact_at_) {
            // Callers cancelled while waiting leave nothing behind for
            // long: their requests go once the line has doubled.
            waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                          [](const Waiting& w) { return w.waiter->abandoned(); }),
                           waiting_.end());
            // The next sweep waits until the line is twice what this one left, but at least
            // kCompactAt: 900 left gives 1800, 100 left gives 1024. Sweeping at a fixed length
            // would scan a long line of live requests on every push.
            compact_at_ = std::max(kCompactAt, 2 * waiting_.size());
        }
        return;
    }
    // The server answers the preamble as well, so it needs a waiter of its own to take that reply.
    if (!preamble.empty()) {
        best->send(std::make_shared<Discard>(), preamble);
    }
    best->send(waiter, request);
}

// Has three outcomes: a connection to send on; null with `failure` set, when opening one failed;
// null alone, when all are full. The pointer is owned by connections_, so use it before anything
// can change that list.
AioConnection* AioClient::choose(std::exception_ptr& failure) {
    AioConnection* best = nullptr;
    size_t usable = 0;
    for (size_t i = 0; i < connections_.size();) {
        AioConnection* connection = connections_[i].get();
        if (connection->is_closed()) {
            // The index stays put after an erase, because the next connection has moved into this
            // place.
            connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
        // A retiring one (a demoted master's) is kept until its replies
        // have come, but takes nothing new.
        if (!connection->takes_requests()) {
            continue;
        }
        ++usable;
        if (best == nullptr || connection->in_flight() < best->in_flight()) {
            best = connection;
        }
    }
    // An idle connection is reused before the pool grows. With a pool of 4 and three usable
    // connections holding 2, 1 and 5 requests, a fourth is opened; had one held 0, it would be
    // taken. Retiring connections are not in `usable`, so their replacements may briefly take the
    // list past pool_size_.
    if (best == nullptr || (best->in_flight() > 0 && usable < pool_size_)) {
        AioConnection::OnDemoted on_demoted;
        if (options_.sentinel) {
            // The callbacks hold the client weakly: the client owns the connection, and a strong
            // reference back would keep both alive for good.
            on_demoted = [weak = weak_from_this()](const std::string& address) {
                if (auto self = weak.lock()) {
                    self->retire(address);
                }
            };
        }
        AioConnection::OnRoom on_room = [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->room();
            }
        };
        auto connection =
            std::make_shared<AioConnection>(options_, loop_, log_, std::move(on_demoted), std::move(on_room));
        try {
            // Opened before it joins the list, so a connection that fails to open never enters the
            // pool.
            connection->open();
        } catch (...) {
            failure = std::current_exception();
            return nullptr;
        }
        connections_.push_back(connection);
        return connection.get();
    }
    return best->in_flight() < max_in_flight_ ? best : nullptr;
}

void AioClient::room() {
    if (waiting_.empty() || send_waiting_scheduled_ || closed_ || !loop_) {
        return;
    }
    if (!send_waiting_cb_) {
        send_waiting_cb_ = py::cpp_function([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->send_waiting();
            }
        });
    }
    // However many replies arrive before the callback runs, one run is scheduled. Sending from a
    // callback also keeps choose(), which may erase closed connections, out of the connection's
    // own call into room().
    send_waiting_scheduled_ = true;
    try {
        loop_->call_soon(send_waiting_cb_);
    } catch (py::error_already_set&) {
        // The loop is closed: whoever uses the client next starts afresh.
        send_waiting_scheduled_ = false;
    }
}

void AioClient::send_waiting() {
    // Cleared first, so that a room() arriving during the sends below can schedule another run.
    send_waiting_scheduled_ = false;
    while (!waiting_.empty() && !closed_) {
        // Checked before choose(), so that a cancelled request does not cause a connection to be
        // opened.
        if (waiting_.front().waiter->abandoned()) {
            waiting_.pop_front();
            continue;
        }
        std::exception_ptr failure;
        AioConnection* best = choose(failure);
        if (best == nullptr && !failure) {
            return;  // full again: the next reply makes room
        }
        // Taken off the line before its waiter is told anything, since the waiter may dispatch
        // again and add to the line. A failure to open costs only this request; the next one tries
        // anew.
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        if (failure) {
            next.waiter->on_failure(failure);
            continue;
        }
        if (!next.preamble.empty()) {
            best->send(std::make_shared<Discard>(), next.preamble);
        }
        best->send(next.waiter, next.request);
    }
}

void AioClient::retire(const std::string& address) {
    // Retiring may close a connection, which tells nobody here (it has no
    // requests), so the list does not change under the loop.
    for (size_t i = 0; i < connections_.size(); ++i) {
        AioConnection& connection = *connections_[i];
        if (connection.takes_requests() && connection.address() == address) {
            // The connection stays in the list; choose() passes over it and erases it once it is
            // closed.
            connection.retire();
        }
    }
}

void AioClient::close() {
    if (closed_) {
        return;
    }
    // Set before the connections are dropped, so that a waiter that reacts to its failure by
    // dispatching again gets ClientClosedError instead of a new connection.
    closed_ = true;
    if (owner_ != getpid()) {
        for (auto& connection : connections_) {
            connection->abandon();
        }
        connections_.clear();
        waiting_.clear();
        return;
    }
    drop_connections(std::make_exception_ptr(ClientClosedError()));
}

}  // namespace vorn
