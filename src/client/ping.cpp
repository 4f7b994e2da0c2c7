/*
 * Encodes PING, exchanges it for a reply and reduces that reply to a text; the client's method
 * hands send_ping to execute as the work to run.
 */
#include "client/ping.h"

#include <string>

#include <hiredis/hiredis.h>

#include "client/redis_client.h"
#include "net/connection.h"
#include "net/error_reply.h"
#include "net/request_encoder.h"

namespace vorn {

std::string decode_ping_reply(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_STATUS) {
        return std::string(reply.str);
    }
    if (reply.type == REDIS_REPLY_ERROR) {
        throw_error_reply(reply.str, reply.str);
    }
    return std::string("UNKNOWN");
}

std::string send_ping(Connection& connection) {
    RequestEncoder request(1);
    request.add("PING");
    // The view borrows the request's buffer, so request must stay alive and unchanged until
    // exchange returns.
    ReplyPtr reply = connection.exchange(std::string_view(request.data(), request.size()),
                                         "Redis command failed (Network error?)");
    return decode_ping_reply(*reply);
}

std::string RedisClient::ping() {
    log.debug("Executing PING command");
    return execute(send_ping);
}

}  // namespace vorn
