#include <string>
#include <vector>

#include "client/errors.h"
#include "client/redis_client.h"

namespace vorn {

template <typename Eval>
auto RedisClient::with_fallback(const std::string& script_content, Eval eval) -> decltype(eval()) {
    try {
        return eval();
    } catch (const NoScriptError&) {
    }
    log.warn("NOSCRIPT received, re-loading script...");
    load_script(script_content);
    return eval();
}

ScriptResult RedisClient::eval_script(const std::string& script_sha, const std::string& script_content,
                                      const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                                      const std::string& key_prefix) {
    const std::vector<std::string> derived_keys = derive_keys(keys, key_prefix);
    return with_fallback(script_content, [&] { return eval_sha(script_sha, derived_keys, args); });
}

std::vector<int64_t> RedisClient::eval_script_ints(const std::string& script_sha, const std::string& script_content,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<int64_t>& args, const std::string& key_prefix) {
    const std::vector<std::string> derived_keys = derive_keys(keys, key_prefix);
    return with_fallback(script_content, [&] { return eval_sha_ints(script_sha, derived_keys, args); });
}

}  // namespace vorn
