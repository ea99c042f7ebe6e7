#include "wire/key_hash.h"
#include "wire/key_hash_versions.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pipeshard {

namespace {

// CRC-32C (Castagnoli) polynomial, bit-reflected.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// Slicing-by-8 tables. kTables[0][b] is the CRC of the single byte b;
// kTables[k][b] is the CRC of byte b followed by k zero bytes. Built at
// compile time, so they sit in read-only data and cost nothing at start-up.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_tables() {
  CrcTables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr CrcTables kTables = make_tables();

// One CRC-32C step over a 64-bit word, its lowest byte first, from the tables:
// the same value the `crc32` instruction gives for a 64-bit operand.
inline std::uint64_t crc_step_portable(std::uint64_t crc, std::uint64_t word) {
  word ^= crc;
  return kTables[7][word & 0xFFu] ^ kTables[6][(word >> 8) & 0xFFu] ^
         kTables[5][(word >> 16) & 0xFFu] ^ kTables[4][(word >> 24) & 0xFFu] ^
         kTables[3][(word >> 32) & 0xFFu] ^ kTables[2][(word >> 40) & 0xFFu] ^
         kTables[1][(word >> 48) & 0xFFu] ^ kTables[0][word >> 56];
}

#if defined(__x86_64__)
// The same step on the `crc32` instruction.
__attribute__((target("sse4.2"))) inline std::uint64_t crc_step_sse42(std::uint64_t crc,
                                                                       std::uint64_t word) {
  return _mm_crc32_u64(crc, word);
}
#endif

// The little-endian 64-bit word at `p` (any alignment).
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// A buffer of fewer than 8 bytes as one little-endian word, zeros above.
inline std::uint64_t load_short_buffer(const char* p, std::size_t size) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < size; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return word;
}

// The last word of a buffer of `size` >= 8 bytes ending at `end`: the 1..8
// bytes after its last whole word, little-endian with zeros above. It loads the
// buffer's last eight bytes and shifts off the (0 - size) % 8 of them that
// belong to the word before.
inline std::uint64_t load_last_word(const char* end, std::size_t size) {
  return load_word(end - 8) >> (8 * ((0 - size) % 8));
}

// A step takes and gives a 32-bit CRC held in 64 bits, as `crc32` does.
using CrcStep = std::uint64_t (*)(std::uint64_t, std::uint64_t);

// The word hash with a given step. The buffer's words are taken in order until
// one is zero; all are whole but the last, which holds what remains (1 to 8
// bytes). For a padded key every word before the last holds key bytes and the
// last is padding, all zero, so the walk runs to the end and skips that step.
//
// Always inlined, so that in key_word_hash_sse42 the step is compiled for
// SSE4.2 and inlined too. Two words a round: with one, the loop ran slower
// whenever it happened to straddle a 64-byte line; with two it keeps pace
// with bare `crc32` steps wherever it lands (bench/key_hash_bench.cpp, against
// BM_FloorCrcSteps). An odd word goes first, so a short key runs straight
// through.
template <CrcStep Step>
[[gnu::always_inline]] inline std::uint64_t word_hash(std::span<const char> buffer) {
  const std::size_t size = buffer.size();
  const char* p = buffer.data();
  if (size < 8) [[unlikely]] {
    const std::uint64_t word = load_short_buffer(p, size);
    return word == 0 ? 0 : Step(0, word);
  }
  const std::size_t leading_words = (size - 1) / 8;
  const char* const leading_end = p + leading_words * 8;
  std::uint64_t h = 0;
  if (leading_words % 2 != 0) [[likely]] {
    const std::uint64_t word = load_word(p);
    if (word == 0) [[unlikely]] return h;
    h = Step(h, word);
    p += 8;
  }
  for (; p != leading_end; p += 16) {
    const std::uint64_t first = load_word(p);
    if (first == 0) [[unlikely]] return h;
    h = Step(h, first);
    const std::uint64_t second = load_word(p + 8);
    if (second == 0) [[unlikely]] return h;
    h = Step(h, second);
  }
  const std::uint64_t last = load_last_word(buffer.data() + size, size);
  if (last == 0) [[likely]] return h;
  return Step(h, last);
}

}  // namespace

std::optional<std::uint64_t> padded_key_size(std::string_view text, std::uint64_t unit) {
  const std::uint64_t n = text.size();
  const std::uint64_t extra = n % unit == 0 ? 1 : (unit & ~std::uint64_t{7});
  std::uint64_t size;
  if (__builtin_add_overflow(n, extra, &size)) return std::nullopt;
  return size;
}

void pad_key_into(std::string_view text, std::span<char> out) {
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  if (out.size() > text.size()) std::memset(out.data() + text.size(), 0, out.size() - text.size());
}

std::optional<ByteBuffer> pad_key(std::string_view text, std::uint64_t unit) {
  const std::optional<std::uint64_t> size = padded_key_size(text, unit);
  if (!size) return std::nullopt;
  std::optional<ByteBuffer> padded = byte_buffer_new(*size);
  if (!padded) return std::nullopt;
  pad_key_into(text, padded->bytes());
  return padded;
}

std::uint64_t padded_key_length(std::string_view text, std::uint64_t unit) {
  const std::uint64_t n = text.size();
  return n % unit == 0 ? n : n + (unit & ~std::uint64_t{7});
}

namespace detail {

std::uint64_t key_word_hash_portable(std::span<const char> padded_key) {
  return word_hash<crc_step_portable>(padded_key);
}

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) std::uint64_t key_word_hash_sse42(
    std::span<const char> padded_key) {
  return word_hash<crc_step_sse42>(padded_key);
}

bool cpu_has_sse42() {
  static const bool has = [] {
    // Explicit so that the answer is right even before static constructors run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}

#else

// No `crc32` instruction off x86-64: the portable version stands in.
std::uint64_t key_word_hash_sse42(std::span<const char> padded_key) {
  return key_word_hash_portable(padded_key);
}

bool cpu_has_sse42() { return false; }

#endif

}  // namespace detail

namespace {

// The version key_word_hash runs, settled once as the program starts. It is a
// namespace-scope constant rather than a local static because with the guard
// of a local static GCC saves and restores registers on every call, a large
// part of the cost of hashing a one-character key (bench/key_hash_bench.cpp,
// one-byte keys). A call made before this
// file's static initialisation sees false and gets the portable version:
// slower, but the same value.
const bool use_sse42 = detail::cpu_has_sse42();

}  // namespace

std::uint64_t key_word_hash(std::span<const char> padded_key) {
  return use_sse42 ? detail::key_word_hash_sse42(padded_key)
                   : detail::key_word_hash_portable(padded_key);
}

std::uint64_t key_shard(std::span<const char> padded_key, std::uint64_t shard_count) {
  return key_word_hash(padded_key) % shard_count;
}

std::optional<std::uint64_t> key_shard_of(std::string_view key, std::uint64_t shard_count) {
  if (shard_count == 0 || key.find('\0') != std::string_view::npos) return std::nullopt;
  return key_shard(key, shard_count);
}

}  // namespace pipeshard
