#include <stdexcept>
#include <string>

#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>

#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "client/reply.h"
#include "client/retry.h"

namespace vorn {

std::string RedisClient::load_script(const std::string& script) {
    spdlog::default_logger_raw()->debug("load_script: content_len={}", script.size());
    return execute_with_retry([&] {
        ConnectionGuard guard(*this);
        // %b sends the script with its length: every byte, NULs included,
        // reaches the server as one argument and none is read as a format.
        ReplyPtr reply(
            static_cast<redisReply*>(redisCommand(guard.get(), "SCRIPT LOAD %b", script.data(), script.size())));
        if (!reply) {
            throw std::runtime_error("Redis SCRIPT LOAD command failed (Network error?)");
        }
        switch (reply->type) {
            case REDIS_REPLY_STRING:
            case REDIS_REPLY_STATUS: {
                std::string sha(reply->str);
                spdlog::default_logger_raw()->debug("load_script: Cached successfully. SHA={}", sha);
                return sha;
            }
            case REDIS_REPLY_ERROR:
                throw std::runtime_error(std::string("SCRIPT LOAD error: ") + reply->str);
            default:
                throw std::runtime_error("Unexpected reply type from SCRIPT LOAD");
        }
    });
}

}  // namespace vorn
