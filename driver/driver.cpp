#include "driver/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "driver/seed_dictionary.h"

namespace pipeshard {

ShardMap* g_shard_map = nullptr;

void kill_workers() { shard_map_kill_workers(g_shard_map); }

bool pipeshard_open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

ShardMap* pipeshard_start(const ShardMapOptions& options, ShardError* error) {
  ShardError ignored;
  ShardError& out = error != nullptr ? *error : ignored;
  if (g_shard_map != nullptr) {
    out = ShardError::BUSY;
    return nullptr;
  }
  ShardMap* map = shard_map_create_with(options, &out);
  if (map == nullptr) return nullptr;
  // A pool that is short of a shard cannot hold the store.
  if (!shard_map_is_complete(map)) {
    shard_map_destroy(map);
    // A program that could not be run says so; any other start that failed, WORKER_GONE.
    if (out != ShardError::NO_WORKER_PROGRAM) out = ShardError::WORKER_GONE;
    return nullptr;
  }
  static bool sweep_registered = false;
  if (!sweep_registered) {
    if (std::atexit(kill_workers) != 0) {
      shard_map_destroy(map);
      out = ShardError::NO_MEMORY;
      return nullptr;
    }
    sweep_registered = true;
  }
  g_shard_map = map;
  return map;
}

void pipeshard_stop() {
  ShardMap* map = g_shard_map;
  // Emptied first, so that the exit sweep never reaches a released pool.
  g_shard_map = nullptr;
  shard_map_destroy(map);
}

int pipeshard_main() {
  if (pipeshard_start(SHARD_MAP_PLAIN) == nullptr) return 1;
  return seed_dictionary_load(g_shard_map) ? 0 : 1;
}

}  // namespace pipeshard
