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
#include "client/per_process.h"
#include "cluster/slot_map.h"
#include "cluster/topology.h"
#include "logging/logging.h"
#include "scripts/script_commands.h"

namespace vorn {

struct ClusterConfig {
    std::vector<NodeAddress> seeds;
    ConnectOptions options;  // everything but the address, for every node
    size_t pool_size = 5;    // connections per node
    std::optional<std::string> log_file;
    bool enable_console_logging = false;
};

// A client of a Redis Cluster: each call goes to the master that serves its
// keys' slot, following MOVED and ASK, with a pool of connections per node.
class RedisClusterClient {
public:
    explicit RedisClusterClient(ClusterConfig config);
    ~RedisClusterClient();

    RedisClusterClient(const RedisClusterClient&) = delete;
    RedisClusterClient& operator=(const RedisClusterClient&) = delete;

    // "PONG" when every master answers it; otherwise throws, naming the node.
    std::string ping();
    // Loads the script on every master and returns its digest.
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
    void close();

private:
    // Runs EVALSHA where the keys live. With `script`, a node that does not
    // hold the script gets it loaded and the call is sent again there.
    // The reply is read by `decode`.
    template <typename Decode>
    auto route(const std::string& sha, const std::vector<std::string>& keys, const std::vector<int64_t>& args,
               const std::string* script, Decode decode) -> decltype(decode(std::declval<const redisReply&>()));
    // The nodes of this process: a forked child starts anew.
    Topology& current_topology() {
        return topology.get([this] { return std::make_unique<Topology>(seeds, options, pool_size, log); },
                            [this](pid_t parent, pid_t me) { log_adoption(parent, me); });
    }
    void log_adoption(pid_t parent, pid_t me) const;

    std::vector<NodeAddress> seeds;
    ConnectOptions options;
    size_t pool_size;
    Log log;
    PerProcess<Topology> topology;
};

}  // namespace vorn
