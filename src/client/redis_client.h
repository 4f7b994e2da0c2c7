#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "client/connect_options.h"
#include "client/connection_pool.h"
#include "client/per_process.h"
#include "logging/logging.h"
#include "scripts/script_commands.h"

namespace vorn {

// Everything a client is made from.
struct ClientConfig {
    ConnectOptions options;
    size_t pool_size = 5;
    std::optional<std::string> log_file;  // none: nothing is written to disk
    bool enable_console_logging = false;
};

// A fixed pool of connections to one Redis server, lent out one per attempt
// through ConnectionGuard, and the operations that run on them.
class RedisClient {
public:
    RedisClient(const std::string& host, int port, size_t pool_size, int timeout_ms, const std::string& log_file,
                bool enable_console_logging);
    explicit RedisClient(ClientConfig config);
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
    // The same calls, answering the script's whole reply: an array of integers.
    std::vector<int64_t> eval_sha_ints(const std::string& sha, const std::vector<std::string>& keys,
                                       const std::vector<int64_t>& args);
    std::vector<int64_t> eval_script_ints(const std::string& script_sha, const std::string& script_content,
                                          const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                                          const std::string& key_prefix);
    // Closes every connection; later calls fail with ClientClosedError.
    void close();

    // Whether calls wait by polling, without the host's interpreter lock.
    bool polled() const { return options.polled; }

private:
    // EVALSHA with retries, its reply read by `decode`.
    template <typename Decode>
    auto run_eval_sha(const std::string& sha, const std::vector<std::string>& keys, const std::vector<int64_t>& args,
                      Decode decode) -> decltype(decode(std::declval<const redisReply&>()));
    // Runs `eval` with the keys derived, and once more after loading the
    // script when the server does not hold it.
    template <typename Eval>
    auto with_fallback(const std::string& script_content, Eval eval) -> decltype(eval());

    // The pool of this process: a forked child starts a new one.
    ConnectionPool& current_pool() {
        return pool.get([this] { return std::make_unique<ConnectionPool>(options, pool_size); },
                        [this](pid_t parent, pid_t me) { log_adoption(parent, me); });
    }
    void log_adoption(pid_t parent, pid_t me) const;

    ConnectOptions options;
    size_t pool_size;
    Log log;
    PerProcess<ConnectionPool> pool;
};

}  // namespace vorn
