#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

#include "client/client_options.h"
#include "client/retry.h"
#include "logging/logging.h"
#include "net/connect_options.h"
#include "net/connection_pool.h"
#include "net/per_process.h"

namespace vorn {

// A fixed pool of connections to one Redis server, lent out one per attempt
// through ConnectionGuard. The script calls that run on it are in
// scripts/script_calls.h.
class RedisClient {
public:
    // Checks the options, sets up the log, then opens every connection, one
    // after the other; the first failure is thrown.
    explicit RedisClient(const ClientOptions& client_options);
    ~RedisClient();

    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    std::string ping();
    // Closes every connection; later calls fail with ClientClosedError.
    void close();

    // Whether calls wait by polling, without the host's interpreter lock.
    bool polled() const { return options.polled; }

    // Runs `attempt(Connection&)` under the retry policy, each attempt on one
    // of this process's connections.
    template <typename Attempt>
    auto execute(Attempt&& attempt) -> decltype(attempt(std::declval<Connection&>())) {
        return execute_on(current_pool(), log, attempt);
    }
    const Log& logger() const { return log; }

private:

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
