/*
 * Helpers that drive a Pool from tests: a key that routes to a chosen shard, a worker's pid read
 * through info(), and a get that a SIGALRM interrupts while its worker is held stopped, so the
 * wait must last through the signal.
 */
#include "testing/pool_calls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <vector>

namespace pipeshard {

std::string key_on(const Pool& pool, std::uint64_t shard) {
  for (int i = 0;; ++i) {
    std::string key = std::string("key-").append(std::to_string(i));
    if (pool.shard_of(key) == shard) return key;
  }
}

pid_t worker_pid(const Pool& pool, std::uint64_t shard) {
  std::vector<WorkerInfo> workers(pool.shard_count());
  EXPECT_EQ(pool.info(nullptr, workers), ShardError::NONE);
  return workers[shard].pid;
}

void interrupt_a_stalled_get(Pool& pool, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const pid_t stopped = worker_pid(pool, 0);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  // One-shot timer of 50,000 µs: the alarm fires 50 ms into the 300 ms get, while worker 0 cannot
  // answer.
  const itimerval soon{{0, 0}, {0, 50'000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &soon, nullptr), 0);
  EXPECT_EQ(pool.get(key_on(pool, 0), {std::chrono::milliseconds(300)}).error, ShardError::TIMED_OUT);
  sigaction(SIGALRM, &previous, nullptr);
  kill(stopped, SIGCONT);
}

}  // namespace pipeshard
