// Uses the store through the installed headers alone: starts the pool, loads
// the seed dictionary, inserts, looks up, and sweeps the workers at exit.
#include <driver/driver.h>
#include <driver/seed_dictionary.h>
#include <shard_map/key_hash.h>
#include <shard_map/shard_map.h>
#include <worker/protocol.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Prints key=value; a reply of NOT_FOUND_REPLY_LENGTH bytes starting with a zero byte prints as
// `(missing)`, whose 9 characters give the width.
void print_lookup(std::string_view key) {
  const std::optional<ByteBuffer> reply = shard_map_lookup(g_shard_map, key);
  // With no reply at all, the placeholder text is printed as the value.
  const std::string_view value = reply ? reply->view() : std::string_view("(no reply)");
  const bool missing = reply && reply->size == NOT_FOUND_REPLY_LENGTH && value[0] == '\0';
  std::printf("%.*s=%.*s\n", static_cast<int>(key.size()), key.data(),
              static_cast<int>(missing ? 9 : value.size()), missing ? "(missing)" : value.data());
}

}  // namespace

int main() {
  ShardMap* map = shard_map_create(SHARD_COUNT);
  g_shard_map = map;
  // Registered before any check can return 1, so kill_workers runs on every return from main.
  std::atexit(kill_workers);
  if (!shard_map_is_complete(map) || !seed_dictionary_load()) return 1;
  // Anything other than 1 from the insert ends the run with status 1.
  if (shard_map_insert(map, "abc", "hello") != 1) return 1;

  print_lookup("abc");
  print_lookup("u");
  print_lookup("nope");
  const std::optional<ByteBuffer> padded = pad_key("abc", KEY_UNIT);
  if (!padded) return 1;
  const std::uint64_t hash = key_word_hash(padded->bytes());
  // The shard is the hash modulo SHARD_COUNT; %08 pads the hash to at least eight hex digits.
  std::printf("abc: hash 0x%08" PRIx64 " shard %" PRIu64 "\n", hash, hash % SHARD_COUNT);
  std::printf("%zu seed entries, %zu-byte request header\n", SEED_ENTRY_COUNT, sizeof(RequestHeader));
  return 0;
}
