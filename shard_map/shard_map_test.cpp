#include "shard_map/shard_map.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "testing/test_pool.h"

namespace {

TEST(ShardMapCreate, ZeroShardsStartsNothing) {
  EXPECT_EQ(shard_map_create(0), nullptr);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ShardMapCreate, FourShardsAreFourLiveChildrenOnPipesOfTheirOwn) {
  TestPool pool(4);
  ASSERT_NE(pool.get(), nullptr);
  ASSERT_EQ(pool.get()->shard_count, 4u);
  EXPECT_TRUE(shard_map_is_complete(pool.get()));

  std::set<pid_t> pids;
  std::set<int> fds;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const WorkerHandle& w = pool.worker(i);
    EXPECT_GT(w.pid, 0);
    EXPECT_EQ(waitpid(w.pid, nullptr, WNOHANG), 0) << "worker " << i << " is not a live child";
    pids.insert(w.pid);
    fds.insert({w.request_read_fd, w.request_write_fd, w.reply_read_fd, w.reply_write_fd});
  }
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_EQ(fds.size(), 16u);
}

TEST(ShardMapCreate, EachWorkerAnswersItsOwnPipesAlone) {
  TestPool pool(4);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  for (std::uint64_t i = 0; i < 4; ++i) {
    send_bytes(pool.worker(i), wire_insert(padded("k"), "value " + std::to_string(i)));
  }
  for (std::uint64_t i = 0; i < 4; ++i) {
    send_bytes(pool.worker(i), wire_lookup(padded("k")));
    EXPECT_EQ(read_reply(pool.worker(i)), "value " + std::to_string(i));
  }
  // The pid in slot 2 is the process behind slot 2's pipes: once it is
  // killed, slot 2 goes silent and the others still answer.
  kill(pool.worker(2).pid, SIGKILL);
  for (std::uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    send_bytes(pool.worker(i), wire_lookup(padded("k")));
    const auto reply = read_reply(pool.worker(i));
    if (i == 2) {
      EXPECT_EQ(reply, std::nullopt);
    } else {
      EXPECT_EQ(reply, "value " + std::to_string(i));
    }
  }
}

TEST(ShardMapCreate, FailedForksLeaveEmptySlotsAndNoStrayPid) {
  const uid_t user = unused_uid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!become_user_with_process_limit(user, 2)) _exit(100);
    ShardMap* map = shard_map_create(4);
    if (map == nullptr || map->shard_count != 4) _exit(101);
    int filled = 0;
    for (int i = 0; i < 4; ++i) {
      const WorkerHandle* w = map->workers[i];
      if (w == nullptr) continue;
      if (w->pid <= 0) _exit(102);
      filled |= 1 << i;
    }
    _exit(shard_map_is_complete(map) ? 103 : filled);
  }
  const auto status = wait_exit(child, 10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0b0011) << "slots filled, as a bit mask";
}

}  // namespace
