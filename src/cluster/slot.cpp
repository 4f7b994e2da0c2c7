/*
 * Computes the hash slot of a key, or the one slot shared by a call's keys. key_hash_slot narrows
 * the key to its hash tag and reduces the crc16 of that to a slot, and keys_hash_slot compares the
 * results key by key. The CRC table is built at compile time, so there is no start-up order to
 * respect.
 */
#include "cluster/slot.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace vorn {

namespace {

constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // For byte 1, seven shifts take 0x0100 to 0x8000; the eighth drops the top bit and
            // leaves 0x1021.
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();

static_assert(kCrc16Table[1] == 0x1021 && kCrc16Table[255] == 0x1EF0,
              "CRC-16/XMODEM table");

}  // namespace

uint16_t crc16(const char* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xFF]);
    }
    return crc;
}

int key_hash_slot(std::string_view key) {
    const size_t open = key.find('{');
    if (open != std::string_view::npos) {
        // The search stops at the first closing brace, so "{{a}}" hashes "{a".
        const size_t close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    // The mask equals a modulo only because kClusterSlots is a power of two: 0x31C3 & 0x3FFF is
    // slot 12739.
    return crc16(key.data(), key.size()) & (kClusterSlots - 1);
}

int keys_hash_slot(const std::vector<std::string>& keys) {
    int slot = -1;
    for (size_t i = 0; i < keys.size(); ++i) {
        const int here = key_hash_slot(keys[i]);
        // The message can name key 0 because the keys before i all share its slot.
        if (slot >= 0 && here != slot) {
            throw std::invalid_argument(fmt::format(
                "the keys of one call must hash to one cluster slot: key 0 is in slot {}, key {} in slot {}", slot, i,
                here));
        }
        slot = here;
    }
    return slot;
}

}  // namespace vorn
