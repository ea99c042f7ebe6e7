// Batches: many requests in flight to every worker at once.
#include <algorithm>

#include "shard_map/shard_map.h"
#include "shard_map/shard_map_internal.h"

namespace pipeshard {

namespace {

// What is left of `wait` once `spent_ns` of it has gone.
ShardWait rest_of(ShardWait wait, std::int64_t started_ns) {
  if (wait.timeout.count() < 0) return wait;
  const std::int64_t spent_ms = (pipe_clock_ns() - started_ns) / 1'000'000;
  wait.timeout = std::max(std::chrono::milliseconds(0), wait.timeout - std::chrono::milliseconds(spent_ms));
  return wait;
}

}  // namespace

ShardError shard_map_put_many(ShardMap* map, std::span<const ShardEntry> entries,
                              std::span<ShardError> errors, ShardWait wait) {
  if (entries.size() != errors.size()) return ShardError::REFUSED_INPUT;
  const std::int64_t started = pipe_clock_ns();
  ShardError first = ShardError::NONE;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    errors[i] = shard_map_put(map, entries[i].key, entries[i].value, rest_of(wait, started)).error;
    if (first == ShardError::NONE) first = errors[i];
  }
  return first;
}

ShardError shard_map_get_many(ShardMap* map, std::span<const std::string_view> keys,
                              std::span<ShardResult> results, ShardWait wait) {
  if (keys.size() != results.size()) return ShardError::REFUSED_INPUT;
  const std::int64_t started = pipe_clock_ns();
  ShardError first = ShardError::NONE;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    results[i] = shard_map_get(map, keys[i], rest_of(wait, started));
    if (first == ShardError::NONE) first = results[i].error;
  }
  return first;
}

}  // namespace pipeshard
