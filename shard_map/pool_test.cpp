#include "shard_map/pool.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reliability/descriptors.h"
#include "shard_map/shard_map_internal.h"
#include "wire/key_hash.h"
#include "testing/hang_limit.h"
#include "testing/pools.h"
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

// The read and write system calls a process has made so far, as the kernel
// counts them (/proc/PID/io: syscr, syscw; writev counts as one write).
struct IoCalls {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};
IoCalls io_calls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  IoCalls calls;
  for (std::string name; io >> name;) {
    std::uint64_t value = 0;
    io >> value;
    if (name == "syscr:") calls.reads = value;
    if (name == "syscw:") calls.writes = value;
  }
  return calls;
}

// A pool opened with no options moves a request with one write and the
// worker takes it with (at most) one read; the plain pool of the lower layer
// and of the program pipeshard moves every field with a call of its own, on
// both sides: five writes and five reads an insert, three and three a lookup,
// and the reply's length and bytes with a write and a read each.
TEST(Pool, TheDefaultPoolMovesRunsAndThePlainOneAFieldACall) {
  constexpr std::uint64_t kPuts = 200;
  constexpr std::uint64_t kGets = 100;
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "default");
    ShardMapOptions options = plain ? SHARD_MAP_PLAIN : ShardMapOptions{};
    options.shard_count = 1;
    std::optional<Pool> pool = Pool::open(options);
    ASSERT_TRUE(pool);
    const pid_t worker = pool->shard_map()->workers[0]->pid;
    // The worker has finished starting once it answers.
    ASSERT_EQ(pool->get("k", kWait).error, ShardError::NONE);
    const IoCalls parent_before = io_calls(getpid());
    const IoCalls worker_before = io_calls(worker);
    for (std::uint64_t i = 0; i < kPuts; ++i) ASSERT_EQ(pool->put("k", "value", kWait).error, ShardError::NONE);
    for (std::uint64_t i = 0; i < kGets; ++i) ASSERT_EQ(pool->get("k", kWait).error, ShardError::NONE);
    const IoCalls parent = io_calls(getpid());
    const IoCalls worker_after = io_calls(worker);
    const std::uint64_t parent_writes = parent.writes - parent_before.writes;
    const std::uint64_t worker_reads = worker_after.reads - worker_before.reads;
    const std::uint64_t worker_writes = worker_after.writes - worker_before.writes;
    if (plain) {
      EXPECT_EQ(parent_writes, 5 * kPuts + 3 * kGets);
      EXPECT_EQ(worker_reads, 5 * kPuts + 3 * kGets);
      EXPECT_EQ(worker_writes, 2 * kGets);
      EXPECT_GE(parent.reads - parent_before.reads, 2 * kGets);
    } else {
      EXPECT_EQ(parent_writes, kPuts + kGets);
      EXPECT_LE(worker_reads, kPuts + kGets);
      EXPECT_EQ(worker_writes, kGets);
    }
  }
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
// Under AddressSanitizer each fork copies the sanitizer's large mappings, so
// fewer pools go round there; its leak check watches the memory anyway.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kPoolRounds = 200;
#else
constexpr int kPoolRounds = 1000;
#endif

TEST(Pool, AThousandOpenedAndClosedLeaveNoDescriptorProcessOrMemory) {
  const HangLimit limit(110);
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
  for (int round = 10; round < kPoolRounds; ++round) open_use_and_close(round);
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

// What a test can work out for itself of the traffic to one worker.
struct Traffic {
  std::uint64_t requests_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t replies_read = 0;
  std::uint64_t bytes_received = 0;
};

void expect_traffic(const WorkerInfo& info, const Traffic& traffic) {
  SCOPED_TRACE("shard " + std::to_string(info.shard));
  EXPECT_EQ(info.requests_sent, traffic.requests_sent);
  EXPECT_EQ(info.bytes_sent, traffic.bytes_sent);
  EXPECT_EQ(info.replies_read, traffic.replies_read);
  EXPECT_EQ(info.bytes_received, traffic.bytes_received);
}

TEST(Pool, InfoCountsEachWorkersTrafficAndSeesItStoppedGoneOrOutOfStep) {
  std::optional<Pool> pool = Pool::open({.indexed = true});
  ASSERT_TRUE(pool);
  const std::vector<pid_t> pids = children_of(getpid());
  ASSERT_EQ(pids.size(), SHARD_COUNT);

  // Puts of keys and values of many lengths, lookups of stored and missing
  // keys; the bytes of each as the wire format lays them out.
  std::array<Traffic, SHARD_COUNT> traffic{};
  for (int i = 0; i < 40; ++i) {
    const std::string key(static_cast<std::size_t>(i % 19 + 1), static_cast<char>('a' + i % 7));
    const std::string value(static_cast<std::size_t>(i * 37), 'v');
    const ShardResult put = pool->put(key + std::to_string(i), value, kWait);
    ASSERT_EQ(put.error, ShardError::NONE);
    Traffic& to = traffic[put.shard];
    ++to.requests_sent;
    to.bytes_sent += 24 + 8 + 8 + padded_key_length(key + std::to_string(i), KEY_UNIT) + value.size();
    if (i % 3 != 0) continue;
    for (const std::string& sought : {key + std::to_string(i), key + "-missing"}) {
      const ShardResult got = pool->get(sought, kWait);
      ASSERT_EQ(got.error, ShardError::NONE);
      Traffic& with = traffic[got.shard];
      ++with.requests_sent;
      with.bytes_sent += 24 + 8 + padded_key_length(sought, KEY_UNIT);
      ++with.replies_read;
      with.bytes_received += 8 + (got.found ? value.size() : 1);
    }
  }
  // A large value makes its worker's resident set the largest by far.
  const std::string big_key = key_on(*pool, 1);
  const std::string big(std::size_t{8} << 20, 'b');
  ASSERT_EQ(pool->put(big_key, big, kWait).error, ShardError::NONE);
  ++traffic[1].requests_sent;
  traffic[1].bytes_sent += 24 + 8 + 8 + padded_key_length(big_key, KEY_UNIT) + big.size();
  ASSERT_TRUE(pool->get(big_key, kWait).found);
  ++traffic[1].requests_sent;
  traffic[1].bytes_sent += 24 + 8 + padded_key_length(big_key, KEY_UNIT);
  ++traffic[1].replies_read;
  traffic[1].bytes_received += 8 + big.size();

  std::array<WorkerInfo, SHARD_COUNT> workers{};
  PoolInfo totals;
  ASSERT_EQ(pool->info(&totals, workers), ShardError::NONE);
  EXPECT_EQ(totals.shard_count, SHARD_COUNT);
  EXPECT_TRUE(totals.indexed);
  Traffic sum;
  std::uint64_t resident = 0;
  for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) {
    const WorkerInfo& worker = workers[shard];
    EXPECT_EQ(worker.shard, shard);
    EXPECT_EQ(worker.pid, pids[shard]);
    EXPECT_EQ(worker.state, WorkerState::RUNNING);
    expect_traffic(worker, traffic[shard]);
    ASSERT_TRUE(worker.resident_bytes);
    if (shard != 1) {
      EXPECT_GT(*workers[1].resident_bytes, *worker.resident_bytes + big.size());
    }
    sum.requests_sent += traffic[shard].requests_sent;
    sum.bytes_sent += traffic[shard].bytes_sent;
    sum.replies_read += traffic[shard].replies_read;
    sum.bytes_received += traffic[shard].bytes_received;
    resident += *worker.resident_bytes;
  }
  EXPECT_EQ(totals.requests_sent, sum.requests_sent);
  EXPECT_EQ(totals.bytes_sent, sum.bytes_sent);
  EXPECT_EQ(totals.replies_read, sum.replies_read);
  EXPECT_EQ(totals.bytes_received, sum.bytes_received);
  EXPECT_EQ(totals.resident_bytes, resident);

  // Shard 2 stopped, shard 3 killed: seen without a request to either (a
  // request to the stopped one would wait), and the counts stay.
  ASSERT_EQ(kill(pids[2], SIGSTOP), 0);
  ASSERT_EQ(kill(pids[3], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_state(pids[2]) == 'T' && process_state(pids[3]) == 'Z'; }));
  ASSERT_EQ(pool->info(&totals, workers), ShardError::NONE);
  EXPECT_EQ(workers[0].state, WorkerState::RUNNING);
  EXPECT_EQ(workers[2].state, WorkerState::STOPPED);
  EXPECT_TRUE(workers[2].resident_bytes);
  EXPECT_EQ(workers[3].state, WorkerState::GONE);
  EXPECT_FALSE(workers[3].resident_bytes);
  for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) expect_traffic(workers[shard], traffic[shard]);
  EXPECT_EQ(totals.resident_bytes, *workers[0].resident_bytes + *workers[1].resident_bytes +
                                       *workers[2].resident_bytes);

  // A lookup that gives up on the stopped worker leaves it owing a reply.
  const ShardResult timed_out = pool->get(key_on(*pool, 2), {std::chrono::milliseconds(50)});
  ASSERT_EQ(timed_out.error, ShardError::TIMED_OUT);
  ++traffic[2].requests_sent;
  traffic[2].bytes_sent += 24 + 8 + padded_key_length(key_on(*pool, 2), KEY_UNIT);
  ASSERT_EQ(pool->info(nullptr, workers), ShardError::NONE);
  EXPECT_EQ(workers[2].state, WorkerState::OUT_OF_STEP);
  expect_traffic(workers[2], traffic[2]);
  kill(pids[2], SIGCONT);
}

// A host that holds 64 MiB when it forks its pool shares those pages with
// every worker: each worker's resident set holds them all, but none is its
// own. Once the host rewrites them, the workers hold the old pages between
// them: private to none, each worker's proportional share a quarter.
int memory_of_its_own_excludes_what_the_host_shares() {
  constexpr std::size_t kHeld = std::size_t{64} << 20;
  char* held = static_cast<char*>(std::malloc(kHeld));
  if (held == nullptr) return 10;
  std::memset(held, 'h', kHeld);
  asm volatile("" : : "g"(held) : "memory");  // The pages are written before the fork, as a real heap's.
  std::optional<Pool> pool = Pool::open();
  if (!pool) return 11;
  std::array<WorkerInfo, SHARD_COUNT> workers{};
  PoolInfo totals;
  if (pool->info(&totals, workers) != ShardError::NONE) return 12;
  std::uint64_t private_sum = 0;
  std::uint64_t proportional_sum = 0;
  for (const WorkerInfo& worker : workers) {
    if (!worker.resident_bytes || !worker.private_bytes || !worker.proportional_bytes) return 13;
    if (*worker.resident_bytes < kHeld) return 14;  // The host's pages count in its resident set,
    if (*worker.private_bytes > kHeld / 8) return 15;  // but not as its own.
    private_sum += *worker.private_bytes;
    proportional_sum += *worker.proportional_bytes;
  }
  if (totals.private_bytes != private_sum || totals.proportional_bytes != proportional_sum) return 16;

  std::memset(held, 'H', kHeld);  // Now the host's copy is new, and the workers share the old one.
  asm volatile("" : : "g"(held) : "memory");
  if (pool->info(&totals, workers) != ShardError::NONE) return 17;
  for (const WorkerInfo& worker : workers) {
    if (*worker.private_bytes > kHeld / 8) return 18;
    if (*worker.proportional_bytes < kHeld / SHARD_COUNT) return 19;
  }
  if (totals.proportional_bytes < kHeld) return 20;
  std::free(held);
  return 0;
}

TEST(Pool, InfoTellsTheMemoryAWorkerHoldsOfItsOwnFromWhatItSharesWithTheHost) {
  EXPECT_EQ(exit_status_in_child(memory_of_its_own_excludes_what_the_host_shares, 60s), 0)
      << "14: the resident set leaves out the host's pages; 15: they count as the worker's own; "
         "16: the sums are not the workers' figures summed; 19, 20: the old pages are in no share";
}

TEST(Pool, InfoIsRefusedWhereNoRequestWouldBeTaken) {
  std::optional<Pool> pool = Pool::open();
  ASSERT_TRUE(pool);
  PoolInfo totals;
  totals.shard_count = 99;
  // A signal handler that interrupts this thread's call cannot read the
  // counts that call is moving: SIGALRM comes while a lookup waits on a
  // stopped worker.
  static Pool* interrupted_pool = nullptr;
  static PoolInfo* interrupted_totals = nullptr;
  static ShardError in_handler = ShardError::NONE;
  interrupted_pool = &*pool;
  interrupted_totals = &totals;
  interrupt_a_stalled_get(*pool, [](int) { in_handler = interrupted_pool->info(interrupted_totals); });
  EXPECT_EQ(in_handler, ShardError::BUSY);
  EXPECT_EQ(totals.shard_count, 99u);
  // A forked child holds a copy of the counts, not the pool.
  static Pool* forked_pool = nullptr;
  forked_pool = &*pool;
  EXPECT_EQ(exit_status_in_child([] { return static_cast<int>(forked_pool->info(nullptr)); }, 10s),
            static_cast<int>(ShardError::NOT_OWNER));
  pool->close();
  EXPECT_EQ(pool->info(&totals), ShardError::NO_WORKER);
  EXPECT_EQ(shard_map_info(nullptr, &totals), ShardError::NO_WORKER);
  EXPECT_EQ(totals.shard_count, 99u);
}

TEST(Pool, OpenReportsWhyItFailed) {
  ShardError error = ShardError::NONE;
  EXPECT_FALSE(Pool::open({.shard_count = 0}, &error));
  EXPECT_EQ(error, ShardError::REFUSED_INPUT);
}

}  // namespace
}  // namespace pipeshard
