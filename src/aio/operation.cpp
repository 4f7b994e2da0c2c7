/*
 * Carries one command from its first send to the settling of its future. Replies and failures both
 * come back here, and a reply that decodes to an exception joins the failure path. There the stage
 * and `failures_` decide between loading the script, sending again after a pause and rejecting the
 * future.
 */
#include "aio/operation.h"

#include <utility>

#include "aio/attempts.h"
#include "aio/client.h"
#include "net/errors.h"
#include "net/request_encoder.h"
#include "scripts/script_commands.h"

namespace vorn {

AioOperation::AioOperation(std::shared_ptr<AioClient> client, py::object future, ReplyKind kind,
                           std::string request, std::string script)
    : client_(std::move(client)),
      future_(std::move(future)),
      kind_(kind),
      request_(std::move(request)),
      script_(std::move(script)) {}

bool AioOperation::abandoned() const { return future_.attr("done")().cast<bool>(); }

void AioOperation::send() {
    client_->dispatch(shared_from_this(), stage_ == Stage::loading ? load_request_ : request_);
}

void AioOperation::on_reply(const redisReply& reply) {
    if (abandoned()) {
        return;
    }
    py::object result;
    try {
        if (stage_ == Stage::loading) {
            decode_script_load_reply(reply, client_->log());
            // The stage must change before send(), which picks the request by it; the command then
            // starts with a fresh failure count.
            stage_ = Stage::again;
            failures_ = 0;
            send();
            return;
        }
        result = decode_reply(kind_, reply, client_->log());
    } catch (...) {
        on_failure(std::current_exception());
        return;
    }
    settle(future_, "set_result", std::move(result));
}

void AioOperation::on_failure(std::exception_ptr failure) {
    if (abandoned()) {
        return;
    }
    const Log& log = client_->log();
    // Only the first stage may load the script, so a second NOSCRIPT goes on to the retry check
    // instead of looping.
    if (stage_ == Stage::first && !script_.empty() && is_no_script(failure)) {
        log.warn("NOSCRIPT received, re-loading script...");
        load_request_ = script_load_request(script_, log);
        stage_ = Stage::loading;
        failures_ = 0;
        send();
        return;
    }
    if (const std::optional<double> pause = retry_pause(failure, failures_, log)) {
        // The callback holds a shared pointer, which keeps the operation alive through the pause.
        again_later(client_->loop(), *pause, future_, [self = shared_from_this()] { self->send(); });
        return;
    }
    reject(future_, client_->errors(), failure);
}

}  // namespace vorn
