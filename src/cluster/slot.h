#pragma once

// Hash slots of Redis Cluster: which of the 16384 slots a key belongs to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

constexpr int kClusterSlots = 16384;

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final
// xor), the checksum Redis Cluster hashes keys with. "123456789" gives 0x31C3.
uint16_t crc16(const char* data, size_t len);

// The slot of `key`, 0..16383, as the server computes it: when the key holds
// a '{' followed later by a '}' with at least one byte between them, only the
// bytes between the first '{' and the first '}' after it are hashed (the hash
// tag); otherwise, and for an empty tag "{}", the whole key is hashed. Keys
// are bytes: any value, including NUL, is allowed.
int key_hash_slot(std::string_view key);

// The slot every key of one call lives in, or -1 for a call without keys.
// Throws std::invalid_argument when two keys hash to different slots: a
// cluster node would refuse the call (CROSSSLOT).
int keys_hash_slot(const std::vector<std::string>& keys);

}  // namespace vorn
