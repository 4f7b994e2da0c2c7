#pragma once

// Which master serves each hash slot, as one cluster node reported it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/node_address.h"

struct redisReply;

namespace vorn {

// The owner of every one of the 16384 slots, or none. A plain value: copy it
// to keep a snapshot, compare two maps with ==. Each distinct address is
// stored once, whatever the number of its slots.
class SlotMap {
public:
    // Every slot without an owner.
    SlotMap();

    // The map a CLUSTER SLOTS reply describes. The reply is an array of
    // [start, end, master, replica...] entries, each node being an array
    // [host, port, id, ...] whose leading two elements are used here. A node
    // listed with an empty or nil host is the node that answered:
    // `answering_host` (the host the query was sent to) stands in for it.
    // Slots the reply does not list have no owner.
    // Throws std::runtime_error "malformed CLUSTER SLOTS reply: ..." naming
    // the entry and what is wrong with it: not an array, a range that is
    // not integers within 0..16383 or runs backwards, a master that is not
    // [host string, port 1..65535, ...], a slot listed twice.
    static SlotMap from_cluster_slots(const redisReply* reply, std::string_view answering_host);

    // The owner of `slot`, or nullptr when it has none. The pointer stays
    // valid until the map is next changed or destroyed.
    // Throws std::out_of_range for a slot outside 0..16383.
    const NodeAddress* owner(int slot) const;

    // Makes `node` the owner of `slot`. Throws std::out_of_range for a slot
    // outside 0..16383 and std::invalid_argument for a port outside 1..65535.
    void set(int slot, const NodeAddress& node);

    // Leaves `slot` without an owner. Throws std::out_of_range as owner() does.
    void clear(int slot);

    // The distinct addresses that own at least one slot, in the order they
    // first became owners.
    std::vector<NodeAddress> masters() const;

    // How many slots have an owner; kClusterSlots when the map is complete.
    int covered() const;

    friend bool operator==(const SlotMap& a, const SlotMap& b);
    friend bool operator!=(const SlotMap& a, const SlotMap& b) { return !(a == b); }

private:
    static constexpr uint16_t kNone = 0xFFFF;

    uint16_t index_of(const NodeAddress& node);  // finds or adds the entry
    void assign(int slot, uint16_t index);

    // nodes_[i] owns slot_count_[i] slots; an entry whose count drops to zero
    // is reused for the next new address, so at most one entry per slot (plus
    // one) ever exists.
    std::vector<NodeAddress> nodes_;
    std::vector<int> slot_count_;
    std::vector<uint16_t> slots_;  // per slot: an index into nodes_, or kNone
};

}  // namespace vorn
