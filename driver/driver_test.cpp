/*
 * Tests the driver from inside and outside: kill_workers run directly over a test pool, and the
 * built program run as a child of this process, which is made a subreaper so that the workers the
 * program leaves behind are handed back here to be counted and reaped. The remaining tests run in
 * a forked child through exit_status_in_child, so their pools, descriptors and atexit
 * registrations stay out of the test process. The last test reads an strace log of the program to
 * check the order and count of its pipes, writes and signals.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "testing/pools.h"
#include "testing/processes.h"

namespace pipeshard {

namespace {

TEST(KillWorkers, SendsSigkillToEveryWorkerAndSkipsEmptySlots) {
  TestPool pool(4);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  // A slot whose worker never started: the sweep must step over it.
  WorkerHandle* absent = pool.get()->workers[1];
  pool.get()->workers[1] = nullptr;

  // The sweep reads nothing but g_shard_map, so the pool is set there for this one call and
  // emptied right after, before the pool releases its workers.
  g_shard_map = pool.get();
  kill_workers();
  g_shard_map = nullptr;

  for (std::uint64_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    const auto status = wait_exit(pool.worker(i).pid, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(killed_by(*status, SIGKILL));
  }
  // WNOHANG gives 0 only while the child is alive and unreaped, so 0 shows that the sweep stepped
  // over it; the pool no longer holds it, so it is released here.
  EXPECT_EQ(waitpid(absent->pid, nullptr, WNOHANG), 0) << "the skipped worker was signalled";
  release_worker(absent);
}

// The built program, run as a child of this process, which adopts and reaps
// every worker it leaves behind.
class ProgramTest : public ::testing::Test {
 protected:
  // Without this, the workers orphaned when the program exits would be adopted by init, and
  // reap_all_children could not count them.
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(ProgramTest, ExitsZeroSilentlyAndItsFourWorkersDieBySigkill) {
  // The program takes no arguments, so each set, none included, must give the same silent exit and
  // the same four workers.
  const std::vector<std::string> argument_sets[] = {{}, {"--help"}, {"a", "b", "-x"}};
  for (const auto& args : argument_sets) {
    SCOPED_TRACE(args.size());
    const ProgramRun run = run_program(PIPESHARD_BINARY, args);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const auto workers = reap_all_children(10s);
    EXPECT_EQ(workers.size(), 4u);
    for (const Reaped& w : workers) EXPECT_TRUE(killed_by(w.status, SIGKILL));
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
  // SIGKILL runs no atexit handler, so the sweep cannot be what ends the workers here.
  kill(parent, SIGKILL);
  ASSERT_TRUE(wait_exit(parent, 10s));

  const auto workers = reap_all_children(5s);
  EXPECT_EQ(workers.size(), 4u);
  const std::vector<pid_t> survivors = children_of(getpid());
  EXPECT_TRUE(survivors.empty()) << "a worker outlived its parent";
  // Kills any survivor so that a failure leaves no process behind for the tests that follow.
  for (pid_t pid : survivors) kill(pid, SIGKILL);
  reap_all_children(5s);
}

TEST_F(ProgramTest, RunsWithItsStandardDescriptorsClosed) {
  const struct {
    const char* name;
    void (*close_some)();
  } cases[] = {
      {"0", [] { close(STDIN_FILENO); }},
      {"1 and 2", [] { close(STDOUT_FILENO), close(STDERR_FILENO); }},
      {"0, 1 and 2", [] { close(STDIN_FILENO), close(STDOUT_FILENO), close(STDERR_FILENO); }},
  };
  // Each case closes descriptors in the child before the program starts; it must still exit 0 and
  // leave four workers killed by SIGKILL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_program(PIPESHARD_BINARY, {}, c.close_some);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    const auto workers = reap_all_children(10s);
    EXPECT_EQ(workers.size(), 4u);
    for (const Reaped& w : workers) EXPECT_TRUE(killed_by(w.status, SIGKILL));
  }
}

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  EXPECT_EQ(exit_status_in_child([] {
              close(STDIN_FILENO);
              close(STDERR_FILENO);
              struct stat null_device {};
              if (stat("/dev/null", &null_device) != 0) return 10;
              if (!pipeshard_open_standard_descriptors()) return 11;
              for (int fd = 0; fd <= 2; ++fd) {
                struct stat st {};
                if (fstat(fd, &st) != 0) return 20 + fd;
                // Descriptor 1 was left open and may be anything, so only 0 and 2 are compared
                // with the null device.
                if (fd != STDOUT_FILENO && st.st_rdev != null_device.st_rdev) return 30 + fd;
              }
              // Once 0 to 2 are taken, a new descriptor must get a number above 2.
              const int next = open("/dev/null", O_RDONLY);
              return next > STDERR_FILENO ? 0 : 12;
            }, 30s),
            0);
}

TEST(PipeshardStart, AForkedChildsExitLeavesTheParentsWorkersAlone) {
  EXPECT_EQ(exit_status_in_child([] {
              ShardMap* map = pipeshard_start();
              if (map == nullptr || map != g_shard_map) return 10;
              if (shard_map_insert(map, "abc", "three") != 1) return 11;
              const pid_t child = fork();
              // The fork copies the atexit registration but not the pool's ownership, so this exit
              // must leave the parent's workers running.
              if (child == 0) std::exit(0);  // Runs the sweep registered at start.
              int status = 0;
              if (waitpid(child, &status, 0) != child) return 12;
              // Reading back the value shows that the workers survived the child's exit.
              const ShardResult got = shard_map_get(map, "abc", ShardWait{std::chrono::seconds(5)});
              if (got.error != ShardError::NONE || got.value.view() != "three") return 13;
              _exit(0);  // Without the sweep: the workers die with this process.
            }, 30s),
            0);
}

TEST(PipeshardStart, ASecondStartFailsWithBusyUntilTheFirstPoolIsStopped) {
  EXPECT_EQ(exit_status_in_child([] {
              ShardMap* first = pipeshard_start();
              if (first == nullptr || shard_map_insert(first, "abc", "three") != 1) return 10;
              ShardError error = ShardError::NONE;
              if (pipeshard_start({}, &error) != nullptr || error != ShardError::BUSY) return 11;
              // Still four children after the refused start shows that BUSY forked no new workers.
              if (g_shard_map != first || children_of(getpid()).size() != 4) return 12;
              const ShardResult got = shard_map_get(first, "abc", ShardWait{std::chrono::seconds(5)});
              if (got.error != ShardError::NONE || got.value.view() != "three") return 13;
              pipeshard_stop();
              if (g_shard_map != nullptr || !children_of(getpid()).empty()) return 14;
              ShardMap* second = pipeshard_start();
              if (second == nullptr || g_shard_map != second) return 15;
              return 0;
            }, 30s),
            0);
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
  // read returns 0 only at end of file, once the bystander has closed its write end, which it does
  // after taking the user's ids.
  ASSERT_EQ(read(ready[0], &byte, 1), 0);
  close(ready[0]);

  const ProgramRun run = run_program(PIPESHARD_BINARY, {}, drop_privileges_so_two_forks_fail);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // A kill(-1, SIGKILL) by the program would have reached this process of the same user.
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander was killed";

  kill(bystander, SIGKILL);
  // The two workers that did start were killed and reaped by the program
  // itself: none is left for this subreaper.
  const auto reaped = reap_all_children(10s);
  // Only the bystander remains, so the program reaped the workers it did start.
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].pid, bystander);
}

// Runs the program under strace and reads the system calls of the parent.
TEST_F(ProgramTest, StraceShowsTheSeedInsertsPerWorkerThenTheSweepInSpawnOrder) {
  char trace_path[] = "/tmp/pipeshard-trace-XXXXXX";
  const int trace_fd = mkstemp(trace_path);
  ASSERT_GE(trace_fd, 0);
  close(trace_fd);

  const pid_t tracer = fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    // The leak checker cannot run under ptrace.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // -xx writes every string byte in hex, which the write pattern relies on; -s 128 keeps up to
    // 128 bytes of each; signal=none keeps signal lines out of the log.
    execlp("strace", "strace", "-qq", "-xx", "-s", "128", "-o", trace_path, "-e",
           "trace=pipe2,clone,clone3,write,pidfd_open,pidfd_send_signal", "-e", "signal=none",
           PIPESHARD_BINARY, static_cast<char*>(nullptr));
    // Reached only when strace could not be executed; 127 is checked below as "not installed".
    _exit(127);
  }
  const auto status = wait_exit(tracer, 30s);
  reap_all_children(10s);
  std::ifstream trace_file(trace_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(trace_file, line);) lines.push_back(line);
  unlink(trace_path);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  ASSERT_NE(WEXITSTATUS(*status), 127) << "strace is not installed";
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const std::regex pipe_call(R"re(^pipe2\(\[(\d+), (\d+)\].* += 0$)re");
  const std::regex fork_call(R"re(^clone3?\(.* += (\d+)$)re");
  // Groups: descriptor, data in hex, length asked, bytes written; the "..." matches strings cut at
  // 128 bytes.
  const std::regex write_call(R"re(^write\((\d+), "((?:\\x[0-9a-f]{2})*)"(?:\.\.\.)?, (\d+)\) += (\d+)$)re");
  const std::regex pidfd_call(R"re(^pidfd_open\((\d+), 0\) += (\d+)$)re");
  const std::regex kill_call(R"re(^pidfd_send_signal\((\d+), SIGKILL, NULL, 0\) += 0$)re");
  std::map<std::string, std::string> pid_of_pidfd;
  std::vector<int> pipe_write_ends;
  std::vector<std::string> spawned;
  std::vector<std::string> killed;
  std::map<int, int> headers_per_fd;
  int writes = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, pipe_call)) {
      pipe_write_ends.push_back(std::stoi(m[2]));
    } else if (std::regex_match(line, m, fork_call)) {
      spawned.push_back(m[1]);
    } else if (std::regex_match(line, m, write_call)) {
      ++writes;
      EXPECT_EQ(m[3], m[4]) << "short write: " << line;
      // A 24-byte write that begins with four zero bytes is counted as one insert header on its
      // descriptor.
      if (m[3] == "24" && m[2].str().rfind(R"(\x00\x00\x00\x00)", 0) == 0) {
        ++headers_per_fd[std::stoi(m[1])];
      }
    } else if (std::regex_match(line, m, pidfd_call)) {
      // Maps each pidfd to its pid, so a later pidfd_send_signal can be turned back into the pid
      // it killed.
      pid_of_pidfd[m[2]] = m[1];
    } else if (std::regex_match(line, m, kill_call)) {
      killed.push_back(pid_of_pidfd[m[1]]);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }

  // The four life pipes first, made before the first fork, then each
  // worker's request pipe and reply pipe as it is forked.
  ASSERT_EQ(pipe_write_ends.size(), 12u) << "a life pipe, a request pipe and a reply pipe per worker";
  // The 94 inserts at five writes each give 470 writes in all.
  EXPECT_EQ(writes, 94 * 5) << "five fields an insert, and no other write";
  // The 94 inserts split per worker as 24 + 23 + 23 + 24 = 94.
  const int expected_inserts[] = {24, 23, 23, 24};
  for (int i = 0; i < 4; ++i) {
    // Write ends 0 to 3 belong to the life pipes, then each worker adds its request pipe and reply
    // pipe, so worker i's request pipe sits at 4 + 2i: worker 2 at index 8.
    EXPECT_EQ(headers_per_fd[pipe_write_ends[static_cast<std::size_t>(4 + 2 * i)]], expected_inserts[i])
        << "worker " << i;
  }
  EXPECT_EQ(spawned.size(), 4u);
  // Clone results are recorded in fork order, so equality means one SIGKILL per worker, issued in
  // the same order the workers were spawned.
  EXPECT_EQ(killed, spawned) << "one SIGKILL a worker, through its pidfd, in spawn order";
}

}  // namespace

}  // namespace pipeshard
