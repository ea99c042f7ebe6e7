// Key padding and the word hash that routes a key to its shard.
//
// A key travels and is hashed in its padded form: its bytes followed by zero
// bytes. The hash takes the padded key in whole 64-bit little-endian words,
// one CRC-32C step (the SSE4.2 `crc32` instruction's, Castagnoli polynomial,
// no inversions) per word, and stops at the first word that is entirely zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "byte_buffer.h"

namespace pipeshard {

inline constexpr std::uint64_t KEY_UNIT = 8;

// Returns the padded form of `text` (n bytes, no zero byte among them):
//   n a multiple of `unit`: a copy of the text with its terminator, n + 1 bytes;
//   otherwise: the text followed by (unit & ~7) zero bytes, n + 8 for unit 8.
// Returns nullopt when memory is short or the padded size would not fit in
// 64 bits. REQUIRES: unit > 0.
std::optional<ByteBuffer> pad_key(std::string_view text, std::uint64_t unit);

// The size of pad_key's buffer for `text`, or nullopt when it would not fit in
// 64 bits. REQUIRES: unit > 0.
std::optional<std::uint64_t> padded_key_size(std::string_view text, std::uint64_t unit);

// Writes the padded form of `text` into `out`: the text, then zero bytes.
// REQUIRES: out.size() == *padded_key_size(text, unit) for the unit meant.
void pad_key_into(std::string_view text, std::span<char> out);

// The number of bytes of the padded form of `text` that go on the wire:
// n when n is a multiple of `unit`, otherwise n + (unit & ~7).
// REQUIRES: unit > 0.
std::uint64_t padded_key_length(std::string_view text, std::uint64_t unit);

// The word hash of a padded key, a 32-bit value widened to 64 bits. Reads no
// byte outside `padded_key`: a word that the buffer ends inside is assembled
// from the bytes that are there, zero past them. So a key's own bytes, when
// no zero byte is among them, hash as its padded form does. Uses the SSE4.2
// instruction when the CPU has it (checked once), the portable version
// otherwise; both give equal values.
std::uint64_t key_word_hash(std::span<const char> padded_key);

// The shard that a padded key routes to in a pool of `shard_count` shards:
// its word hash modulo the count. The one place where routing is decided, so
// that the shard map, the shell and the tests always agree.
// REQUIRES: shard_count > 0.
std::uint64_t key_shard(std::span<const char> padded_key, std::uint64_t shard_count);

// key_shard for a key as a caller holds it, hashed as it stands (see
// key_word_hash). nullopt when `shard_count` is 0 or the key holds a zero
// byte.
std::optional<std::uint64_t> key_shard_of(std::string_view key, std::uint64_t shard_count);

}  // namespace pipeshard
