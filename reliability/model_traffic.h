// Random store traffic checked against a model: every lookup through the real
// pool is compared with what a std::map that saw the same inserts holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shard_map/shard_map.h"

namespace pipeshard {

struct TrafficShape {
  std::uint64_t operations;
  // Values are drawn up to this many bytes for `large_value_percent` of the
  // inserts, and up to 64 bytes for the rest.
  std::size_t largest_value;
  unsigned large_value_percent;
  // Runs of operations of one kind go as batches (shard_map_put_many,
  // shard_map_get_many) of up to this many, of a length drawn for each; 0
  // sends every operation alone.
  std::size_t batch_limit = 0;
};

struct TrafficTally {
  std::uint64_t inserts = 0;
  std::uint64_t replacing_inserts = 0;
  std::uint64_t present_lookups = 0;
  std::uint64_t missing_lookups = 0;
  std::uint64_t empty_key_lookups = 0;    // Of the empty key, present or not.
  std::uint64_t empty_value_lookups = 0;  // That found an empty value.
  std::uint64_t value_bytes = 0;  // Sent in inserts and received in replies.
  // Empty while every operation agreed with the model; else the first that did not.
  std::string fault;
};

// The seed for a run: PIPESHARD_MODEL_SEED when it is set, otherwise a fresh one.
std::uint64_t model_traffic_seed();

// Runs `shape.operations` random operations on `map` from `seed`: inserts and
// replacing inserts, lookups of present and of missing keys, over 1500 keys of
// 0 to 40 bytes (the empty key among them, many of them prefixes of others)
// with values that may be empty; then looks up every key once more. Stops at
// the first disagreement with the model.
TrafficTally model_traffic_run(ShardMap* map, std::uint64_t seed, const TrafficShape& shape);

}  // namespace pipeshard
