#include <gtest/gtest.h>

#include "reliability/model_traffic.h"
#include "testing/test_pool.h"

namespace {

// 100,000 random operations through four real workers, each lookup compared
// with a std::map. PIPESHARD_MODEL_SEED=<seed> repeats a run.
TEST(ModelCheck, HundredThousandOperationsAgreeWithAMap) {
  const std::uint64_t seed = model_traffic_seed();
  SCOPED_TRACE("PIPESHARD_MODEL_SEED=" + std::to_string(seed));
  TestPool pool(4);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));

  const TrafficTally tally = model_traffic_run(pool.get(), seed, {100'000, 64 * 1024, 5});
  EXPECT_EQ(tally.fault, "");
  // The draw must have reached every kind of operation.
  EXPECT_GT(tally.replacing_inserts, 0u);
  EXPECT_GT(tally.present_lookups, 0u);
  EXPECT_GT(tally.missing_lookups, 0u);
  EXPECT_GT(tally.empty_key_lookups, 0u);
  EXPECT_GT(tally.empty_value_lookups, 0u);
  RecordProperty("inserts", std::to_string(tally.inserts));
  RecordProperty("lookups", std::to_string(tally.present_lookups + tally.missing_lookups));
  RecordProperty("value_bytes", std::to_string(tally.value_bytes));
}

}  // namespace
