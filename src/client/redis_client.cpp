#include "client/redis_client.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "client/connection_guard.h"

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

ConnectOptions checked_spec_options(const std::string& host, int port, size_t pool_size, int timeout_ms,
                                    const std::string& log_file) {
    // Below 1 ms the library either fails every connect (0) or waits
    // without limit (negative).
    if (timeout_ms < 1) {
        throw std::invalid_argument("timeout_ms must be at least 1");
    }
    check_pool_size(pool_size);
    check_no_nul(host, "host");
    check_no_nul(log_file, "log_file");
    ConnectOptions options;
    options.host = host;
    options.port = port;
    options.connect_timeout_ms = timeout_ms;
    return options;
}

ConnectOptions checked_options(const ClientConfig& config) {
    check_pool_size(config.pool_size);
    if (config.options.connect_timeout_ms < 1) {
        throw std::invalid_argument("connect_timeout_ms must be at least 1");
    }
    if (config.options.command_timeout_ms < 0) {
        throw std::invalid_argument("command_timeout_ms must be at least 1");
    }
    check_no_nul(config.options.host, "host");
    check_no_nul(config.options.unix_path, "unix socket path");
    if (config.log_file) {
        check_no_nul(*config.log_file, "log_file");
    }
    return config.options;
}

}  // namespace

RedisClient::RedisClient(const std::string& host, int port, size_t pool_size, int timeout_ms,
                         const std::string& log_file, bool enable_console_logging)
    : options(checked_spec_options(host, port, pool_size, timeout_ms, log_file)),
      pool_size(pool_size),
      log(Log::for_client(log_file, enable_console_logging)),
      pool(std::make_unique<ConnectionPool>(options, pool_size)) {
    if (enable_console_logging) {
        log.debug("Initializing RedisClient with pool_size={}", pool_size);
    }
    current_pool().open_all();
}

RedisClient::RedisClient(ClientConfig config)
    : options(checked_options(config)),
      pool_size(config.pool_size),
      log(Log::for_client(config.log_file, config.enable_console_logging)),
      pool(std::make_unique<ConnectionPool>(options, pool_size)) {
    log.debug("Initializing RedisClient for {} with pool_size={}", options.describe(), pool_size);
    current_pool().open_all();
}

RedisClient::~RedisClient() = default;

void RedisClient::close() { current_pool().close(); }

void RedisClient::log_adoption(pid_t parent, pid_t me) const {
    log.warn("Process {} inherited {} connections to {} from process {}: dropped them unused, opening new ones", me,
             pool_size, options.describe(), parent);
}

}  // namespace vorn
