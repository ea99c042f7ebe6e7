#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shard_map/pool.h"
#include "shard_map/shard_map_internal.h"
#include "testing/hang_limit.h"
#include "testing/pools.h"
#include "testing/wire.h"
#include "wire/key_hash.h"

namespace pipeshard {
namespace {

constexpr ShardWait kWait{std::chrono::seconds(20)};

struct BatchMode {
  bool indexed;
  bool coalesced;
};

class Batch : public ::testing::TestWithParam<BatchMode> {
 protected:
  ShardMapOptions options() const {
    ShardMapOptions options;
    options.indexed = GetParam().indexed;
    options.coalesced = GetParam().coalesced;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, Batch,
                         ::testing::Values(BatchMode{false, false}, BatchMode{true, false},
                                           BatchMode{false, true}, BatchMode{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.indexed ? "Indexed" : "List") +
                                  (info.param.coalesced ? "Coalesced" : "PerField");
                         });

// Keys and values of many sizes, a value of 0 bytes and one larger than a
// pipe, a key refused for its zero byte among them; then the same keys read
// back in another order, with missing ones between.
TEST_P(Batch, StoresAndFindsEveryEntryAndFailsOnlyTheRefusedOne) {
  std::optional<Pool> pool = Pool::open(options());
  ASSERT_TRUE(pool);
  std::vector<std::string> keys, values;
  for (int i = 0; i < 3000; ++i) {
    keys.push_back("key-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 70), 'k'));
    values.push_back(std::string(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26)));
  }
  values[7] = std::string(200'000, 'v');
  keys[11] = std::string("zero\0byte", 9);
  std::vector<ShardEntry> entries;
  for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], values[i]});
  std::vector<ShardError> errors(entries.size(), ShardError::BUSY);
  EXPECT_EQ(pool->put_many(entries, errors, kWait), ShardError::REFUSED_INPUT);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    ASSERT_EQ(errors[i], i == 11 ? ShardError::REFUSED_INPUT : ShardError::NONE) << i;
  }

  std::vector<std::string_view> asked;
  std::vector<std::string> missing;
  missing.reserve(keys.size());  // The views into it must stay put.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (i == 11) continue;
    asked.push_back(keys[i]);
    if (i % 100 == 0) asked.push_back(missing.emplace_back("missing-" + std::to_string(i)));
  }
  std::vector<ShardResult> results(asked.size());
  ASSERT_EQ(pool->get_many(asked, results, kWait), ShardError::NONE);
  std::size_t next = keys.size();
  for (std::size_t j = 0; j < asked.size(); ++j) {
    ASSERT_EQ(results[j].error, ShardError::NONE) << j;
    EXPECT_EQ(results[j].shard, pool->shard_of(asked[j]));
    if (asked[j].starts_with("missing-")) {
      EXPECT_FALSE(results[j].found);
      continue;
    }
    do --next; while (next == 11);
    ASSERT_TRUE(results[j].found) << asked[j];
    ASSERT_TRUE(results[j].value.view() == values[next]) << asked[j];
  }
  // Single requests after a batch find the streams in step.
  EXPECT_EQ(pool->get(keys[7], kWait).value.view(), values[7]);
}

// The pids of a pool's workers, by shard.
std::vector<pid_t> worker_pids(const Pool& pool) {
  std::vector<WorkerInfo> workers(pool.shard_count());
  EXPECT_EQ(pool.info(nullptr, workers), ShardError::NONE);
  std::vector<pid_t> pids;
  for (const WorkerInfo& worker : workers) pids.push_back(worker.pid);
  return pids;
}

// Keys and values for every shard, `per_shard` each, with values of
// `value_bytes` that say whose they are.
struct Stored {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint64_t> shards;

  std::vector<ShardEntry> entries() const {
    std::vector<ShardEntry> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], values[i]});
    return out;
  }
  std::vector<std::string_view> key_views() const { return {keys.begin(), keys.end()}; }
};

Stored make_stored(const Pool& pool, std::size_t count, std::size_t key_bytes, std::size_t value_bytes,
                   std::string_view prefix = "k") {
  Stored stored;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = std::string(prefix) + std::to_string(i) + "-";
    key.resize(std::max(key.size(), key_bytes), 'k');
    // Appended rather than `"v" + std::to_string(i)`, which g++ 12 at -O3
    // takes for an overlapping memcpy (-Wrestrict) in a Release build.
    std::string value = "v";
    value += std::to_string(i);
    value += '-';
    value.resize(std::max(value.size(), value_bytes), static_cast<char>('a' + i % 26));
    stored.shards.push_back(*pool.shard_of(key));
    stored.keys.push_back(std::move(key));
    stored.values.push_back(std::move(value));
  }
  return stored;
}

// A worker blocked writing replies into a full reply pipe reads no requests,
// so its request pipe fills too: a batch that wrote everything before reading
// anything would wait on it for ever. Long keys fill the request pipe well
// within the window, large values the reply pipe.
TEST_P(Batch, FillsBothPipesOfAWorkerWithoutWaitingOnItself) {
  const HangLimit limit(120);
  std::optional<Pool> pool = Pool::open(options());
  ASSERT_TRUE(pool);
  const Stored stored = make_stored(*pool, 1200, 1024, 16 * 1024);
  const std::vector<ShardEntry> entries = stored.entries();
  std::vector<ShardError> errors(entries.size());
  ASSERT_EQ(pool->put_many(entries, errors), ShardError::NONE);
  const std::vector<std::string_view> keys = stored.key_views();
  std::vector<ShardResult> results(keys.size());
  ASSERT_EQ(pool->get_many(keys, results), ShardError::NONE);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(results[i].found) << i;
    ASSERT_TRUE(results[i].value.view() == stored.values[i]) << i;
  }
}

// Shard `victim`'s worker is stopped, so the batch waits on it, and killed
// while it does: its entries fail with WORKER_GONE, every other worker's
// succeed, and the pool goes on serving the others.
TEST_P(Batch, AWorkerKilledMidBatchFailsItsOwnEntriesOnly) {
  const HangLimit limit(60);
  std::optional<Pool> pool = Pool::open(options());
  ASSERT_TRUE(pool);
  const std::vector<pid_t> pids = worker_pids(*pool);
  const Stored stored = make_stored(*pool, 4000, 16, 4096);
  const std::vector<ShardEntry> entries = stored.entries();
  std::vector<ShardError> errors(entries.size());
  ASSERT_EQ(pool->put_many(entries, errors), ShardError::NONE);

  const auto kill_later = [](pid_t pid) {
    return std::thread([pid] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(pid, SIGKILL);
    });
  };
  // Lookups: the stopped worker holds replies owed.
  constexpr std::uint64_t kLookupVictim = 1;
  ASSERT_EQ(kill(pids[kLookupVictim], SIGSTOP), 0);
  std::thread killer = kill_later(pids[kLookupVictim]);
  const std::vector<std::string_view> keys = stored.key_views();
  std::vector<ShardResult> results(keys.size());
  EXPECT_EQ(pool->get_many(keys, results), ShardError::WORKER_GONE);
  killer.join();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (stored.shards[i] == kLookupVictim) {
      ASSERT_EQ(results[i].error, ShardError::WORKER_GONE) << i;
    } else {
      ASSERT_EQ(results[i].error, ShardError::NONE) << i;
      ASSERT_TRUE(results[i].value.view() == stored.values[i]) << i;
    }
  }

  // Inserts: the stopped worker's request pipe fills, and the batch waits for
  // room in it. What went whole into its pipe before it died counts as sent,
  // as for single inserts; the rest fails.
  constexpr std::uint64_t kPutVictim = 2;
  ASSERT_EQ(kill(pids[kPutVictim], SIGSTOP), 0);
  killer = kill_later(pids[kPutVictim]);
  EXPECT_EQ(pool->put_many(entries, errors), ShardError::WORKER_GONE);
  killer.join();
  std::size_t gone = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (stored.shards[i] == kLookupVictim) {
      ASSERT_EQ(errors[i], ShardError::WORKER_GONE) << i;
    } else if (stored.shards[i] == kPutVictim) {
      ASSERT_TRUE(errors[i] == ShardError::NONE || errors[i] == ShardError::WORKER_GONE) << i;
      gone += errors[i] == ShardError::WORKER_GONE;
    } else {
      ASSERT_EQ(errors[i], ShardError::NONE) << i;
    }
  }
  EXPECT_GT(gone, 0u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ShardResult got = pool->get(keys[i], kWait);
    if (stored.shards[i] == kLookupVictim || stored.shards[i] == kPutVictim) {
      EXPECT_EQ(got.error, ShardError::WORKER_GONE);
    } else {
      ASSERT_TRUE(got.value.view() == stored.values[i]) << i;
    }
  }
}

// A batch whose wait runs out while a stopped worker owes replies, or has
// not taken the whole of a request, costs that batch alone: the next
// request to that worker settles the streams first and is answered right.
TEST_P(Batch, ADeadlineMidBatchCostsThatBatchAlone) {
  const HangLimit limit(60);
  std::optional<Pool> pool = Pool::open(options());
  ASSERT_TRUE(pool);
  const std::vector<pid_t> pids = worker_pids(*pool);
  Stored stored = make_stored(*pool, 400, 16, 100);
  const std::vector<std::string_view> keys = stored.key_views();
  std::vector<ShardError> errors(keys.size());
  ASSERT_EQ(pool->put_many(stored.entries(), errors), ShardError::NONE);

  constexpr std::uint64_t kStopped = 0;
  ASSERT_EQ(kill(pids[kStopped], SIGSTOP), 0);
  std::vector<ShardResult> results(keys.size());
  EXPECT_EQ(pool->get_many(keys, results, {std::chrono::milliseconds(300)}), ShardError::TIMED_OUT);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(results[i].error, stored.shards[i] == kStopped ? ShardError::TIMED_OUT : ShardError::NONE) << i;
  }

  // Inserts of values larger than a pipe: the one cut off part-way goes on
  // whole once the worker runs again, those not begun were never sent.
  Stored big = make_stored(*pool, 40, 16, 200'000, "big");
  for (std::string& value : big.values) value.back() = '!';
  errors.assign(big.keys.size(), ShardError::BUSY);
  EXPECT_EQ(pool->put_many(big.entries(), errors, {std::chrono::milliseconds(300)}), ShardError::TIMED_OUT);
  ASSERT_EQ(kill(pids[kStopped], SIGCONT), 0);

  std::size_t i = 0;
  while (stored.shards[i] != kStopped) ++i;
  const ShardResult single = pool->get(keys[i], kWait);
  ASSERT_EQ(single.error, ShardError::NONE);
  EXPECT_TRUE(single.value.view() == stored.values[i]);
  ASSERT_EQ(pool->get_many(keys, results, kWait), ShardError::NONE);
  for (std::size_t j = 0; j < keys.size(); ++j) ASSERT_TRUE(results[j].value.view() == stored.values[j]) << j;
  const std::vector<std::string_view> big_keys = big.key_views();
  results = std::vector<ShardResult>(big_keys.size());
  ASSERT_EQ(pool->get_many(big_keys, results, kWait), ShardError::NONE);
  for (std::size_t j = 0; j < big_keys.size(); ++j) {
    // A value is stored whole or not at all; one sent whole is stored.
    EXPECT_TRUE(results[j].found || errors[j] != ShardError::NONE) << j;
    if (results[j].found) {
      ASSERT_TRUE(results[j].value.view() == big.values[j]) << j;
    }
  }
}

// A batch of lookups that timed out leaves more replies owed than the reply
// pipe holds, and a put cut off after it leaves the unsent rest of a request
// behind them. Once the worker runs again it blocks writing those replies and
// reads no request, so the next request must read the replies while it
// sends the rest: sending first would wait on itself until every deadline.
TEST_P(Batch, SettlingReadsOwedRepliesWhileItSendsTheRest) {
  const HangLimit limit(60);
  std::optional<Pool> pool = Pool::open(options());
  ASSERT_TRUE(pool);
  const std::vector<pid_t> pids = worker_pids(*pool);
  const Stored stored = make_stored(*pool, 800, 16, 16 * 1024);
  std::vector<ShardError> errors(stored.keys.size());
  ASSERT_EQ(pool->put_many(stored.entries(), errors, kWait), ShardError::NONE);
  constexpr std::uint64_t kStopped = 0;
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < stored.keys.size(); ++i) {
    if (stored.shards[i] == kStopped) keys.push_back(stored.keys[i]);
  }
  ASSERT_GT(keys.size() * 16 * 1024, 4u * 64 * 1024);  // Replies of several pipes' worth.
  // A round trip first: the worker has then read the whole fill, and its
  // request pipe has room for the start of the put below.
  ASSERT_EQ(pool->get(keys[0], kWait).error, ShardError::NONE);

  ASSERT_EQ(kill(pids[kStopped], SIGSTOP), 0);
  std::vector<ShardResult> results(keys.size());
  EXPECT_EQ(pool->get_many(keys, results, {std::chrono::milliseconds(200)}), ShardError::TIMED_OUT);
  std::string big_key = "big";
  while (*pool->shard_of(big_key) != kStopped) big_key += "g";
  const std::string big_value(300'000, 'b');
  const std::vector<ShardEntry> big = {{big_key, big_value}};
  errors.assign(1, ShardError::NONE);
  EXPECT_EQ(pool->put_many(big, errors, {std::chrono::milliseconds(200)}), ShardError::TIMED_OUT);
  // The put is cut off part-way: its rest waits behind the owed replies.
  ASSERT_NE(pool->shard_map()->workers[kStopped]->debt.unsent.data, nullptr);
  ASSERT_EQ(kill(pids[kStopped], SIGCONT), 0);

  const ShardResult got = pool->get(big_key, {std::chrono::seconds(10)});
  ASSERT_EQ(got.error, ShardError::NONE);
  EXPECT_TRUE(got.value.view() == big_value);
  ASSERT_EQ(pool->get_many(keys, results, kWait), ShardError::NONE);
}

// Waits cut at whatever point the clock falls on, mid-request or mid-reply,
// with values up to a few pipes long: each next batch is answered right.
TEST_P(Batch, AnyCutOfTheWaitLeavesTheStreamsInStep) {
  const HangLimit limit(120);
  std::optional<Pool> pool = Pool::open(options());
  ASSERT_TRUE(pool);
  Stored stored = make_stored(*pool, 600, 24, 10);
  for (std::size_t i = 0; i < stored.values.size(); i += 7) stored.values[i].resize(300'000, 'x');
  const std::vector<std::string_view> keys = stored.key_views();
  std::vector<ShardError> errors(keys.size());
  ASSERT_EQ(pool->put_many(stored.entries(), errors), ShardError::NONE);
  std::vector<ShardResult> results(keys.size());
  std::size_t cut = 0;
  for (int round = 0; round < 30; ++round) {
    const ShardWait short_wait{std::chrono::milliseconds(round % 6)};
    cut += pool->get_many(keys, results, short_wait) == ShardError::TIMED_OUT;
    ASSERT_EQ(pool->get_many(keys, results, kWait), ShardError::NONE) << round;
    for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(results[i].value.view() == stored.values[i]);
  }
  EXPECT_GT(cut, 0u);
}

// The bytes a batch puts on each worker's request pipe are those of the same
// requests sent one by one, and it reads each reply as the lookup's own.
TEST_P(Batch, PutsTheSameBytesOnEachPipeAsSingleRequests) {
  const std::vector<std::string> keys = {"a", "bb", "a key of more than sixty-four bytes, padded on the heap!!!!!!!!!!",
                                         "c", "dddddddd", "e", "ffffffffffffffff", "g", "h"};
  std::vector<std::string> values;
  std::vector<ShardEntry> entries;
  for (std::size_t i = 0; i < keys.size(); ++i) values.push_back(std::string(i * 3, 'v'));
  for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], values[i]});

  const auto streams = [](PipeOnlyMap& map) {
    std::vector<std::string> out;
    for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) out.push_back(map.take_requests(shard));
    return out;
  };
  PipeOnlyMap singles(SHARD_COUNT);
  PipeOnlyMap batch(SHARD_COUNT);
  for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) {
    singles.get()->workers[shard]->coalesced = GetParam().coalesced;
    batch.get()->workers[shard]->coalesced = GetParam().coalesced;
  }
  for (const ShardEntry& entry : entries) {
    ASSERT_EQ(shard_map_put(singles.get(), entry.key, entry.value).error, ShardError::NONE);
  }
  std::vector<ShardError> errors(entries.size());
  ASSERT_EQ(shard_map_put_many(batch.get(), entries, errors), ShardError::NONE);
  const std::vector<std::string> single_puts = streams(singles);
  EXPECT_EQ(streams(batch), single_puts);
  ASSERT_TRUE(parse_requests(single_puts[0]));

  // Lookups, answered by replies planted in each shard's pipe: the key's own
  // value, or not found for every third key.
  std::vector<std::string_view> lookups(keys.begin(), keys.end());
  // A single lookup's reply is planted just before it, as a worker has no
  // reply ahead of its request; the batch's all at once.
  const auto plant = [&](PipeOnlyMap& map, std::size_t i) {
    const std::uint64_t shard = *key_shard_of(keys[i], SHARD_COUNT);
    map.plant_reply(shard, i % 3 == 0 ? wire_u64(1) + std::string(1, '\0') : wire_u64(values[i].size()) + values[i]);
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    plant(singles, i);
    ASSERT_EQ(shard_map_get(singles.get(), keys[i]).error, ShardError::NONE);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) plant(batch, i);
  std::vector<ShardResult> results(lookups.size());
  ASSERT_EQ(shard_map_get_many(batch.get(), lookups, results), ShardError::NONE);
  EXPECT_EQ(streams(batch), streams(singles));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(results[i].found, i % 3 != 0) << i;
    if (i % 3 != 0) {
      EXPECT_TRUE(results[i].value.view() == values[i]) << i;
    }
  }
}

TEST(BatchCall, FailsAsAWholeWhereASingleRequestWould) {
  std::optional<Pool> pool = Pool::open();
  ASSERT_TRUE(pool);
  const std::vector<std::string_view> keys = {"a", "b"};
  std::vector<ShardResult> short_results(1);
  EXPECT_EQ(pool->get_many(keys, short_results), ShardError::REFUSED_INPUT);
  EXPECT_EQ(short_results[0].error, ShardError::NONE);  // Nothing written to it.

  std::vector<ShardResult> results(2);
  EXPECT_EQ(pool->get_many({}, std::span<ShardResult>{}), ShardError::NONE);
  pool->close();
  EXPECT_EQ(pool->get_many(keys, results), ShardError::NO_WORKER);
  for (const ShardResult& result : results) EXPECT_EQ(result.error, ShardError::NO_WORKER);
  const std::vector<ShardEntry> entries = {{"a", "1"}};
  std::vector<ShardError> errors(1);
  EXPECT_EQ(pool->put_many(entries, errors), ShardError::NO_WORKER);
  EXPECT_EQ(errors[0], ShardError::NO_WORKER);
}

}  // namespace
}  // namespace pipeshard
