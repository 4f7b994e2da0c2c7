#include <cstring>
#include <stdexcept>
#include <string>

#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>

#include "client/connection_guard.h"
#include "client/redis_client.h"
#include "client/reply.h"
#include "client/retry.h"
#include "scripts/command_args.h"

namespace vorn {

namespace {

bool mentions_noscript(const redisReply& reply) {
    return std::string(reply.str, reply.len).find("NOSCRIPT") != std::string::npos;
}

ScriptResult decode_script_reply(const redisReply* reply) {
    if (reply == nullptr) {
        throw std::runtime_error("Redis EVALSHA command failed (Network error?)");
    }
    if (reply->type == REDIS_REPLY_ERROR && mentions_noscript(*reply)) {
        throw std::runtime_error("NOSCRIPT");
    }
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements >= 2) {
        // Elements are read as integers whatever their type; a non-integer
        // element reads as 0 because replies are created zero-filled.
        return ScriptResult(reply->element[0]->integer, static_cast<double>(reply->element[1]->integer));
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        throw std::runtime_error(std::string("Lua error: ") + reply->str);
    }
    throw std::runtime_error("Unexpected reply type");
}

}  // namespace

ScriptResult RedisClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                   const std::vector<int64_t>& args) {
    spdlog::default_logger_raw()->debug("eval_sha: keys={}, args={}, sha={}", keys.size(), args.size(), sha);
    return execute_with_retry([&] {
        ConnectionGuard guard(*this);
        CommandArgs command(3 + keys.size() + args.size(), 1 + args.size());
        command.add("EVALSHA", 7);
        command.add(sha.data(), sha.size());
        command.add_decimal(static_cast<uint64_t>(keys.size()));
        for (const std::string& key : keys) {
            command.add(key.data(), key.size());
        }
        for (int64_t arg : args) {
            command.add_decimal(arg);
        }
        ReplyPtr reply(static_cast<redisReply*>(
            redisCommandArgv(guard.get(), command.count(), command.argv(), command.lengths())));
        return decode_script_reply(reply.get());
    });
}

}  // namespace vorn
