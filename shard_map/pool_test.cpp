#include "shard_map/pool.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reliability/descriptors.h"
#include "testing/hang_limit.h"
#include "testing/processes.h"

namespace pipeshard {
namespace {

constexpr ShardWait kWait{std::chrono::seconds(10)};

bool has_no_children() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(Pool, StoresAndFindsAndRoutesAsItsResultsSay) {
  ShardError error = ShardError::NO_MEMORY;
  std::optional<Pool> pool = Pool::open({}, &error);
  ASSERT_TRUE(pool) << shard_error_name(error);
  EXPECT_EQ(error, ShardError::NONE);
  EXPECT_EQ(pool->shard_count(), SHARD_COUNT);
  for (const std::string_view key : {"a", "abc", "a key that is longer than sixty-four bytes, so it is padded on the heap"}) {
    SCOPED_TRACE(key);
    const ShardResult put = pool->put(key, std::string(key) + "!", kWait);
    ASSERT_EQ(put.error, ShardError::NONE);
    const ShardResult got = pool->get(key, kWait);
    ASSERT_EQ(got.error, ShardError::NONE);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.value.view(), std::string(key) + "!");
    EXPECT_EQ(pool->shard_of(key), got.shard);
    EXPECT_EQ(put.shard, got.shard);
  }
  const ShardResult missing = pool->get("absent", kWait);
  EXPECT_EQ(missing.error, ShardError::NONE);
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(pool->put(std::string_view("a\0b", 3), "x").error, ShardError::REFUSED_INPUT);
  EXPECT_EQ(pool->shard_of(std::string_view("a\0b", 3)), std::nullopt);
}

TEST(Pool, AMovedFromOrClosedPoolAnswersNoWorkerAndHoldsNothing) {
  std::optional<Pool> opened = Pool::open();
  ASSERT_TRUE(opened);
  Pool pool = std::move(*opened);
  EXPECT_FALSE(opened->is_open());
  EXPECT_EQ(opened->put("k", "v").error, ShardError::NO_WORKER);
  ASSERT_EQ(pool.put("k", "v", kWait).error, ShardError::NONE);
  EXPECT_EQ(children_of(getpid()).size(), SHARD_COUNT);

  pool.close();
  EXPECT_FALSE(pool.is_open());
  EXPECT_TRUE(has_no_children()) << "close() reaps every worker";
  EXPECT_EQ(pool.get("k").error, ShardError::NO_WORKER);
  EXPECT_EQ(pool.shard_count(), 0u);
  EXPECT_EQ(pool.shard_of("k"), std::nullopt);
  pool.close();  // A second close does nothing.
}

// Opening and closing many pools in one process must leave nothing behind:
// a descriptor, a worker or a byte kept per pool would add up in a program
// that makes a pool per task.
TEST(Pool, AThousandOpenedAndClosedLeaveNoDescriptorProcessOrMemory) {
  const HangLimit limit(120);
  const auto open_use_and_close = [](int round) {
    ShardError error = ShardError::NONE;
    std::optional<Pool> pool = Pool::open({.shard_count = 4, .indexed = round % 2 == 1}, &error);
    ASSERT_TRUE(pool) << "round " << round << ": " << shard_error_name(error);
    ASSERT_EQ(pool->put("k", "v", kWait).error, ShardError::NONE);
    ASSERT_TRUE(pool->get("k", kWait).found);  // Makes the reply watches too.
  };  // Each pool closes as it goes out of scope.
  // The first rounds set up what lives as long as the process (the test
  // framework's and the C library's own); from then on nothing may grow.
  for (int round = 0; round < 10; ++round) open_use_and_close(round);
  const std::set<int> descriptors = open_descriptors();
  const std::size_t heap = mallinfo2().uordblks;
  for (int round = 10; round < 1000; ++round) open_use_and_close(round);
  // A block of the smallest size kept per pool would add up to kilobytes; a
  // few bytes can come and go with the test framework's own bookkeeping.
  const auto growth = static_cast<std::int64_t>(mallinfo2().uordblks) - static_cast<std::int64_t>(heap);
  EXPECT_LT(growth, 1024);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_TRUE(has_no_children());
}

TEST(Pool, ClosedInAForkedChildItLeavesTheParentsWorkersAlone) {
  std::optional<Pool> pool = Pool::open();
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->put("abc", "three", kWait).error, ShardError::NONE);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pool->close();
    _exit(pool->is_open() ? 1 : 0);
  }
  const std::optional<int> status = wait_exit(child, std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_with(*status, 0));
  const ShardResult got = pool->get("abc", kWait);
  ASSERT_EQ(got.error, ShardError::NONE);
  EXPECT_EQ(got.value.view(), "three");
}

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// ps and top show a process by its name (/proc/PID/comm): each worker's
// tells its shard, also past the first ten. A worker names itself as it
// starts, which may come just after the pool has opened.
TEST(Pool, EachWorkerIsNamedAfterItsShard) {
  std::optional<Pool> pool = Pool::open({.shard_count = 12});
  ASSERT_TRUE(pool);
  const std::vector<pid_t> workers = children_of(getpid());  // In the order they were forked: by shard.
  ASSERT_EQ(workers.size(), 12u);
  for (std::size_t shard = 0; shard < workers.size(); ++shard) {
    const std::string name = "pipeshard-w" + std::to_string(shard);
    EXPECT_TRUE(eventually([&] { return process_name(workers[shard]) == name; }))
        << process_name(workers[shard]) << " is not " << name;
  }
}

TEST(Pool, OpenReportsWhyItFailed) {
  ShardError error = ShardError::NONE;
  EXPECT_FALSE(Pool::open({.shard_count = 0}, &error));
  EXPECT_EQ(error, ShardError::REFUSED_INPUT);
}

}  // namespace
}  // namespace pipeshard
