// Stand-ins for the library's request calls with error kinds and deadlines,
// built on shard_map_insert and shard_map_lookup, for the shell to use until
// the library offers them. They cannot tell the error kinds apart, nor keep a
// deadline or a cancel flag.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>

#include "driver/driver.h"
#include "shard_map/key_hash.h"
#include "shard_map/shard_map.h"

// Ordered kinds of failure for a request; NONE is zero, so a default-built ShardResult reads as
// success.
enum class ShardError : std::uint8_t { NONE = 0, REFUSED_INPUT, NO_WORKER, NO_MEMORY, WORKER_GONE, TIMED_OUT, BUSY, BROKEN, NOT_OWNER };

// Gives a fixed lowercase name for each kind, and "?" for a value outside the enum, such as one
// cast from a stray integer.
inline const char* shard_error_name(ShardError error) {
  switch (error) {
    case ShardError::NONE: return "none";
    case ShardError::REFUSED_INPUT: return "refused input";
    case ShardError::NO_WORKER: return "no worker";
    case ShardError::NO_MEMORY: return "no memory";
    case ShardError::WORKER_GONE: return "worker gone";
    case ShardError::TIMED_OUT: return "timed out";
    case ShardError::BUSY: return "busy";
    case ShardError::BROKEN: return "broken";
    case ShardError::NOT_OWNER: return "not owner";
  }
  return "?";
}

struct ShardMapOptions {
  std::uint64_t shard_count = 4;
  bool indexed = false;
};

// A negative timeout means waiting with no limit; it is ShardWait's default, and a null cancel
// means no flag is watched.
inline constexpr std::chrono::milliseconds SHARD_WAIT_FOREVER{-1};
struct ShardWait {
  std::chrono::milliseconds timeout = SHARD_WAIT_FOREVER;
  const volatile std::sig_atomic_t* cancel = nullptr;
};

struct ShardResult {
  ShardError error = ShardError::NONE;
  bool found = false;
  std::uint64_t shard = 0;
  ByteBuffer value;
};

// Pads the key to KEY_UNIT, hashes the padded bytes and takes them modulo SHARD_COUNT; a key that
// cannot be padded goes to shard 0.
inline std::uint64_t shard_calls_route(std::string_view key) {
  const std::optional<ByteBuffer> padded = pad_key(key, KEY_UNIT);
  return padded ? key_word_hash(padded->bytes()) % SHARD_COUNT : 0;
}

inline ShardResult shard_map_put(ShardMap* map, std::string_view key, std::string_view value, ShardWait = {}) {
  ShardResult result;
  result.shard = shard_calls_route(key);
  // Any insert result other than 1 is reported as WORKER_GONE; the ShardWait argument is not read.
  if (shard_map_insert(map, key, value) != 1) result.error = ShardError::WORKER_GONE;
  return result;
}

inline ShardResult shard_map_get(ShardMap* map, std::string_view key, ShardWait = {}) {
  ShardResult result;
  result.shard = shard_calls_route(key);
  std::optional<ByteBuffer> reply = shard_map_lookup(map, key);
  if (!reply) {
    result.error = ShardError::WORKER_GONE;
  } else if (reply->size == NOT_FOUND_REPLY_LENGTH && reply->data.get()[0] == '\0') {
    result.found = false;
  } else {
    result.found = true;
    result.value = *std::move(reply);
  }
  return result;
}

inline ShardMap* pipeshard_start(const ShardMapOptions& options = {}, ShardError* error = nullptr) {
  ShardMap* map = shard_map_create(options.shard_count);
  g_shard_map = map;
  // Registered before the completeness check, so kill_workers runs at exit whether or not the
  // start succeeded.
  std::atexit(kill_workers);
  if (shard_map_is_complete(map)) return map;
  kill_workers();
  if (error != nullptr) *error = ShardError::WORKER_GONE;
  return nullptr;
}

inline bool pipeshard_open_standard_descriptors() { return true; }
