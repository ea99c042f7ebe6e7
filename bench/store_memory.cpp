// Memory per key of the indexed store: fills one ShardStore in this process
// with N entries (1,000,000 unless an argument says otherwise) of 16-byte keys
// and 32-byte values, each put as the worker puts a received insert, and
// prints what the process holds for them, per key:
//
//   rss: the growth of the resident set over the fill (/proc/self/statm),
//     which sees everything: the heap, the node blocks and the index tables,
//     which the store maps itself;
//   heap: the growth of what malloc has handed out (mallinfo2: chunks in use,
//     with their headers, and the blocks it mapped);
//   index: the index's tables (slots times their size), outside malloc.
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
#include <cstring>
#include <string_view>

#include "worker/worker.h"

namespace pipeshard {

namespace {

std::uint64_t mixed(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

std::uint64_t resident_bytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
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

// One entry put as the worker puts a received insert: the key's buffer as it
// came off the wire (a 16-byte key travels unpadded), the value's buffer.
bool put(ShardStore& store, std::string_view key, std::string_view value) {
  std::optional<ByteBuffer> key_buffer = byte_buffer_new(key.size());
  std::optional<ByteBuffer> value_buffer = byte_buffer_new(value.size());
  if (!key_buffer || !value_buffer) return false;
  std::memcpy(key_buffer->data.get(), key.data(), key.size());
  std::memcpy(value_buffer->data.get(), value.data(), value.size());
  return store_put(store, std::move(*key_buffer), std::move(*value_buffer)) == StorePut::APPENDED;
}

}  // namespace

int store_memory_main(int argc, char** argv) {
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  ShardStore store;
  store.indexed = true;
  const std::uint64_t rss_before = resident_bytes();
  const std::uint64_t heap_before = heap_bytes();
  char key[17];
  char value[33];
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::snprintf(key, sizeof key, "%016" PRIx64, mixed(i));
    std::snprintf(value, sizeof value, "value-%026" PRIu64, i);
    if (!put(store, {key, 16}, {value, 32})) {
      std::fprintf(stderr, "store_memory: put %" PRIu64 " failed\n", i);
      return 1;
    }
  }
  const double rss = static_cast<double>(resident_bytes() - rss_before);
  const double heap = static_cast<double>(heap_bytes() - heap_before);
  const double index = static_cast<double>((store.index.capacity + store.index.old_capacity) * sizeof(StoreSlot));
  const double keys = static_cast<double>(entries);
  std::printf("entries\t%" PRIu64 "\nrss_bytes_per_key\t%.1f\nheap_bytes_per_key\t%.1f\n"
              "index_bytes_per_key\t%.1f\nheap_and_index_bytes_per_key\t%.1f\n",
              entries, rss / keys, heap / keys, index / keys, (heap + index) / keys);
  store_release(store);
  return 0;
}

}  // namespace pipeshard

int main(int argc, char** argv) { return pipeshard::store_memory_main(argc, argv); }
