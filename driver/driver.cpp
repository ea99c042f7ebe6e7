#include "driver/driver.h"

#include <signal.h>

#include <cstdlib>

#include "driver/seed_dictionary.h"

ShardMap* g_shard_map = nullptr;

void kill_workers() {
  if (g_shard_map == nullptr) return;
  for (std::uint64_t index = 0; index < g_shard_map->shard_count; ++index) {
    const WorkerHandle* worker = g_shard_map->workers[index];
    if (worker != nullptr) kill(worker->pid, SIGKILL);
  }
}

int pipeshard_main() {
  ShardMap* map = shard_map_create(SHARD_COUNT);
  g_shard_map = map;
  std::atexit(kill_workers);
  // Workers that did start are still swept at exit; a pool that is short of
  // a shard cannot hold the store, and that is a failure.
  if (!shard_map_is_complete(map)) return 1;
  return seed_dictionary_load() ? 0 : 1;
}
