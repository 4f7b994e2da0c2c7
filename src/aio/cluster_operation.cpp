/*
 * Drives one routed call from its first send to a settled future. attempt() picks a node, reading
 * the slot map again first when it is marked stale or names no owner, and send() hands the request
 * to that node's client. The answer comes back through on_reply(), which may send again after
 * loading a script or following a redirection, or through on_failure(), which schedules another
 * attempt or rejects the future. send() chooses what to send from loading_ and ask_, so both must
 * be set before it is called.
 */
#include "aio/cluster_operation.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "aio/attempts.h"
#include "aio/cluster_client.h"
#include "cluster/redirect.h"
#include "net/error_reply.h"
#include "net/errors.h"
#include "scripts/script_commands.h"

namespace vorn {

namespace {

bool is_noscript(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ERROR && error_code_is(std::string_view(reply.str, reply.len), "NOSCRIPT");
}

// Whether `failure` lost a connection, so that the node may be gone.
bool lost_connection(const std::exception_ptr& failure) {
    // An exception_ptr shows its type only when rethrown, hence the throw and catch.
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionError& e) {
        return e.retryable();
    } catch (...) {
        return false;
    }
}

}  // namespace

AioClusterOperation::AioClusterOperation(std::shared_ptr<AioClusterClient> cluster, py::object future,
                                         ReplyKind kind, int slot, std::string request, std::string script)
    : cluster_(std::move(cluster)),
      future_(std::move(future)),
      kind_(kind),
      slot_(slot),
      request_(std::move(request)),
      script_(std::move(script)) {}

// True once the future is settled or its caller has cancelled it. asyncio raises InvalidStateError
// when a result is set on a done future, so the handlers check this first.
bool AioClusterOperation::abandoned() const { return future_.attr("done")().cast<bool>(); }

void AioClusterOperation::attempt() {
    // These belong to a single attempt. failures_ is left as it is, because retry_pause() is given
    // it across attempts.
    ask_ = false;
    reloaded_ = false;
    loading_ = false;
    redirections_ = 0;
    // The exchange clears the mark as it reads it, so one lost connection forces one refresh and
    // not one for every later attempt.
    if (!std::exchange(stale_map_, false) && (node_ = cluster_->serving(slot_))) {
        send();
        return;
    }
    auto self = shared_from_this();
    cluster_->refresh([self](std::exception_ptr failure) {
        if (failure) {
            self->on_failure(failure);
        } else {
            self->begin();
        }
    });
}

void AioClusterOperation::begin() {
    if (abandoned()) {
        return;
    }
    node_ = cluster_->serving(slot_);
    if (!node_) {
        on_failure(std::make_exception_ptr(
            ConnectionError(fmt::format("Redis Connection Failed: no cluster node serves slot {}", slot_))));
        return;
    }
    send();
}

void AioClusterOperation::send() {
    AioClient& client = *node_->client;
    try {
        // Called only for its exception, which becomes a failure of this operation instead of
        // escaping from send().
        client.current_loop();
    } catch (...) {
        on_failure(std::current_exception());
        return;
    }
    if (loading_) {
        client.dispatch(shared_from_this(), script_load_request(script_, cluster_->log()));
    } else {
        client.dispatch(shared_from_this(), request_, ask_ ? kAsking : std::string_view());
    }
}

void AioClusterOperation::on_reply(const redisReply& reply) {
    if (abandoned()) {
        return;
    }
    py::object result;
    try {
        if (loading_) {
            decode_script_load_reply(reply, cluster_->log());
            loading_ = false;
            send();
            return;
        }
        // reloaded_ allows one load per attempt: a second NOSCRIPT goes on to decode_reply() like
        // any other reply.
        if (!script_.empty() && !reloaded_ && is_noscript(reply)) {
            // Script caches are per node: a promoted replica, or the target
            // of an ASK, may never have seen it.
            cluster_->log().warn("NOSCRIPT received from {}, re-loading script...", node_->name);
            reloaded_ = true;
            loading_ = true;
            send();
            return;
        }
        if (reply_redirect(reply)) {
            follow(reply);
            return;
        }
        result = decode_reply(kind_, reply, cluster_->log());
    } catch (...) {
        on_failure(std::current_exception());
        return;
    }
    settle(future_, "set_result", std::move(result));
}

void AioClusterOperation::follow(const redisReply& reply) {
    const Redirect redirect = *reply_redirect(reply);
    // Worked out from the node that answered, so node_ must not change before this.
    const NodeAddress target = redirect_target(node_->address, redirect);
    // With a limit of five, the sixth redirection throws, and the catch in on_reply() passes it to
    // on_failure().
    if (++redirections_ > kMaxRedirections) {
        throw redirect_loop(slot_, node_->name, target);
    }
    if (redirect.kind == Redirect::Kind::Moved) {
        cluster_->moved(redirect.slot, target);
        ask_ = false;
    } else {
        ask_ = true;
    }
    node_ = cluster_->node(target);
    send();
}

void AioClusterOperation::on_failure(std::exception_ptr failure) {
    if (abandoned()) {
        return;
    }
    if (lost_connection(failure)) {
        stale_map_ = true;
    }
    if (const std::optional<double> pause = retry_pause(failure, failures_, cluster_->log())) {
        again_later(cluster_->loop(), *pause, future_, [self = shared_from_this()] { self->attempt(); });
        return;
    }
    reject(future_, cluster_->errors(), failure);
}

}  // namespace vorn
