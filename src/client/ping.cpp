#include <memory>
#include <stdexcept>

#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>

#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "client/reply.h"
#include "client/retry.h"

namespace vorn {

std::string RedisClient::ping() {
    spdlog::default_logger_raw()->debug("Executing PING command");
    return execute_with_retry([this] {
        ConnectionGuard guard(*this);
        ReplyPtr reply(static_cast<redisReply*>(redisCommand(guard.get(), "PING")));
        if (!reply) {
            throw std::runtime_error("Redis command failed (Network error?)");
        }
        if (reply->type == REDIS_REPLY_STATUS) {
            return std::string(reply->str);
        }
        return std::string("UNKNOWN");
    });
}

}  // namespace vorn
