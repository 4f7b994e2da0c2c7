/*
 * Sets a client up from its options and opens its connections at once; pool access goes through
 * current_pool(), so a forked child works on a pool of its own.
 */
#include "client/redis_client.h"

#include <unistd.h>

namespace vorn {

// Members are initialised in the order the class declares them: the pool is built from options and
// pool_size, so it must stay declared after both.
RedisClient::RedisClient(const ClientOptions& client_options)
    : options(checked_connect_options(client_options)),
      pool_size(client_options.pool_size),
      log(Log::for_client(client_options.log_file, client_options.enable_console_logging)),
      pool(std::make_unique<ConnectionPool>(options, pool_size)) {
    if (client_options.entry == ClientOptions::Entry::from_url) {
        log.debug("Initializing RedisClient for {} with pool_size={}", options.describe(), pool_size);
    } else if (client_options.enable_console_logging) {
        log.debug("Initializing RedisClient with pool_size={}", pool_size);
    }
    current_pool().open_all();
}

RedisClient::~RedisClient() = default;

void RedisClient::close() { current_pool().close(); }

void RedisClient::log_adoption(pid_t parent, pid_t me) const {
    log.warn("Process {} inherited {} connections to {} from process {}: dropped them unused, opening new ones", me,
             pool_size, options.describe(), parent);
}

}  // namespace vorn
