/*
 * Runs a script by its digest and recovers when the server does not hold it. Both entry points
 * derive the keys first, then hand with_fallback a closure over the EVALSHA call; they differ only
 * in how the reply is decoded.
 */
#include <string>
#include <vector>

#include "client/redis_client.h"
#include "net/errors.h"
#include "scripts/script_calls.h"

namespace vorn {

namespace {

// Runs `eval` (an EVALSHA), and once more after loading the script when the
// server does not hold it.
template <typename Eval>
auto with_fallback(RedisClient& client, const std::string& script_content, Eval eval) -> decltype(eval()) {
    try {
        return eval();
    } catch (const NoScriptError&) {
    }
    // Reached only after NoScriptError; other exceptions pass straight to the caller, and so does
    // a second NoScriptError from the retry below.
    client.logger().warn("NOSCRIPT received, re-loading script...");
    // The digest returned here is dropped: the retry sends the caller's script_sha again, so that
    // must be the digest of script_content.
    load_script(client, script_content);
    return eval();
}

}  // namespace

ScriptResult eval_script(RedisClient& client, const std::string& script_sha, const std::string& script_content,
                         const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                         const std::string& key_prefix) {
    const std::vector<std::string> derived_keys = derive_keys(keys, key_prefix);
    return with_fallback(client, script_content, [&] { return eval_sha(client, script_sha, derived_keys, args); });
}

std::vector<int64_t> eval_script_ints(RedisClient& client, const std::string& script_sha,
                                      const std::string& script_content, const std::vector<std::string>& keys,
                                      const std::vector<int64_t>& args, const std::string& key_prefix) {
    const std::vector<std::string> derived_keys = derive_keys(keys, key_prefix);
    return with_fallback(client, script_content,
                         [&] { return eval_sha_ints(client, script_sha, derived_keys, args); });
}

}  // namespace vorn
