// One Pool shared by the threads of its process: what a thread that waits
// on a stopped worker holds up (only the calls to that worker, and each of
// those only until its own wait runs out), close() while other threads are
// in calls, a fork while they are, and a call from a signal handler.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shard_map/pool.h"
#include "testing/hang_limit.h"
#include "testing/pool_calls.h"
#include "testing/processes.h"

namespace pipeshard {

namespace {

// A thread waiting on a stopped worker, holding its reply stream's turn,
// holds up no call to another worker, and a call to the stopped one only
// until that call's own wait runs out; once the worker runs again, every
// thread's next request is answered.
TEST(PoolThreads, AStoppedWorkerHoldsUpOnlyTheCallsToIt) {
  HangLimit hang_limit(60);
  std::optional<Pool> pool = Pool::open();
  ASSERT_TRUE(pool);
  const std::string stopped_key = key_on(*pool, 0);
  const std::string other_key = key_on(*pool, 1);
  ASSERT_EQ(pool->put(stopped_key, "zero").error, ShardError::NONE);
  ASSERT_EQ(pool->put(other_key, "one").error, ShardError::NONE);
  const pid_t stopped = worker_pid(*pool, 0);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);

  std::atomic<bool> long_wait_over{false};
  ShardError long_wait = ShardError::NONE;
  std::thread waiter([&] {
    long_wait = pool->get(stopped_key, {std::chrono::seconds(3)}).error;
    long_wait_over = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Another worker answers at once, many times over, while the first waits.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(pool->get(other_key, {std::chrono::seconds(2)}).value.view(), "one");
  std::vector<std::string_view> both = {other_key, stopped_key};
  std::vector<ShardResult> results(2);
  EXPECT_EQ(pool->get_many(both, results, {std::chrono::milliseconds(100)}), ShardError::TIMED_OUT);
  EXPECT_EQ(results[0].value.view(), "one");
  EXPECT_EQ(results[1].error, ShardError::TIMED_OUT);
  // A short wait on the stopped worker ends at its own deadline.
  EXPECT_EQ(pool->get(stopped_key, {std::chrono::milliseconds(100)}).error, ShardError::TIMED_OUT);
  EXPECT_FALSE(long_wait_over.load());
  waiter.join();
  EXPECT_EQ(long_wait, ShardError::TIMED_OUT);

  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (pool->get(stopped_key, {std::chrono::seconds(10)}).value.view() == "zero") ++answered;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 4);
}

// Threads that share one CPU with the workers (no reply spin): a call that
// writes its request while another thread holds the reply stream may find
// its reply already handed over by the time it takes that stream; it must
// not then wait in the pipe for a reply that has come. Every get is
// answered, none with a wait that could run out.
int gets_on_one_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return 10;
  std::optional<Pool> pool = Pool::open();
  if (!pool) return 11;
  for (int i = 0; i < 16; ++i) {
    const std::string number = std::to_string(i);
    if (pool->put(std::string("key-").append(number), std::string("value-").append(number)).error != ShardError::NONE) {
      return 12;
    }
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4000; ++i) {
        const int key = (i * 7 + t) % 16;
        const std::string number = std::to_string(key);
        const ShardResult got = pool->get(std::string("key-").append(number));
        if (got.error != ShardError::NONE || got.value.view() != std::string("value-").append(number)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return wrong.load() == 0 ? 0 : 13;
}

TEST(PoolThreads, ThreadsOnOneCpuEachGetTheirReplyAndNoneWaitsForOneThatCame) {
  EXPECT_EQ(exit_status_in_child(gets_on_one_cpu, std::chrono::seconds(60)), 0)
      << "10: no affinity; 11: no pool; 12: a put failed; 13: a wrong answer; otherwise it hung";
}

// close() while other threads wait on workers (one of them stopped) and
// others keep calling: every call returns, those under way with a kind, and
// those after with NO_WORKER; nothing waits on, or uses, what close freed
// (the sanitizer builds run this too).
TEST(PoolThreads, CloseEndsTheCallsUnderWayAndWaitsForThem) {
  HangLimit hang_limit(60);
  std::optional<Pool> pool = Pool::open();
  ASSERT_TRUE(pool);
  const pid_t stopped = worker_pid(*pool, 3);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  std::atomic<int> running{0};
  std::atomic<int> after_close{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      ++running;
      for (int i = 0;; ++i) {
        std::string key = "k";
        key.append(std::to_string(t)).append("-").append(std::to_string(i % 64));
        ShardError error;
        if (i % 3 == 0) {
          const std::string_view keys[] = {key, "other", "abc"};
          ShardResult results[3];
          error = pool->get_many(keys, results);
        } else {
          error = pool->put(key, "value").error;
          if (error == ShardError::NONE) error = pool->get(key).error;
        }
        if (error == ShardError::NO_WORKER) {
          ++after_close;
          return;
        }
        if (error != ShardError::NONE && error != ShardError::WORKER_GONE) ++unexpected;
      }
    });
  }
  while (running.load() < 6) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pool->close();
  EXPECT_FALSE(pool->is_open());
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(after_close.load(), 6);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(process_state(stopped), 0) << "the stopped worker was not reaped";
}

// A fork while other threads are in calls: the child's copy of the pool
// answers NOT_OWNER without waiting on any lock a parent's thread held, and
// closes without waiting for the parent's calls; the parent's threads and
// workers go on.
TEST(PoolThreads, AForkWhileOtherThreadsAreInCallsLeavesTheChildACopyItCannotUse) {
  HangLimit hang_limit(60);
  std::optional<Pool> pool = Pool::open();
  ASSERT_TRUE(pool);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string value(5000, static_cast<char>('a' + t));
      for (int i = 0; !stop.load(); ++i) {
        std::string key = "t";
        key.append(std::to_string(t)).append("-").append(std::to_string(i % 32));
        if (pool->put(key, value).error != ShardError::NONE || pool->get(key).value.view() != value) ++wrong;
      }
    });
  }
  static Pool* forked_pool = nullptr;
  forked_pool = &*pool;
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(exit_status_in_child(
                  [] {
                    if (forked_pool->get("abc").error != ShardError::NOT_OWNER) return 1;
                    const std::string_view keys[] = {"abc", "def"};
                    ShardResult results[2];
                    if (forked_pool->get_many(keys, results) != ShardError::NOT_OWNER) return 2;
                    if (forked_pool->info(nullptr) != ShardError::NOT_OWNER) return 3;
                    forked_pool->close();
                    return 0;
                  },
                  std::chrono::seconds(10)),
              0);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  PoolInfo info;
  ASSERT_EQ(pool->info(&info), ShardError::NONE);
  EXPECT_EQ(pool->put("after", "forks").error, ShardError::NONE);
}

// A request from a signal handler on a thread that is in a call on the same
// pool cannot be served: the thread's call holds turns the handler would
// wait for. Another pool, or another thread, is served as ever.
TEST(PoolThreads, ARequestFromASignalHandlerOnAThreadInACallIsBusy) {
  HangLimit hang_limit(60);
  static std::optional<Pool> pool;
  pool = Pool::open();
  ASSERT_TRUE(pool);
  static ShardError in_handler = ShardError::NONE;
  interrupt_a_stalled_get(*pool, [](int) { in_handler = pool->get("abc", {std::chrono::milliseconds(10)}).error; });
  EXPECT_EQ(in_handler, ShardError::BUSY);
  pool.reset();
}

}  // namespace

}  // namespace pipeshard
