#include <string>
#include <vector>

#include "client/redis_client.h"
#include "net/errors.h"
#include "scripts/script_calls.h"

namespace vorn {

ScriptResult eval_script(RedisClient& client, const std::string& script_sha, const std::string& script_content,
                         const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                         const std::string& key_prefix) {
    const std::vector<std::string> derived_keys = derive_keys(keys, key_prefix);
    try {
        return eval_sha(client, script_sha, derived_keys, args);
    } catch (const NoScriptError&) {
    }
    client.logger().warn("NOSCRIPT received, re-loading script...");
    load_script(client, script_content);
    return eval_sha(client, script_sha, derived_keys, args);
}

}  // namespace vorn
