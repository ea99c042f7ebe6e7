#include "shard_map/shard_map_internal.h"

#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "wire/key_hash.h"
#include "testing/hang_limit.h"
#include "testing/pools.h"
#include "testing/processes.h"
#include "testing/wire.h"
#include "wire/pipe_io.h"

namespace pipeshard {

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

TEST(ShardMapCreate, OnlyTheParentsEndsAreNonBlocking) {
  TestPool pool(1);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  // Once it has answered, the worker has set up its ends.
  ASSERT_TRUE(shard_map_lookup(pool.get(), "k"));
  const WorkerHandle& w = pool.worker(0);
  const auto non_blocking = [](int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
  EXPECT_TRUE(non_blocking(w.request_write_fd));
  EXPECT_TRUE(non_blocking(w.reply_read_fd));
  // The worker's ends share their flags with these two.
  EXPECT_FALSE(non_blocking(w.request_read_fd));
  EXPECT_FALSE(non_blocking(w.reply_write_fd));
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

// A wait for a reply spins first only where the parent and its workers can
// run at the same time; on one CPU the spin would take the worker's time.
TEST(ShardMapCreate, RepliesAreSpunForOnlyWhereTheProcessHasSeveralCpus) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(100);
    ShardMap* map = shard_map_create(2);
    if (!shard_map_is_complete(map)) _exit(101);
    const bool spins = map->workers[0]->reply_spin_ns != 0 || map->workers[1]->reply_spin_ns != 0;
    if (shard_map_insert(map, "k", "v") != 1) _exit(102);
    const std::optional<ByteBuffer> reply = shard_map_lookup(map, "k");
    _exit(spins ? 103 : reply && reply->view() == "v" ? 0 : 104);
  }
  const auto status = wait_exit(child, 10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this process may use one CPU only";
  TestPool pool(2);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  EXPECT_EQ(pool.worker(0).reply_spin_ns, SHARD_REPLY_SPIN_NS);
  EXPECT_EQ(pool.worker(1).reply_spin_ns, SHARD_REPLY_SPIN_NS);
}

// Keys with the shards their word hash chooses among four.
struct RoutedKey {
  std::string_view key;
  std::uint64_t shard;
};
constexpr RoutedKey kRoutedKeys[] = {
    {"", 0}, {"A", 1}, {"abc", 3}, {"abcdefgh", 1}, {"abcdefghi", 0}, {"123456789", 2},
};

std::string as_string(const std::optional<ByteBuffer>& buffer) {
  return buffer ? std::string(buffer->view()) : "<none>";
}

TEST(ShardMapInsert, WritesOneWholeRequestToTheChosenShardOnly) {
  for (const auto& c : kRoutedKeys) {
    SCOPED_TRACE(c.key);
    PipeOnlyMap map(4);
    ASSERT_EQ(shard_map_insert(map.get(), c.key, "hello"), 1);
    for (std::uint64_t shard = 0; shard < 4; ++shard) {
      const std::string sent = map.take_requests(shard);
      EXPECT_EQ(sent, shard == c.shard ? wire_insert(padded(c.key), "hello") : "") << shard;
    }
  }
}

// Short keys are padded without the heap and long ones with it; both must go
// out in the same form and to the same shard.
TEST(ShardMapInsert, KeysOfEveryLengthGoOutPaddedToTheirShard) {
  for (std::size_t length = 0; length <= 130; ++length) {
    std::string key(length, '\0');
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    SCOPED_TRACE(length);
    const std::optional<ByteBuffer> padded_key = pad_key(key, KEY_UNIT);
    ASSERT_TRUE(padded_key);
    const std::uint64_t shard = key_shard(padded_key->bytes(), 4);
    PipeOnlyMap map(4);
    ASSERT_EQ(shard_map_insert(map.get(), key, "v"), 1);
    EXPECT_EQ(map.take_requests(shard), wire_insert(padded(key), "v"));
  }
}

TEST(ShardMapInsert, SizesOnTheWire) {
  PipeOnlyMap map(4);
  ASSERT_EQ(shard_map_insert(map.get(), "A", "hello"), 1);
  EXPECT_EQ(map.take_requests(1).size(), 24u + 16u + 9u + 5u);
  // Eight characters go out as exactly those eight bytes, with no zero byte.
  ASSERT_EQ(shard_map_insert(map.get(), "abcdefgh", "v"), 1);
  const std::string sent = map.take_requests(1);
  EXPECT_EQ(sent.size(), 24u + 16u + 8u + 1u);
  EXPECT_EQ(sent.substr(40), "abcdefghv");
}

TEST(ShardMapLookup, WritesItsRequestAndReturnsTheReplyWithItsLength) {
  struct Case {
    std::string_view reply_body;
  };
  const std::string missing(1, '\0');
  const Case cases[] = {{"hello"}, {""}, {missing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_body.size());
    PipeOnlyMap map(4);
    map.plant_reply(3, wire_u64(c.reply_body.size()) + std::string(c.reply_body));
    const auto reply = shard_map_lookup(map.get(), "abc");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->view(), c.reply_body);
    const std::string sent = map.take_requests(3);
    EXPECT_EQ(sent.size(), 24u + 8u + 11u);
    EXPECT_EQ(sent, wire_lookup(padded("abc")));
  }
}

TEST(ShardMapRequests, RefusedRequestsSendNothing) {
  PipeOnlyMap map(4);
  const std::string_view with_zero("a\0b", 3);
  EXPECT_EQ(shard_map_insert(map.get(), with_zero, "v"), 0);
  EXPECT_EQ(shard_map_insert(map.get(), "k", with_zero), 0);
  EXPECT_EQ(shard_map_insert(map.get(), "k", std::string_view("\0", 1)), 0);
  EXPECT_EQ(shard_map_lookup(map.get(), with_zero), std::nullopt);

  map.get()->workers[3] = nullptr;  // A worker that never started.
  EXPECT_EQ(shard_map_insert(map.get(), "abc", "v"), 0);
  EXPECT_EQ(shard_map_lookup(map.get(), "abc"), std::nullopt);
  for (std::uint64_t shard = 0; shard < 3; ++shard) EXPECT_EQ(map.take_requests(shard), "");

  EXPECT_EQ(shard_map_insert(nullptr, "k", "v"), 0);
  EXPECT_EQ(shard_map_lookup(nullptr, "k"), std::nullopt);
  ShardMap empty{0, nullptr};
  EXPECT_EQ(shard_map_insert(&empty, "k", "v"), 0);
  EXPECT_EQ(shard_map_lookup(&empty, "k"), std::nullopt);
}

TEST(ShardMapLookup, ReplyThatCannotBeHeldIsDrainedAndTheNextOneReadRight) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  PipeOnlyMap map(4);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    map.get()->owner_pid = getpid();  // The pipes are this child's to use now.
    if (!limit_address_space_to(64u << 20)) _exit(2);
    if (shard_map_lookup(map.get(), "abc")) _exit(3);
    if (as_string(shard_map_lookup(map.get(), "abc")) != "ok") _exit(4);
    _exit(0);
  }
  const std::size_t huge = 256u << 20;
  map.plant_reply(3, wire_u64(huge) + std::string(huge, 'x') + wire_u64(2) + "ok");
  const auto status = wait_exit(child, 60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The store working across real processes.
class ShardMapRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shard_map_is_complete(pool_.get())); }
  std::string lookup(std::string_view key) { return as_string(shard_map_lookup(pool_.get(), key)); }
  TestPool pool_{4};
};

TEST_F(ShardMapRoundTrip, InsertThenLookupOnEveryShard) {
  for (const auto& c : kRoutedKeys) {
    ASSERT_EQ(shard_map_insert(pool_.get(), c.key, std::string("value of ") + std::string(c.key)), 1);
  }
  for (const auto& c : kRoutedKeys) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(lookup(c.key), std::string("value of ") + std::string(c.key));
  }
}

TEST_F(ShardMapRoundTrip, ReplaceMissingAndEmpty) {
  ASSERT_EQ(shard_map_insert(pool_.get(), "key", "old"), 1);
  ASSERT_EQ(shard_map_insert(pool_.get(), "key", "new"), 1);
  EXPECT_EQ(lookup("key"), "new");
  EXPECT_EQ(lookup("never stored"), std::string(1, '\0'));
  ASSERT_EQ(shard_map_insert(pool_.get(), "blank", ""), 1);
  EXPECT_EQ(lookup("blank"), "");
}

TEST_F(ShardMapRoundTrip, DeadWorkerFailsItsRequestsAndTheOthersGoOn) {
  HangLimit hang_limit(20);  // A hang is a failure.
  ASSERT_EQ(shard_map_insert(pool_.get(), "abc", "three"), 1);
  ASSERT_EQ(shard_map_insert(pool_.get(), "A", "one"), 1);
  ASSERT_EQ(shard_map_insert(pool_.get(), "123456789", "two"), 1);
  kill(pool_.worker(3).pid, SIGKILL);

  // Dead, not yet reaped.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pool_.worker(3).pid), &info, WEXITED | WNOWAIT), 0);
  // Past the time for which an insert takes a worker it saw alive to be alive.
  usleep(static_cast<useconds_t>(2 * WORKER_SEEN_ALIVE_NS / 1000));

  // Its pipe has room, but an insert is not taken into it.
  EXPECT_EQ(shard_map_insert(pool_.get(), "abc", "lost"), 0);
  const ShardResult put = shard_map_put(pool_.get(), "abc", "lost");
  EXPECT_EQ(put.error, ShardError::WORKER_GONE);
  EXPECT_EQ(put.shard, 3u);
  EXPECT_EQ(shard_map_lookup(pool_.get(), "abc"), std::nullopt);
  EXPECT_EQ(shard_map_get(pool_.get(), "abc").error, ShardError::WORKER_GONE);
  EXPECT_EQ(lookup("A"), "one");
  EXPECT_EQ(lookup("123456789"), "two");
}

TEST_F(ShardMapRoundTrip, WorkerDyingWhileTheParentWaitsOnItEndsTheWait) {
  HangLimit hang_limit(20);  // A hang is a failure.
  // A stopped worker neither answers nor drains its pipe; a helper process
  // kills it once the parent is waiting on it.
  const auto kill_soon = [](pid_t worker) {
    const pid_t killer = fork();
    if (killer == 0) {
      usleep(200'000);
      kill(worker, SIGKILL);
      _exit(0);
    }
    return killer;
  };
  const pid_t replying = pool_.worker(3).pid;  // "abc"
  const pid_t draining = pool_.worker(1).pid;  // "A"
  ASSERT_EQ(kill(replying, SIGSTOP), 0);
  ASSERT_EQ(kill(draining, SIGSTOP), 0);

  const pid_t first = kill_soon(replying);
  const auto reply = shard_map_lookup(pool_.get(), "abc");
  const pid_t second = kill_soon(draining);
  const std::string big(256 * 1024, 'v');
  int written = 0;
  while (written < 100 && shard_map_insert(pool_.get(), "A", big) == 1) ++written;
  for (const pid_t killer : {first, second}) ASSERT_TRUE(wait_exit(killer, 10s));

  EXPECT_EQ(reply, std::nullopt);
  EXPECT_LT(written, 100);
  ASSERT_EQ(shard_map_insert(pool_.get(), "123456789", "two"), 1);
  EXPECT_EQ(lookup("123456789"), "two");
}

// The pool inside the programs that really host it: closed standard
// descriptors, children reaped behind its back, no pidfds, threads, forks and
// stopped workers. Each case that changes process-wide state runs in a child
// of its own and reports by its exit code (exit_status_in_child).

constexpr int SKIPPED = 77;

bool round_trip_works_on(ShardMap* map, std::string_view key) {
  if (shard_map_put(map, key, "three").error != ShardError::NONE) return false;
  const ShardResult got = shard_map_get(map, key);
  return got.error == ShardError::NONE && got.found && got.value.view() == "three";
}

bool round_trip_works(ShardMap* map) { return round_trip_works_on(map, "abc"); }

TEST(ShardMapHost, NoDescriptorBelowThreeWhenStandardOnesAreClosed) {
  EXPECT_EQ(exit_status_in_child([] {
              close(STDIN_FILENO);
              close(STDOUT_FILENO);
              close(STDERR_FILENO);
              ShardMap* map = shard_map_create(4);
              if (!shard_map_is_complete(map)) return 10;
              for (const char* key : {"abc", "A", "123456789", "u"}) {
                if (shard_map_get(map, key).error != ShardError::NONE) return 11;
              }
              for (std::uint64_t i = 0; i < 4; ++i) {
                const WorkerHandle& w = *map->workers[i];
                for (int fd : {w.request_read_fd, w.request_write_fd, w.reply_read_fd,
                               w.reply_write_fd, w.pidfd, w.reply_watch_fd}) {
                  if (fd < 3 && !(fd == -1 && fd == w.reply_watch_fd)) return 20 + static_cast<int>(i);
                }
              }
              return round_trip_works(map) ? 0 : 12;
            }, 60s),
            0);
}

TEST(ShardMapHost, TheSweepLeavesAStrangerOnAReapedWorkersPidAlone) {
  // SIGCHLD ignored: the kernel reaps each child as it ends, and its pid is
  // free for the next process. The stranger is made to take that pid.
  const int result = exit_status_in_child([] {
    if (geteuid() != 0 || access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) return SKIPPED;
    signal(SIGCHLD, SIG_IGN);
    ShardMap* map = shard_map_create(4);
    if (!shard_map_is_complete(map)) return 10;
    const pid_t dead = map->workers[0]->pid;
    kill(dead, SIGKILL);
    while (kill(dead, 0) == 0) usleep(1000);  // Gone and reaped.
    pid_t stranger = -1;
    for (int attempt = 0; attempt < 200 && stranger != dead; ++attempt) {
      if (stranger > 0) kill(stranger, SIGKILL);
      std::ofstream("/proc/sys/kernel/ns_last_pid") << dead - 1 << std::flush;
      stranger = fork();
      if (stranger == 0) {
        pause();
        _exit(0);
      }
    }
    if (stranger != dead) {
      // The last stranger would otherwise pause for good, holding the
      // test's output open.
      if (stranger > 0) kill(stranger, SIGKILL);
      return SKIPPED;
    }
    shard_map_kill_workers(map);
    usleep(100'000);
    const bool alive = kill(stranger, 0) == 0;
    kill(stranger, SIGKILL);
    return alive ? 0 : 11;
  }, 60s);
  if (result == SKIPPED) GTEST_SKIP() << "needs root to choose the next pid";
  EXPECT_EQ(result, 0);
}

// pidfd_open fails with ENOSYS, as on a kernel or under a filter without it.
bool refuse_pidfd_open() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(ShardMapHost, WithoutPidfdsADeadWorkerStillEndsEveryWaitAndTheSweepWorks) {
  EXPECT_EQ(exit_status_in_child([] {
              if (!refuse_pidfd_open()) return 10;
              ShardMap* map = shard_map_create(4);
              if (!shard_map_is_complete(map)) return 11;
              for (std::uint64_t i = 0; i < 4; ++i) {
                if (map->workers[i]->pidfd != -1) return 12;
              }
              if (!round_trip_works(map)) return 13;
              // "abc" is on shard 3, "A" on shard 1.
              const pid_t replying = map->workers[3]->pid;
              const pid_t draining = map->workers[1]->pid;
              kill(replying, SIGSTOP);
              kill(draining, SIGSTOP);
              const pid_t killer = fork();
              if (killer == 0) {
                usleep(200'000);
                kill(replying, SIGKILL);
                kill(draining, SIGKILL);
                _exit(0);
              }
              if (shard_map_get(map, "abc").error != ShardError::WORKER_GONE) return 14;
              const std::string big(256 * 1024, 'v');
              ShardError error = ShardError::NONE;
              for (int i = 0; i < 100 && error == ShardError::NONE; ++i) {
                error = shard_map_put(map, "A", big).error;
              }
              if (error != ShardError::WORKER_GONE) return 15;
              waitpid(killer, nullptr, 0);
              // The sweep reaches the two that are still our children.
              const pid_t live[] = {map->workers[0]->pid, map->workers[2]->pid};
              shard_map_kill_workers(map);
              for (pid_t pid : live) {
                int status = 0;
                if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) ||
                    WTERMSIG(status) != SIGKILL) {
                  return 16;
                }
              }
              return 0;
            }, 60s),
            0);
}

// A host that closes its descriptors above 2 by mistake, and whose next files
// take their numbers: a request, lookup or insert, writes nothing into those
// files and fails as BROKEN.
TEST(ShardMapHost, DescriptorsClosedUnderThePoolAndTakenByFilesGetNoRequestBytes) {
  EXPECT_EQ(exit_status_in_child([] {
              ShardMap* map = shard_map_create(4);
              if (!shard_map_is_complete(map) || !round_trip_works(map)) return 10;
              int highest = 0;
              for (std::uint64_t i = 0; i < 4; ++i) {
                const WorkerHandle& w = *map->workers[i];
                for (int fd : {w.request_read_fd, w.request_write_fd, w.reply_read_fd,
                               w.reply_write_fd, w.pidfd, w.reply_watch_fd}) {
                  highest = std::max(highest, fd);
                }
              }
              if (close_range(3, ~0U, 0) != 0) return 11;
              std::vector<int> files;
              while (files.empty() || files.back() < highest) {
                char path[] = "/tmp/pipeshard-host-file-XXXXXX";
                const int fd = mkstemp(path);
                if (fd < 0) return 12;
                unlink(path);
                files.push_back(fd);
              }
              usleep(static_cast<useconds_t>(2 * WORKER_SEEN_ALIVE_NS / 1000));
              // One key on each shard; half of them meet the pool first with a lookup.
              const struct {
                const char* key;
                bool lookup_first;
              } cases[] = {{"", true}, {"A", false}, {"123456789", true}, {"abc", false}};
              int wrong_kind = 0;
              for (const auto& c : cases) {
                for (const bool lookup : {c.lookup_first, !c.lookup_first}) {
                  const ShardError error = lookup ? shard_map_get(map, c.key).error
                                                  : shard_map_put(map, c.key, "v").error;
                  if (error != ShardError::BROKEN) ++wrong_kind;
                }
              }
              for (const int fd : files) {
                struct stat file {};
                if (fstat(fd, &file) != 0 || file.st_size != 0) return 20;
              }
              // Releasing the pool leaves the host's files open.
              shard_map_destroy(map);
              for (const int fd : files) {
                if (fcntl(fd, F_GETFD) < 0) return 21;
              }
              return wrong_kind == 0 ? 0 : 30 + wrong_kind;
            }, 60s),
            0);
}

// The rest of a request cut off by its deadline is kept for the next
// request to send; where there is no memory to keep it, the stream cannot be
// settled and the worker is out of step for good.
TEST(ShardMapHost, NoMemoryForTheUnsentRestOfARequestLeavesItsWorkerBroken) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  EXPECT_EQ(exit_status_in_child([] {
              ShardMap* map = shard_map_create(4);
              if (!shard_map_is_complete(map)) return 10;
              const std::string big(64u << 20, 'v');
              kill(map->workers[3]->pid, SIGSTOP);  // "abc"
              if (!limit_address_space_to(16u << 20)) return 11;
              const ShardWait wait{std::chrono::milliseconds(100)};
              if (shard_map_put(map, "abc", big, wait).error != ShardError::TIMED_OUT) return 12;
              kill(map->workers[3]->pid, SIGCONT);
              if (shard_map_put(map, "abc", "v", wait).error != ShardError::BROKEN) return 13;
              if (shard_map_get(map, "abc", wait).error != ShardError::BROKEN) return 14;
              return round_trip_works_on(map, "A") ? 0 : 15;
            }, 60s),
            0);
}

// A child made by a bare clone system call runs none of the C library's fork
// handlers, and still must not pass for the pool's owner: its put would go
// down the parent's pipe, and the parent would read the child's value back.
pid_t fork_by_raw_clone() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)); }

TEST(ShardMapHost, AForkedChildNeitherSweepsNorUsesItsParentsPool) {
  const struct {
    const char* name;
    pid_t (*make_child)();
  } ways[] = {{"fork", [] { return fork(); }}, {"raw clone", fork_by_raw_clone}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TestPool pool(4);
    ASSERT_TRUE(shard_map_is_complete(pool.get()));
    ASSERT_EQ(shard_map_insert(pool.get(), "abc", "three"), 1);
    const pid_t child = way.make_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool refused = shard_map_put(pool.get(), "abc", "child's").error == ShardError::NOT_OWNER &&
                           shard_map_get(pool.get(), "abc").error == ShardError::NOT_OWNER;
      shard_map_kill_workers(pool.get());
      _exit(refused ? 0 : 1);
    }
    const auto status = wait_exit(child, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    for (std::uint64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(waitpid(pool.worker(i).pid, nullptr, WNOHANG), 0) << "worker " << i << " was killed";
    }
    EXPECT_EQ(as_string(shard_map_lookup(pool.get(), "abc")), "three");
  }
}

// Two threads on one pool, a field a call: each request goes into its
// worker's pipe whole and each reply to the thread that asked, so both are
// served (no BUSY) and every lookup finds its own thread's value.
TEST(ShardMapHost, TwoThreadsOnOnePoolAreBothServedAndNeverInterleaved) {
  HangLimit hang_limit(60);  // Interleaved fields would hang every worker.
  TestPool pool(4);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  std::atomic<int> busy{0};
  std::atomic<int> wrong{0};
  const auto hammer = [&](char who) {
    const std::string value(3000, who);
    for (int i = 0; i < 3000; ++i) {
      const std::string key = std::string(1, who) + std::to_string(i % 50);
      const ShardResult put = shard_map_put(pool.get(), key, value);
      const ShardResult got = shard_map_get(pool.get(), key);
      for (const ShardResult* r : {&put, &got}) {
        if (r->error == ShardError::BUSY) {
          ++busy;
        } else if (r->error != ShardError::NONE) {
          ++wrong;
        }
      }
      if (got.error != ShardError::NONE || !got.found || got.value.view() != value) ++wrong;
    }
  };
  std::thread first(hammer, 'x');
  std::thread second(hammer, 'y');
  first.join();
  second.join();
  hang_limit.disarm();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(busy.load(), 0);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(pool.worker(i).state, ShardError::NONE);
  EXPECT_TRUE(round_trip_works(pool.get()));
}

// CPU time this process has used.
std::chrono::microseconds cpu_used() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Bytes that are not all alike, so that a value read back from the wrong
// place, or with a piece lost, does not compare equal.
std::string patterned(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 31 + i / 4096 + seed) % 26);
  return bytes;
}

// Sends SIGCONT to `worker` from a process of its own after `delay`, while
// this one waits on the worker; returns that process.
pid_t continue_after(pid_t worker, std::chrono::microseconds delay) {
  const pid_t helper = fork();
  if (helper == 0) {
    usleep(static_cast<useconds_t>(delay.count()));
    kill(worker, SIGCONT);
    _exit(0);
  }
  return helper;
}

TEST_F(ShardMapRoundTrip, ATimedOutRequestCostsItselfAloneOnceTheWorkerRunsAgain) {
  HangLimit hang_limit(60);  // A hang is a failure.
  ASSERT_EQ(shard_map_insert(pool_.get(), "abc", "three"), 1);
  ASSERT_EQ(kill(pool_.worker(3).pid, SIGSTOP), 0);  // "abc"
  ASSERT_EQ(kill(pool_.worker(1).pid, SIGSTOP), 0);  // "A"
  const ShardWait wait{std::chrono::milliseconds(300)};

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shard_map_get(pool_.get(), "abc", wait).error, ShardError::TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Its reply is still owed, and the worker still stopped: the next request
  // cannot settle that within its own wait, and sends nothing of its own.
  EXPECT_EQ(shard_map_put(pool_.get(), "abc", "lost", wait).error, ShardError::TIMED_OUT);

  // A value larger than the pipe, cut off part-way by the deadline. The
  // writer naps longer and longer meanwhile, so the wait costs little.
  const std::string big = patterned(256 * 1024, 1);
  start = std::chrono::steady_clock::now();
  const auto cpu_before = cpu_used();
  EXPECT_EQ(shard_map_put(pool_.get(), "A", big, ShardWait{std::chrono::milliseconds(2000)}).error,
            ShardError::TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_LT(cpu_used() - cpu_before, 100ms) << "a stopped worker's writer spins";

  // Running again, each worker first gets what it was still owed and gives
  // what it still owed; the late reply ("three") is never taken for an answer.
  kill(pool_.worker(3).pid, SIGCONT);
  kill(pool_.worker(1).pid, SIGCONT);
  ASSERT_EQ(shard_map_put(pool_.get(), "abc", "four").error, ShardError::NONE);
  EXPECT_EQ(lookup("abc"), "four");
  EXPECT_EQ(lookup("A"), big);
  ASSERT_EQ(shard_map_insert(pool_.get(), "123456789", "two"), 1);
  EXPECT_EQ(lookup("123456789"), "two");
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(pool_.worker(i).state, ShardError::NONE);
}

TEST_F(ShardMapRoundTrip, ACancelledRequestEndsAsTimedOutAndCostsItselfAlone) {
  HangLimit hang_limit(20);
  static volatile std::sig_atomic_t cancel = 0;
  struct sigaction action {};
  action.sa_handler = [](int) { cancel = 1; };  // No SA_RESTART.
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  ASSERT_EQ(shard_map_insert(pool_.get(), "abc", "three"), 1);
  ASSERT_EQ(kill(pool_.worker(3).pid, SIGSTOP), 0);
  const pid_t parent = getpid();
  const pid_t poker = fork();
  if (poker == 0) {
    usleep(200'000);
    kill(parent, SIGUSR1);
    _exit(0);
  }
  EXPECT_EQ(shard_map_get(pool_.get(), "abc", ShardWait{SHARD_WAIT_FOREVER, &cancel}).error,
            ShardError::TIMED_OUT);
  waitpid(poker, nullptr, 0);
  sigaction(SIGUSR1, &old, nullptr);
  kill(pool_.worker(3).pid, SIGCONT);
  ASSERT_EQ(shard_map_insert(pool_.get(), "abc", "after"), 1);
  EXPECT_EQ(lookup("abc"), "after");
}

// A deadline too far off for the clock is as good as none: the request waits
// for the stopped worker until it runs again.
TEST_F(ShardMapRoundTrip, AWaitOfAnyLengthLastsUntilTheWorkerAnswers) {
  HangLimit hang_limit(20);
  const pid_t worker = pool_.worker(3).pid;  // "abc"
  const std::string big = patterned(256 * 1024, 2);
  for (const std::chrono::milliseconds timeout :
       {std::chrono::milliseconds::max(), std::chrono::milliseconds(INT64_MAX / 2)}) {
    SCOPED_TRACE(timeout.count());
    const ShardWait wait{timeout};
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    pid_t helper = continue_after(worker, 200ms);
    // A value larger than the pipe: the put waits for room.
    EXPECT_EQ(shard_map_put(pool_.get(), "abc", big, wait).error, ShardError::NONE);
    ASSERT_TRUE(wait_exit(helper, 10s));
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    helper = continue_after(worker, 200ms);
    const ShardResult got = shard_map_get(pool_.get(), "abc", wait);
    ASSERT_TRUE(wait_exit(helper, 10s));
    EXPECT_EQ(got.error, ShardError::NONE);
    EXPECT_TRUE(got.found && got.value.view() == big);
  }
}

// A lookup's reply that came too late, whether none of it, part of its length
// or part of its bytes had been read, is read off by the next request and
// dropped; the next lookup gets its own reply.
TEST(ShardMapLookup, ALateReplyIsReadOffByTheNextRequestWhereverTheWaitCutIt) {
  HangLimit hang_limit(20);
  const std::string late = wire_u64(5) + "three";
  for (const std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{10}}) {
    SCOPED_TRACE(cut);
    PipeOnlyMap map(4);
    const ShardWait wait{std::chrono::milliseconds(50)};
    map.plant_reply(3, late.substr(0, cut));
    EXPECT_EQ(shard_map_get(map.get(), "abc", wait).error, ShardError::TIMED_OUT);
    EXPECT_EQ(map.take_requests(3), wire_lookup(padded("abc")));
    // Still nothing more: the next request waits out its own deadline and
    // sends nothing.
    EXPECT_EQ(shard_map_put(map.get(), "abc", "four", wait).error, ShardError::TIMED_OUT);
    EXPECT_EQ(map.take_requests(3), "");
    map.plant_reply(3, late.substr(cut) + wire_u64(4) + "four");
    const ShardResult got = shard_map_get(map.get(), "abc", wait);
    EXPECT_EQ(got.error, ShardError::NONE);
    EXPECT_EQ(got.value.view(), "four");
    EXPECT_EQ(map.take_requests(3), wire_lookup(padded("abc")));
  }
}

// A lookup whose own request was cut off: the next request sends the rest of
// it first, then reads off its reply, then sends its own. (A write of up to
// PIPE_BUF bytes goes into a pipe whole or not at all, so the key is longer.)
TEST(ShardMapLookup, ALookupCutOffInItsRequestIsFinishedAndItsReplyDropped) {
  HangLimit hang_limit(20);
  PipeOnlyMap map(1);
  const std::string key(10000, 'k');
  const std::string lookup = wire_lookup(padded(key));
  const int request_fd = map.get()->workers[0]->request_write_fd;
  const int capacity = fcntl(request_fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, PIPE_BUF);
  // Room for one page of the lookup.
  const std::string filler(static_cast<std::size_t>(capacity - PIPE_BUF), 'x');
  ASSERT_TRUE(pipe_write_all(request_fd, filler));
  const ShardWait wait{std::chrono::milliseconds(50)};
  EXPECT_EQ(shard_map_get(map.get(), key, wait).error, ShardError::TIMED_OUT);
  const std::string first = map.take_requests(0).substr(filler.size());
  ASSERT_GT(first.size(), 0u);
  ASSERT_LT(first.size(), lookup.size());

  map.plant_reply(0, wire_u64(5) + "three" + wire_u64(4) + "four");
  const ShardResult got = shard_map_get(map.get(), key, wait);
  EXPECT_EQ(got.error, ShardError::NONE);
  EXPECT_EQ(got.value.view(), "four");
  EXPECT_EQ(first + map.take_requests(0), lookup + lookup);
}

// A worker that sends more than the reply it announces (a confused or hostile
// worker, or a reply to a request this process never sent) breaks the
// stream, and the bytes past the reply land nowhere: with coalesced
// transfers a lookup reads the length and what follows it with one call,
// and those bytes must not be copied into a value sized by the length.
TEST(ShardMapLookup, BytesPastTheReplyBreakTheStreamAndAreWrittenNowhere) {
  HangLimit hang_limit(20);
  const struct {
    const char* name;
    std::string planted;
  } cases[] = {
      {"an empty reply and 200 bytes more", wire_u64(0) + std::string(200, 'x')},
      {"a reply and 100 bytes more", wire_u64(5) + "three" + std::string(100, 'x')},
      {"a missing key's reply and another reply", wire_u64(1) + std::string(1, '\0') + wire_u64(3) + "two"},
  };
  for (const auto& c : cases) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batch ? ", batch" : ", single"));
      PipeOnlyMap map(4, /*coalesced=*/true);
      map.plant_reply(3, c.planted);  // "abc" is on shard 3.
      const ShardWait wait{std::chrono::milliseconds(200)};
      ShardError error;
      if (batch) {
        const std::string_view keys[] = {"abc"};
        ShardResult results[1];
        error = shard_map_get_many(map.get(), keys, results, wait);
      } else {
        error = shard_map_get(map.get(), "abc", wait).error;
      }
      EXPECT_EQ(error, ShardError::BROKEN);
      EXPECT_EQ(shard_map_get(map.get(), "abc", wait).error, ShardError::BROKEN);
      EXPECT_EQ(shard_map_put(map.get(), "abc", "v", wait).error, ShardError::BROKEN);
    }
  }
}

TEST(ShardMapRequests, ErrorKindsOfRefusedRequests) {
  PipeOnlyMap map(4);
  ShardMap empty{0, nullptr};
  empty.owner_pid = getpid();
  const struct {
    const char* name;
    ShardMap* map;
    std::string_view key;
    std::string_view value;
    ShardError put;
    ShardError get;
  } cases[] = {
      {"zero byte in the key", map.get(), std::string_view("a\0b", 3), "v", ShardError::REFUSED_INPUT,
       ShardError::REFUSED_INPUT},
      {"zero byte in the value", map.get(), "k", std::string_view("\0", 1), ShardError::REFUSED_INPUT,
       ShardError::NONE},
      {"no map", nullptr, "k", "v", ShardError::NO_WORKER, ShardError::NO_WORKER},
      {"no shards", &empty, "k", "v", ShardError::NO_WORKER, ShardError::NO_WORKER},
  };
  map.plant_reply(0, wire_u64(1) + std::string(1, '\0'));  // "k" is on shard 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shard_map_put(c.map, c.key, c.value).error, c.put);
    const ShardResult got = shard_map_get(c.map, c.key);
    EXPECT_EQ(got.error, c.get);
  }
  EXPECT_STREQ(shard_error_name(ShardError::TIMED_OUT), "timed out");
}

}  // namespace

}  // namespace pipeshard
