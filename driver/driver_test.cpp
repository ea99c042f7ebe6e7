#include "driver/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_pool.h"

namespace {

struct KilledBySweep {
  bool operator()(int status) const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

TEST(KillWorkers, SendsSigkillToEveryWorkerAndSkipsEmptySlots) {
  TestPool pool(4);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  // A slot whose worker never started: the sweep must step over it.
  WorkerHandle* absent = pool.get()->workers[1];
  pool.get()->workers[1] = nullptr;

  g_shard_map = pool.get();
  kill_workers();
  g_shard_map = nullptr;

  for (std::uint64_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    const auto status = wait_exit(pool.worker(i).pid, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(KilledBySweep{}(*status));
  }
  EXPECT_EQ(waitpid(absent->pid, nullptr, WNOHANG), 0) << "the skipped worker was signalled";
  release_worker(absent);
}

// The built program, run as a child of this process, which adopts and reaps
// every worker it leaves behind.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(ProgramTest, ExitsZeroSilentlyAndItsFourWorkersDieBySigkill) {
  const std::vector<std::string> argument_sets[] = {{}, {"--help"}, {"a", "b", "-x"}};
  for (const auto& args : argument_sets) {
    SCOPED_TRACE(args.size());
    const ProgramRun run = run_program(args);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const auto workers = reap_all_children(10s);
    EXPECT_EQ(workers.size(), 4u);
    for (const Reaped& w : workers) EXPECT_TRUE(KilledBySweep{}(w.status));
  }
}

TEST_F(ProgramTest, WorkersEndWhenTheParentIsKilledMidRead) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ShardMap* map = shard_map_create(4);
    if (!shard_map_is_complete(map)) _exit(1);
    char ready = 1;
    (void)!write(report[1], &ready, 1);
    pause();  // The workers wait in their reads meanwhile.
    _exit(0);
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  close(report[0]);
  kill(parent, SIGKILL);
  ASSERT_TRUE(wait_exit(parent, 10s));

  const auto workers = reap_all_children(5s);
  EXPECT_EQ(workers.size(), 4u);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a worker outlived its parent";
}

uid_t g_test_user;

void drop_privileges_so_two_forks_fail() {
  if (!become_user_with_process_limit(g_test_user, 2)) _exit(100);
  // In the sanitizer build, the leak check at exit needs a thread of its own,
  // which the process limit refuses.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
}

TEST_F(ProgramTest, PoolThatCannotStartExitsOneAndSignalsNoStranger) {
  g_test_user = unused_uid();
  // A process of the same user that kill(-1, SIGKILL) would reach.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t bystander = fork();
  ASSERT_GE(bystander, 0);
  if (bystander == 0) {
    if (setgid(g_test_user) != 0 || setuid(g_test_user) != 0) _exit(1);
    close(ready[1]);  // Counted among the user's processes from here on.
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 0);
  close(ready[0]);

  const ProgramRun run = run_program({}, drop_privileges_so_two_forks_fail);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander was killed";

  kill(bystander, SIGKILL);
  const auto reaped = reap_all_children(10s);
  int swept = 0;
  for (const Reaped& r : reaped) {
    if (r.pid != bystander && KilledBySweep{}(r.status)) ++swept;
  }
  EXPECT_EQ(swept, 2) << "the two workers that started are swept";
}

}  // namespace
