#include "shard_map/shard_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "shard_map/key_hash.h"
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
    const std::uint64_t shard = key_word_hash(padded_key->bytes()) % 4;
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
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const rlimit limit{pages * 4096 + (64u << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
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
  alarm(20);  // A hang is a failure.
  ASSERT_EQ(shard_map_insert(pool_.get(), "abc", "three"), 1);
  ASSERT_EQ(shard_map_insert(pool_.get(), "A", "one"), 1);
  ASSERT_EQ(shard_map_insert(pool_.get(), "123456789", "two"), 1);
  kill(pool_.worker(3).pid, SIGKILL);

  EXPECT_EQ(shard_map_lookup(pool_.get(), "abc"), std::nullopt);
  EXPECT_EQ(lookup("A"), "one");
  EXPECT_EQ(lookup("123456789"), "two");
  // Inserts fit into the dead worker's pipe until it is full; then they fail.
  const std::string big(256 * 1024, 'v');
  int written = 0;
  while (written < 100 && shard_map_insert(pool_.get(), "abc", big) == 1) ++written;
  EXPECT_LT(written, 100);
  EXPECT_EQ(lookup("A"), "one");
  alarm(0);
}

TEST_F(ShardMapRoundTrip, WorkerDyingWhileTheParentWaitsOnItEndsTheWait) {
  alarm(20);  // A hang is a failure.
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
  alarm(0);
}

}  // namespace
