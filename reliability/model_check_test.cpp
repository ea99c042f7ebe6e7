#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "reliability/model_traffic.h"
#include "testing/pools.h"

namespace pipeshard {

namespace {

struct PoolRelease {
  void operator()(ShardMap* map) const { release_pool(map); }
};

// 100,000 random operations through four real workers, each lookup compared
// with a std::map: with workers that scan their lists and with workers that
// keep an index, each moving one field a call and coalesced, each with single
// requests and in batches.
// PIPESHARD_MODEL_SEED=<seed> repeats a run.
struct PoolKind {
  bool indexed;
  bool coalesced;
  bool batched = false;
};
class ModelCheck : public ::testing::TestWithParam<PoolKind> {};

TEST_P(ModelCheck, HundredThousandOperationsAgreeWithAMap) {
  const std::uint64_t seed = model_traffic_seed();
  SCOPED_TRACE("PIPESHARD_MODEL_SEED=" + std::to_string(seed));
  ShardMapOptions options;
  options.indexed = GetParam().indexed;
  options.coalesced = GetParam().coalesced;
  const std::unique_ptr<ShardMap, PoolRelease> pool(shard_map_create_with(options));
  ASSERT_TRUE(shard_map_is_complete(pool.get()));

  const TrafficTally tally = model_traffic_run(pool.get(), seed, {100'000, 64 * 1024, 5, GetParam().batched ? 300u : 0u});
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

INSTANTIATE_TEST_SUITE_P(AllKinds, ModelCheck,
                         ::testing::Values(PoolKind{false, false}, PoolKind{true, false},
                                           PoolKind{false, true}, PoolKind{true, true},
                                           PoolKind{true, false, true}, PoolKind{false, true, true},
                                           PoolKind{true, true, true}),
                         [](const ::testing::TestParamInfo<PoolKind>& info) {
                           return std::string(info.param.indexed ? "Indexed" : "List") +
                                  (info.param.coalesced ? "Coalesced" : "") + (info.param.batched ? "Batched" : "");
                         });

}  // namespace

}  // namespace pipeshard
