/*
 * Runs a benchmark's contenders by turns in each iteration, rotating which goes first, and records
 * each block's time per operation. After the loop, each contender's median becomes a counter in
 * the chosen unit, plus its ratio to the first contender. The iteration time handed to the
 * benchmark is the last contender's block.
 */
#include "bench/paired.h"

#include <algorithm>
#include <chrono>

namespace pipeshard {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // For {3, 1, 2} the sorted middle is 2; for {4, 1, 3, 2} it is (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

double seconds_per(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return 1e-9;
    case benchmark::kMicrosecond:
      return 1e-6;
    case benchmark::kMillisecond:
      return 1e-3;
    case benchmark::kSecond:
      return 1;
  }
  // Only a unit outside the four cases gets here; it is counted as seconds.
  return 1;
}

}  // namespace

std::vector<double> run_paired(benchmark::State& state, const std::vector<Contender>& contenders,
                               std::uint64_t operations_per_block, benchmark::TimeUnit unit) {
  std::vector<std::vector<double>> seconds(contenders.size());
  std::size_t first = 0;
  for (auto _ : state) {
    double last_block = 0;
    for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
      // With three contenders and `first` at 1, the order this round is 1, 2, 0.
      const std::size_t index = (first + turn) % contenders.size();
      const auto start = std::chrono::steady_clock::now();
      const bool done = contenders[index].block();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!done) {
        state.SkipWithError((contenders[index].name + " failed").c_str());
        return {};
      }
      const std::uint64_t operations = contenders[index].operations != 0
                                           ? contenders[index].operations
                                           : operations_per_block;
      // A nonzero per-contender count overrides the block count, so a shorter block still yields a
      // comparable per-operation time.
      seconds[index].push_back(took.count() / static_cast<double>(operations));
      if (index + 1 == contenders.size()) last_block = took.count();
    }
    state.SetIterationTime(last_block);
    first = (first + 1) % contenders.size();
  }
  std::vector<double> typical(contenders.size());
  for (std::size_t index = 0; index < contenders.size(); ++index) {
    typical[index] = median(seconds[index]);
    state.counters[contenders[index].name] = typical[index] / seconds_per(unit);
    if (index > 0) {
      state.counters[contenders[index].name + "/" + contenders[0].name] = typical[index] / typical[0];
    }
  }
  return typical;
}

}  // namespace pipeshard
