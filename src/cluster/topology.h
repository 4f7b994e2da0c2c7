#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "net/connect_options.h"
#include "net/connection_pool.h"
#include "net/node_address.h"

namespace vorn {

// The options of a connection to the node at `address`: `base`'s, but for
// where to connect.
ConnectOptions node_options(const ConnectOptions& base, const NodeAddress& address);

// One cluster node and the connections to it, opened as they are needed.
struct ClusterNode {
    ClusterNode(const NodeAddress& address, const ConnectOptions& base, size_t pool_size);

    NodeAddress address;
    ConnectOptions options;
    ConnectionPool pool;

    std::string describe() const { return options.describe(); }
};

// Which node serves each hash slot, and the nodes themselves. Nodes are
// shared: a caller keeps the one it talks to alive even when a refresh drops
// it from the map meanwhile.
class Topology {
public:
    Topology(std::vector<NodeAddress> seeds, ConnectOptions base, size_t pool_size, const Log& log);

    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // The master serving `slot`, or null when none is known.
    std::shared_ptr<ClusterNode> owner(int slot);
    // Some master, taking turns; null when none is known.
    std::shared_ptr<ClusterNode> any_master();
    std::vector<std::shared_ptr<ClusterNode>> masters();
    // The node at `address`, known or new.
    std::shared_ptr<ClusterNode> node(const NodeAddress& address);
    // A MOVED redirection: `slot` now lives at `address`.
    void moved(int slot, const NodeAddress& address);

    // Reads the slot map (CLUSTER SLOTS) from the first node that answers:
    // the known masters, then the seeds. Nodes that no longer serve a slot
    // are dropped. Only one refresh runs at a time; a caller that finds one
    // running waits for it and takes its map. Throws ConnectionError when no
    // node answers, ResponseError when a node refuses the query.
    void refresh();

    void close();
    // Frees every connection without locks and without sending anything,
    // for a forked child.
    void drop_inherited() noexcept;

private:
    void read_slot_map();
    std::shared_ptr<ClusterNode> node_locked(const NodeAddress& address);

    const std::vector<NodeAddress> seeds;
    const ConnectOptions base;
    const size_t pool_size;
    const Log& log;

    std::mutex mutex;  // guards the members below
    std::vector<std::shared_ptr<ClusterNode>> slot_owner;
    std::map<std::pair<std::string, int>, std::shared_ptr<ClusterNode>> nodes;
    std::vector<std::shared_ptr<ClusterNode>> master_list;
    bool closed = false;

    std::atomic<size_t> turn{0};
    std::mutex refresh_mutex;
};

}  // namespace vorn
