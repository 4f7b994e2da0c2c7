#include "client/redis_client.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>

#include "client/connection_guard.h"
#include "logging/logging.h"

namespace vorn {

namespace {

// A count of 0 would leave callers waiting forever for a connection, and a
// negative count from Python arrives here sign-extended to a huge one.
void check_pool_size(size_t pool_size) {
    if (pool_size < 1 || pool_size > static_cast<size_t>(INT_MAX)) {
        throw std::invalid_argument("pool_size must be at least 1");
    }
}

// The library takes C strings: an embedded NUL would silently cut the value
// short and open a different host or file than the one asked for.
void check_no_nul(const std::string& value, const char* name) {
    if (std::memchr(value.data(), '\0', value.size()) != nullptr) {
        throw std::invalid_argument(std::string("embedded null byte in ") + name);
    }
}

}  // namespace

RedisClient::RedisClient(const std::string& host, int port, size_t pool_size, int timeout_ms,
                         const std::string& log_file, bool enable_console_logging)
    : endpoint{host, port, timeout_ms}, pool_size(pool_size) {
    check_pool_size(pool_size);
    check_no_nul(host, "host");
    check_no_nul(log_file, "log_file");

    init_logging(log_file, enable_console_logging);
    if (enable_console_logging) {
        spdlog::default_logger_raw()->debug("Initializing RedisClient with pool_size={}", pool_size);
    }

    try {
        for (size_t i = 0; i < pool_size; ++i) {
            pool.push_back(open_connection(endpoint));
        }
    } catch (...) {
        for (redisContext* ctx : pool) {
            redisFree(ctx);
        }
        throw;
    }
}

RedisClient::~RedisClient() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    shutting_down = true;
    while (!pool.empty()) {
        redisFree(pool.front());
        pool.pop_front();
    }
}

redisContext* RedisClient::acquire_connection() {
    std::unique_lock<std::mutex> lock(pool_mutex);
    pool_cv.wait(lock, [this] { return !pool.empty() || shutting_down; });
    if (shutting_down) {
        throw std::runtime_error("Client is shutting down");
    }
    redisContext* ctx = pool.front();
    pool.pop_front();
    return ctx;
}

void RedisClient::release_connection(redisContext* ctx) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    pool.push_back(ctx);
    pool_cv.notify_one();
}

void RedisClient::revive_connection(redisContext* ctx) {
    if (!connection_is_broken(ctx)) {
        return;
    }
    reopen_connection(ctx);
    spdlog::default_logger_raw()->warn("Reopened broken connection to {}:{}", endpoint.host, endpoint.port);
}

ConnectionGuard::ConnectionGuard(RedisClient& client) : client(&client), ctx(client.acquire_connection()) {
    try {
        client.revive_connection(ctx);
    } catch (...) {
        client.release_connection(ctx);
        throw;
    }
}

ConnectionGuard::~ConnectionGuard() { client->release_connection(ctx); }

}  // namespace vorn
