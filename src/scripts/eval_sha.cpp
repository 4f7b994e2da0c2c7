#include <string>
#include <vector>

#include "client/redis_client.h"
#include "net/connection.h"
#include "scripts/script_calls.h"

namespace vorn {

ScriptResult eval_sha(RedisClient& client, const std::string& sha, const std::vector<std::string>& keys,
                      const std::vector<int64_t>& args) {
    log_eval_sha(client.logger(), keys.size(), args.size(), sha);
    return client.execute([&](Connection& connection) {
        RequestEncoder request(eval_sha_argc(keys, args));
        add_eval_sha(request, sha, keys, args);
        ReplyPtr reply = connection.exchange(std::string_view(request.data(), request.size()),
                                             "Redis EVALSHA command failed (Network error?)");
        return decode_script_reply(*reply);
    });
}

}  // namespace vorn
