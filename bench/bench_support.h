// Processes for the benchmarks: a pool of real workers that is torn down
// again, and the floor's peer, a child on two plain pipes that runs a loop
// written as plainly as possible.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "shard_map/shard_map_internal.h"
#include "testing/pools.h"

namespace pipeshard {

// shard_map_create(count); nullptr unless every worker started. Released with
// release_pool (testing/pools.h).
ShardMap* bench_pool_new(std::uint64_t count);

// The parent's view of a floor peer: it writes requests to `request_fd` and
// reads replies from `reply_fd`. Both pipes are plain and blocking.
struct FloorPeer {
  pid_t pid;
  int request_fd;
  int reply_fd;
};

// Forks a child that runs `serve(request_read_fd, reply_write_fd)` and ends
// when it returns or this process dies. pid is -1 when the pipes or the fork
// failed.
FloorPeer floor_peer_spawn(void (*serve)(int request_fd, int reply_fd));
void floor_peer_release(FloorPeer& peer);

// bench_pool_new for a pool whose workers keep a hash index beside their
// lists when `indexed` is set, and move requests and replies in runs
// (ShardMapOptions::coalesced) when `coalesced` is.
ShardMap* bench_pool_new_with(std::uint64_t count, bool indexed, bool coalesced = false);

}  // namespace pipeshard
