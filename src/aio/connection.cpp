/*
 * Runs one non-blocking Redis connection on an asyncio loop, as a state machine driven by the
 * loop's reader, writer and timer callbacks. open() goes through an optional Sentinel lookup, name
 * resolution, connect and TLS handshake to the ready state, and close() ends it from any of them.
 * Requests wait in held_ until there is a socket, then in the hiredis output buffer, with one
 * entry in pending_ for each. Redis answers in order, so each reply belongs to the front of
 * pending_; buffer and queue must therefore be filled together and in the same order.
 */
#include "aio/connection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "aio/sentinel_lookup.h"
#include "net/error_reply.h"
#include "net/errors.h"
#include "net/reply_limits.h"
#include "net/request_encoder.h"
#include "net/sentinel.h"
#include "net/tls.h"

namespace vorn {

namespace {

// The reply to AUTH or SELECT, sent ahead of everything else on a new
// connection. A refusal shuts the connection: what follows on it would run
// as the wrong user or in the wrong database.
class SetupStep : public Waiter {
public:
    // The connection owns this waiter through pending_, so the reference back is weak; a shared
    // one would keep both alive.
    SetupStep(std::weak_ptr<AioConnection> connection, bool auth) : connection_(std::move(connection)), auth_(auth) {}

    void on_reply(const redisReply& reply) override {
        if (reply.type != REDIS_REPLY_ERROR) {
            return;
        }
        auto connection = connection_.lock();
        if (!connection) {
            return;
        }
        const std::string text(reply.str, reply.len);
        // Thrown and caught on the spot to get an exception_ptr of the right type, which close()
        // then hands to every request still queued.
        try {
            if (auth_) {
                throw AuthenticationError("Authentication failed: " + text);
            }
            throw_error_reply(text, "SELECT error: " + text);
        } catch (...) {
            connection->close(std::current_exception());
        }
    }
    // Nobody awaits a setup step: when the connection fails, close() tells the requests queued
    // behind it directly.
    void on_failure(std::exception_ptr) override {}

private:
    std::weak_ptr<AioConnection> connection_;
    bool auth_;
};

std::exception_ptr connection_error(const std::string& message) {
    return std::make_exception_ptr(ConnectionError(message));
}

// Whether the host can be connected to without a name lookup. The buffer has the size of an IPv6
// address, so the shorter IPv4 form fits as well.
bool is_numeric_address(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

AioConnection::AioConnection(const ConnectOptions& options, std::shared_ptr<Loop> loop, const Log& log,
                             OnDemoted on_demoted, OnRoom on_room)
    : options_(&options),
      on_demoted_(std::move(on_demoted)),
      on_room_(std::move(on_room)),
      loop_(std::move(loop)),
      log_(&log),
      resolving_(py::none()),
      timer_(py::none()) {}

std::string AioConnection::address() const {
    // Under Sentinel there is no server to name until the lookup has filled in target_, so the
    // result is empty until then.
    if (state_ == State::looking_up || (options_->sentinel && !target_)) {
        return {};
    }
    const ConnectOptions& to = target();
    return to.unix_path.empty() ? to.host + ":" + std::to_string(to.port) : to.unix_path;
}

// Lets the requests already taken finish. With none outstanding the connection closes here;
// otherwise on_readable() closes it after the last reply.
void AioConnection::retire() {
    retiring_ = true;
    if (state_ != State::closed && pending_.empty() && held_.empty()) {
        fail("Redis connection retired: the server is no longer the master");
    }
}

// Requests still queued get ClientClosedError instead of being dropped silently.
AioConnection::~AioConnection() {
    if (state_ != State::closed) {
        close(std::make_exception_ptr(ClientClosedError()));
    }
}

// Wraps a member for the loop to call. The loop may hold the callable longer than the connection
// lives, so it carries a weak reference and does nothing once the connection is gone.
py::object AioConnection::callback(void (AioConnection::*member)()) {
    std::weak_ptr<AioConnection> weak = weak_from_this();
    return py::cpp_function([weak, member] {
        if (auto self = weak.lock()) {
            ((*self).*member)();
        }
    });
}

// Without Sentinel, a connect that fails at once is thrown to the caller. Failures found later,
// from a callback, have no caller to catch them and go through close() to the waiting requests.
void AioConnection::open() {
    if (options_->sentinel) {
        state_ = State::looking_up;
        std::weak_ptr<AioConnection> weak = weak_from_this();
        lookup_ = std::make_shared<AioSentinelLookup>(
            *options_, loop_, *log_, [weak](std::exception_ptr failure, const NodeAddress& master) {
                if (auto self = weak.lock()) {
                    self->on_master_found(std::move(failure), master);
                }
            });
        lookup_->start();
        return;
    }
    try {
        connect();
    } catch (...) {
        state_ = State::closed;
        throw;
    }
}

void AioConnection::on_master_found(std::exception_ptr failure, const NodeAddress& master) {
    const NodeAddress found = master;  // the lookup that holds it goes now
    lookup_.reset();
    // The connection may have been closed while the lookup ran; connecting now would bring a
    // closed connection back to life.
    if (state_ != State::looking_up) {
        return;
    }
    if (failure) {
        close(failure);
        return;
    }
    // The master takes its credentials, database and TLS settings from the options; only the place
    // to connect to is replaced, and the cleared unix_path makes it a TCP connection.
    target_ = *options_;
    target_->host = found.host;
    target_->port = found.port;
    target_->unix_path.clear();
    try {
        connect();
    } catch (...) {
        close(std::current_exception());
    }
}

void AioConnection::connect() {
    const ConnectOptions& to = target();
    addresses_.clear();
    next_address_ = 0;
    // A socket path or a numeric address needs no resolver, so the connect starts within this call
    // and may throw from it.
    if (!to.unix_path.empty() || is_numeric_address(to.host)) {
        addresses_.push_back(to.unix_path.empty() ? to.host : to.unix_path);
        start_connect();
        return;
    }
    // A name: resolved by the loop's getaddrinfo, on its thread pool, while
    // requests wait here.
    state_ = State::resolving;
    py::object resolution =
        loop_->loop.attr("getaddrinfo")(to.host, to.port, py::arg("type") = static_cast<int>(SOCK_STREAM));
    resolving_ = py::module_::import("asyncio").attr("ensure_future")(resolution, py::arg("loop") = loop_->loop);
    std::weak_ptr<AioConnection> weak = weak_from_this();
    resolving_.attr("add_done_callback")(py::cpp_function([weak](py::object done) {
        if (auto self = weak.lock()) {
            self->on_resolved(std::move(done));
        }
    }));
}

void AioConnection::on_resolved(py::object done) {
    // close() resets resolving_ after cancelling it, so a cancelled resolution that still calls
    // back is recognised and ignored.
    if (state_ != State::resolving || !done.is(resolving_)) {
        return;
    }
    resolving_ = py::none();
    std::string failure;
    try {
        for (const py::handle entry : done.attr("result")()) {
            // A getaddrinfo entry is (family, type, proto, canonname, sockaddr), so [4][0] is the
            // numeric address. Duplicates are skipped so that a failed address is not tried twice.
            const std::string address = py::str(entry.cast<py::tuple>()[4].cast<py::tuple>()[0]);
            if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) {
                addresses_.push_back(address);
            }
        }
    } catch (py::error_already_set& e) {
        // gaierror's own words, as the library gives them for a blocking
        // client ("Name or service not known").
        const py::tuple args = e.value().attr("args");
        // A gaierror carries (code, text), hence args[1]; an exception with fewer arguments is
        // shown by its own string.
        failure = py::len(args) >= 2 ? py::str(args[1]).cast<std::string>() : std::string(py::str(e.value()));
    }
    if (failure.empty() && addresses_.empty()) {
        failure = "no address for " + target().host;
    }
    if (!failure.empty()) {
        fail(fmt::format("Redis Connection Failed: {}", failure));
        return;
    }
    try {
        start_connect();
    } catch (...) {
        close(std::current_exception());
    }
}

// Starts a connect to the first address, from next_address_ on, for which a socket can be set up.
// False means the list is used up, with the reason in last_failure_. True means only that the
// connect has begun: on_connected() or on_timer() learns how it ended.
bool AioConnection::open_socket() {
    const ConnectOptions& to = target();
    for (; next_address_ < addresses_.size(); ++next_address_) {
        const std::string& address = addresses_[next_address_];
        redisContext* raw = to.unix_path.empty() ? redisConnectNonBlock(address.c_str(), to.port)
                                                 : redisConnectUnixNonBlock(address.c_str());
        ContextPtr ctx(raw);
        if (!ctx || ctx->err != 0) {
            last_failure_ = ctx ? ctx->errstr : "Allocation failure";
            continue;
        }
        if (ctx_) {
            // Requests queued for the address that failed go to this one:
            // none of them reached the socket.
            std::swap(ctx->obuf, ctx_->obuf);
            // Must come before ctx_ is replaced: fd_ still names the old socket here, and the loop
            // has to forget it before it is closed.
            watch_writes(false);
        }
        ctx_ = std::move(ctx);
        fd_ = ctx_->fd;
        limit_reply_arrays(ctx_.get());
        if (options_->keepalive && to.unix_path.empty()) {
            redisEnableKeepAlive(ctx_.get());
        }
        // The socket becomes writable when the connect has finished, one
        // way or the other.
        watch_writes(true);
        // Armed for each address, so a host with two addresses and a 1000 ms timeout may take up
        // to 2000 ms to fail.
        arm_timer(Clock::now() + std::chrono::milliseconds(options_->connect_timeout_ms));
        return true;
    }
    return false;
}

// Opens the socket and queues the first requests in a fixed order: AUTH, SELECT, then those held
// during lookup or resolution. In the connecting state send() only fills the buffer, so nothing is
// written before on_ready().
void AioConnection::start_connect() {
    state_ = State::connecting;
    flush_cb_ = callback(&AioConnection::flush);
    writable_cb_ = callback(&AioConnection::on_writable);
    readable_cb_ = callback(&AioConnection::on_readable);
    timer_cb_ = callback(&AioConnection::on_timer);
    timer_ = py::none();
    if (!open_socket()) {
        throw ConnectionError(fmt::format("Redis Connection Failed: {}", last_failure_));
    }
    if (options_->password) {
        // The count includes the command name: AUTH, user name and password make 3, AUTH and
        // password alone make 2.
        RequestEncoder request(options_->username ? 3 : 2);
        request.add("AUTH");
        if (options_->username) {
            request.add(*options_->username);
        }
        request.add(*options_->password);
        send_internal(std::string_view(request.data(), request.size()), true);
    }
    if (options_->db != 0) {
        RequestEncoder request(2);
        request.add("SELECT");
        request.add_decimal(static_cast<int64_t>(options_->db));
        send_internal(std::string_view(request.data(), request.size()), false);
    }
    std::deque<std::pair<std::shared_ptr<Waiter>, std::string>> held;
    // Swapped out first, so the loop walks a list that nothing called from send() can change.
    held.swap(held_);
    for (auto& [waiter, request] : held) {
        send(std::move(waiter), request);
    }
}

// Whether the connect to the address tried now failed, and another one is
// left to try.
bool AioConnection::try_next_address(const std::string& failure) {
    last_failure_ = failure;
    // With two addresses, a failure at index 0 gives 1 >= 2, which is false, so index 1 is tried;
    // a failure there gives 2 >= 2 and ends the search.
    if (next_address_ + 1 >= addresses_.size()) {
        return false;
    }
    ++next_address_;
    return open_socket();
}

void AioConnection::send_internal(std::string_view request, bool auth) {
    send(std::make_shared<SetupStep>(weak_from_this(), auth), request);
}

// writing_ mirrors what the loop has registered. send() relies on it too: while a writer is
// registered, it will flush and no extra flush is scheduled.
void AioConnection::watch_writes(bool on) {
    if (on == writing_) {
        return;
    }
    writing_ = on;
    if (on) {
        loop_->add_writer(fd_, writable_cb_);
    } else {
        loop_->remove_writer(fd_);
    }
}

// The same writer serves three phases, so the state decides what a writable socket means.
void AioConnection::on_writable() {
    if (state_ == State::connecting) {
        on_connected();
        return;
    }
    if (state_ == State::handshaking) {
        step_tls();
        return;
    }
    flush();
}

void AioConnection::on_connected() {
    int error = 0;
    socklen_t len = sizeof error;
    // A non-blocking connect reports its outcome through SO_ERROR: 0 is success, otherwise it is
    // the errno of the failure.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
    }
    // The connect is still running; the writer stays registered and calls again.
    if (error == EINPROGRESS || error == EALREADY) {
        return;
    }
    if (error != 0) {
        if (!try_next_address(std::strerror(error))) {
            fail(fmt::format("Redis Connection Failed: {}", last_failure_));
        }
        return;
    }
    if (!options_->tls) {
        on_ready();
        return;
    }
    try {
        tls_ = begin_tls(ctx_.get(), target());
    } catch (...) {
        close(std::current_exception());
        return;
    }
    state_ = State::handshaking;
    // The handshake has the whole connect timeout to itself, as the
    // blocking client's has.
    arm_timer(Clock::now() + std::chrono::milliseconds(options_->connect_timeout_ms));
    step_tls();
}

// Takes the handshake as far as it goes without blocking, then registers for the event it waits
// for. Both on_writable() and on_readable() come back here until it is done.
void AioConnection::step_tls() {
    TlsWait wait;
    try {
        wait = continue_tls(tls_, target());
    } catch (...) {
        close(std::current_exception());
        return;
    }
    switch (wait) {
    case TlsWait::none:
        on_ready();
        return;
    case TlsWait::readable:
        // A connected socket is writable nearly all the time, so a writer left on would wake the
        // loop over and over while the server's bytes are awaited.
        watch_writes(false);
        if (!reading_) {
            loop_->add_reader(fd_, readable_cb_);
            reading_ = true;
        }
        return;
    case TlsWait::writable:
        watch_writes(true);
        return;
    }
}

void AioConnection::on_ready() {
    state_ = State::ready;
    if (!timer_.is_none()) {  // the connect timeout's
        timer_.attr("cancel")();
        timer_ = py::none();
    }
    // Requests queued while connecting got their deadlines in send() but no timer, since the
    // single timer was busy with the connect timeout.
    if (options_->command_timeout_ms && !pending_.empty()) {
        arm_timer(pending_.front().deadline);
    }
    if (!reading_) {
        loop_->add_reader(fd_, readable_cb_);
        reading_ = true;
    }
    // Writes what was queued during the connect, and drops the writer once the buffer is empty.
    flush();
}

// Takes a request in any state. A failure is reported through the waiter, possibly before this
// returns, so callers must be ready for on_failure() during the call.
void AioConnection::send(std::shared_ptr<Waiter> waiter, std::string_view request) {
    if (state_ == State::closed) {
        waiter->on_failure(std::make_exception_ptr(ConnectionError("Redis connection is closed")));
        return;
    }
    if (state_ == State::looking_up || state_ == State::resolving) {
        held_.emplace_back(std::move(waiter), std::string(request));
        return;
    }
    if (redisAppendFormattedCommand(ctx_.get(), request.data(), request.size()) != REDIS_OK) {
        waiter->on_failure(std::make_exception_ptr(ConnectionError("Redis command failed (Network error?)")));
        return;
    }
    Clock::time_point deadline{};
    // The clock starts when the request enters the buffer: time spent connecting counts, time
    // spent in held_ does not.
    if (options_->command_timeout_ms) {
        deadline = Clock::now() + std::chrono::milliseconds(*options_->command_timeout_ms);
    }
    pending_.push_back(Pending{std::move(waiter), deadline});
    if (state_ != State::ready) {
        return;
    }
    if (options_->command_timeout_ms && timer_.is_none()) {
        arm_timer(deadline);
    }
    // Requests sent in the same turn of the loop share one flush: three sends schedule one
    // callback, which writes all three together.
    if (!flush_scheduled_ && !writing_) {
        flush_scheduled_ = true;
        loop_->call_soon(flush_cb_);
    }
}

void AioConnection::flush() {
    flush_scheduled_ = false;
    // The connection may have closed between the scheduling of this call and its run.
    if (state_ != State::ready) {
        return;
    }
    int done = 0;
    if (redisBufferWrite(ctx_.get(), &done) != REDIS_OK) {
        fail(fmt::format("Redis command failed (Network error?): {}", ctx_->errstr));
        return;
    }
    // done is set when the whole buffer was written. After a partial write the writer stays on and
    // the rest goes out when the socket has room.
    watch_writes(!done);
}

void AioConnection::on_readable() {
    if (state_ == State::handshaking) {
        step_tls();
        return;
    }
    if (state_ != State::ready) {
        return;
    }
    // A waiter may drop the last reference to this connection while it handles its reply; this one
    // keeps the object alive until the loop below ends.
    auto self = shared_from_this();
    if (redisBufferRead(ctx_.get()) != REDIS_OK) {
        fail(fmt::format("Redis command failed (Network error?): {}", ctx_->errstr));
        return;
    }
    bool answered = false;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(ctx_.get(), &raw) != REDIS_OK) {
            fail(fmt::format("Redis command failed (Network error?): {}", ctx_->errstr));
            return;
        }
        // No complete reply is left; a partial one stays in the reader until more bytes arrive.
        // on_room_ is called once for the whole batch, not once per reply.
        if (raw == nullptr) {
            if (answered && on_room_) {
                on_room_();
            }
            return;
        }
        answered = true;
        ReplyPtr reply(static_cast<redisReply*>(raw));
        // Without a request to match it, the order of replies can no longer be relied on, so the
        // connection is given up.
        if (pending_.empty()) {
            fail("Redis connection failed: a reply came that no request asked for");
            return;
        }
        std::shared_ptr<Waiter> waiter = std::move(pending_.front().waiter);
        // Popped before the waiter runs: the waiter may send again or close the connection, and
        // close() would otherwise fail a request that has just been answered.
        pending_.pop_front();
        if (options_->sentinel && is_demoted_master_reply(*reply)) {
            // The master was demoted: the command ran nothing, and its retry
            // goes to the master looked up again on another connection.
            retiring_ = true;
            if (on_demoted_) {
                on_demoted_(address());
            }
            waiter->on_failure(std::make_exception_ptr(ResponseError(std::string(reply->str, reply->len), true)));
        } else {
            waiter->on_reply(*reply);
        }
        // The waiter may have closed the connection, as SetupStep does on a refusal, and then ctx_
        // is gone.
        if (state_ != State::ready) {
            return;
        }
        if (retiring_ && pending_.empty()) {
            fail("Redis connection retired: the server is no longer the master");
            return;
        }
    }
}

// There is one timer, so arming replaces the previous one. A deadline already past becomes a delay
// of 0 and fires on a coming turn of the loop.
void AioConnection::arm_timer(Clock::time_point deadline) {
    if (!timer_.is_none()) {
        timer_.attr("cancel")();
    }
    const double delay = std::chrono::duration<double>(deadline - Clock::now()).count();
    timer_ = loop_->call_later(delay > 0 ? delay : 0.0, timer_cb_);
}

void AioConnection::on_timer() {
    timer_ = py::none();
    if (state_ == State::connecting) {
        const std::string failure = fmt::format("no connection within {} ms", options_->connect_timeout_ms);
        if (!try_next_address(failure)) {
            fail("Redis Connection Failed: " + failure);
        }
        return;
    }
    if (state_ == State::handshaking) {
        fail(fmt::format("Redis Connection Failed: TLS: no handshake reply from the server within {} ms",
                         options_->connect_timeout_ms));
        return;
    }
    if (state_ != State::ready || pending_.empty() || !options_->command_timeout_ms) {
        return;
    }
    if (pending_.front().deadline <= Clock::now()) {
        // The reply may still come: the connection goes, so it is never
        // read and taken for another's.
        close(std::make_exception_ptr(
            TimeoutError(fmt::format("Redis command timed out after {} ms", options_->command_timeout_ms.value_or(0)))));
        return;
    }
    // Replies do not cancel the timer. With a 500 ms timeout, A sent at 0 and B at 300, it fires
    // at 500; if A was answered, B is now in front and the timer is set for 800. All requests have
    // the same timeout, so the front is the earliest.
    arm_timer(pending_.front().deadline);
}

void AioConnection::fail(const std::string& message) { close(connection_error(message)); }

void AioConnection::close(std::exception_ptr why) {
    if (state_ == State::closed) {
        return;
    }
    auto keep = weak_from_this().lock();  // lives to the end, unless being destroyed
    // Set before anything is called: a nested close() returns at once, and a request sent from an
    // on_failure() below is refused instead of joining a dead queue.
    state_ = State::closed;
    if (lookup_) {
        // Moved out first, so lookup_ is already empty if cancelling leads back into this
        // connection.
        std::shared_ptr<AioSentinelLookup> lookup = std::move(lookup_);
        lookup->cancel();
    }
    // A closed loop has forgotten its callbacks already.
    try {
        if (!resolving_.is_none()) {
            resolving_.attr("cancel")();
        }
        if (!timer_.is_none()) {
            timer_.attr("cancel")();
        }
        // The loop must let go of the descriptor before ctx_.reset() closes it, because the system
        // may give the same number to a new socket.
        if (reading_) {
            loop_->remove_reader(fd_);
        }
        if (writing_) {
            loop_->remove_writer(fd_);
        }
    } catch (py::error_already_set&) {
    }
    timer_ = py::none();
    resolving_ = py::none();
    reading_ = writing_ = false;
    tls_ = nullptr;
    ctx_.reset();
    std::deque<Pending> pending;
    // Waiters run code that may reach back into this connection, so the queue is emptied before
    // the first one is told.
    pending.swap(pending_);
    for (Pending& p : pending) {
        p.waiter->on_failure(why);
    }
    std::deque<std::pair<std::shared_ptr<Waiter>, std::string>> held;
    held.swap(held_);
    for (auto& entry : held) {
        entry.first->on_failure(why);
    }
    // Comes last, when the state is closed and the waiters have been told.
    if (on_room_) {
        on_room_();
    }
}

// Lets go of the connection without calling the loop or any waiter: timers and watchers are not
// cancelled, and queued requests get no on_failure(). The context is released and only its
// descriptor closed, so nothing is written to the server on the way out.
void AioConnection::abandon() noexcept {
    if (lookup_) {
        lookup_->abandon();
        lookup_.reset();
    }
    held_.clear();
    redisContext* ctx = ctx_.release();
    tls_ = nullptr;
    if (ctx != nullptr && ctx->fd >= 0) {
        ::close(ctx->fd);
    }
    state_ = State::closed;
    reading_ = writing_ = false;
    pending_.clear();
    timer_ = py::none();
    resolving_ = py::none();
}

}  // namespace vorn
