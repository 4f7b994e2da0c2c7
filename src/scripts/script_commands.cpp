#include "scripts/script_commands.h"

#include <charconv>
#include <cstddef>
#include <cstring>

#include "client/error_reply.h"
#include "client/errors.h"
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

std::string decode_ping_reply(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_STATUS) {
        return std::string(reply.str);
    }
    if (reply.type == REDIS_REPLY_ERROR) {
        throw_error_reply(reply.str, reply.str);
    }
    return std::string("UNKNOWN");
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

// The text is put together here from its parts and handed over whole, so the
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

}  // namespace vorn
