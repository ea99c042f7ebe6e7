// Pools for the benchmarks that look inside them: real workers, torn down
// again with the test helpers. The floor's peer, a child on two plain pipes
// that runs a loop written as plainly as possible, is bench_common.h's.
#pragma once

#include <cstdint>

#include "bench/bench_common.h"
#include "shard_map/shard_map_internal.h"
#include "testing/pools.h"

namespace pipeshard {

// shard_map_create(count); nullptr unless every worker started. Released with
// release_pool (testing/pools.h).
ShardMap* bench_pool_new(std::uint64_t count);

// bench_pool_new for a pool whose workers keep a hash index beside their
// lists when `indexed` is set, and move requests and replies in runs
// (ShardMapOptions::coalesced) when `coalesced` is.
ShardMap* bench_pool_new_with(std::uint64_t count, bool indexed, bool coalesced = false);

}  // namespace pipeshard
