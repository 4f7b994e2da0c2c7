#include <string>

#include <hiredis/hiredis.h>

#include "client/connection_guard.h"
#include "client/error_reply.h"
#include "client/errors.h"
#include "client/redis_client.h"
#include "client/request_encoder.h"
#include "client/retry.h"

namespace vorn {

std::string RedisClient::load_script(const std::string& script) {
    log.debug("load_script: content_len={}", script.size());
    return execute_with_retry(log, [&] {
        ConnectionGuard guard(*this);
        // Sent with its length: every byte, NULs included, reaches the
        // server as one argument.
        RequestEncoder request(3);
        request.add("SCRIPT");
        request.add("LOAD");
        request.add(script);
        ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                              "Redis SCRIPT LOAD command failed (Network error?)");
        switch (reply->type) {
            case REDIS_REPLY_STRING:
            case REDIS_REPLY_STATUS: {
                std::string sha(reply->str);
                log.debug("load_script: Cached successfully. SHA={}", sha);
                return sha;
            }
            case REDIS_REPLY_ERROR:
                throw_error_reply(reply->str, std::string("SCRIPT LOAD error: ") + reply->str);
            default:
                throw RedisError("Unexpected reply type from SCRIPT LOAD");
        }
    });
}

}  // namespace vorn
