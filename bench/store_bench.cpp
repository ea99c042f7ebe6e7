// The worker's store in process: store_find over a shard of 1, 1,000, 10,000
// and 100,000 entries, for the last key stored (a hit after a full scan) and
// for a key that is not there (a miss after a full scan).
//
// Keys are six-digit numbers ("000000", "000001", ...), all of one length,
// with a five-byte value each; the missing key is "999999". The shard is
// built as the worker's inserts build it (key buffer, value buffer, node, in
// that order), but linked at its tail directly instead of scanning for it.
//
// The floor, measured by turns with it (see paired.h), is the walk that any
// scan of a list must make: following `next` through as many nodes, laid back
// to back, with nothing compared. Times are per entry scanned.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "worker/worker.h"

namespace {

constexpr std::array<int, 4> kSizes = {1, 1'000, 10'000, 100'000};
constexpr char kMissingKey[] = "999999";

std::string key_text(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", index);
  return text;
}

// A buffer holding `text`, allocated `padding` bytes larger, as a received
// padded key is before it is cut at its first zero byte.
std::optional<ByteBuffer> text_buffer(std::string_view text, std::size_t padding = 0) {
  std::optional<ByteBuffer> buffer = byte_buffer_new(text.size() + padding);
  if (!buffer) return buffer;
  std::memset(buffer->data.get(), 0, buffer->size);
  std::memcpy(buffer->data.get(), text.data(), text.size());
  buffer->size = text.size();
  return buffer;
}

// The shard of `size` entries, built on first use and kept for the run.
StoreNode* shard_of(int size) {
  static std::array<StoreNode*, kSizes.size()> shards{};
  std::size_t slot = 0;
  while (kSizes[slot] != size) ++slot;
  if (shards[slot] != nullptr) return shards[slot];
  StoreNode* head = nullptr;
  StoreNode** tail = &head;
  for (int i = 0; i < size; ++i) {
    std::optional<ByteBuffer> key = text_buffer(key_text(i), 8);
    std::optional<ByteBuffer> value = text_buffer("Nixor");
    if (!key || !value) return nullptr;
    StoreNode* node = store_node_new(std::move(*key), std::move(*value));
    if (node == nullptr) return nullptr;
    *tail = node;
    tail = &node->next;
  }
  return shards[slot] = head;
}

struct FloorNode {
  FloorNode* next;
};

// `size` bare nodes back to back, linked in order; kept for the run.
FloorNode* floor_list_of(int size) {
  static std::array<std::vector<FloorNode>, kSizes.size()> lists;
  std::size_t slot = 0;
  while (kSizes[slot] != size) ++slot;
  std::vector<FloorNode>& nodes = lists[slot];
  if (nodes.empty()) {
    nodes.resize(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    nodes.back().next = nullptr;
  }
  return nodes.data();
}

std::uint64_t floor_walk(const FloorNode* head) {
  std::uint64_t steps = 0;
  for (const FloorNode* node = head; node != nullptr; node = node->next) ++steps;
  return steps;
}

// Times are per entry scanned: a block is enough finds to scan about 100,000
// entries, and each find scans the whole shard.
void store_find_scan(benchmark::State& state, int size, std::string key) {
  StoreNode* head = shard_of(size);
  FloorNode* floor_head = floor_list_of(size);
  if (head == nullptr) return state.SkipWithError("no shard");
  const bool hit = key != kMissingKey;
  const int finds = std::max(1, 100'000 / size);
  run_paired(state,
             {{"floor",
               [=] {
                 for (int i = 0; i < finds; ++i) {
                   FloorNode* walked = floor_head;
                   benchmark::DoNotOptimize(walked);
                   benchmark::DoNotOptimize(floor_walk(walked));
                 }
                 return true;
               }},
              {"pipeshard",
               [=] {
                 for (int i = 0; i < finds; ++i) {
                   StoreNode* found = store_find(head, key);
                   if ((found != nullptr) != hit) return false;
                   benchmark::DoNotOptimize(found);
                 }
                 return true;
               }}},
             static_cast<std::uint64_t>(finds) * static_cast<std::uint64_t>(size),
             benchmark::kNanosecond);
}

const bool registered = [] {
  for (int size : kSizes) {
    for (const bool hit : {true, false}) {
      const std::string name =
          std::string("store_find/") + (hit ? "hit/" : "miss/") + std::to_string(size);
      const std::string key = hit ? key_text(size - 1) : kMissingKey;
      benchmark::RegisterBenchmark(name.c_str(), store_find_scan, size, key)
          ->UseManualTime()
          ->Iterations(200)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
