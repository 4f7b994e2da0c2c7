/*
 * Drives the search for a master as a chain of callbacks: ask_next() opens an exchange with a
 * sentinel, its reply leads to a ROLE exchange with the address named, and the answer to that
 * either finishes the lookup or moves on to the next sentinel. `stage_` tells which answer is
 * awaited, and replies or failures that arrive while it is idle or over are ignored. For that
 * reason it is set before a connection is closed or opened.
 */
#include "aio/sentinel_lookup.h"

#include <utility>

#include "aio/connection.h"
#include "net/errors.h"
#include "net/request_encoder.h"

namespace vorn {

namespace {

std::string text_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

bool is_authentication_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AuthenticationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string encoded(const RequestEncoder& request) { return std::string(request.data(), request.size()); }

}  // namespace

AioSentinelLookup::AioSentinelLookup(const ConnectOptions& options, std::shared_ptr<Loop> loop, const Log& log,
                                     Done done)
    : options_(&options),
      loop_(std::move(loop)),
      log_(&log),
      done_(std::move(done)),
      search_(*options.sentinel) {
    // Both requests are encoded once, since each sentinel gets the same bytes and so does each
    // address checked.
    RequestEncoder sentinel_request(3);
    add_get_master_addr(sentinel_request, options.sentinel->service_name);
    sentinel_request_ = encoded(sentinel_request);
    RequestEncoder role_request(1);
    role_request.add("ROLE");
    role_request_ = encoded(role_request);
}

AioSentinelLookup::~AioSentinelLookup() { end_exchange(); }

void AioSentinelLookup::start() {
    // A weak pointer lets the lookup be destroyed while the callback is queued, and the stage
    // check makes the callback do nothing after cancel().
    std::weak_ptr<AioSentinelLookup> weak = weak_from_this();
    loop_->call_soon(py::cpp_function([weak] {
        if (auto self = weak.lock(); self && self->stage_ == Stage::idle) {
            self->ask_next();
        }
    }));
}

void AioSentinelLookup::cancel() {
    // Set first, because closing the connection may report a failure to this object, which must
    // then not start another exchange.
    stage_ = Stage::over;
    done_ = nullptr;
    end_exchange();
}

void AioSentinelLookup::abandon() noexcept {
    stage_ = Stage::over;
    done_ = nullptr;
    if (connection_) {
        connection_->abandon();
    }
}

void AioSentinelLookup::exchange(ConnectOptions options, const std::string& request) {
    // The old connection is closed before its options are replaced, as it points to them rather
    // than owning a copy.
    end_exchange();
    exchange_options_ = std::make_unique<ConnectOptions>(std::move(options));
    connection_ = std::make_shared<AioConnection>(*exchange_options_, loop_, *log_);
    try {
        connection_->open();
    } catch (...) {
        // The request has not been sent yet, so the connection has no waiter to tell and the
        // failure is reported here directly.
        on_failure(std::current_exception());
        return;
    }
    connection_->send(shared_from_this(), request);
}

void AioSentinelLookup::end_exchange() {
    // A closed connection no longer looks at its options; it may outlive
    // them for the rest of the callback that closed it.
    if (connection_) {
        connection_->close(std::make_exception_ptr(ConnectionError("the exchange is over")));
        connection_.reset();
    }
}

void AioSentinelLookup::ask_next() {
    for (;;) {
        if (const NodeAddress* sentinel = search_.next()) {
            stage_ = Stage::asking_sentinel;
            exchange(sentinel_connect_options(*options_->sentinel, *sentinel, *options_), sentinel_request_);
            return;
        }
        // Every sentinel of this round has been tried: either the search gives up with its
        // collected failure, or another round begins after a pause.
        if (!search_.another_round()) {
            finish(std::make_exception_ptr(search_.failure()));
            return;
        }
        stage_ = Stage::idle;
        end_exchange();
        std::weak_ptr<AioSentinelLookup> weak = weak_from_this();
        // call_later counts in seconds, so the milliseconds are divided as a double: 250 would
        // give 0.25, where integer division would give 0.
        loop_->call_later(MasterSearch::kRoundPauseMs / 1000.0, py::cpp_function([weak] {
                              if (auto self = weak.lock(); self && self->stage_ == Stage::idle) {
                                  self->ask_next();
                              }
                          }));
        return;
    }
}

void AioSentinelLookup::on_reply(const redisReply& reply) {
    if (stage_ == Stage::asking_sentinel) {
        std::optional<NodeAddress> address;
        try {
            address = decode_master_addr_reply(reply);
        } catch (...) {
            on_failure(std::current_exception());
            return;
        }
        // True must mean that an address is present, since it is dereferenced below; otherwise the
        // next sentinel is asked.
        if (!search_.sentinel_answered(address)) {
            ask_next();
            return;
        }
        // The named address is not accepted yet: it must first state its own role, on a new
        // connection that replaces the sentinel's.
        stage_ = Stage::checking_role;
        exchange(master_connect_options(*address, *options_), role_request_);
        return;
    }
    if (stage_ == Stage::checking_role) {
        std::string role;
        try {
            role = decode_role_reply(reply);
        } catch (...) {
            on_failure(std::current_exception());
            return;
        }
        if (search_.role_answered(role)) {
            finish(nullptr);
            return;
        }
        ask_next();
    }
}

void AioSentinelLookup::on_failure(std::exception_ptr failure) {
    if (stage_ == Stage::asking_sentinel) {
        search_.sentinel_failed(text_of(failure));
        ask_next();
    } else if (stage_ == Stage::checking_role) {
        // A refused login is final: the master's credentials are wrong
        // whoever named it.
        if (is_authentication_error(failure)) {
            finish(failure);
            return;
        }
        // Other failures count against this candidate only, and the search goes on.
        search_.role_failed(text_of(failure));
        ask_next();
    }
}

void AioSentinelLookup::finish(std::exception_ptr failure) {
    auto keep = shared_from_this();  // whoever is told may let go of it
    stage_ = Stage::over;
    end_exchange();
    // Moving the callback out first means it can run only once, and that it stays alive while
    // running even if it calls cancel(). The address it receives is meaningful only when `failure`
    // is null.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) {
        done(failure, search_.found().master);
    }
}

}  // namespace vorn
