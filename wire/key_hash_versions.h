// The two versions behind key_word_hash, callable on their own, so that the
// tests can hold every version to the same table and the benchmark can time
// each (bench/key_hash_bench.cpp). Not installed.
#pragma once

#include <cstdint>
#include <span>

namespace pipeshard::detail {

// REQUIRES for key_word_hash_sse42: cpu_has_sse42().
std::uint64_t key_word_hash_portable(std::span<const char> padded_key);
std::uint64_t key_word_hash_sse42(std::span<const char> padded_key);
bool cpu_has_sse42();

}  // namespace pipeshard::detail
