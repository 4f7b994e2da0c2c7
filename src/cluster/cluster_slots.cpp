/*
 * Turns a hiredis CLUSTER SLOTS reply into a list of slot ranges with their masters.
 * parse_cluster_slots checks the reply as a whole, then passes each entry's bounds through
 * slot_bound and its third element through master_address; both report a bad value by throwing
 * through malformed. The result is all or nothing, since the first bad entry discards the ranges
 * gathered so far. Hosts are copied, so the result does not depend on the reply staying alive.
 */
#include "cluster/cluster_slots.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <hiredis/hiredis.h>

#include "cluster/slot.h"

namespace vorn {

namespace {

// Being noreturn lets the callers use a value right after its check without an else branch.
// Entries are counted from 0.
[[noreturn]] void malformed(size_t entry, const std::string& what) {
    throw std::runtime_error("malformed CLUSTER SLOTS reply: entry " + std::to_string(entry) + ": " +
                             what);
}

int slot_bound(const redisReply* element, size_t entry, const char* which) {
    if (element == nullptr || element->type != REDIS_REPLY_INTEGER) {
        malformed(entry, std::string(which) + " slot is not an integer");
    }
    // The range is checked on the wide integer before the cast to int, so a value such as
    // 4294967296 is refused instead of shrinking to slot 0.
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
    // A nil host and a zero-length string both arrive here empty, so one test covers the two
    // forms.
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

std::vector<SlotRange> parse_cluster_slots(const redisReply* reply, std::string_view answering_host) {
    if (reply == nullptr) {
        throw std::runtime_error("malformed CLUSTER SLOTS reply: no reply");
    }
    // Tested before the array check so that the server's own error text reaches the message.
    if (reply->type == REDIS_REPLY_ERROR) {
        throw std::runtime_error("malformed CLUSTER SLOTS reply: error " +
                                 std::string(reply->str, reply->len));
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
        throw std::runtime_error("malformed CLUSTER SLOTS reply: not an array (reply type " +
                                 std::to_string(reply->type) + ")");
    }
    std::vector<SlotRange> ranges;
    std::vector<bool> listed(kClusterSlots, false);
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
        NodeAddress master = master_address(range->element[2], i, answering_host);
        // Marks each slot so an overlap between entries is caught: after 0-5460, an entry
        // 5460-10922 fails at slot 5460. Slots in no entry are accepted as gaps.
        for (int slot = start; slot <= end; ++slot) {
            if (listed[static_cast<size_t>(slot)]) {
                malformed(i, "slot " + std::to_string(slot) + " is listed twice");
            }
            listed[static_cast<size_t>(slot)] = true;
        }
        ranges.push_back(SlotRange{start, end, std::move(master)});
    }
    return ranges;
}

}  // namespace vorn
