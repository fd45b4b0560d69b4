/*
 * Hashes a byte range and writes the digest as lower-case hex. digest_hex runs the whole 64-byte
 * blocks straight from the input through a compress function, then a padded copy of the remainder,
 * and prints the resulting state. Both compress functions take and leave the state as eight words
 * in a to h order, so either can continue from what the other left. COMPRESS holds the choice
 * between them, made once during static initialisation, and sha256_hex relies on that having run.
 */
#include "velora/core/sha256.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
// The target attribute enables the SHA instructions for one function only, so the rest of the file
// still runs on CPUs without them.
#define VELORA_SHA256_X86 1
#endif

namespace velora {

namespace {

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using CompressFunction = void (*)(uint32_t state[8], const unsigned char* blocks, size_t count);

// `bits` must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotate_right(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

// Bytes 61 62 63 80 give 0x61626380 whatever the host's byte order. The casts come before the
// shifts because a byte would otherwise promote to signed int, which a shift by 24 can overflow.
inline uint32_t load_big_endian(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Updates `state` in place over `count` contiguous blocks, so a message may be fed in several
// calls as long as the blocks stay in order.
void compress_portable(uint32_t state[8], const unsigned char* blocks, size_t count) {
  for (size_t block = 0; block < count; ++block, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_big_endian(blocks + 4 * i);
    // Each later word depends on words up to 16 places back, so the schedule must be filled in
    // ascending order. Sums wrap modulo 2^32, as SHA-256 requires.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
      const uint32_t choice = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + w[i];
      const uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + majority;
      // The shift runs from h down to a so that each variable is read before it is overwritten; e
      // takes the old d before d is replaced.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef VELORA_SHA256_X86

// The SHA extensions keep the state as ABEF / CDGH halves and take the message schedule four
// words at a time: message vector i is built from vectors i-4 .. i-1 (msg1 of i-4 with i-3,
// plus the words of i-1 shifted in, then msg2 with i-1).
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_instructions(uint32_t state[8],
                                                                           const unsigned char* blocks, size_t count) {
  // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
  // ones.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The lane names in the comments below run from the highest lane to the lowest.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH

  for (size_t block = 0; block < count; ++block, blocks += 64) {
    const __m128i abef_before = state0;
    const __m128i cdgh_before = state1;
    __m128i message[4];
    // Each pass does four rounds, and `message` is a ring of the last four vectors: (i + 1) & 3 is
    // the slot of i-3, reused for i+1, and (i + 3) & 3 is i-1.
    for (int i = 0; i < 16; ++i) {
      __m128i& current = message[i & 3];
      if (i < 4) {
        current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
      }
      __m128i words =
          _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ROUND_CONSTANTS[4 * i])));
      // Two rounds use the low two lanes of `words`. The result is the new ABEF, while the old
      // ABEF serves as the new CDGH, so the variables swap roles here and swap back at the second
      // call.
      state1 = _mm_sha256rnds2_epu32(state1, state0, words);
      if (i >= 3 && i <= 14) {
        __m128i& next = message[(i + 1) & 3];
        // Needs the unmodified words of i-1, so it must run before the msg1 step below overwrites
        // that slot.
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, message[(i + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      words = _mm_shuffle_epi32(words, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, words);
      // Passes 1 to 12 prepare the vectors built in passes 3 to 14; the last one built is vector
      // 15.
      if (i >= 1 && i <= 12) {
        __m128i& previous = message[(i + 3) & 3];
        previous = _mm_sha256msg1_epu32(previous, current);
      }
    }
    state0 = _mm_add_epi32(state0, abef_before);
    state1 = _mm_add_epi32(state1, cdgh_before);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  // Leaves e, f, g, h in memory order for state[4] to state[7].
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// Tests the three features named in the target attribute above; all must be present, or the
// accelerated code could hit an illegal instruction. An unsupported CPUID leaf counts as absent.
bool cpu_has_sha_instructions() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#endif

CompressFunction best_compress() {
#ifdef VELORA_SHA256_X86
  if (cpu_has_sha_instructions()) return compress_sha_instructions;
#endif
  return compress_portable;
}

const CompressFunction COMPRESS = best_compress();

// `out` must have room for 64 characters.
void digest_hex(std::string_view data, char* out, CompressFunction compress) {
  uint32_t state[8];
  std::memcpy(state, INITIAL_STATE, sizeof state);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t whole_blocks = data.size() / 64;
  // Empty input skips this call and the memcpy below, so a null data() is never read.
  if (whole_blocks > 0) compress(state, bytes, whole_blocks);

  // The rest, the 0x80 marker, zeros and the bit length fill one or two final blocks.
  unsigned char tail[128] = {};
  const size_t rest = data.size() - whole_blocks * 64;
  if (rest > 0) std::memcpy(tail, bytes + whole_blocks * 64, rest);
  tail[rest] = 0x80;
  // With 55 bytes left, 55 + 1 + 8 = 64 fits one block; with 56 the length spills into a second.
  const size_t tail_blocks = rest + 1 + 8 <= 64 ? 1 : 2;
  const uint64_t bit_length = static_cast<uint64_t>(data.size()) * 8;
  // Stores the length big-endian in the last eight bytes: "abc" is 24 bits, so tail[63] is 0x18.
  for (int i = 0; i < 8; ++i) tail[tail_blocks * 64 - 1 - i] = static_cast<unsigned char>(bit_length >> (8 * i));
  compress(state, tail, tail_blocks);

  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Takes the most significant byte first, so the hex reads the same on any byte order.
      const unsigned byte = (state[i] >> (24 - 8 * j)) & 0xff;
      *out++ = digits[byte >> 4];
      *out++ = digits[byte & 0x0f];
    }
  }
}

}  // namespace

void sha256_hex(std::string_view data, char* out) { digest_hex(data, out, COMPRESS); }

std::string sha256_hex(std::string_view data) {
  std::string out(SHA256_HEX_LENGTH, '\0');
  sha256_hex(data, out.data());
  return out;
}

namespace detail {

void sha256_hex_portable(std::string_view data, char* out) { digest_hex(data, out, compress_portable); }

// False as well on builds where only the portable function is compiled.
bool sha256_uses_cpu_instructions() { return COMPRESS != compress_portable; }

}  // namespace detail

}  // namespace velora
