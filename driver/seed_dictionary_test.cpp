/*
 * Checks the seed table's form (one-character keys covering space through closing brace once, and
 * distinct capitalised words) and its load phase: on a pipe-only map, that every insert goes out
 * in table order; on a real pool, that every word reads back.
 */
#include "driver/seed_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "driver/driver.h"
#include "testing/pools.h"
#include "testing/wire.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

TEST(SeedDictionaryForm, KeysAreTheCharactersFromSpaceThroughClosingBraceOnce) {
  std::string keys;
  for (const SeedEntry& e : SEED_DICTIONARY) {
    ASSERT_EQ(e.key.size(), 1u) << e.value;
    keys += e.key;
  }
  std::string expected;
  // Builds the characters from space (32) through closing brace (125) in code order, so the sorted
  // keys equal it only when no key repeats and none is missing.
  for (char c = ' '; c <= '}'; ++c) expected += c;
  std::string sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  // Passes only when the table's order differs from the character order; the message is what a
  // failure would mean.
  EXPECT_NE(keys, expected) << "the table follows the characters' order";
}

TEST(SeedDictionaryForm, WordsAreDistinctAndNotInAlphabeticalOrder) {
  std::vector<std::string_view> words;
  for (const SeedEntry& e : SEED_DICTIONARY) words.push_back(e.value);
  // A set built from the 94 words keeps all 94 only when no word repeats.
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), SEED_ENTRY_COUNT);
  EXPECT_FALSE(std::is_sorted(words.begin(), words.end()));
}

TEST(SeedDictionaryForm, EachWordIsACapitalThenLowerCaseWithAtMostOneInnerApostrophe) {
  int with_apostrophe = 0;
  for (const SeedEntry& e : SEED_DICTIONARY) {
    const std::string_view w = e.value;
    SCOPED_TRACE(std::string(w));
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 9u);
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(w[0] >= 'A' && w[0] <= 'Z');
    const auto apostrophes = std::count(w.begin(), w.end(), '\'');
    EXPECT_LE(apostrophes, 1);
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == '\'') {
        // An apostrophe must sit between two lower-case letters, so it is never first (the loop
        // starts at 1) or last.
        EXPECT_TRUE(i + 1 < w.size() && is_lower(w[i - 1]) && is_lower(w[i + 1]));
      } else {
        EXPECT_TRUE(is_lower(w[i]));
      }
    }
    with_apostrophe += apostrophes > 0;
  }
  EXPECT_EQ(with_apostrophe, 9);
}

// Points g_shard_map at a map for one test.
struct GlobalMap {
  // Sets the global for the test and clears it on destruction, so seed_dictionary_load() reaches
  // this map and no later test inherits it.
  explicit GlobalMap(ShardMap* map) { g_shard_map = map; }
  ~GlobalMap() { g_shard_map = nullptr; }
};

TEST(SeedDictionaryLoad, SendsNinetyFourInsertsInTableOrderAndNothingElse) {
  PipeOnlyMap map(4);
  GlobalMap global(map.get());
  ASSERT_TRUE(seed_dictionary_load());

  std::vector<std::vector<std::pair<std::string, std::string>>> per_shard(4);
  for (std::uint64_t shard = 0; shard < 4; ++shard) {
    const auto requests = parse_requests(map.take_requests(shard));
    ASSERT_TRUE(requests) << "shard " << shard << " got bytes that are no requests";
    for (const ParsedRequest& r : *requests) {
      EXPECT_EQ(r.op, OP_INSERT);
      ASSERT_EQ(r.key.size(), 9u) << "one character and eight zero bytes";
      EXPECT_EQ(r.key.substr(1), std::string(8, '\0'));
      per_shard[shard].emplace_back(r.key.substr(0, 1), r.value);
    }
  }
  // 24 + 23 + 23 + 24 = 94, which together with the order check below means each entry went out
  // once.
  EXPECT_EQ(per_shard[0].size(), 24u);
  EXPECT_EQ(per_shard[1].size(), 23u);
  EXPECT_EQ(per_shard[2].size(), 23u);
  EXPECT_EQ(per_shard[3].size(), 24u);

  // Each shard saw its entries in table order.
  std::vector<std::size_t> next(4, 0);
  // Keys are distinct, so matching on the key is unambiguous: each entry must be the next
  // unmatched request on some shard, which holds only if every shard received its entries in table
  // order.
  for (const SeedEntry& e : SEED_DICTIONARY) {
    bool found = false;
    for (std::uint64_t shard = 0; shard < 4 && !found; ++shard) {
      auto& sent = per_shard[shard];
      if (next[shard] < sent.size() && sent[next[shard]].first == e.key) {
        EXPECT_EQ(sent[next[shard]].second, e.value);
        ++next[shard];
        found = true;
      }
    }
    EXPECT_TRUE(found) << "entry '" << e.key << "' was not the next on any shard";
  }
}

TEST(SeedDictionaryLoad, EveryWordReadsBackFromARealPool) {
  TestPool pool(4);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  GlobalMap global(pool.get());
  ASSERT_TRUE(seed_dictionary_load());
  for (const SeedEntry& e : SEED_DICTIONARY) {
    const auto reply = shard_map_lookup(pool.get(), e.key);
    ASSERT_TRUE(reply) << e.key;
    EXPECT_EQ(reply->view(), e.value) << e.key;
  }
}

}  // namespace

}  // namespace pipeshard
