// The worker's store in process.
//
// store_find over a list store (no index) of 1, 1,000, 10,000 and 100,000
// entries, for the last key stored (a hit after a full scan) and for a key
// that is not there (a miss after a full scan). Keys are six-digit numbers
// ("000000", "000001", ...), all of one length, with a five-byte value each;
// the missing key is "999999". The shard is built as the worker's inserts
// build it (the entry's text, then its node), but linked at its tail directly
// instead of scanning for it. The floor, measured by turns with
// it (see paired.h), is the walk that any scan of a list must make: following
// `next` through as many nodes, laid back to back, with nothing compared.
// Times are per entry scanned.
//
// indexed_find: store_find over an indexed store of 1,000, 100,000 and
// 1,000,000 entries, the three sizes measured by turns; the first of them,
// 1,000, comes first, so "<size>/1000" is the cost of a find at that size
// over its cost at 1,000. Keys are either random
// texts of 8 to 16 bytes or "prefix__" and nine digits (all sharing their
// first word); hits look up stored keys, misses keys of the same shape that
// are not stored. "cached" cycles through 100 keys drawn from the whole
// store (what they touch stays in the caches and the TLB at every size, so
// the index's own work is what is measured); "all" goes through every stored
// key (or as many missing ones) in random order, so at the larger sizes
// nearly every find waits for memory. Times are per find.
//
// indexed_insert/<shape>/<n>: building an indexed store of n distinct keys
// with store_put, which copies each key and value into the entry's text,
// then releasing it; a block inserts 1,000,000 keys at every n (1,000 stores
// of 1,000, or one of 1,000,000). The floor, by
// turns with it, makes the same texts and nodes (store_node_new) and appends
// them with no index and no search:
// the work any store of those keys does, whose cost also grows with n as the
// memory it fills outgrows the caches. Times are per insert.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench/paired.h"
#include "worker/worker.h"

namespace pipeshard {

namespace {

constexpr std::array<int, 4> kSizes = {1, 1'000, 10'000, 100'000};
constexpr char kMissingKey[] = "999999";

std::string key_text(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", index);
  return text;
}

// The list shard of `size` entries, built on first use and kept for the run.
ShardStore* shard_of(int size) {
  static std::array<ShardStore, kSizes.size()> shards{};
  std::size_t slot = 0;
  while (kSizes[slot] != size) ++slot;
  ShardStore& store = shards[slot];
  if (store.head != nullptr) return &store;
  for (int i = 0; i < size; ++i) {
    StoreNode* node = store_node_new(store, key_text(i), "Nixor");
    if (node == nullptr) return nullptr;
    (store.tail != nullptr ? store.tail->next : store.head) = node;
    store.tail = node;
    ++store.entries;
  }
  return &store;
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
  ShardStore* store = shard_of(size);
  FloorNode* floor_head = floor_list_of(size);
  if (store == nullptr) return state.SkipWithError("no shard");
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
                   StoreNode* found = store_find(*store, key);
                   if ((found != nullptr) != hit) return false;
                   benchmark::DoNotOptimize(found);
                 }
                 return true;
               }}},
             static_cast<std::uint64_t>(finds) * static_cast<std::uint64_t>(size),
             benchmark::kNanosecond);
}

constexpr std::array<int, 3> kIndexedSizes = {1'000, 100'000, 1'000'000};
constexpr int kLargest = kIndexedSizes.back();
constexpr int kCachedKeys = 100;
constexpr int kFindsPerBlock = 100'000;

enum class KeyShape { RANDOM, PREFIXED };

// 2 * kLargest distinct keys of `shape`, the same on every run: the first
// kLargest are the ones stored, the rest the missing ones.
const std::vector<std::string>& keys_of(KeyShape shape) {
  static std::array<std::vector<std::string>, 2> all;
  std::vector<std::string>& keys = all[shape == KeyShape::RANDOM ? 0 : 1];
  if (!keys.empty()) return keys;
  keys.reserve(2 * kLargest);
  if (shape == KeyShape::PREFIXED) {
    char text[32];
    for (int i = 0; i < 2 * kLargest; ++i) {
      std::snprintf(text, sizeof text, "prefix__%09d", i);
      keys.emplace_back(text);
    }
    return keys;
  }
  std::mt19937_64 random(7);
  std::unordered_set<std::string> seen;
  while (keys.size() < 2 * kLargest) {
    std::string key(8 + random() % 9, '\0');
    for (char& c : key) c = static_cast<char>('!' + random() % 94);
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

// Puts the first `size` keys of `keys` into `store` as the worker does.
bool fill_store(ShardStore& store, const std::vector<std::string>& keys, int size) {
  for (int i = 0; i < size; ++i) {
    if (store_put(store, keys[static_cast<std::size_t>(i)], "Nixor") != StorePut::APPENDED) return false;
  }
  return true;
}

// The indexed store of the first `size` keys of `shape`, built on first use
// and kept for the run; nullptr when it could not be built.
ShardStore* indexed_store_of(KeyShape shape, int size) {
  static std::array<std::array<std::unique_ptr<ShardStore>, kIndexedSizes.size()>, 2> stores;
  std::size_t slot = 0;
  while (kIndexedSizes[slot] != size) ++slot;
  std::unique_ptr<ShardStore>& store = stores[shape == KeyShape::RANDOM ? 0 : 1][slot];
  if (!store) {
    store = std::make_unique<ShardStore>();
    store->indexed = true;
    if (!fill_store(*store, keys_of(shape), size)) return nullptr;
  }
  return store.get();
}

// The keys one contender of indexed_find looks up, in the order it does.
std::vector<std::string_view> queries_for(KeyShape shape, int size, bool hit, bool cached) {
  const std::vector<std::string>& keys = keys_of(shape);
  const std::size_t first = hit ? 0 : kLargest;
  std::vector<std::size_t> order(static_cast<std::size_t>(size));
  std::iota(order.begin(), order.end(), first);
  std::mt19937_64 random(static_cast<std::uint64_t>(size));
  std::shuffle(order.begin(), order.end(), random);
  if (cached) order.resize(std::min<std::size_t>(order.size(), kCachedKeys));
  std::vector<std::string_view> queries;
  for (std::size_t index : order) queries.emplace_back(keys[index]);
  return queries;
}

void indexed_find(benchmark::State& state, KeyShape shape, bool hit, bool cached) {
  std::vector<Contender> contenders;
  for (int size : kIndexedSizes) {
    ShardStore* store = indexed_store_of(shape, size);
    if (store == nullptr) return state.SkipWithError("no store");
    auto queries = std::make_shared<const std::vector<std::string_view>>(queries_for(shape, size, hit, cached));
    auto next = std::make_shared<std::size_t>(0);
    contenders.push_back({std::to_string(size), [=] {
                            std::size_t at = *next;
                            for (int i = 0; i < kFindsPerBlock; ++i) {
                              StoreNode* found = store_find(*store, (*queries)[at]);
                              if ((found != nullptr) != hit) return false;
                              benchmark::DoNotOptimize(found);
                              if (++at == queries->size()) at = 0;
                            }
                            *next = at;
                            return true;
                          }});
  }
  run_paired(state, contenders, kFindsPerBlock, benchmark::kNanosecond);
}

// Appends the first `size` keys of `keys` to a list store without looking
// for them: the texts and nodes any store of them must make, and nothing
// else.
bool append_store(ShardStore& store, const std::vector<std::string>& keys, int size) {
  for (int i = 0; i < size; ++i) {
    StoreNode* node = store_node_new(store, keys[static_cast<std::size_t>(i)], "Nixor");
    if (node == nullptr) return false;
    (store.tail != nullptr ? store.tail->next : store.head) = node;
    store.tail = node;
    ++store.entries;
  }
  return true;
}

// kLargest inserts a block, in stores of `size`, each released after it is
// built; the floor makes the same texts and nodes with no index and no
// search for the key.
void indexed_insert(benchmark::State& state, KeyShape shape, int size) {
  const std::vector<std::string>& keys = keys_of(shape);
  auto build = [&keys, size](bool indexed) {
    for (int built = 0; built < kLargest / size; ++built) {
      ShardStore store;
      store.indexed = indexed;
      const bool filled = indexed ? fill_store(store, keys, size) : append_store(store, keys, size);
      store_release(store);
      if (!filled) return false;
    }
    return true;
  };
  run_paired(state, {{"floor", [=] { return build(false); }}, {"indexed", [=] { return build(true); }}},
             kLargest, benchmark::kNanosecond);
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
  for (const KeyShape shape : {KeyShape::RANDOM, KeyShape::PREFIXED}) {
    const std::string shape_name = shape == KeyShape::RANDOM ? "random/" : "prefixed/";
    for (const bool cached : {true, false}) {
      for (const bool hit : {true, false}) {
        const std::string name = "indexed_find/" + shape_name + (cached ? "cached/" : "all/") +
                                 (hit ? "hit" : "miss");
        benchmark::RegisterBenchmark(name.c_str(), indexed_find, shape, hit, cached)
            ->UseManualTime()
            ->Iterations(30)
            ->Unit(benchmark::kMillisecond);
      }
    }
    for (int size : kIndexedSizes) {
      benchmark::RegisterBenchmark(("indexed_insert/" + shape_name + std::to_string(size)).c_str(),
                                   indexed_insert, shape, size)
          ->UseManualTime()
          ->Iterations(6)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace

}  // namespace pipeshard
