#include "aio/operation.h"

#include <utility>

#include "aio/client.h"
#include "net/errors.h"
#include "net/request_encoder.h"
#include "scripts/script_commands.h"

namespace vorn {

namespace {

constexpr int kMaxAttempts = 3;

bool is_no_script(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NoScriptError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Whether the retry policy runs the command again, and the failure's text.
std::pair<bool, std::string> judge(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const py::error_already_set& e) {
        return {false, e.what()};
    } catch (const std::exception& e) {
        return {is_retryable(e), e.what()};
    } catch (...) {
        return {false, "unknown failure"};
    }
}

}  // namespace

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

void AioOperation::finish(const char* method, py::object value) {
    try {
        future_.attr(method)(std::move(value));
    } catch (py::error_already_set&) {
        // The future's loop is closed: nobody is left to tell.
    }
}

void AioOperation::on_reply(const redisReply& reply) {
    if (abandoned()) {
        return;
    }
    py::object result;
    try {
        if (stage_ == Stage::loading) {
            decode_script_load_reply(reply, client_->log());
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
    finish("set_result", std::move(result));
}

void AioOperation::on_failure(std::exception_ptr failure) {
    if (abandoned()) {
        return;
    }
    const Log& log = client_->log();
    if (stage_ == Stage::first && !script_.empty() && is_no_script(failure)) {
        log.warn("NOSCRIPT received, re-loading script...");
        log.debug("load_script: content_len={}", script_.size());
        RequestEncoder request(3);
        add_script_load(request, script_);
        load_request_.assign(request.data(), request.size());
        stage_ = Stage::loading;
        failures_ = 0;
        send();
        return;
    }
    const auto [retryable, text] = judge(failure);
    if (retryable) {
        ++failures_;
        if (failures_ < kMaxAttempts) {
            const int pause_ms = 50 * failures_;
            log.warn("Attempt {}/{} failed: {}. Retrying in {}ms...", failures_, kMaxAttempts, text, pause_ms);
            auto self = shared_from_this();
            client_->loop().call_later(pause_ms / 1000.0, py::cpp_function([self] {
                                           if (!self->abandoned()) {
                                               self->send();
                                           }
                                       }));
            return;
        }
        log.error("All {} attempts failed. Final error: {}", kMaxAttempts, text);
    }
    py::object error;
    try {
        error = client_->errors().to_python(failure);
    } catch (py::error_already_set& e) {
        error = e.value();
    }
    finish("set_exception", std::move(error));
}

}  // namespace vorn
