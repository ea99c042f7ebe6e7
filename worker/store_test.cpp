#include "worker/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pipeshard {

namespace {

// Keys that share their first eight bytes, "prefix__" and a number.
std::string numbered_key(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "prefix__%09d", i);
  return text;
}
std::optional<std::string> found_value(ShardStore& store, std::string_view key) {
  const StoreNode* node = store_find(store, key);
  if (node == nullptr) return std::nullopt;
  return std::string(node->value());
}

// A list store and an indexed store fed the same puts. After each put, both
// answer the key just put alike; each time the index has finished a doubling,
// and at the end, every key put so far and every probe is looked up in both,
// and both hold the same entries in the same order. `moving` counts the
// lookups made while the index was still emptying the table it outgrew.
struct StorePair {
  ShardStore list;
  ShardStore indexed;
  std::vector<std::string> keys;
  std::uint64_t moving = 0;

  StorePair() { indexed.indexed = true; }
  ~StorePair() {
    store_release(list);
    store_release(indexed);
  }

  void check(std::string_view key) {
    moving += indexed.index.old_slots != nullptr ? 1 : 0;
    ASSERT_EQ(found_value(indexed, key), found_value(list, key)) << "key '" << key << "'";
  }
  void check_all(const std::vector<std::string>& probes) {
    for (const std::string& key : keys) ASSERT_NO_FATAL_FAILURE(check(key));
    for (const std::string& key : probes) ASSERT_NO_FATAL_FAILURE(check(key));
    const StoreNode* a = list.head;
    const StoreNode* b = indexed.head;
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
      ASSERT_EQ(a->key(), b->key());
      ASSERT_EQ(a->value(), b->value());
    }
    ASSERT_EQ(a, nullptr);
    ASSERT_EQ(b, nullptr);
  }
  void put(std::string_view key, std::string_view value, const std::vector<std::string>& probes) {
    const bool was_moving = indexed.index.old_slots != nullptr;
    const StorePut listed = store_put(list, key, value);
    ASSERT_EQ(store_put(indexed, key, value), listed);
    ASSERT_NE(listed, StorePut::NO_MEMORY);
    if (listed == StorePut::APPENDED) keys.emplace_back(key);
    ASSERT_EQ(indexed.tail->key(), list.tail->key());
    ASSERT_NO_FATAL_FAILURE(check(key));
    if (was_moving && indexed.index.old_slots == nullptr) {
      ASSERT_NO_FATAL_FAILURE(check_all(probes));
    }
  }
};

TEST(IndexedStore, AnswersAsTheListDoes) {
  struct Put {
    std::string key;
    std::string value;
  };
  const struct {
    const char* name;
    std::vector<Put> puts;
    std::vector<std::string> probes;  // Keys looked up beside those put.
  } cases[] = {
      {"replacing keeps the order",
       {{"one", "1"}, {"two", "2"}, {"three", "3"}, {"two", "II"}, {"one", ""}},
       {"on", "twoo"}},
      {"prefixes",
       {{"ab", "2"}, {"a", "1"}, {"abc", "3"}, {"abcdefgh", "8"}, {"abcdefghi", "9"}},
       {"", "b", "abcd", "abcdefg", "abcdefghij"}},
      {"keys sharing their first eight bytes",
       {{"abcdefgh", "0"}, {"abcdefghX", "1"}, {"abcdefghY", "2"}, {"abcdefghXYZ", "3"},
        {"abcdefghXYW", "4"}, {"abcdefghXYZ", "5"}},
       {"abcdefgi", "abcdefghZ", "abcdefghXY", "abcdefghXYV", "abcdefghXYZW"}},
      {"the empty key",
       {{"", "nothing"}, {"x", "y"}, {"", ""}},
       {"\x01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorePair stores;
    for (const Put& put : c.puts) ASSERT_NO_FATAL_FAILURE(stores.put(put.key, put.value, c.probes));
    ASSERT_NO_FATAL_FAILURE(stores.check_all(c.probes));
  }
}

TEST(IndexedStore, AnswersAsTheListDoesAcrossSeveralDoublings) {
  // Keys sharing their first eight bytes, enough for nine doublings of the
  // index; every third put replaces a key put earlier, which, while a
  // doubling is under way, may still sit in the outgrown table only.
  constexpr int kKeys = 6000;
  const std::vector<std::string> probes = {numbered_key(kKeys), numbered_key(-1), "prefix__", ""};
  StorePair stores;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_NO_FATAL_FAILURE(stores.put(numbered_key(i), std::to_string(i), probes));
    if (i % 3 == 2) {
      ASSERT_NO_FATAL_FAILURE(stores.put(numbered_key(i / 2), "again" + std::to_string(i), probes));
    }
  }
  ASSERT_NO_FATAL_FAILURE(stores.check_all(probes));
  EXPECT_GE(stores.indexed.index.capacity, 2u * kKeys);
  EXPECT_LE(stores.indexed.index.capacity, 4u * kKeys);
  EXPECT_GT(stores.moving, 0u) << "no lookup was made while the index was growing";
}

// An entry in the layout of one whose key or value is 4 GiB or more (its
// sizes in front of its key), built with small texts, as the worker reads
// such an entry.
detail::EntryText large_text(std::string_view key, std::string_view value) {
  detail::EntryText text;
  text.large = true;
  text.key_size = key.size();
  text.value_size = value.size();
  const StoreLargeSizes sizes{key.size(), value.size()};
  const std::string bytes =
      std::string(reinterpret_cast<const char*>(&sizes), sizeof sizes) + std::string(key) + std::string(value);
  std::optional<ByteBuffer> block = byte_buffer_new(bytes.size());
  if (!block) std::abort();
  std::memcpy(block->data.get(), bytes.data(), bytes.size());
  text.block = std::move(*block);
  return text;
}

// Entries too large for the node's 32-bit sizes keep theirs in their text;
// they are found, missed and replaced like any other, and a replacement may
// move an entry from one layout to the other in its place in the list.
TEST(StoreLargeEntries, ActLikeAnyOtherAndChangeLayoutInPlace) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "list");
    ShardStore store;
    store.indexed = indexed;
    const std::string long_key = "a key longer than eight bytes";
    ASSERT_EQ(detail::store_put_text(store, large_text(long_key, "large layout")), StorePut::APPENDED);
    ASSERT_EQ(detail::store_put_text(store, large_text("short", "")), StorePut::APPENDED);
    ASSERT_EQ(store_put(store, "k", "v"), StorePut::APPENDED);
    EXPECT_EQ(found_value(store, long_key), "large layout");
    EXPECT_EQ(found_value(store, "short"), "");
    EXPECT_EQ(store_find(store, long_key)->key_size, STORE_LARGE_TEXT);
    for (const char* absent : {"a key longer than eight byteS", "a key longer than eight byte", "a key lo", "shor"}) {
      EXPECT_EQ(store_find(store, absent), nullptr) << absent;
    }
    ASSERT_EQ(store_put(store, long_key, "small again"), StorePut::REPLACED);
    ASSERT_EQ(detail::store_put_text(store, large_text("k", "now large")), StorePut::REPLACED);
    EXPECT_EQ(store_find(store, long_key)->key_size, long_key.size());
    std::vector<std::pair<std::string, std::string>> entries;
    for (const StoreNode* n = store.head; n != nullptr; n = n->next) entries.emplace_back(n->key(), n->value());
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(entries, (Entries{{long_key, "small again"}, {"short", ""}, {"k", "now large"}}));
    store_release(store);
  }
}

}  // namespace

}  // namespace pipeshard
