#include <cstring>
#include <string>
#include <vector>

#include "client/errors.h"
#include "client/redis_client.h"
#include "scripts/sha256.h"

namespace vorn {

ScriptResult RedisClient::eval_script(const std::string& script_sha, const std::string& script_content,
                                      const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                                      const std::string& key_prefix) {
    std::vector<std::string> derived_keys;
    derived_keys.reserve(keys.size());
    for (const std::string& key : keys) {
        // Each derived key is sized once and its digits written in place.
        std::string& derived = derived_keys.emplace_back(key_prefix.size() + kSha256HexLen, '\0');
        std::memcpy(&derived[0], key_prefix.data(), key_prefix.size());
        sha256_hex(key, &derived[key_prefix.size()]);
    }

    try {
        return eval_sha(script_sha, derived_keys, args);
    } catch (const NoScriptError&) {
    }
    log.warn("NOSCRIPT received, re-loading script...");
    load_script(script_content);
    return eval_sha(script_sha, derived_keys, args);
}

}  // namespace vorn
