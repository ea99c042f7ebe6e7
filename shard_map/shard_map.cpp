// The lower layer's named functions: each a thin call into spawning (the
// pool's start and end) or into the request engine.
#include "shard_map/shard_map.h"

#include <optional>
#include <utility>

#include "shard_map/engine.h"
#include "shard_map/map_record.h"
#include "shard_map/spawn.h"
#include "shard_map/worker_link.h"
#include "wire/protocol.h"

namespace pipeshard {

// Each ShardError enumerator has its own case; the final return covers only a value outside them,
// such as static_cast<ShardError>(200).
const char* shard_error_name(ShardError error) {
  switch (error) {
    case ShardError::NONE:
      return "no error";
    case ShardError::REFUSED_INPUT:
      return "refused input";
    case ShardError::NO_WORKER:
      return "no such worker";
    case ShardError::NO_MEMORY:
      return "out of memory";
    case ShardError::WORKER_GONE:
      return "worker gone";
    case ShardError::TIMED_OUT:
      return "timed out";
    case ShardError::BUSY:
      return "busy";
    case ShardError::BROKEN:
      return "worker out of step";
    case ShardError::NOT_OWNER:
      return "not this process's pool";
    case ShardError::NO_WORKER_PROGRAM:
      return "no worker program";
  }
  return "unknown error";
}

ShardMap* shard_map_create_with(const ShardMapOptions& options, ShardError* error) {
  return detail::pool_spawn(options, error);
}

// Starts from SHARD_MAP_PLAIN, so the pool has indexed and coalesced off. Only the count is taken
// from the caller. No error pointer is passed, so a nullptr result gives no reason.
ShardMap* shard_map_create(std::uint64_t count) {
  ShardMapOptions options = SHARD_MAP_PLAIN;
  options.shard_count = count;
  return shard_map_create_with(options);
}

// A slot stays nullptr when its worker could not be started. The first such slot makes the pool
// incomplete.
bool shard_map_is_complete(const ShardMap* map) {
  if (map == nullptr) return false;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    if (map->workers[index] == nullptr) return false;
  }
  return true;
}

void shard_map_kill_workers(const ShardMap* map) { detail::pool_kill_workers(map); }

// pool_release_workers is handed the whole map, so the engine memory, the workers array and the
// map itself are freed only after it returns.
void shard_map_destroy(ShardMap* map) {
  if (map == nullptr) return;
  detail::pool_release_workers(*map);
  detail::engine_memory_free(map->engine_memory);
  delete[] map->workers;
  delete map;
}

std::uint64_t shard_map_shard_count(const ShardMap* map) {
  return map != nullptr ? map->shard_count : 0;
}

ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait) {
  return detail::engine_send(handle, padded_key, value, header, reply, wait);
}

ShardResult shard_map_put(ShardMap* map, std::string_view key, std::string_view value,
                          ShardWait wait) {
  // The result starts as NONE with shard 0. The engine writes into it through the one-element
  // spans below, and that is why engine_run's return value is not used here.
  ShardResult result;
  // A zero byte is refused first, whatever the pool.
  if (detail::holds_zero_byte(key) || detail::holds_zero_byte(value)) {
    result.error = ShardError::REFUSED_INPUT;
    return result;
  }
  // The entry lives in this frame, and put.puts points at it. It only has to outlive engine_run,
  // which has returned before this function does.
  const ShardEntry entry{key, value};
  detail::Requests put;
  put.op = OP_INSERT;
  put.puts = {&entry, 1};
  put.errors = {&result.error, 1};
  put.shards = {&result.shard, 1};
  put.single = true;
  detail::engine_run(map, put, wait);
  return result;
}

ShardResult shard_map_get(ShardMap* map, std::string_view key, ShardWait wait) {
  ShardResult result;
  if (detail::holds_zero_byte(key)) {
    result.error = ShardError::REFUSED_INPUT;
    return result;
  }
  detail::Requests get;
  get.op = OP_LOOKUP;
  // The span points at the parameter `key`, so the engine reads the caller's bytes without copying
  // them into a request of its own.
  get.keys = {&key, 1};
  get.results = {&result, 1};
  get.single = true;
  detail::engine_run(map, get, wait);
  return result;
}

int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value) {
  // Every failure kind becomes 0. A caller that needs the kind must call shard_map_put.
  return shard_map_put(map, key, value).error == ShardError::NONE ? 1 : 0;
}

std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key) {
  ShardResult result = shard_map_get(map, key);
  if (result.error != ShardError::NONE) return std::nullopt;
  // A found key's buffer is moved out. An empty stored value gives an empty buffer, which stays
  // distinct from the missing-key reply below.
  if (result.found) return std::move(result.value);
  // A missing key is the empty text with its terminator: one zero byte.
  std::optional<ByteBuffer> missing = byte_buffer_new(NOT_FOUND_REPLY_LENGTH);
  // If the allocation fails, `missing` is nullopt and is returned as is. The caller then sees the
  // same result as for any failure.
  if (missing) missing->data.get()[0] = '\0';
  return missing;
}

ShardError shard_map_put_many(ShardMap* map, std::span<const ShardEntry> entries,
                              std::span<ShardError> errors, ShardWait wait) {
  // The sizes are checked before engine_run, so on a mismatch no entry is sent and `errors` is
  // left untouched.
  if (entries.size() != errors.size()) return ShardError::REFUSED_INPUT;
  detail::Requests put;
  put.op = OP_INSERT;
  put.puts = entries;
  put.errors = errors;
  return detail::engine_run(map, put, wait);
}

ShardError shard_map_get_many(ShardMap* map, std::span<const std::string_view> keys,
                              std::span<ShardResult> results, ShardWait wait) {
  if (keys.size() != results.size()) return ShardError::REFUSED_INPUT;
  detail::Requests get;
  get.op = OP_LOOKUP;
  get.keys = keys;
  get.results = results;
  // engine_run returns the batch's summary: NONE, or the kind of the first entry that failed.
  return detail::engine_run(map, get, wait);
}

}  // namespace pipeshard
