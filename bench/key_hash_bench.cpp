// The key word hash beside its floor: bare `crc32` steps over the same words.
//
// Every benchmark reports the key's bytes per second, so for one key length
// the ratio of two rates is the ratio of their times. The floors are compiled
// for SSE4.2 one function at a time and run only after the CPU check.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/key_hash.h"
#include "wire/key_hash_versions.h"

namespace pipeshard {

namespace {

using HashFn = std::uint64_t (*)(std::span<const char>);

std::string make_key(std::int64_t length) {
  std::string key(static_cast<std::size_t>(length), '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>('a' + i % 26);
  return key;
}

// Skips the benchmark, and returns false, if it cannot run here.
bool can_run(benchmark::State& state, bool needs_sse42, const std::optional<ByteBuffer>& key) {
  if (needs_sse42 && !detail::cpu_has_sse42()) {
    state.SkipWithError("CPU has no SSE4.2");
    return false;
  }
  if (!key) {
    state.SkipWithError("out of memory");
    return false;
  }
  return true;
}

template <HashFn Hash>
void BM_KeyWordHash(benchmark::State& state) {
  const std::int64_t length = state.range(0);
  const auto key = pad_key(make_key(length), KEY_UNIT);
  if (!can_run(state, Hash == detail::key_word_hash_sse42, key)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hash(key->bytes()));
  }
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK_TEMPLATE(BM_KeyWordHash, key_word_hash)->Arg(1)->Arg(16)->Arg(4096);
BENCHMARK_TEMPLATE(BM_KeyWordHash, detail::key_word_hash_sse42)->Arg(1)->Arg(16)->Arg(4096);
BENCHMARK_TEMPLATE(BM_KeyWordHash, detail::key_word_hash_portable)->Arg(1)->Arg(16)->Arg(4096);

__attribute__((target("sse4.2"))) void run_crc_steps(benchmark::State& state,
                                                     const std::vector<std::uint64_t>& words) {
  for (auto _ : state) {
    std::uint64_t h = 0;
    for (const std::uint64_t word : words) h = _mm_crc32_u64(h, word);
    // Also clobbers memory, so the words are read afresh every time round.
    benchmark::DoNotOptimize(h);
  }
}

// Floor: a bare inline loop of `crc32` steps over the words holding the key.
void BM_FloorCrcSteps(benchmark::State& state) {
  const std::int64_t length = state.range(0);
  const auto key = pad_key(make_key(length), KEY_UNIT);
  if (!can_run(state, true, key)) return;
  std::vector<std::uint64_t> words(static_cast<std::size_t>(length + 7) / 8);
  std::memcpy(words.data(), key->data.get(), words.size() * sizeof(std::uint64_t));
  run_crc_steps(state, words);
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_FloorCrcSteps)->Arg(1)->Arg(16)->Arg(4096);

// A call that loads one word and takes one `crc32` step. noipa keeps the
// compiler from inlining it, and from finding it pure and hoisting it out of
// the loop.
__attribute__((noipa, target("sse4.2"))) std::uint64_t one_crc_step(std::span<const char> key) {
  std::uint64_t word;
  std::memcpy(&word, key.data(), sizeof word);
  return _mm_crc32_u64(0, word);
}

// Floor for a one-character key: one bare step plus a call.
void BM_FloorOneStepCall(benchmark::State& state) {
  const auto key = pad_key(make_key(1), KEY_UNIT);
  if (!can_run(state, true, key)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(one_crc_step(key->bytes()));
  }
  state.SetBytesProcessed(state.iterations());
}
BENCHMARK(BM_FloorOneStepCall);

}  // namespace

}  // namespace pipeshard
