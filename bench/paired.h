// Side-by-side measurement on a shared, noisy machine: the contenders of a
// benchmark take turns, one block of the same work each, so that the floor
// and the project see the same machine at the same moments.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pipeshard {

struct Contender {
  std::string name;
  // Does one block of the work; false when it failed.
  std::function<bool()> block;
  // Operations in one block, where it differs from the benchmark's own count
  // (a slow peer may do fewer, to keep the run short); 0: the same.
  std::uint64_t operations = 0;
};

// Every benchmark iteration runs one block of each contender, starting with a
// different one each time. Reports per contender the median time of one
// operation, a block's time over its operations (counter "<name>" in `unit`),
// and for each contender after the first its ratio to the first, named after
// both ("<name>/<first's name>": "pipeshard/floor" where the floor comes
// first, "pipeshard/server" where the server does). Returns those medians, per operation in seconds, in
// contender order (empty when a block failed). The iteration's own time is
// the last contender's block. Needs UseManualTime().
std::vector<double> run_paired(benchmark::State& state, const std::vector<Contender>& contenders,
                               std::uint64_t operations_per_block, benchmark::TimeUnit unit);

// The middle value (the mean of the two middle ones for an even count).
// REQUIRES: `values` is not empty.
double median(std::vector<double> values);

}  // namespace pipeshard
