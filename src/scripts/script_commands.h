#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

#include "logging/logging.h"
#include "net/request_encoder.h"

namespace vorn {

class Connection;

// What a script returns: its first two integers, the second as a double.
using ScriptResult = std::pair<int64_t, double>;

// The requests and reply decoding shared by every client.

// EVALSHA sha numkeys key... arg..., appended to `request`, which was made
// for eval_sha_argc() arguments (plus any it already holds).
size_t eval_sha_argc(const std::vector<std::string>& keys, const std::vector<int64_t>& args);
void add_eval_sha(RequestEncoder& request, const std::string& sha, const std::vector<std::string>& keys,
                  const std::vector<int64_t>& args);
// SCRIPT LOAD script.
void add_script_load(RequestEncoder& request, const std::string& script);

// The script's first two integers; throws NoScriptError, ResponseError
// "Lua error: ...", or RedisError "Unexpected reply type".
ScriptResult decode_script_reply(const redisReply& reply);
// Every element of the script's reply, which must be an array of integers;
// throws as decode_script_reply does.
std::vector<int64_t> decode_script_ints_reply(const redisReply& reply);
// The digest; throws ResponseError "SCRIPT LOAD error: ..." or RedisError
// "Unexpected reply type from SCRIPT LOAD".
std::string decode_script_load_reply(const redisReply& reply, const Log& log);
// SCRIPT LOAD of `script` on `connection`: the digest, decoded as
// decode_script_load_reply does.
std::string send_script_load(Connection& connection, const std::string& script, const Log& log);

// Every key rewritten as `prefix` followed by the 64 lowercase hexadecimal
// digits of its SHA-256 digest.
std::vector<std::string> derive_keys(const std::vector<std::string>& keys, const std::string& prefix);

// Writes the line "eval_sha: keys={}, args={}, sha={}" at debug level.
void log_eval_sha(const Log& log, size_t keys, size_t args, const std::string& sha);

}  // namespace vorn
