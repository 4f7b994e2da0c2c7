#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

#include <hiredis/hiredis.h>

#include "client/connection_guard.h"
#include "client/error_reply.h"
#include "client/errors.h"
#include "client/redis_client.h"
#include "client/request_encoder.h"
#include "client/retry.h"

namespace vorn {

namespace {

ScriptResult decode_script_reply(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements >= 2) {
        // Elements are read as integers whatever their type; a non-integer
        // element reads as 0 because replies are created zero-filled.
        return ScriptResult(reply.element[0]->integer, static_cast<double>(reply.element[1]->integer));
    }
    if (reply.type == REDIS_REPLY_ERROR) {
        const std::string_view text(reply.str, reply.len);
        if (error_code_is(text, "NOSCRIPT")) {
            throw NoScriptError();
        }
        throw_error_reply(text, std::string("Lua error: ") + reply.str);
    }
    throw RedisError("Unexpected reply type");
}

// Writes the line "eval_sha: keys={}, args={}, sha={}" at debug level. The
// text is put together here from its parts and handed over whole, so the
// logger does not parse and apply a format string on every call; a digest too
// long for the stack buffer takes the formatting route.
void log_eval_sha(const Log& log, size_t keys, size_t args, const std::string& sha) {
    if (!log.enabled()) {
        return;
    }
    char line[160];
    static constexpr char kKeys[] = "eval_sha: keys=";
    static constexpr char kArgs[] = ", args=";
    static constexpr char kSha[] = ", sha=";
    constexpr size_t kFixed = sizeof kKeys - 1 + sizeof kArgs - 1 + sizeof kSha - 1 + 2 * 20;
    if (sha.size() > sizeof line - kFixed) {
        log.debug("eval_sha: keys={}, args={}, sha={}", keys, args, sha);
        return;
    }
    char* out = line;
    char* const end = line + sizeof line;
    std::memcpy(out, kKeys, sizeof kKeys - 1);
    out = std::to_chars(out + sizeof kKeys - 1, end, keys).ptr;
    if (end - out < static_cast<std::ptrdiff_t>(sizeof kArgs - 1 + 20 + sizeof kSha - 1)) {
        return;  // cannot happen: kFixed leaves room for both counts
    }
    std::memcpy(out, kArgs, sizeof kArgs - 1);
    out = std::to_chars(out + sizeof kArgs - 1, end, args).ptr;
    if (end - out < static_cast<std::ptrdiff_t>(sizeof kSha - 1 + sha.size())) {
        return;
    }
    std::memcpy(out, kSha, sizeof kSha - 1);
    out += sizeof kSha - 1;
    std::memcpy(out, sha.data(), sha.size());
    out += sha.size();
    log.text(spdlog::level::debug, std::string_view(line, static_cast<size_t>(out - line)));
}

}  // namespace

ScriptResult RedisClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                   const std::vector<int64_t>& args) {
    log_eval_sha(log, keys.size(), args.size(), sha);
    size_t payload = 7 + sha.size() + 20 * (1 + args.size());
    for (const std::string& key : keys) {
        payload += key.size();
    }
    const size_t argc = 3 + keys.size() + args.size();
    payload += argc * RequestEncoder::kArgOverhead;
    return execute_with_retry(log, [&] {
        ConnectionGuard guard(*this);
        RequestEncoder request(argc);
        request.reserve(payload);
        request.add("EVALSHA");
        request.add(sha);
        request.add_decimal(static_cast<uint64_t>(keys.size()));
        for (const std::string& key : keys) {
            request.add(key);
        }
        for (int64_t arg : args) {
            request.add_decimal(arg);
        }
        ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                              "Redis EVALSHA command failed (Network error?)");
        return decode_script_reply(*reply);
    });
}

}  // namespace vorn
