/*
 * Computes SHA-256 and writes it as hexadecimal text. sha256_hex feeds whole 64-byte blocks
 * straight from the input to a compression function, then one or two padded blocks from a local
 * buffer, carrying eight state words from block to block. The compression is either portable code
 * or, on x86-64 processors that report the needed instructions, a vector version; both take the
 * same arguments and must leave the same state.
 */
#include "scripts/sha256.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// VORN_PORTABLE_SHA256 builds only the portable compression, so that a test
// run on a processor with the SHA extensions still exercises it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VORN_PORTABLE_SHA256)
#include <cpuid.h>
#include <immintrin.h>
#define VORN_SHA_NI 1
#endif

namespace vorn {

namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const unsigned char block[64]) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        // Words are read big-endian whatever the host's byte order: bytes 00 00 01 02 give 0x102.
        // Widening before the shift keeps a high first byte out of the sign bit of int.
        w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
               (uint32_t{block[4 * t + 2]} << 8) | uint32_t{block[4 * t + 3]};
    }
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        // The sums here and in the rounds rely on unsigned arithmetic wrapping modulo 2^32.
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + kRoundConstants[t] + w[t];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the incoming state, not stored over it, which chains each
    // block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#ifdef VORN_SHA_NI

// The same compression with the x86 SHA extensions: four rounds per pair of
// sha256rnds2, the message schedule by sha256msg1/sha256msg2. The state is
// held as the two vectors ABEF and CDGH that the instructions work on.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(uint32_t state[8], const unsigned char block[64]) {
    // Reverses the bytes within each 32-bit lane, since the message words are big-endian and the
    // lanes little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The lane names on the right are written highest lane first.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));  // DCBA
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                         // CDAB
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                       // EFGH
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                               // ABEF
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                    // CDGH
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;

    // A ring of four vectors holds the latest 16 schedule words, in place of the 64-word array of
    // the portable version.
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
    }
    for (int i = 0; i < 16; ++i) {
        if (i >= 4) {
            // w[i % 4] still holds words 4i-16 .. 4i-13 and becomes 4i .. 4i+3.
            const __m128i w7 = _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4);
            // For i = 4 the ring holds words 0 to 15 and w7 is words 9 to 12, the t - 7 terms of
            // words 16 to 19. sha256msg1 supplies the t - 16 and t - 15 terms, and sha256msg2 adds
            // the t - 2 terms, two of which are words it has just made.
            w[i % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]), w7),
                                            w[(i + 3) % 4]);
        }
        __m128i msg = _mm_add_epi32(w[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * i])));
        // Two rounds turn the old ABEF into the new CDGH, so only the new ABEF is computed, and it
        // is written over the old CDGH. The variables thus swap roles here, and the second call
        // swaps them back.
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
        // sha256rnds2 reads only the low two lanes, so the upper two words are moved down for the
        // second pair of rounds.
        msg = _mm_shuffle_epi32(msg, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }

    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
    // Undoes the lane order set up at the start, so the state in memory stays a to h between
    // blocks.
    tmp = _mm_shuffle_epi32(abef, 0x1B);         // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);        // DCHG
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);     // DCBA
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);        // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), cdgh);
}

bool cpu_has_sha_ni() {
    unsigned a, b, c, d;
    // The vector code also uses SSSE3 and SSE4.1 instructions, so the SHA bit alone is not enough.
    // __get_cpuid returns 0 when the processor lacks the leaf.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) {
        return false;
    }
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return false;
    }
    return (b & (1u << 29)) != 0;  // CPUID.(EAX=7,ECX=0):EBX.SHA
}

using CompressFn = void (*)(uint32_t[8], const unsigned char[64]);

// Chosen once, on first use, for the processor the module runs on.
CompressFn pick_compress() {
    // A function-local static is initialized once even when several threads arrive together.
    static const CompressFn chosen = cpu_has_sha_ni() ? compress_sha_ni : compress;
    return chosen;
}

#else

using CompressFn = void (*)(uint32_t[8], const unsigned char[64]);

CompressFn pick_compress() { return compress; }

#endif

}  // namespace

void sha256_hex(const std::string& data, char* out) {
    const CompressFn compress_block = pick_compress();
    uint32_t state[8];
    std::memcpy(state, kInitialHash, sizeof state);

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const size_t size = data.size();
    size_t offset = 0;
    // offset never passes size, so the subtraction cannot wrap.
    for (; size - offset >= 64; offset += 64) {
        compress_block(state, bytes + offset);
    }

    // The tail, one 0x80 byte, zeros up to 56 mod 64, then the bit length
    // big-endian: one block, or two when the tail leaves no room for it.
    unsigned char tail[128] = {};
    // 0 to 63 bytes remain; at 0, as for empty input or exactly 64 bytes, a block of padding alone
    // is still compressed.
    const size_t rest = size - offset;
    std::memcpy(tail, bytes + offset, rest);
    tail[rest] = 0x80;
    // The marker and the length take 9 bytes: a rest of 55 fills one block exactly, while 56 needs
    // a second.
    const size_t tail_len = rest < 56 ? 64 : 128;
    const uint64_t bit_len = static_cast<uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) {
        // Fills from the last byte backwards: 3 bytes of input are 24 bits, so tail[63] becomes
        // 0x18 and the seven bytes before it 0.
        tail[tail_len - 1 - i] = static_cast<unsigned char>(bit_len >> (8 * i));
    }
    compress_block(state, tail);
    if (tail_len == 128) {
        compress_block(state, tail + 64);
    }

    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            // The highest four bits come first, so a word 0x6a09e667 is written as "6a09e667" on
            // any host.
            out[8 * i + j] = kHex[(state[i] >> (28 - 4 * j)) & 0xf];
        }
    }
}

}  // namespace vorn
