#include "client/connection.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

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

// A reply array is allocated whole, zero-filled, as soon as its header
// arrives, and freeing it walks every slot, so a peer announcing 2^31
// elements costs 16 GB of address space and seconds of CPU before it has sent
// a single one. No reply this client reads comes near this many elements.
constexpr unsigned long long kMaxReplyElements = 1ULL << 24;

// The library's reply builders with the array one bounded. The element count
// is an int in some hiredis releases and a size_t in others, hence the
// template over the builder's type.
template <typename Builder>
struct BoundedArray;

template <typename Reply, typename Task, typename Count>
struct BoundedArray<Reply* (*)(Task, Count)> {
    static inline Reply* (*library)(Task, Count) = nullptr;

    static Reply* create(Task task, Count elements) {
        if constexpr (std::is_signed_v<Count>) {
            if (elements < 0) {
                return nullptr;
            }
        }
        if (static_cast<unsigned long long>(elements) > kMaxReplyElements) {
            return nullptr;  // the reader flags the connection with an error
        }
        return library(task, elements);
    }
};

using ArrayBuilder = BoundedArray<decltype(redisReplyObjectFunctions::createArray)>;

redisReplyObjectFunctions* bounded_reply_functions(const redisReplyObjectFunctions* library) {
    static redisReplyObjectFunctions functions = [library] {
        redisReplyObjectFunctions copy = *library;
        ArrayBuilder::library = library->createArray;
        copy.createArray = &ArrayBuilder::create;
        return copy;
    }();
    return &functions;
}

// Every new reader starts with the library's builders: swap in ours.
void bound_reply_arrays(redisContext* ctx) {
    if (ctx->reader != nullptr && ctx->reader->fn != nullptr) {
        ctx->reader->fn = bounded_reply_functions(ctx->reader->fn);
    }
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
    bound_reply_arrays(ctx);
    return ctx;
}

bool connection_is_broken(redisContext* ctx) {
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
    return ready != 0;
}

void reopen_connection(redisContext* ctx) {
    // Close the old socket here and forget its number: some hiredis releases
    // close it in redisReconnect without clearing the field, and when no new
    // socket can be made (out of descriptors) the stale number stays behind,
    // to be closed again later when it may belong to another file.
    if (ctx->fd >= 0) {
        close(ctx->fd);
        ctx->fd = -1;
    }
    if (redisReconnect(ctx) != REDIS_OK || ctx->err != 0) {
        throw_connection_failed(ctx->errstr);
    }
    clear_command_timeout(ctx);
    bound_reply_arrays(ctx);
}

}  // namespace vorn
