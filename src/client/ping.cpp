#include <string>

#include <hiredis/hiredis.h>

#include "client/connection_guard.h"
#include "client/error_reply.h"
#include "client/errors.h"
#include "client/redis_client.h"
#include "client/request_encoder.h"
#include "client/retry.h"

namespace vorn {

std::string RedisClient::ping() {
    log.debug("Executing PING command");
    return execute_with_retry(log, [this] {
        ConnectionGuard guard(*this);
        RequestEncoder request(1);
        request.add("PING");
        ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                              "Redis command failed (Network error?)");
        if (reply->type == REDIS_REPLY_STATUS) {
            return std::string(reply->str);
        }
        if (reply->type == REDIS_REPLY_ERROR) {
            throw_error_reply(reply->str, reply->str);
        }
        return std::string("UNKNOWN");
    });
}

}  // namespace vorn
