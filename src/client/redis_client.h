#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/connection.h"

struct redisContext;

namespace vorn {

// What a script returns: its first two integers, the second as a double.
using ScriptResult = std::pair<int64_t, double>;

// A fixed pool of blocking connections to one Redis server, lent out one per
// attempt through ConnectionGuard, and the operations that run on them.
class RedisClient {
public:
    RedisClient(const std::string& host, int port, size_t pool_size, int timeout_ms, const std::string& log_file,
                bool enable_console_logging);
    ~RedisClient();

    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    std::string ping();
    std::string load_script(const std::string& script);
    ScriptResult eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                          const std::vector<int64_t>& args);
    ScriptResult eval_script(const std::string& script_sha, const std::string& script_content,
                             const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                             const std::string& key_prefix);

private:
    friend class ConnectionGuard;

    redisContext* acquire_connection();
    void release_connection(redisContext* ctx);
    // Reopens a borrowed connection that can no longer carry a command.
    void revive_connection(redisContext* ctx);

    Endpoint endpoint;  // host, port and connect timeout
    std::deque<redisContext*> pool;
    size_t pool_size;
    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    bool shutting_down = false;
};

}  // namespace vorn
