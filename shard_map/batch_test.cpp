#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shard_map/pool.h"
#include "shard_map/shard_map_internal.h"
#include "testing/hang_limit.h"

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
    ASSERT_EQ(results[j].value.view(), values[next]) << asked[j];
  }
  // Single requests after a batch find the streams in step.
  EXPECT_EQ(pool->get(keys[7], kWait).value.view(), values[7]);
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
