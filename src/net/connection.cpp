#include "net/connection.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "net/error_reply.h"
#include "net/errors.h"
#include "net/reply_limits.h"
#include "net/request_encoder.h"
#include "net/sentinel.h"
#include "net/timeval.h"
#include "net/tls.h"

namespace vorn {

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void throw_connection_failed(const char* reason) {
    throw ConnectionError(fmt::format("Redis Connection Failed: {}", reason));
}

// The library's connect waits in poll(2) and gives up when a signal
// interrupts it. Signals are held back for the length of the connect, so a
// profiler's timer or a child's exit cannot fail it; they are delivered as
// soon as it returns.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        held_ = pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
    }
    ~SignalsHeld() {
        if (held_) {
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
    bool held_;
};

redisContext* connect(const ConnectOptions& options) {
    SignalsHeld held;
    const timeval timeout = to_timeval(options.connect_timeout_ms);
    if (!options.unix_path.empty()) {
        return redisConnectUnixWithTimeout(options.unix_path.c_str(), timeout);
    }
    return redisConnectWithTimeout(options.host.c_str(), options.port, timeout);
}

}  // namespace

void Connection::open() {
    close();
    if (options_->sentinel) {
        master_ = master_connect_target(*options_);
    }
    const ConnectOptions& target = master_ ? *master_ : *options_;
    ctx_.reset(connect(target));
    if (!ctx_) {
        throw_connection_failed("Allocation failure");
    }
    if (ctx_->err != 0) {
        const std::string reason = ctx_->errstr;
        ctx_.reset();
        throw_connection_failed(reason.c_str());
    }
    was_opened_ = true;
    answered_ = false;
    limit_reply_arrays(ctx_.get());
    try {
        if (options_->keepalive && options_->unix_path.empty()) {
            redisEnableKeepAlive(ctx_.get());
        }
        if (options_->command_timeout_ms) {
            // Bounds a write into a stalled connection; replies are awaited
            // by poll(2) with the same limit.
            redisSetTimeout(ctx_.get(), to_timeval(*options_->command_timeout_ms));
        }
        if (options_->tls) {
            // The handshake waits like the connect does, signals held back.
            SignalsHeld held;
            tls_ = start_tls(ctx_.get(), target);
        }
        if (options_->password) {
            authenticate();
        }
        if (options_->db != 0) {
            select_database();
        }
    } catch (...) {
        close();
        throw;
    }
}

void Connection::authenticate() {
    RequestEncoder request(options_->username ? 3 : 2);
    request.add("AUTH");
    if (options_->username) {
        request.add(*options_->username);
    }
    request.add(*options_->password);
    ReplyPtr reply = exchange(std::string_view(request.data(), request.size()), "Redis AUTH command failed (Network error?)");
    if (reply->type == REDIS_REPLY_ERROR) {
        // The server's text names no credentials; the request is not repeated.
        throw AuthenticationError(std::string("Authentication failed: ") + reply->str);
    }
}

void Connection::select_database() {
    RequestEncoder request(2);
    request.add("SELECT");
    request.add_decimal(static_cast<int64_t>(options_->db));
    ReplyPtr reply = exchange(std::string_view(request.data(), request.size()), "Redis SELECT command failed (Network error?)");
    if (reply->type == REDIS_REPLY_ERROR) {
        throw_error_reply(reply->str, std::string("SELECT error: ") + reply->str);
    }
}

void Connection::abandon() noexcept {
    redisContext* ctx = ctx_.release();
    tls_ = nullptr;
    if (ctx != nullptr && ctx->fd >= 0) {
        ::close(ctx->fd);
    }
}

bool Connection::is_broken() const {
    redisContext* ctx = ctx_.get();
    if (ctx->err != 0 || ctx->fd < 0) {
        return true;
    }
    // Bytes already read past the last reply would be taken for the next one.
    if (ctx->reader != nullptr && (ctx->reader->pos < ctx->reader->len || ctx->reader->ridx != -1)) {
        return true;
    }
    // An idle connection has nothing to read: readable means end of stream,
    // a reset, or stray bytes that would be taken for the next reply.
    pollfd pfd{};
    pfd.fd = ctx->fd;
    pfd.events = POLLIN | POLLRDHUP;
    int ready;
    do {
        ready = poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && tls_ != nullptr && pfd.revents == POLLIN) {
        // Perhaps only the TLS layer's own messages.
        return tls_input_pending(ctx, tls_);
    }
    return ready != 0;
}

ReplyPtr Connection::exchange(std::string_view request, const char* network_error, int skip) {
    ReplyPtr reply = options_->polled ? exchange_polled(request, network_error, skip)
                                      : exchange_blocking(request, network_error, skip);
    if (options_->sentinel && is_demoted_master_reply(*reply)) {
        // The master was demoted: nothing ran, the next attempt finds the new
        // one. The pool retires its other connections to it when this one
        // comes back.
        demoted_ = describe();
        close();
        throw ResponseError(std::string(reply->str, reply->len), true);
    }
    return reply;
}

ReplyPtr Connection::exchange_blocking(std::string_view request, const char* network_error, int skip) {
    if (redisAppendFormattedCommand(ctx_.get(), request.data(), request.size()) != REDIS_OK) {
        throw ConnectionError(network_error);
    }
    for (;;) {
        void* raw = nullptr;
        if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) {
            throw ConnectionError(network_error);
        }
        ReplyPtr reply(static_cast<redisReply*>(raw));
        if (skip-- == 0) {
            return reply;
        }
    }
}

void Connection::fail_io(const char* network_error) {
    if (tls_ != nullptr) {
        throw_tls_refusal(tls_, !answered_);
    }
    // A write that ran into the socket's send timeout.
    const bool timed_out = ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (timed_out) {
        fail_timed_out();
    }
    throw ConnectionError(network_error);
}

void Connection::fail_timed_out() {
    close();
    throw TimeoutError(fmt::format("Redis command timed out after {} ms", options_->command_timeout_ms.value_or(0)));
}

ReplyPtr Connection::exchange_polled(std::string_view request, const char* network_error, int skip) {
    redisContext* ctx = ctx_.get();
    const long long deadline = options_->command_timeout_ms ? now_ms() + *options_->command_timeout_ms : 0;
    if (redisAppendFormattedCommand(ctx, request.data(), request.size()) != REDIS_OK) {
        fail_io(network_error);
    }
    int done = 0;
    do {
        if (redisBufferWrite(ctx, &done) != REDIS_OK) {
            fail_io(network_error);
        }
    } while (!done);
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) {
            fail_io(network_error);
        }
        if (raw != nullptr) {
            ReplyPtr reply(static_cast<redisReply*>(raw));
            answered_ = true;
            if (skip-- == 0) {
                return reply;
            }
            continue;
        }
        wait_readable(deadline);
        if (redisBufferRead(ctx) != REDIS_OK) {
            fail_io(network_error);
        }
    }
}

void Connection::wait_readable(long long deadline_ms) {
    // Slices short enough for a signal handler to run soon after Ctrl-C.
    constexpr int kSliceMs = 50;
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms != 0) {
            const long long left = deadline_ms - now_ms();
            if (left <= 0) {
                fail_timed_out();
            }
            wait_ms = static_cast<int>(left);
        }
        if (options_->check_interrupts && (wait_ms < 0 || wait_ms > kSliceMs)) {
            wait_ms = kSliceMs;
        }
        pollfd pfd{};
        pfd.fd = ctx_->fd;
        pfd.events = POLLIN;
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw ConnectionError(fmt::format("Redis Connection Failed: poll(2): {}", std::strerror(errno)));
        }
        if (options_->check_interrupts) {
            try {
                options_->check_interrupts();
            } catch (...) {
                close();
                throw;
            }
        }
    }
}

}  // namespace vorn
