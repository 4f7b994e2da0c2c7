#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scripts/script_commands.h"

namespace vorn {

class RedisClient;

// The script calls of a single-server client.

// SCRIPT LOAD: caches the script on the server and returns its digest.
std::string load_script(RedisClient& client, const std::string& script);
// EVALSHA of a cached script; throws NoScriptError when the server does not
// hold it.
ScriptResult eval_sha(RedisClient& client, const std::string& sha, const std::vector<std::string>& keys,
                      const std::vector<int64_t>& args);
// EVALSHA with the keys derived (derive_keys), loading the script and trying
// once more when the server does not hold it.
ScriptResult eval_script(RedisClient& client, const std::string& script_sha, const std::string& script_content,
                         const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                         const std::string& key_prefix);
// The same two calls, answering the script's whole reply: an array of
// integers.
std::vector<int64_t> eval_sha_ints(RedisClient& client, const std::string& sha, const std::vector<std::string>& keys,
                                   const std::vector<int64_t>& args);
std::vector<int64_t> eval_script_ints(RedisClient& client, const std::string& script_sha,
                                      const std::string& script_content, const std::vector<std::string>& keys,
                                      const std::vector<int64_t>& args, const std::string& key_prefix);

}  // namespace vorn
