/*
 * Builds shard maps for benchmarks and returns one only when shard_map_is_complete says every
 * worker started; an incomplete map is released with release_pool, and nullptr is returned
 * instead.
 */
#include "bench/bench_support.h"

namespace pipeshard {

ShardMap* bench_pool_new(std::uint64_t count) {
  ShardMap* map = shard_map_create(count);
  if (map != nullptr && !shard_map_is_complete(map)) {
    release_pool(map);
    return nullptr;
  }
  return map;
}

ShardMap* bench_pool_new_with(std::uint64_t count, bool indexed, bool coalesced) {
  ShardMapOptions options;
  options.shard_count = count;
  options.indexed = indexed;
  options.coalesced = coalesced;
  ShardMap* map = shard_map_create_with(options);
  if (map != nullptr && !shard_map_is_complete(map)) {
    release_pool(map);
    return nullptr;
  }
  return map;
}

}  // namespace pipeshard
