/*
 * Keeps the owner of each hash slot as a small index into a table of node addresses. A change
 * takes two steps: index_of finds or makes the table entry for an address, then assign points the
 * slot at it and adjusts the counts. slot_count_ must stay in step with slots_, because a zero
 * count is what marks an entry as free for reuse. There is no locking here, so threads sharing a
 * map that changes have to coordinate outside it.
 */
#include "cluster/slot_map.h"

#include <stdexcept>
#include <string>

#include <hiredis/hiredis.h>

#include "cluster/slot.h"

namespace vorn {

namespace {

void check_slot(int slot) {
    if (slot < 0 || slot >= kClusterSlots) {
        throw std::out_of_range("hash slot " + std::to_string(slot) + " is outside 0..16383");
    }
}

[[noreturn]] void malformed(size_t entry, const std::string& what) {
    throw std::runtime_error("malformed CLUSTER SLOTS reply: entry " + std::to_string(entry) + ": " +
                             what);
}

int slot_bound(const redisReply* element, size_t entry, const char* which) {
    if (element == nullptr || element->type != REDIS_REPLY_INTEGER) {
        malformed(entry, std::string(which) + " slot is not an integer");
    }
    // from_cluster_slots indexes slots_ with this value unchecked, so this test is what keeps it
    // in bounds.
    if (element->integer < 0 || element->integer >= kClusterSlots) {
        malformed(entry, std::string(which) + " slot " + std::to_string(element->integer) +
                             " is outside 0..16383");
    }
    return static_cast<int>(element->integer);
}

NodeAddress master_address(const redisReply* node, size_t entry, std::string_view answering_host) {
    if (node == nullptr || node->type != REDIS_REPLY_ARRAY || node->elements < 2) {
        malformed(entry, "master is not an array of at least [host, port]");
    }
    const redisReply* host = node->element[0];
    const redisReply* port = node->element[1];
    NodeAddress address;
    if (host != nullptr && host->type == REDIS_REPLY_STRING) {
        address.host.assign(host->str, host->len);
    } else if (host == nullptr || host->type != REDIS_REPLY_NIL) {
        malformed(entry, "master host is not a string");
    }
    if (address.host.empty()) address.host.assign(answering_host.data(), answering_host.size());
    if (port == nullptr || port->type != REDIS_REPLY_INTEGER) {
        malformed(entry, "master port is not an integer");
    }
    if (port->integer < 1 || port->integer > 65535) {
        malformed(entry, "master port " + std::to_string(port->integer) + " is outside 1..65535");
    }
    address.port = static_cast<int>(port->integer);
    return address;
}

}  // namespace

SlotMap::SlotMap() : slots_(kClusterSlots, kNone) {}

// Fills a local map, so a throw part way leaves the caller with no half-built result. An empty
// array gives a map without owners.
SlotMap SlotMap::from_cluster_slots(const redisReply* reply, std::string_view answering_host) {
    if (reply == nullptr) {
        throw std::runtime_error("malformed CLUSTER SLOTS reply: no reply");
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        throw std::runtime_error("malformed CLUSTER SLOTS reply: error " +
                                 std::string(reply->str, reply->len));
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
        throw std::runtime_error("malformed CLUSTER SLOTS reply: not an array (reply type " +
                                 std::to_string(reply->type) + ")");
    }
    SlotMap map;
    for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* range = reply->element[i];
        if (range == nullptr || range->type != REDIS_REPLY_ARRAY || range->elements < 3) {
            malformed(i, "not an array of at least [start, end, master]");
        }
        const int start = slot_bound(range->element[0], i, "start");
        const int end = slot_bound(range->element[1], i, "end");
        if (end < start) {
            malformed(i, "range " + std::to_string(start) + "-" + std::to_string(end) +
                             " runs backwards");
        }
        // index_of may hand back an entry that still counts zero slots. The range holds at least
        // one slot, so the loop raises the count before the next index_of call could give the
        // entry away.
        const uint16_t index = map.index_of(master_address(range->element[2], i, answering_host));
        for (int slot = start; slot <= end; ++slot) {
            if (map.slots_[slot] != kNone) {
                malformed(i, "slot " + std::to_string(slot) + " is listed twice");
            }
            map.assign(slot, index);
        }
    }
    return map;
}

const NodeAddress* SlotMap::owner(int slot) const {
    check_slot(slot);
    const uint16_t index = slots_[slot];
    return index == kNone ? nullptr : &nodes_[index];
}

void SlotMap::set(int slot, const NodeAddress& node) {
    check_slot(slot);
    if (node.port < 1 || node.port > 65535) {
        throw std::invalid_argument("port " + std::to_string(node.port) + " is outside 1..65535");
    }
    if (slots_[slot] != kNone && nodes_[slots_[slot]] == node) return;
    // The old owner still holds the slot while index_of searches, so its entry cannot be reused
    // yet. With 16384 single-slot owners, a new address therefore grows the table to 16385
    // entries, still far below kNone.
    assign(slot, index_of(node));
}

void SlotMap::clear(int slot) {
    check_slot(slot);
    assign(slot, kNone);
}

std::vector<NodeAddress> SlotMap::masters() const {
    std::vector<NodeAddress> out;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        // Addresses that lost their last slot stay in nodes_ until overwritten, hence the count
        // test.
        if (slot_count_[i] > 0) out.push_back(nodes_[i]);
    }
    return out;
}

int SlotMap::covered() const {
    int total = 0;
    for (const int count : slot_count_) total += count;
    return total;
}

// Compares addresses rather than indexes, since two equal maps may have numbered their nodes
// differently.
bool operator==(const SlotMap& a, const SlotMap& b) {
    for (int slot = 0; slot < kClusterSlots; ++slot) {
        const NodeAddress* x = a.owner(slot);
        const NodeAddress* y = b.owner(slot);
        if ((x == nullptr) != (y == nullptr) || (x != nullptr && *x != *y)) return false;
    }
    return true;
}

// One pass looks for a live entry with this address and remembers the first free one; reusable
// equal to nodes_.size() means none was free. A match needs a count above zero, so a leftover
// address is treated as free space. The caller must follow with assign, or the entry remains free
// for the next address.
uint16_t SlotMap::index_of(const NodeAddress& node) {
    size_t reusable = nodes_.size();
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (slot_count_[i] > 0 && nodes_[i] == node) return static_cast<uint16_t>(i);
        if (slot_count_[i] == 0 && reusable == nodes_.size()) reusable = i;
    }
    if (reusable < nodes_.size()) {
        nodes_[reusable] = node;
        return static_cast<uint16_t>(reusable);
    }
    nodes_.push_back(node);
    slot_count_.push_back(0);
    return static_cast<uint16_t>(nodes_.size() - 1);
}

// Expects a valid slot and either kNone or an index from index_of. Moving a slot from node 0 to
// node 1 turns counts {3, 2} into {2, 3}; when both indexes are the same, the two steps cancel
// out.
void SlotMap::assign(int slot, uint16_t index) {
    const uint16_t old = slots_[slot];
    if (old != kNone) --slot_count_[old];
    if (index != kNone) ++slot_count_[index];
    slots_[slot] = index;
}

}  // namespace vorn
