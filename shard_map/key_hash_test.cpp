/*
 * Checks each key's padded size, wire length and hash against a table, through pad_key,
 * padded_key_length and key_word_hash.
 */
#include "shard_map/key_hash.h"

#include <gtest/gtest.h>

TEST(KeyWordHash, TableOfKeys) {
  struct Case {
    std::string_view key;
    std::uint64_t padded_size;
    std::uint64_t wire_length;
    std::uint64_t hash;
  };
  // The empty key pads to one zero byte, has wire length 0 and hashes to 0. "abcdefgh" shows the
  // exact-multiple case: 9 bytes padded, but 8 on the wire.
  const Case cases[] = {
      {"", 1, 0, 0},
      {"A", 9, 9, 0x533CB615},
      {"abc", 11, 11, 0x769A8867},
      {"abcdefgh", 9, 8, 0x86BC933D},
      {"abcdefghi", 17, 17, 0x1B9DCB58},
      {"123456789", 17, 17, 0x6FCBC682},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = pad_key(c.key, KEY_UNIT);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size, c.padded_size);
    EXPECT_EQ(padded_key_length(c.key, KEY_UNIT), c.wire_length);
    EXPECT_EQ(key_word_hash(key->bytes()), c.hash);
  }
}
