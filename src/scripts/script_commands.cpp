#include "scripts/script_commands.h"

#include <charconv>
#include <cstddef>
#include <cstring>

#include "net/connection.h"
#include "net/error_reply.h"
#include "net/errors.h"
#include "scripts/sha256.h"

namespace vorn {

size_t eval_sha_argc(const std::vector<std::string>& keys, const std::vector<int64_t>& args) {
    return 3 + keys.size() + args.size();
}

void add_eval_sha(RequestEncoder& request, const std::string& sha, const std::vector<std::string>& keys,
                  const std::vector<int64_t>& args) {
    size_t payload = 7 + sha.size() + 20 * (1 + args.size()) + eval_sha_argc(keys, args) * RequestEncoder::kArgOverhead;
    for (const std::string& key : keys) {
        payload += key.size();
    }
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
}

void add_script_load(RequestEncoder& request, const std::string& script) {
    // Sent with its length: every byte, NULs included, reaches the server
    // as one argument.
    request.add("SCRIPT");
    request.add("LOAD");
    request.add(script);
}

namespace {

// A script's reply of the wrong shape: the error it carries, or a reply that
// is neither an error nor what the caller decodes.
[[noreturn]] void throw_script_failure(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ERROR) {
        const std::string_view text(reply.str, reply.len);
        if (error_code_is(text, "NOSCRIPT")) {
            throw NoScriptError();
        }
        throw_error_reply(text, std::string("Lua error: ") + reply.str);
    }
    throw RedisError("Unexpected reply type");
}

}  // namespace

ScriptResult decode_script_reply(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements >= 2) {
        // Elements are read as integers whatever their type; a non-integer
        // element reads as 0 because replies are created zero-filled.
        return ScriptResult(reply.element[0]->integer, static_cast<double>(reply.element[1]->integer));
    }
    throw_script_failure(reply);
}

std::vector<int64_t> decode_script_ints_reply(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ARRAY) {
        std::vector<int64_t> values(reply.elements);
        for (size_t i = 0; i < reply.elements; ++i) {
            const redisReply& element = *reply.element[i];
            if (element.type != REDIS_REPLY_INTEGER) {
                throw RedisError("Unexpected reply type");
            }
            values[i] = element.integer;
        }
        return values;
    }
    throw_script_failure(reply);
}

std::string decode_script_load_reply(const redisReply& reply, const Log& log) {
    switch (reply.type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS: {
            std::string sha(reply.str);
            log.debug("load_script: Cached successfully. SHA={}", sha);
            return sha;
        }
        case REDIS_REPLY_ERROR:
            throw_error_reply(reply.str, std::string("SCRIPT LOAD error: ") + reply.str);
        default:
            throw RedisError("Unexpected reply type from SCRIPT LOAD");
    }
}

std::string send_script_load(Connection& connection, const std::string& script, const Log& log) {
    RequestEncoder request(3);
    add_script_load(request, script);
    ReplyPtr reply = connection.exchange(std::string_view(request.data(), request.size()),
                                         "Redis SCRIPT LOAD command failed (Network error?)");
    return decode_script_load_reply(*reply, log);
}

std::vector<std::string> derive_keys(const std::vector<std::string>& keys, const std::string& prefix) {
    std::vector<std::string> derived_keys;
    derived_keys.reserve(keys.size());
    for (const std::string& key : keys) {
        // Each derived key is sized once and its digits written in place.
        std::string& derived = derived_keys.emplace_back(prefix.size() + kSha256HexLen, '\0');
        std::memcpy(&derived[0], prefix.data(), prefix.size());
        sha256_hex(key, &derived[prefix.size()]);
    }
    return derived_keys;
}

namespace {

char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

// The line is put together here, on the stack, and handed over whole, so
// the logger does not parse a format string on every call. A digest too
// long for the buffer takes the logger's own formatting.
void log_eval_sha(const Log& log, size_t keys, size_t args, const std::string& sha) {
    if (!log.enabled()) {
        return;
    }
    char line[160];
    constexpr size_t kAround = sizeof "eval_sha: keys=, args=, sha=" - 1 + 2 * 20;  // the text and both counts
    if (sha.size() > sizeof line - kAround) {
        log.debug("eval_sha: keys={}, args={}, sha={}", keys, args, sha);
        return;
    }
    // Each count is written up to the room its following text leaves.
    constexpr std::string_view kArgs = ", args=";
    constexpr std::string_view kSha = ", sha=";
    char* const end = line + sizeof line;
    char* out = put(line, "eval_sha: keys=");
    out = put(std::to_chars(out, end - kArgs.size(), keys).ptr, kArgs);
    out = put(std::to_chars(out, end - kSha.size(), args).ptr, kSha);
    out = put(out, sha);
    log.text(spdlog::level::debug, std::string_view(line, static_cast<size_t>(out - line)));
}

}  // namespace vorn
