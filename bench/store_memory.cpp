// Memory per key of the indexed store at N entries (1,000,000 unless the
// first argument says otherwise) of 16-byte keys and 32-byte values.
//
// One ShardStore is filled in this process, each entry put with store_put,
// and the program prints what the process holds for the
// entries, per key:
//
//   rss: the growth of the resident set over the fill (/proc/self/statm),
//     which sees everything: the heap, the node blocks and the index tables,
//     which the store maps itself;
//   heap: the growth of what malloc has handed out (mallinfo2: chunks in use,
//     with their headers, and the blocks it mapped);
//   index: the index's tables (slots times their size), outside malloc.
//
// For a cross-check, a real worker of an indexed one-shard pool is filled
// through the pipes, moving a field a call and then coalesced, and the growth
// of its resident set is printed per key (worker_rss): that includes what the
// worker's reads allocate on the way.
//
// Keys are 16 hexadecimal digits of a mixed counter, so they are distinct and
// spread like random ones, and are made one at a time: nothing but the store
// grows while it fills.
#include <malloc.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shard_map/shard_map_internal.h"
#include "worker/worker.h"

namespace pipeshard {

namespace {

std::uint64_t mixed(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// Entry `i`: its key and value, written into `key` and `value`.
void entry(std::uint64_t i, char (&key)[17], char (&value)[33]) {
  std::snprintf(key, sizeof key, "%016" PRIx64, mixed(i));
  std::snprintf(value, sizeof value, "value-%026" PRIu64, i);
}

// The resident set of process `pid` ("self" for this one), in bytes.
std::uint64_t resident_bytes(const std::string& pid) {
  FILE* statm = std::fopen(("/proc/" + pid + "/statm").c_str(), "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int got = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::uint64_t heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool fill_in_process(std::uint64_t entries) {
  ShardStore store;
  store.indexed = true;
  const std::uint64_t rss_before = resident_bytes("self");
  const std::uint64_t heap_before = heap_bytes();
  char key[17];
  char value[33];
  for (std::uint64_t i = 0; i < entries; ++i) {
    entry(i, key, value);
    if (store_put(store, {key, 16}, {value, 32}) != StorePut::APPENDED) return false;
  }
  const double rss = static_cast<double>(resident_bytes("self") - rss_before);
  const double heap = static_cast<double>(heap_bytes() - heap_before);
  const double index = static_cast<double>((store.index.capacity + store.index.old_capacity) * sizeof(StoreSlot));
  const double keys = static_cast<double>(entries);
  std::printf("entries\t%" PRIu64 "\nrss_bytes_per_key\t%.1f\nheap_bytes_per_key\t%.1f\n"
              "index_bytes_per_key\t%.1f\nheap_and_index_bytes_per_key\t%.1f\n",
              entries, rss / keys, heap / keys, index / keys, (heap + index) / keys);
  store_release(store);
  return true;
}

bool fill_worker(std::uint64_t entries, bool coalesced) {
  ShardMapOptions options;
  options.shard_count = 1;
  options.indexed = true;
  options.coalesced = coalesced;
  ShardMap* map = shard_map_create_with(options);
  if (!shard_map_is_complete(map)) return false;
  const std::string pid = std::to_string(map->workers[0]->pid);
  char key[17];
  char value[33];
  // One lookup first, so that the worker has set up all it keeps for its life.
  bool done = shard_map_lookup(map, "before").has_value();
  const std::uint64_t before = resident_bytes(pid);
  for (std::uint64_t i = 0; done && i < entries; ++i) {
    entry(i, key, value);
    done = shard_map_insert(map, {key, 16}, {value, 32}) == 1;
  }
  // Its reply comes once the worker has read every insert.
  done = done && shard_map_lookup(map, "after").has_value();
  const std::uint64_t after = resident_bytes(pid);
  shard_map_destroy(map);
  if (!done) return false;
  std::printf("worker_rss_bytes_per_key_%s\t%.1f\n", coalesced ? "coalesced" : "field_by_field",
              static_cast<double>(after - before) / static_cast<double>(entries));
  return true;
}

}  // namespace

int store_memory_main(int argc, char** argv) {
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // The workers first: a fork shares this process's resident pages with the
  // child, so pages that the fill in process leaves in the heap would count
  // as the worker's before its fill, and its heap would grow into them.
  if (!fill_worker(entries, false) || !fill_worker(entries, true) || !fill_in_process(entries)) {
    std::fprintf(stderr, "store_memory: a fill failed\n");
    return 1;
  }
  return 0;
}

}  // namespace pipeshard

int main(int argc, char** argv) { return pipeshard::store_memory_main(argc, argv); }
