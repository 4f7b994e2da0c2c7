/*
 * Logs the script's length, not its text, then has the client's execute run the SCRIPT LOAD
 * exchange and return the digest.
 */
#include <string>

#include "client/redis_client.h"
#include "scripts/script_calls.h"

namespace vorn {

std::string load_script(RedisClient& client, const std::string& script) {
    const Log& log = client.logger();
    log.debug("load_script: content_len={}", script.size());
    return client.execute([&](Connection& connection) { return send_script_load(connection, script, log); });
}

}  // namespace vorn
