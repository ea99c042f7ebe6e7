// The seed dictionary: the fixed content loaded into the pool at every start.
// One entry for each printable ASCII character from the space through the
// closing brace (the tilde has none), each keyed to a made-up word.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

struct SeedEntry {
  std::string_view key;
  std::string_view value;
};

inline constexpr std::size_t SEED_ENTRY_COUNT = 94;

// In load order, which follows neither the keys' characters nor the words'
// alphabetical order.
extern const std::array<SeedEntry, SEED_ENTRY_COUNT> SEED_DICTIONARY;

// The load phase: inserts every entry into g_shard_map, in table order, and
// reads nothing back. Returns true when every insert was written whole.
// REQUIRES: g_shard_map has been set.
bool seed_dictionary_load();
