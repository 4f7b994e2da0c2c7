#pragma once

// Which master serves each hash slot, as one cluster node reported it.

#include <string_view>
#include <vector>

#include "net/node_address.h"

struct redisReply;

namespace vorn {

// Slots start..end, both included, and the master that serves them.
struct SlotRange {
    int start;
    int end;
    NodeAddress master;
};

// The ranges a CLUSTER SLOTS reply lists, in its order. The reply is an
// array of [start, end, master, replica...] entries, each node being an
// array [host, port, id, ...] whose leading two elements are used here. A
// node listed with an empty or nil host is the node that answered:
// `answering_host` (the host the query was sent to) stands in for it.
// Throws std::runtime_error "malformed CLUSTER SLOTS reply: ..." naming the
// entry and what is wrong with it: not an array, a range that is not
// integers within 0..16383 or runs backwards, a master that is not
// [host string, port 1..65535, ...], a slot listed twice.
std::vector<SlotRange> parse_cluster_slots(const redisReply* reply, std::string_view answering_host);

}  // namespace vorn
