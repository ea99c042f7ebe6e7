#include "driver/seed_dictionary.h"

#include "driver/driver.h"
#include "shard_map/shard_map.h"

bool seed_dictionary_load() {
  bool all_written = true;
  for (const SeedEntry& entry : SEED_DICTIONARY) {
    if (shard_map_insert(g_shard_map, entry.key, entry.value) != 1) all_written = false;
  }
  return all_written;
}
