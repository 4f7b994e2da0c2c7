#include "aio/client.h"

#include <stdexcept>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "aio/operation.h"
#include "net/errors.h"

namespace vorn {

AioClient::AioClient(ConnectOptions options, size_t pool_size, Log log, std::shared_ptr<const PythonErrors> errors,
                     py::object get_running_loop, const char* name)
    : options_(std::move(options)),
      pool_size_(pool_size),
      name_(name),
      log_(std::move(log)),
      errors_(std::move(errors)),
      get_running_loop_(std::move(get_running_loop)),
      owner_(getpid()) {
    log_.debug("Initializing {} for {} with pool_size={}", name_, options_.describe(), pool_size_);
}

AioClient::~AioClient() {
    if (owner_ != getpid()) {
        for (auto& connection : connections_) {
            connection->abandon();
        }
        return;
    }
    drop_connections(std::make_exception_ptr(ClientClosedError()));
}

void AioClient::drop_connections(std::exception_ptr why) {
    std::vector<std::shared_ptr<AioConnection>> connections;
    connections.swap(connections_);
    for (auto& connection : connections) {
        connection->close(why);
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
        log_.warn("Process {} inherited {} connections to {} from process {}: dropped them unused, opening new ones",
                  me, connections_.size(), options_.describe(), owner_);
        connections_.clear();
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
    size_t usable = 0;
    for (size_t i = 0; i < connections_.size();) {
        AioConnection* connection = connections_[i].get();
        if (connection->is_closed()) {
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
    if (best == nullptr || (best->in_flight() > 0 && usable < pool_size_)) {
        auto connection = std::make_shared<AioConnection>(options_, loop_, log_);
        try {
            connection->open();
        } catch (...) {
            waiter->on_failure(std::current_exception());
            return;
        }
        connections_.push_back(connection);
        best = connection.get();
    }
    if (!preamble.empty()) {
        best->send(std::make_shared<Discard>(), preamble);
    }
    best->send(waiter, request);
}

void AioClient::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (owner_ != getpid()) {
        for (auto& connection : connections_) {
            connection->abandon();
        }
        connections_.clear();
        return;
    }
    drop_connections(std::make_exception_ptr(ClientClosedError()));
}

}  // namespace vorn
