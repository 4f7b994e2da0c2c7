#include "client/connection.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/time.h>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace vorn {

namespace {

timeval connect_timeout(int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    return tv;
}

[[noreturn]] void throw_connection_failed(const char* reason) {
    throw std::runtime_error(fmt::format("Redis Connection Failed: {}", reason));
}

// Some hiredis releases keep the connect timeout on the socket as a read and
// write timeout. Clear it so that a slow script is waited for, not abandoned.
void clear_command_timeout(redisContext* ctx) {
    redisSetTimeout(ctx, timeval{0, 0});
}

}  // namespace

redisContext* open_connection(const Endpoint& endpoint) {
    redisContext* ctx =
        redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, connect_timeout(endpoint.timeout_ms));
    if (ctx == nullptr) {
        throw_connection_failed("Allocation failure");
    }
    if (ctx->err != 0) {
        const std::string reason = ctx->errstr;
        redisFree(ctx);
        throw_connection_failed(reason.c_str());
    }
    clear_command_timeout(ctx);
    return ctx;
}

bool connection_is_broken(redisContext* ctx) {
    if (ctx->err != 0 || ctx->fd < 0) {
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
    return ready != 0;
}

void reopen_connection(redisContext* ctx) {
    if (redisReconnect(ctx) != REDIS_OK || ctx->err != 0) {
        throw_connection_failed(ctx->errstr);
    }
    clear_command_timeout(ctx);
}

}  // namespace vorn
