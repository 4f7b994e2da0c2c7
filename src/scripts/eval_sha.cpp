#include <string>

#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "client/retry.h"
#include "scripts/script_commands.h"

namespace vorn {

template <typename Decode>
auto RedisClient::run_eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                               const std::vector<int64_t>& args, Decode decode)
    -> decltype(decode(std::declval<const redisReply&>())) {
    log_eval_sha(log, keys.size(), args.size(), sha);
    return execute_with_retry(log, [&] {
        ConnectionGuard guard(current_pool(), log);
        RequestEncoder request(eval_sha_argc(keys, args));
        add_eval_sha(request, sha, keys, args);
        ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                              "Redis EVALSHA command failed (Network error?)");
        return decode(*reply);
    });
}

ScriptResult RedisClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                   const std::vector<int64_t>& args) {
    return run_eval_sha(sha, keys, args, [](const redisReply& reply) { return decode_script_reply(reply); });
}

std::vector<int64_t> RedisClient::eval_sha_ints(const std::string& sha, const std::vector<std::string>& keys,
                                                const std::vector<int64_t>& args) {
    return run_eval_sha(sha, keys, args, [](const redisReply& reply) { return decode_script_ints_reply(reply); });
}

}  // namespace vorn
