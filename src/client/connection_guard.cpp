#include "client/connection_guard.h"

#include "client/connection_pool.h"
#include "client/redis_client.h"

namespace vorn {

ConnectionGuard::ConnectionGuard(RedisClient& client)
    : pool(&client.current_pool()), connection(&pool->acquire()) {
    try {
        client.make_ready(*connection);
    } catch (...) {
        pool->release(*connection);
        throw;
    }
}

ConnectionGuard::~ConnectionGuard() { pool->release(*connection); }

}  // namespace vorn
