/*
 * Sends EVALSHA through the client's execute and decodes the reply. The two public functions share
 * one template and differ only in the decoder they pass, which also fixes the return type. Keys go
 * out as given, so a caller who wants them derived must do that first.
 */
#include <string>
#include <vector>

#include "client/redis_client.h"
#include "net/connection.h"
#include "scripts/script_calls.h"

namespace vorn {

namespace {

// EVALSHA under the retry policy, its reply read by `decode`.
template <typename Decode>
auto run_eval_sha(RedisClient& client, const std::string& sha, const std::vector<std::string>& keys,
                  const std::vector<int64_t>& args, Decode decode)
    -> decltype(decode(std::declval<const redisReply&>())) {
    // Outside the closure, so a call is logged once however often execute runs it.
    log_eval_sha(client.logger(), keys.size(), args.size(), sha);
    return client.execute([&](Connection& connection) {
        // Built inside the closure, so each run encodes a fresh request.
        RequestEncoder request(eval_sha_argc(keys, args));
        add_eval_sha(request, sha, keys, args);
        ReplyPtr reply = connection.exchange(std::string_view(request.data(), request.size()),
                                             "Redis EVALSHA command failed (Network error?)");
        // Decoded while the reply is still owned here; the result must not point into it.
        return decode(*reply);
    });
}

}  // namespace

ScriptResult eval_sha(RedisClient& client, const std::string& sha, const std::vector<std::string>& keys,
                      const std::vector<int64_t>& args) {
    return run_eval_sha(client, sha, keys, args, [](const redisReply& reply) { return decode_script_reply(reply); });
}

std::vector<int64_t> eval_sha_ints(RedisClient& client, const std::string& sha, const std::vector<std::string>& keys,
                                   const std::vector<int64_t>& args) {
    return run_eval_sha(client, sha, keys, args,
                        [](const redisReply& reply) { return decode_script_ints_reply(reply); });
}

}  // namespace vorn
