/*
 * Inserts every seed entry in table order, trying all even after a failed insert; true only if
 * each insert returned 1.
 */
#include "driver/seed_dictionary.h"

#include "driver/driver.h"
#include "shard_map/shard_map.h"

namespace pipeshard {

bool seed_dictionary_load(ShardMap* map) {
  bool all_written = true;
  for (const SeedEntry& entry : SEED_DICTIONARY) {
    if (shard_map_insert(map, entry.key, entry.value) != 1) all_written = false;
  }
  return all_written;
}

bool seed_dictionary_load() { return seed_dictionary_load(g_shard_map); }

}  // namespace pipeshard
