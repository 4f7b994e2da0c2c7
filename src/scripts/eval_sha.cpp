#include <charconv>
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

// Writes the line "eval_sha: keys={}, args={}, sha={}" at debug level. The
// text is put together here from its parts and handed over whole, so the
// logger does not parse and apply a format string on every call; a digest too
// long for the stack buffer takes the formatting route.
void log_eval_sha(size_t keys, size_t args, const std::string& sha) {
    spdlog::logger* logger = spdlog::default_logger_raw();
    char line[160];
    static constexpr char kKeys[] = "eval_sha: keys=";
    static constexpr char kArgs[] = ", args=";
    static constexpr char kSha[] = ", sha=";
    constexpr size_t kFixed = sizeof kKeys - 1 + sizeof kArgs - 1 + sizeof kSha - 1 + 2 * 20;
    if (sha.size() > sizeof line - kFixed) {
        logger->debug("eval_sha: keys={}, args={}, sha={}", keys, args, sha);
        return;
    }
    char* out = line;
    std::memcpy(out, kKeys, sizeof kKeys - 1);
    out = std::to_chars(out + sizeof kKeys - 1, line + sizeof line, keys).ptr;
    std::memcpy(out, kArgs, sizeof kArgs - 1);
    out = std::to_chars(out + sizeof kArgs - 1, line + sizeof line, args).ptr;
    std::memcpy(out, kSha, sizeof kSha - 1);
    out += sizeof kSha - 1;
    std::memcpy(out, sha.data(), sha.size());
    out += sha.size();
    logger->log(spdlog::level::debug, spdlog::string_view_t(line, static_cast<size_t>(out - line)));
}

}  // namespace

ScriptResult RedisClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                   const std::vector<int64_t>& args) {
    log_eval_sha(keys.size(), args.size(), sha);
    const size_t argc = 3 + keys.size() + args.size();
    size_t payload = 7 + sha.size() + CommandArgs::kDecimalMax * (1 + args.size());
    for (const std::string& key : keys) {
        payload += key.size();
    }
    return execute_with_retry([&] {
        ConnectionGuard guard(*this);
        CommandArgs command(argc, payload);
        command.add("EVALSHA", 7);
        command.add(sha.data(), sha.size());
        command.add_decimal(static_cast<uint64_t>(keys.size()));
        for (const std::string& key : keys) {
            command.add(key.data(), key.size());
        }
        for (int64_t arg : args) {
            command.add_decimal(arg);
        }
        // The command goes out as formatted here, then the reply is awaited
        // exactly as redisCommandArgv would: no reply means a network error.
        void* raw = nullptr;
        if (redisAppendFormattedCommand(guard.get(), command.data(), command.size()) == REDIS_OK &&
            redisGetReply(guard.get(), &raw) != REDIS_OK) {
            raw = nullptr;
        }
        ReplyPtr reply(static_cast<redisReply*>(raw));
        return decode_script_reply(reply.get());
    });
}

}  // namespace vorn
