#include "worker/worker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "shard_map/shard_map.h"
#include "testing/test_pool.h"
#include "worker/pipe_io.h"
#include "worker/protocol.h"

namespace {

// One real worker, forked on its own pipes and talked to in raw bytes.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = worker_spawn();
    ASSERT_NE(worker_, nullptr);
  }
  void TearDown() override { release_worker(worker_); }

  void insert(std::string_view key, std::string_view value) {
    send_bytes(*worker_, wire_insert(padded(key), value));
  }
  std::optional<std::string> lookup(std::string_view key) {
    send_bytes(*worker_, wire_lookup(padded(key)));
    return read_reply(*worker_);
  }

  WorkerHandle* worker_ = nullptr;
};

const std::string kMissing(1, '\0');

TEST_F(WorkerTest, InsertThenLookupReturnsTheValue) {
  insert("abc", "hello");
  EXPECT_EQ(lookup("abc"), "hello");
}

TEST_F(WorkerTest, SecondInsertReplacesTheValue) {
  insert("key", "first");
  insert("key", "second value");
  EXPECT_EQ(lookup("key"), "second value");
}

TEST_F(WorkerTest, MissingKeyGetsOneZeroByte) {
  insert("present", "x");
  EXPECT_EQ(lookup("absent"), kMissing);
  EXPECT_EQ(lookup("presen"), kMissing);
}

TEST_F(WorkerTest, EmptyValueIsTellableFromMissing) {
  insert("k", "");
  EXPECT_EQ(lookup("k"), "");
  EXPECT_EQ(lookup("other"), kMissing);
}

TEST_F(WorkerTest, EmptyKeyIsAKeyLikeAnyOther) {
  // The empty key goes on the wire as zero bytes.
  send_bytes(*worker_, wire_insert("", "nothing"));
  send_bytes(*worker_, wire_lookup(""));
  EXPECT_EQ(read_reply(*worker_), "nothing");
}

TEST_F(WorkerTest, PaddingNeverTakesPartInAComparison) {
  insert("ab", "two");
  EXPECT_EQ(lookup("a"), kMissing);
  insert("a", "one");
  EXPECT_EQ(lookup("a"), "one");
  EXPECT_EQ(lookup("ab"), "two");
  // Eight characters travel with no zero byte at all.
  insert("abcdefgh", "eight");
  EXPECT_EQ(lookup("abcdefgh"), "eight");
}

TEST_F(WorkerTest, UnknownOperationIsTheHeaderAlone) {
  // Nonsense lengths in the header must not be taken: the next request starts
  // right after its 24 bytes, and no reply is written for it.
  send_bytes(*worker_, wire_header(7, 1000, 1000));
  insert("k", "v");
  send_bytes(*worker_, wire_header(0xFFFFFFFF, 0, 0));
  EXPECT_EQ(lookup("k"), "v");
  EXPECT_EQ(lookup("z"), kMissing);
}

TEST_F(WorkerTest, LengthsComeFromTheBodyNotTheHeader) {
  const std::string body = wire_u64(9) + wire_u64(3) + padded("k") + "val";
  send_bytes(*worker_, wire_header(OP_INSERT, 500, 500) + body);
  send_bytes(*worker_, wire_header(OP_LOOKUP, 77, 77) + wire_u64(9) + padded("k"));
  EXPECT_EQ(read_reply(*worker_), "val");
}

TEST_F(WorkerTest, ValueLargerThanThePipeArrivesWhole) {
  std::string value(1 << 20, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  insert("big", value);
  EXPECT_EQ(lookup("big"), value);
}

// The address space of process `pid`, from /proc.
std::uint64_t address_space_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(WorkerTest, LengthThatNoBytesFollowCostsNoMemory) {
  alarm(20);  // A hang is a failure.
  const std::uint64_t before = address_space_of(worker_->pid);
  ASSERT_GT(before, 0u);
  // An insert that announces a 1 GiB key and sends 100 bytes of it.
  send_bytes(*worker_, wire_header(OP_INSERT, 0, 0) + wire_u64(1u << 30) + wire_u64(0) +
                           std::string(100, 'k'));
  // Once the pipe is empty the worker has taken the bytes, so whatever it
  // allocated for them is allocated.
  int waiting = 1;
  while (waiting > 0) {
    ASSERT_EQ(ioctl(worker_->request_read_fd, FIONREAD, &waiting), 0);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(address_space_of(worker_->pid) - before, std::uint64_t{16} << 20);
  alarm(0);
}

// The store itself, fed through a pipe in this process so its list can be read.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(request_), 0);
    ASSERT_EQ(pipe(reply_), 0);
  }
  void TearDown() override {
    for (int fd : {request_[0], request_[1], reply_[0], reply_[1]}) {
      if (fd >= 0) close(fd);
    }
    store_release(head_);
  }
  void serve(const std::string& bytes) {
    ASSERT_TRUE(pipe_write_all(request_[1], bytes));
    ASSERT_EQ(worker_serve_request(head_, request_[0], reply_[1]), WorkerStep::SERVED);
  }
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::vector<std::pair<std::string, std::string>> list;
    for (const StoreNode* n = head_; n != nullptr; n = n->next) {
      list.emplace_back(n->key.view(), n->value.view());
    }
    return list;
  }

  int request_[2];
  int reply_[2];
  StoreNode* head_ = nullptr;
};

TEST_F(StoreTest, NewKeysAppendInOrderAndReplacingKeepsThePlace) {
  serve(wire_insert(padded("one"), "1"));
  serve(wire_insert(padded("two"), "2"));
  serve(wire_insert(padded("three"), "3"));
  serve(wire_insert(padded("two"), "II"));
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(), (Entries{{"one", "1"}, {"two", "II"}, {"three", "3"}}));
}

TEST_F(StoreTest, KeysDifferingPastTheirFirstEightBytesOrInLengthStayApart) {
  // Keys that share their length, their first eight bytes, or both.
  const std::vector<std::string> keys = {"abcdefgh",    "abcdefgi",    "abcdefghX", "abcdefghY",
                                         "abcdefghXYZ", "abcdefghXYW", "",          "a",
                                         "ab"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    serve(wire_insert(padded(keys[i]), std::to_string(i)));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const StoreNode* node = store_find(head_, keys[i]);
    ASSERT_NE(node, nullptr) << keys[i];
    EXPECT_EQ(node->value.view(), std::to_string(i)) << keys[i];
  }
  for (const char* absent : {"abcdefgj", "abcdefghZ", "abcdefghXYV", "abcdefghXY", "abcdefg", "b"}) {
    EXPECT_EQ(store_find(head_, absent), nullptr) << absent;
  }
}

TEST_F(StoreTest, ThousandsOfKeysKeepTheirOrderAndValues) {
  // Enough nodes to fill several of the blocks they are carved from.
  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) serve(wire_insert(padded("key" + std::to_string(i)), std::to_string(i)));
  serve(wire_insert(padded("key7"), "seven"));
  const auto list = entries();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    const auto& [key, value] = list[static_cast<std::size_t>(i)];
    EXPECT_EQ(key, "key" + std::to_string(i));
    EXPECT_EQ(value, i == 7 ? "seven" : std::to_string(i));
  }
}

TEST_F(StoreTest, StreamThatEndsStopsTheWorker) {
  ASSERT_TRUE(pipe_write_all(request_[1], wire_header(OP_INSERT, 0, 0).substr(0, 10)));
  close(request_[1]);
  request_[1] = -1;
  EXPECT_EQ(worker_serve_request(head_, request_[0], reply_[1]), WorkerStep::STREAM_ENDED);
}

// Reads the process's mapped size, to set an address-space limit just above it.
std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A worker forked on pipes this test holds, its options given, and, when
// `address_space_room` is non-zero, its address space limited to that much
// above what it maps at start. The test's ends of the pipes are non-blocking
// and the handle has a pidfd, so writes and reads give up once it has ended.
WorkerHandle* spawn_worker_on_pipes(WorkerOptions options, std::uint64_t address_space_room = 0) {
  int request[2];
  int reply[2];
  if (pipe(request) != 0) return nullptr;
  if (pipe(reply) != 0) return nullptr;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return nullptr;
  if (child == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
    if (address_space_room != 0) {
      const rlimit limit{mapped_bytes() + address_space_room, RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    }
    worker_main({request[0], request[1]}, {reply[0], reply[1]}, parent, options);
  }
  for (int fd : {request[1], reply[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  return new WorkerHandle{child, request[0], request[1], reply[0], reply[1], pidfd};
}

// A worker sent a field it cannot hold must not answer as though the request
// had not come: it ends with WORKER_EXIT_NO_MEMORY, and the lookups after it
// get no reply at all (never the not-found reply, nor a value the request
// should have replaced).
TEST(WorkerMemory, AFieldThatCannotBeHeldEndsTheWorkerBeforeItAnswers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  alarm(120);  // A hang is a failure.
  // Twice the room the worker has: a field grows by doubling, so its buffer
  // outgrows the room by the time this much has arrived.
  const std::string huge(128u << 20, 'x');
  const struct {
    const char* name;
    std::string (*stream)(const std::string& huge);
  } cases[] = {
      {"value of a new key",
       [](const std::string& h) { return wire_insert(padded("new"), h) + wire_lookup(padded("new")); }},
      {"value replacing a stored one",
       [](const std::string& h) { return wire_insert(padded("k"), h) + wire_lookup(padded("k")); }},
      {"key of an insert",
       [](const std::string& h) { return wire_insert(h, "v") + wire_lookup(padded("k")); }},
      {"key of a lookup",
       [](const std::string& h) { return wire_lookup(h) + wire_lookup(padded("k")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHandle* worker = spawn_worker_on_pipes({}, 64u << 20);
    ASSERT_NE(worker, nullptr);
    // It serves while it has room.
    send_bytes(*worker, wire_insert(padded("k"), "stored") + wire_lookup(padded("k")));
    EXPECT_EQ(read_reply(*worker), "stored");
    // The write fails part-way once the worker has ended; that is expected.
    (void)pipe_write_all(worker->request_write_fd, c.stream(huge), {worker->pidfd});
    EXPECT_EQ(read_reply(*worker), std::nullopt);
    const auto status = wait_exit(worker->pid, 20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), WORKER_EXIT_NO_MEMORY);
    release_worker(worker);
  }
  alarm(0);
}

TEST(WorkerLife, EndsAtOnceWhenItsParentIsGone) {
  int request[2];
  int reply[2];
  ASSERT_EQ(pipe(request), 0);
  ASSERT_EQ(pipe(reply), 0);
  // A request waits in the pipe; a worker that still took it would block on
  // the reply pipe's partner forever, or answer.
  ASSERT_TRUE(pipe_write_all(request[1], wire_lookup(padded("k"))));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // This process's parent is the test; pretend the recorded parent was another.
    worker_main({request[0], request[1]}, {reply[0], reply[1]}, getppid() + 1);
  }
  const auto status = wait_exit(child, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  char byte;
  ASSERT_TRUE(pipe_read_all(request[0], {&byte, 1}));  // The request is still unread.
  for (int fd : {request[0], request[1], reply[0], reply[1]}) close(fd);
}

}  // namespace
