#include "wire/key_hash.h"
#include "wire/key_hash_versions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pipeshard {

namespace {

using HashFn = std::uint64_t (*)(std::span<const char>);

// CRC-32C one bit at a time, eight shifts a byte: written from the polynomial
// alone so that it shares nothing with the code under test.
std::uint32_t crc32c_bitwise(std::uint32_t crc, std::string_view bytes) {
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0x82F63B78u : 0u);
  }
  return crc;
}

// What the word hash of `key`'s padded form must be: the CRC, from 0 and with
// no final inversion, of the key's bytes zero-filled to whole 8-byte words.
std::uint64_t reference_word_hash(std::string_view key) {
  std::string words(key);
  words.resize((key.size() + 7) / 8 * 8, '\0');
  return crc32c_bitwise(0, words);
}

// Every version of the hash, each run through the same tests below.
struct HashVersion {
  const char* name;
  HashFn hash;
  bool needs_sse42;
};
constexpr HashVersion kHashVersions[] = {
    {"Dispatched", key_word_hash, false},
    {"Portable", detail::key_word_hash_portable, false},
    {"Sse42", detail::key_word_hash_sse42, true},
};

class KeyWordHashVersion : public ::testing::TestWithParam<HashVersion> {
 protected:
  void SetUp() override {
    if (GetParam().needs_sse42 && !detail::cpu_has_sse42()) GTEST_SKIP() << "CPU has no SSE4.2";
  }
  std::uint64_t hash(std::span<const char> bytes) const { return GetParam().hash(bytes); }
};

INSTANTIATE_TEST_SUITE_P(EveryVersion, KeyWordHashVersion, ::testing::ValuesIn(kHashVersions),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
  std::string_view key;
  std::uint64_t padded_size;
  std::uint64_t wire_length;
  std::uint64_t hash;
  std::uint64_t shard;  // of 4
};

constexpr KeyCase kKeyCases[] = {
    {"", 1, 0, 0, 0},
    {"A", 9, 9, 0x533CB615, 1},
    {"abc", 11, 11, 0x769A8867, 3},
    {"abcdefgh", 9, 8, 0x86BC933D, 1},
    {"abcdefghi", 17, 17, 0x1B9DCB58, 0},
    {"123456789", 17, 17, 0x6FCBC682, 2},
};

TEST_P(KeyWordHashVersion, TableOfKeys) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.key);
    auto key = pad_key(c.key, KEY_UNIT);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size, c.padded_size);
    EXPECT_EQ(key->view().substr(0, c.key.size()), c.key);
    EXPECT_EQ(key->view().substr(c.key.size()), std::string(c.padded_size - c.key.size(), '\0'));
    EXPECT_EQ(padded_key_length(c.key, KEY_UNIT), c.wire_length);
    const std::uint64_t h = hash(key->bytes());
    EXPECT_EQ(h, c.hash);
    EXPECT_EQ(key_shard(key->bytes(), 4), c.shard);
    EXPECT_EQ(key_shard_of(c.key, 4), c.shard);
  }
}

TEST(PadKey, OtherUnits) {
  // Only the unit's bits above the low three count towards the padding.
  struct Case {
    std::string_view key;
    std::uint64_t unit;
    std::uint64_t padded_size;
    std::uint64_t wire_length;
  };
  const Case cases[] = {
      {"abc", 1, 4, 3},     // every length is a multiple: copy and terminator
      {"abcde", 4, 5, 5},   // 4 & ~7 == 0: no zero byte added at all
      {"abcde", 12, 13, 13},
      {"abc", 16, 19, 19},
      {"abcdefghijklmnop", 16, 17, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " unit " << c.unit);
    auto key = pad_key(c.key, c.unit);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size, c.padded_size);
    EXPECT_EQ(key->view().substr(0, c.key.size()), c.key);
    EXPECT_EQ(key->view().substr(c.key.size()), std::string(c.padded_size - c.key.size(), '\0'));
    EXPECT_EQ(padded_key_length(c.key, c.unit), c.wire_length);
  }
}

TEST(PadKey, SizeBeyondMemoryIsNullopt) {
  // Neither text is read: the allocation fails (or the size overflows) first.
  const char byte = 'x';
  const std::string_view huge(&byte, std::uint64_t{1} << 60);
  EXPECT_FALSE(pad_key(huge, KEY_UNIT));
  EXPECT_FALSE(pad_key("abcdefghi", std::numeric_limits<std::uint64_t>::max()));
}

TEST(BitwiseReference, StandardCheckValue) {
  EXPECT_EQ(~crc32c_bitwise(~0u, "123456789"), 0xE3069283u);
}

TEST_P(KeyWordHashVersion, MatchesBitwiseReference) {
  std::vector<std::string> keys;
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> nonzero_byte(1, 255);
  for (std::size_t length = 0; length <= 64; ++length) {
    for (int i = 0; i < 20; ++i) {
      std::string key(length, '\0');
      for (char& c : key) c = static_cast<char>(nonzero_byte(rng));
      keys.push_back(std::move(key));
    }
  }
  // Every byte value in every position of a word, and in a word of its own.
  for (int b = 1; b <= 255; ++b) {
    for (std::size_t length = 1; length <= 9; ++length) keys.emplace_back(length, static_cast<char>(b));
  }

  for (const auto& key : keys) {
    auto padded = pad_key(key, KEY_UNIT);
    ASSERT_TRUE(padded);
    ASSERT_EQ(hash(padded->bytes()), reference_word_hash(key))
        << "key of " << key.size() << " bytes, first byte " << (key.empty() ? 0 : +key[0] & 0xFF);
    // The key's own bytes, with no zero byte among them, hash as its padded
    // form does: routing needs no padded copy.
    ASSERT_EQ(hash(key), reference_word_hash(key)) << "unpadded key of " << key.size() << " bytes";
  }
}

TEST_P(KeyWordHashVersion, StopsAtFirstZeroWord) {
  std::string buffer("abcdefgh\0\0\0\0\0\0\0\0ijklmnop", 24);
  EXPECT_EQ(hash(buffer), 0x86BC933Du);
}

TEST_P(KeyWordHashVersion, ReadsNoBytePastTheBuffer) {
  // Each buffer is its own exact-size heap block, so the sanitizer build
  // reports any read beyond it. Unpadded texts end inside a non-zero word,
  // which the hash must assemble from the bytes that are there.
  std::string text;
  for (std::size_t length = 0; length <= 40; ++length) {
    SCOPED_TRACE(length);
    auto padded = pad_key(text, KEY_UNIT);
    ASSERT_TRUE(padded);
    const std::vector<char> unpadded(text.begin(), text.end());
    EXPECT_EQ(hash(padded->bytes()), reference_word_hash(text));
    EXPECT_EQ(hash(unpadded), reference_word_hash(text));
    text.push_back(static_cast<char>('a' + length % 26));
  }
}

TEST(KeyWordHash, OneCharacterKeysSpreadOverFourShards) {
  std::uint64_t per_shard[4] = {};
  for (int c = 0x20; c <= 0x7D; ++c) {
    const char text = static_cast<char>(c);
    ++per_shard[key_shard_of(std::string_view(&text, 1), 4).value()];
  }
  EXPECT_EQ(per_shard[0], 24u);
  EXPECT_EQ(per_shard[1], 23u);
  EXPECT_EQ(per_shard[2], 23u);
  EXPECT_EQ(per_shard[3], 24u);
}

}  // namespace

}  // namespace pipeshard
