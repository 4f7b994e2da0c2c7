#pragma once

#include <cstddef>
#include <string>

namespace vorn {

constexpr size_t kSha256HexLen = 64;

// SHA-256 (FIPS 180-4) of every byte of `data`, as 64 lowercase hex digits
// written to out[0..63], with no terminator.
void sha256_hex(const std::string& data, char* out);

}  // namespace vorn
