/*
 * Pads keys into zeroed buffers and hashes them one 64-bit word at a time with a bitwise CRC-32C,
 * stopping at the first all-zero word so that padding never changes the hash; every hash entry
 * point runs that same loop.
 */
#include "shard_map/key_hash.h"

#include <algorithm>
#include <cstring>

// Placeholder bit-by-bit version; the table-driven and SSE4.2 versions replace it.

namespace {

// Feeds the word's 64 bits in lowest bit first, through the reflected CRC-32C polynomial.
std::uint32_t crc32c_word(std::uint32_t crc, std::uint64_t word) {
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t bit = (crc ^ static_cast<std::uint32_t>(word)) & 1u;
    crc = (crc >> 1) ^ (bit ? 0x82F63B78u : 0u);
    word >>= 1;
  }
  return crc;
}

}  // namespace

std::optional<ByteBuffer> pad_key(std::string_view text, std::uint64_t unit) {
  const std::uint64_t n = text.size();
  // A length that is a multiple of unit gains one zero byte; any other gains unit & ~7 bytes. With
  // unit 8, "abc" takes 11 bytes and "abcdefgh" takes 9.
  const std::uint64_t size = n % unit == 0 ? n + 1 : n + (unit & ~std::uint64_t{7});
  std::optional<ByteBuffer> padded = byte_buffer_new(size);
  if (!padded) return std::nullopt;
  std::memset(padded->data.get(), 0, size);
  if (n != 0) std::memcpy(padded->data.get(), text.data(), n);
  return padded;
}

std::uint64_t padded_key_length(std::string_view text, std::uint64_t unit) {
  const std::uint64_t n = text.size();
  // Same rule as pad_key, except that a multiple of unit keeps its own length.
  return n % unit == 0 ? n : n + (unit & ~std::uint64_t{7});
}

std::uint64_t key_word_hash_portable(std::span<const char> padded_key) {
  std::uint32_t h = 0;
  for (std::size_t offset = 0; offset < padded_key.size(); offset += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, padded_key.data() + offset, std::min<std::size_t>(8, padded_key.size() - offset));
    // Padding reads as zero words. The hash starts at 0 with no final xor, so the empty key hashes
    // to 0.
    if (word == 0) break;
    h = crc32c_word(h, word);
  }
  return h;
}

std::uint64_t key_word_hash_sse42(std::span<const char> padded_key) {
  return key_word_hash_portable(padded_key);
}

bool cpu_has_sse42() { return false; }

std::uint64_t key_word_hash(std::span<const char> padded_key) {
  return key_word_hash_portable(padded_key);
}
