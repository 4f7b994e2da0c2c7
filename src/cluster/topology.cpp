/*
 * Tracks which node serves each slot and keeps a connection pool per node. refresh lets one caller
 * at a time run read_slot_map, which asks nodes in turn and rebuilds the tables from the first
 * usable answer, while moved corrects single slots in between. Lookups hand out shared pointers
 * copied under mutex, so a node outlives its removal from the tables for as long as someone uses
 * it. refresh_mutex is taken before mutex, and mutex is not held while a node is being queried.
 */
#include "cluster/topology.h"

#include <algorithm>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "client/connection_guard.h"
#include "cluster/cluster_slots.h"
#include "cluster/slot.h"
#include "net/error_reply.h"
#include "net/errors.h"
#include "net/request_encoder.h"

namespace vorn {

ConnectOptions node_options(const ConnectOptions& base, const NodeAddress& address) {
    ConnectOptions options = base;
    options.host = address.host;
    options.port = address.port;
    return options;
}

// The pool is built from the options member, so options must stay declared before pool in the
// struct.
ClusterNode::ClusterNode(const NodeAddress& address, const ConnectOptions& base, size_t pool_size)
    : address(address), options(node_options(base, address)), pool(options, pool_size) {}

Topology::Topology(std::vector<NodeAddress> seeds, ConnectOptions base, size_t pool_size, const Log& log)
    : seeds(std::move(seeds)), base(std::move(base)), pool_size(pool_size), log(log), slot_owner(kClusterSlots) {}

// The slot is not range-checked here: callers must pass 0..16383.
std::shared_ptr<ClusterNode> Topology::owner(int slot) {
    std::lock_guard<std::mutex> lock(mutex);
    return slot_owner[static_cast<size_t>(slot)];
}

std::shared_ptr<ClusterNode> Topology::any_master() {
    std::lock_guard<std::mutex> lock(mutex);
    if (master_list.empty()) {
        return nullptr;
    }
    // With three masters the picks run 0, 1, 2, 0. Relaxed order is enough for a plain counter,
    // since mutex guards the list.
    return master_list[turn.fetch_add(1, std::memory_order_relaxed) % master_list.size()];
}

std::vector<std::shared_ptr<ClusterNode>> Topology::masters() {
    std::lock_guard<std::mutex> lock(mutex);
    return master_list;
}

std::shared_ptr<ClusterNode> Topology::node(const NodeAddress& address) {
    std::lock_guard<std::mutex> lock(mutex);
    return node_locked(address);
}

// The caller must hold mutex. A node first made after close() gets its pool closed at once, so a
// late lookup does not bring back an open pool.
std::shared_ptr<ClusterNode> Topology::node_locked(const NodeAddress& address) {
    std::shared_ptr<ClusterNode>& found = nodes[{address.host, address.port}];
    if (!found) {
        found = std::make_shared<ClusterNode>(address, base, pool_size);
        if (closed) {
            found->pool.close();
        }
    }
    return found;
}

// Corrects this one slot only; master_list is left as it is until the next refresh rebuilds it.
void Topology::moved(int slot, const NodeAddress& address) {
    std::lock_guard<std::mutex> lock(mutex);
    slot_owner[static_cast<size_t>(slot)] = node_locked(address);
}

void Topology::refresh() {
    std::unique_lock<std::mutex> running(refresh_mutex, std::try_to_lock);
    if (!running.owns_lock()) {
        // Another caller is reading the map right now: its result will do.
        std::lock_guard<std::mutex> wait(refresh_mutex);
        return;
    }
    read_slot_map();
}

void Topology::read_slot_map() {
    std::vector<NodeAddress> candidates;
    for (const auto& master : masters()) {
        candidates.push_back(master->address);
    }
    candidates.insert(candidates.end(), seeds.begin(), seeds.end());

    std::string last_failure = "no node to ask";
    // When every node refused this client for good (TLS), so does the cluster.
    bool refused_everywhere = !candidates.empty();
    for (const NodeAddress& address : candidates) {
        // This may add a seed to the node table; the swap after a successful read removes it again
        // unless it is a master.
        std::shared_ptr<ClusterNode> asked = node(address);
        std::vector<SlotRange> ranges;
        try {
            ConnectionGuard guard(asked->pool, log);
            RequestEncoder request(2);
            request.add("CLUSTER");
            request.add("SLOTS");
            ReplyPtr reply = guard.get().exchange(std::string_view(request.data(), request.size()),
                                                  "Redis CLUSTER SLOTS command failed (Network error?)");
            if (reply->type == REDIS_REPLY_ERROR) {
                throw_error_reply(reply->str, fmt::format("CLUSTER SLOTS error from {}: {}", asked->describe(),
                                                          reply->str));
            }
            ranges = parse_cluster_slots(reply.get(), address.host);
        } catch (const ConnectionError& e) {
            last_failure = fmt::format("{}: {}", asked->describe(), e.what());
            // One failure of another kind turns this false for good, so the final error is thrown
            // only when every candidate failed with FinalConnectionError.
            refused_everywhere = refused_everywhere && dynamic_cast<const FinalConnectionError*>(&e) != nullptr;
            continue;
        } catch (const ResponseError& e) {
            if (!e.retryable()) {
                throw;
            }
            last_failure = e.what();
            refused_everywhere = false;
            continue;
        }

        // Locking only now keeps the old map readable during the query, and readers see either the
        // old tables or the new ones.
        std::lock_guard<std::mutex> lock(mutex);
        // Built beside nodes because node_locked still has to find the existing entries there;
        // emptying nodes first would replace the pools and lose their open connections.
        std::map<std::pair<std::string, int>, std::shared_ptr<ClusterNode>> kept;
        master_list.clear();
        std::fill(slot_owner.begin(), slot_owner.end(), nullptr);
        int covered = 0;
        for (const SlotRange& range : ranges) {
            std::shared_ptr<ClusterNode>& node = kept[{range.master.host, range.master.port}];
            if (!node) {
                node = node_locked(range.master);
                master_list.push_back(node);
            }
            // The end slot is included, hence the + 1: 0-5460 fills 5461 entries and adds 5461 to
            // covered.
            std::fill(slot_owner.begin() + range.start, slot_owner.begin() + range.end + 1, node);
            covered += range.end - range.start + 1;
        }
        // Nodes that serve no slot any more (gone, or now replicas) are
        // dropped; callers still talking to one keep it until they are done.
        nodes.swap(kept);
        log.debug("Cluster slot map read from {}: {} masters, {} slots covered", asked->describe(),
                  master_list.size(), covered);
        return;
    }
    const std::string message =
        fmt::format("Redis Connection Failed: no cluster node answered CLUSTER SLOTS ({})", last_failure);
    if (refused_everywhere) {
        throw FinalConnectionError(message);
    }
    throw ConnectionError(message);
}

void Topology::close() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the same lock as the walk, so a node is either in the table and closed below, or
    // created later and closed by node_locked.
    closed = true;
    for (auto& entry : nodes) {
        entry.second->pool.close();
    }
}

// A blocking lock could hang forever in a forked child, where the thread that held mutex no longer
// exists.
void Topology::drop_inherited() noexcept {
    // The node table is walked only when no thread of the parent was changing
    // it at the fork; otherwise its sockets stay open, unused, in this process.
    if (!mutex.try_lock()) {
        return;
    }
    for (auto& entry : nodes) {
        entry.second->pool.drop_inherited();
    }
    mutex.unlock();
}

}  // namespace vorn
