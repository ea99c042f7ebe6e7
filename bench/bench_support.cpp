#include "bench/bench_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

FloorPeer floor_peer_spawn(void (*serve)(int request_fd, int reply_fd)) {
  int request[2];
  int reply[2];
  if (pipe(request) != 0) return {-1, -1, -1};
  if (pipe(reply) != 0) {
    close(request[0]);
    close(request[1]);
    return {-1, -1, -1};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(request[1]);
    close(reply[0]);
    serve(request[0], reply[1]);
    _exit(0);
  }
  close(request[0]);
  close(reply[1]);
  if (pid < 0) {
    close(request[1]);
    close(reply[0]);
    return {-1, -1, -1};
  }
  return {pid, request[1], reply[0]};
}

void floor_peer_release(FloorPeer& peer) {
  if (peer.pid <= 0) return;
  kill(peer.pid, SIGKILL);
  waitpid(peer.pid, nullptr, 0);
  close(peer.request_fd);
  close(peer.reply_fd);
  peer = {-1, -1, -1};
}

}  // namespace pipeshard
