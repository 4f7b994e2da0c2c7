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

#include "client/client_options.h"
#include "cluster/redirect.h"
#include "cluster/topology.h"
#include "logging/logging.h"
#include "net/connect_options.h"
#include "net/node_address.h"
#include "net/per_process.h"
#include "scripts/script_commands.h"

namespace vorn {

// A client of a Redis Cluster: each call goes to the master that serves its
// keys' slot, following MOVED and ASK, with a pool of connections per node.
class RedisClusterClient {
public:
    // Checks the options, sets up the log, then reads the slot map from the
    // first of the seed nodes that answers.
    RedisClusterClient(std::vector<NodeAddress> seeds, const ClientOptions& client_options);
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
    class EvalRequest;

    // Runs `attempt(Connection&)` on every master in turn, under the retry
    // policy; a failure is rethrown with the node's name before its message.
    template <typename Attempt>
    void on_every_master(Attempt&& attempt);

    // Runs EVALSHA where the keys live. With `script`, a node that does not
    // hold the script gets it loaded and the call is sent again there.
    // The reply is read by `decode`.
    template <typename Decode>
    auto route(const std::string& sha, const std::vector<std::string>& keys, const std::vector<int64_t>& args,
               const std::string* script, Decode decode) -> decltype(decode(std::declval<const redisReply&>()));
    // The steps of a routed call. Each runs `exchange(Connection&)` on a
    // connection to one node through on_node, which sets `stale_map` when the
    // connection was lost, so the next attempt reads the slot map again.
    template <typename Exchange>
    auto on_node(ClusterNode& node, bool& stale_map, Exchange&& exchange)
        -> decltype(exchange(std::declval<Connection&>()));
    // Sends the call to `node`, after ASKING when `ask` is set.
    ReplyPtr send(ClusterNode& node, EvalRequest& request, bool ask, bool& stale_map);
    // Loads the script on `node`, which answered NOSCRIPT.
    void reload(ClusterNode& node, const std::string& script, bool& stale_map);
    // The node a redirection to `target` sends the call to next: after MOVED
    // the map is updated and read again; after ASK, `ask` is set, for this
    // call only.
    std::shared_ptr<ClusterNode> follow(Topology& nodes, const Redirect& redirect, const NodeAddress& target,
                                        bool& ask);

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
