#include <string>

#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "client/retry.h"
#include "scripts/script_commands.h"

namespace vorn {

std::string RedisClient::load_script(const std::string& script) {
    log.debug("load_script: content_len={}", script.size());
    return execute_with_retry(log, [&] {
        ConnectionGuard guard(current_pool(), log);
        RequestEncoder request(3);
        add_script_load(request, script);
        ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                              "Redis SCRIPT LOAD command failed (Network error?)");
        return decode_script_load_reply(*reply, log);
    });
}

}  // namespace vorn
