#include <string>
#include <vector>

#include "net/errors.h"
#include "client/redis_client.h"

namespace vorn {

ScriptResult RedisClient::eval_script(const std::string& script_sha, const std::string& script_content,
                                      const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                                      const std::string& key_prefix) {
    const std::vector<std::string> derived_keys = derive_keys(keys, key_prefix);
    try {
        return eval_sha(script_sha, derived_keys, args);
    } catch (const NoScriptError&) {
    }
    log.warn("NOSCRIPT received, re-loading script...");
    load_script(script_content);
    return eval_sha(script_sha, derived_keys, args);
}

}  // namespace vorn
