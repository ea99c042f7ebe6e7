#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "shard_map/shard_map_internal.h"
#include "reliability/model_traffic.h"
#include "reliability/subreaper.h"
#include "testing/processes.h"
#include "wire/pipe_io.h"

namespace pipeshard {

namespace {

class Subreaper : public SubreaperTest {};

std::string proc_text(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string text;
  std::getline(in, text);
  return text;
}

// True while `pid` is blocked in the system call numbered `call`.
bool blocked_in(pid_t pid, long call) {
  return proc_text(pid, "syscall").rfind(std::to_string(call) + " ", 0) == 0;
}

bool read_pids(int fd, pid_t* pids, std::size_t count) {
  return static_cast<bool>(pipe_read_all(fd, {reinterpret_cast<char*>(pids), count * sizeof(pid_t)}));
}

// A parent that starts a pool, reports its worker ids on `report_fd` and then
// inserts without end, values up to 1 MiB, so its workers spend most of their
// time inside a request. Never returns.
[[noreturn]] void insert_forever(int report_fd, std::uint64_t seed) {
  ShardMap* map = shard_map_create(4);
  if (!shard_map_is_complete(map)) _exit(1);
  std::array<pid_t, 4> pids{};
  for (std::size_t i = 0; i < 4; ++i) pids[i] = map->workers[i]->pid;
  if (!pipe_write_all(report_fd, {reinterpret_cast<const char*>(pids.data()), sizeof pids})) _exit(2);
  std::mt19937_64 random(seed);
  const std::string block(1 << 20, 'v');
  for (std::uint64_t i = 0;; ++i) {
    const std::string key = "key " + std::to_string(i % 5000);
    shard_map_insert(map, key, std::string_view(block).substr(0, random() % block.size()));
  }
}

// The parent is killed with SIGKILL at random points: while it starts its
// pool, or while it streams inserts into it. Every process it started must be
// gone within five seconds, and none may outlive the round.
TEST_F(Subreaper, ParentKilledAnywhereInAnInsertStreamTakesEveryWorkerWithIt) {
  const std::uint64_t seed = model_traffic_seed();
  SCOPED_TRACE("PIPESHARD_MODEL_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  constexpr int ROUNDS = 24;
  int killed_streaming = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      close(report[0]);
      insert_forever(report[1], random());
    }
    close(report[1]);
    // A quarter of the rounds kill the parent while it forks its workers.
    const bool during_start = round % 4 == 0;
    std::array<pid_t, 4> workers{};
    if (!during_start) {
      ASSERT_TRUE(read_pids(report[0], workers.data(), workers.size()));
    }
    close(report[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (during_start ? 2000 : 30000)));

    ASSERT_EQ(kill(parent, SIGKILL), 0);
    const auto killed_at = std::chrono::steady_clock::now();
    const std::vector<Reaped> reaped = reap_all_children(5s);
    const auto took = std::chrono::steady_clock::now() - killed_at;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(children_of(getpid()).empty()) << "a process outlived its parent";
    std::set<pid_t> gone;
    for (const Reaped& r : reaped) gone.insert(r.pid);
    EXPECT_TRUE(gone.count(parent));
    if (!during_start) {
      ++killed_streaming;
      for (pid_t worker : workers) EXPECT_TRUE(gone.count(worker)) << "worker " << worker;
    }
    if (HasFailure()) break;
  }
  RecordProperty("parents_killed", std::to_string(ROUNDS));
  RecordProperty("killed_while_streaming", std::to_string(killed_streaming));
}

// Where the worker dies while its parent waits in a lookup.
enum class DiesWhen { kBeforeItsReply, kMidwayThroughItsReply };

// The parent of a pool: stores a 1 MiB value on shard 3 and a small one on
// each other shard, narrows shard 3's reply pipe to one page, reports worker
// 3's id and waits for a go. Then it looks the large value up, and the small
// ones after it. Exits 0 when the large lookup yielded none and the others
// answered right.
[[noreturn]] void look_up_while_shard_three_dies(int report_fd, int go_fd) {
  ShardMap* map = shard_map_create(4);
  if (!shard_map_is_complete(map)) _exit(10);
  // Keys whose word hash chooses shards 3, 0, 1 and 2.
  const std::string large(1 << 20, 'L');
  if (shard_map_insert(map, "abc", large) != 1 || shard_map_insert(map, "", "zero") != 1 ||
      shard_map_insert(map, "A", "one") != 1 || shard_map_insert(map, "123456789", "two") != 1) {
    _exit(11);
  }
  const auto answers = [map](std::string_view key, std::string_view value) {
    const std::optional<ByteBuffer> reply = shard_map_lookup(map, key);
    return reply && reply->view() == value;
  };
  // Once this has come back, worker 3 has read every byte sent to it, so the
  // lookup below waits on the reply pipe alone, never on the request pipe.
  if (!answers("abc", large)) _exit(12);
  if (fcntl(map->workers[3]->reply_read_fd, F_SETPIPE_SZ, 4096) < 0) _exit(12);
  const pid_t doomed = map->workers[3]->pid;
  char go = 0;
  if (!pipe_write_all(report_fd, {reinterpret_cast<const char*>(&doomed), sizeof doomed}) ||
      !pipe_read_all(go_fd, {&go, 1})) {
    _exit(13);
  }
  if (shard_map_lookup(map, "abc")) _exit(14);
  _exit(answers("", "zero") && answers("A", "one") && answers("123456789", "two") ? 0 : 15);
}

TEST_F(Subreaper, WorkerKilledWhileTheParentWaitsOnItsReply) {
  for (const DiesWhen when : {DiesWhen::kBeforeItsReply, DiesWhen::kMidwayThroughItsReply}) {
    SCOPED_TRACE(when == DiesWhen::kBeforeItsReply ? "before its reply" : "midway through its reply");
    int report[2];
    int go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) look_up_while_shard_three_dies(report[1], go[0]);
    close(report[1]);
    close(go[0]);
    pid_t worker = 0;
    ASSERT_TRUE(read_pids(report[0], &worker, 1));
    close(report[0]);

    // The worker is held still, so the parent's lookup must wait for it.
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return process_state(worker) == 'T'; }, 200us));
    const char byte = 1;
    ASSERT_TRUE(pipe_write_all(go[1], {&byte, 1}));
    close(go[1]);
    ASSERT_TRUE(eventually([&] { return blocked_in(parent, SYS_epoll_wait); }, 200us))
        << "the parent never waited on the reply";
    if (when == DiesWhen::kMidwayThroughItsReply) {
      // Hold the parent and let the worker run until the narrow reply pipe is
      // full: it has then written the length and a page of the value.
      ASSERT_EQ(kill(parent, SIGSTOP), 0);
      ASSERT_TRUE(eventually([&] { return process_state(parent) == 'T'; }, 200us));
      ASSERT_EQ(kill(worker, SIGCONT), 0);
      ASSERT_TRUE(eventually([&] { return blocked_in(worker, SYS_write); }, 200us))
          << "the worker never blocked in its reply";
    }
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { const char s = process_state(worker); return s == 'Z' || s == '\0'; }, 200us));
    kill(parent, SIGCONT);

    const auto status = wait_exit(parent, 20s);
    ASSERT_TRUE(status) << "the parent hangs in its lookup";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0)
        << "14: the lookup yielded a reply; 15: another shard stopped answering";
    reap_all_children(10s);
  }
}

}  // namespace

}  // namespace pipeshard
