#include <string>

#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "client/retry.h"
#include "scripts/script_commands.h"

namespace vorn {

std::string RedisClient::ping() {
    log.debug("Executing PING command");
    return execute_with_retry(log, [this] {
        ConnectionGuard guard(current_pool(), log);
        RequestEncoder request(1);
        request.add("PING");
        ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                              "Redis command failed (Network error?)");
        return decode_ping_reply(*reply);
    });
}

}  // namespace vorn
