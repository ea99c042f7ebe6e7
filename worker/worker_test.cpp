#include "worker/worker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shard_map/shard_map_internal.h"
#include "testing/hang_limit.h"
#include "testing/pools.h"
#include "testing/processes.h"
#include "testing/wire.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

// How a worker under test keeps its store and moves its bytes.
struct WorkerKind {
  bool indexed;
  bool coalesced;
};
const WorkerKind kWorkerKinds[] = {{false, false}, {true, false}, {false, true}, {true, true}};
std::string worker_kind_name(const ::testing::TestParamInfo<WorkerKind>& info) {
  return std::string(info.param.indexed ? "Indexed" : "List") + (info.param.coalesced ? "Coalesced" : "");
}

// One real worker, forked on its own pipes and talked to in raw bytes; every
// test runs against a worker that scans its list and one with an index, each
// moving one field a call and coalesced.
class WorkerTest : public ::testing::TestWithParam<WorkerKind> {
 protected:
  void SetUp() override {
    ShardMapOptions options;
    options.indexed = GetParam().indexed;
    options.coalesced = GetParam().coalesced;
    worker_ = worker_spawn_with(options);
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

std::string store_kind_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Indexed" : "List";
}
INSTANTIATE_TEST_SUITE_P(AllKinds, WorkerTest, ::testing::ValuesIn(kWorkerKinds), worker_kind_name);

const std::string kMissing(1, '\0');

TEST_P(WorkerTest, InsertThenLookupReturnsTheValue) {
  insert("abc", "hello");
  EXPECT_EQ(lookup("abc"), "hello");
}

TEST_P(WorkerTest, SecondInsertReplacesTheValue) {
  insert("key", "first");
  insert("key", "second value");
  EXPECT_EQ(lookup("key"), "second value");
}

TEST_P(WorkerTest, MissingKeyGetsOneZeroByte) {
  insert("present", "x");
  EXPECT_EQ(lookup("absent"), kMissing);
  EXPECT_EQ(lookup("presen"), kMissing);
}

TEST_P(WorkerTest, EmptyValueIsTellableFromMissing) {
  insert("k", "");
  EXPECT_EQ(lookup("k"), "");
  EXPECT_EQ(lookup("other"), kMissing);
}

TEST_P(WorkerTest, EmptyKeyIsAKeyLikeAnyOther) {
  // The empty key goes on the wire as zero bytes.
  send_bytes(*worker_, wire_insert("", "nothing"));
  send_bytes(*worker_, wire_lookup(""));
  EXPECT_EQ(read_reply(*worker_), "nothing");
}

TEST_P(WorkerTest, PaddingNeverTakesPartInAComparison) {
  insert("ab", "two");
  EXPECT_EQ(lookup("a"), kMissing);
  insert("a", "one");
  EXPECT_EQ(lookup("a"), "one");
  EXPECT_EQ(lookup("ab"), "two");
  // Eight characters travel with no zero byte at all.
  insert("abcdefgh", "eight");
  EXPECT_EQ(lookup("abcdefgh"), "eight");
}

TEST_P(WorkerTest, UnknownOperationIsTheHeaderAlone) {
  // Nonsense lengths in the header must not be taken: the next request starts
  // right after its 24 bytes, and no reply is written for it.
  send_bytes(*worker_, wire_header(7, 1000, 1000));
  insert("k", "v");
  send_bytes(*worker_, wire_header(0xFFFFFFFF, 0, 0));
  EXPECT_EQ(lookup("k"), "v");
  EXPECT_EQ(lookup("z"), kMissing);
}

TEST_P(WorkerTest, LengthsComeFromTheBodyNotTheHeader) {
  const std::string body = wire_u64(9) + wire_u64(3) + padded("k") + "val";
  send_bytes(*worker_, wire_header(OP_INSERT, 500, 500) + body);
  send_bytes(*worker_, wire_header(OP_LOOKUP, 77, 77) + wire_u64(9) + padded("k"));
  EXPECT_EQ(read_reply(*worker_), "val");
}

TEST_P(WorkerTest, ValueLargerThanThePipeArrivesWhole) {
  std::string value(1 << 20, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  insert("big", value);
  EXPECT_EQ(lookup("big"), value);
}

std::string numbered_key(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "prefix__%09d", i);
  return text;
}

TEST_P(WorkerTest, KeysSharingTheirFirstWordAreFoundAcrossSeveralDoublings) {
  // Every key is looked up again each time the count reaches a power of two,
  // where an index doubles; every fifth insert replaces an earlier key's value.
  std::vector<std::string> values;
  for (int i = 0; i < 2100; ++i) {
    if (i % 5 == 4) {
      const int earlier = i / 3;
      values[static_cast<std::size_t>(earlier)] = "again" + std::to_string(i);
      insert(numbered_key(earlier), values[static_cast<std::size_t>(earlier)]);
    }
    values.push_back(std::to_string(i));
    insert(numbered_key(i), values.back());
    if ((values.size() & (values.size() - 1)) == 0 || i == 2099) {
      for (std::size_t k = 0; k < values.size(); ++k) {
        ASSERT_EQ(lookup(numbered_key(static_cast<int>(k))), values[k]) << k << " of " << values.size();
      }
      ASSERT_EQ(lookup(numbered_key(i + 1)), kMissing);
      ASSERT_EQ(lookup("prefix__"), kMissing);
    }
  }
}

// The address space of process `pid`, from /proc.
std::uint64_t address_space_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_P(WorkerTest, LengthThatNoBytesFollowCostsNoMemory) {
  HangLimit hang_limit(20);  // A hang is a failure.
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
}

// The store itself, fed through a pipe in this process so its list can be
// read; each test runs against a list and an indexed store.
class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(request_), 0);
    ASSERT_EQ(pipe(reply_), 0);
    store_.indexed = GetParam();
  }
  void TearDown() override {
    for (int fd : {request_[0], request_[1], reply_[0], reply_[1]}) {
      if (fd >= 0) close(fd);
    }
    store_release(store_);
  }
  void serve(const std::string& bytes) {
    ASSERT_TRUE(pipe_write_all(request_[1], bytes));
    ASSERT_EQ(worker_serve_request(store_, request_[0], reply_[1]), WorkerStep::SERVED);
  }
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::vector<std::pair<std::string, std::string>> list;
    for (const StoreNode* n = store_.head; n != nullptr; n = n->next) {
      list.emplace_back(n->key(), n->value());
    }
    return list;
  }

  int request_[2];
  int reply_[2];
  ShardStore store_;
};
INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest, ::testing::Bool(), store_kind_name);

TEST_P(StoreTest, NewKeysAppendInOrderAndReplacingKeepsThePlace) {
  serve(wire_insert(padded("one"), "1"));
  serve(wire_insert(padded("two"), "2"));
  serve(wire_insert(padded("three"), "3"));
  serve(wire_insert(padded("two"), "II"));
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(), (Entries{{"one", "1"}, {"two", "II"}, {"three", "3"}}));
}

TEST_P(StoreTest, KeysDifferingPastTheirFirstEightBytesOrInLengthStayApart) {
  // Keys that share their length, their first eight bytes, or both.
  const std::vector<std::string> keys = {"abcdefgh",    "abcdefgi",    "abcdefghX", "abcdefghY",
                                         "abcdefghXYZ", "abcdefghXYW", "",          "a",
                                         "ab"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    serve(wire_insert(padded(keys[i]), std::to_string(i)));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const StoreNode* node = store_find(store_, keys[i]);
    ASSERT_NE(node, nullptr) << keys[i];
    EXPECT_EQ(node->value(), std::to_string(i)) << keys[i];
  }
  for (const char* absent : {"abcdefgj", "abcdefghZ", "abcdefghXYV", "abcdefghXY", "abcdefg", "b"}) {
    EXPECT_EQ(store_find(store_, absent), nullptr) << absent;
  }
}

TEST_P(StoreTest, ThousandsOfKeysKeepTheirOrderAndValues) {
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

TEST_P(StoreTest, StreamThatEndsStopsTheWorker) {
  ASSERT_TRUE(pipe_write_all(request_[1], wire_header(OP_INSERT, 0, 0).substr(0, 10)));
  close(request_[1]);
  request_[1] = -1;
  EXPECT_EQ(worker_serve_request(store_, request_[0], reply_[1]), WorkerStep::STREAM_ENDED);
}

// A worker forked on pipes this test holds, running `serve` on the worker's
// ends and the test's id. The test's ends of the pipes are non-blocking and
// the handle has a pidfd, so writes and reads give up once it has ended.
template <typename Serve>
WorkerHandle* spawn_on_pipes(Serve serve) {
  int request[2];
  int reply[2];
  if (pipe(request) != 0) return nullptr;
  if (pipe(reply) != 0) return nullptr;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return nullptr;
  if (child == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
    serve(PipeEnds{request[0], request[1]}, PipeEnds{reply[0], reply[1]}, parent);
    _exit(0);
  }
  for (int fd : {request[1], reply[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  return new WorkerHandle{child, request[0], request[1], reply[0], reply[1], pidfd};
}

// A worker with its address space limited to `address_space_room` above
// what it maps at start.
WorkerHandle* spawn_starved_worker(std::uint64_t address_space_room, WorkerOptions options) {
  return spawn_on_pipes([=](PipeEnds request, PipeEnds reply, pid_t parent) {
    if (!limit_address_space_to(address_space_room)) _exit(2);
    worker_main(request, reply, parent, options);
  });
}

// A coalesced worker whose buffers hold `buffer_bytes` each, rather than the
// real worker's WORKER_BUFFER_BYTES: with the fewest bytes a request head
// takes, nearly every field and reply outgrows them.
WorkerHandle* spawn_small_buffer_worker(std::size_t buffer_bytes) {
  return spawn_on_pipes([=](PipeEnds request, PipeEnds reply, pid_t parent) {
    std::vector<char> in(buffer_bytes);
    std::vector<char> out(buffer_bytes);
    ShardStore store;
    detail::WorkerStream stream{.request_fd = request.read_fd,
                                .reply_fd = reply.write_fd,
                                .parent_pid = parent,
                                .coalesced = true,
                                .in = in,
                                .out = out};
    while (detail::worker_serve_next(store, stream) == WorkerStep::SERVED) {
    }
  });
}

class WorkerMemory : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(BothModes, WorkerMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Coalesced" : "FieldByField";
                         });

TEST_P(WorkerMemory, AFieldThatCannotBeHeldEndsTheWorkerBeforeItAnswers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  HangLimit hang_limit(120);  // A hang is a failure.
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
    WorkerHandle* worker = spawn_starved_worker(64u << 20, WorkerOptions{.coalesced = GetParam()});
    ASSERT_NE(worker, nullptr);
    // It serves while it has room.
    send_bytes(*worker, wire_insert(padded("k"), "stored") + wire_lookup(padded("k")));
    EXPECT_EQ(read_reply(*worker), "stored");
    // The write fails part-way once the worker has ended; that is expected.
    // The lookup sent just before the request it cannot hold is answered.
    (void)pipe_write_all(worker->request_write_fd, wire_lookup(padded("k")) + c.stream(huge),
                         {worker->pidfd});
    EXPECT_EQ(read_reply(*worker), "stored");
    EXPECT_EQ(read_reply(*worker), std::nullopt);
    const auto status = wait_exit(worker->pid, 20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), WORKER_EXIT_NO_MEMORY);
    release_worker(worker);
  }
}

class WorkerLife : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(BothModes, WorkerLife, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Coalesced" : "FieldByField";
                         });

TEST_P(WorkerLife, EndsAtOnceWhenItsParentIsGone) {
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
    worker_main({request[0], request[1]}, {reply[0], reply[1]}, getppid() + 1,
                WorkerOptions{.coalesced = GetParam()});
  }
  const auto status = wait_exit(child, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  char byte;
  ASSERT_TRUE(pipe_read_all(request[0], {&byte, 1}));  // The request is still unread.
  for (int fd : {request[0], request[1], reply[0], reply[1]}) close(fd);
}


// Every byte of `count` replies from a worker's reply pipe, as they came;
// nullopt when the worker died first.
std::optional<std::string> read_replies(const WorkerHandle& worker, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const std::optional<std::string> reply = read_reply(worker);
    if (!reply) return std::nullopt;
    bytes += wire_u64(reply->size()) + *reply;
  }
  return bytes;
}

// Waits until a worker has read every byte sent to it so far.
void wait_until_taken(const WorkerHandle& worker) {
  for (int waiting = 1; waiting > 0;) {
    ASSERT_EQ(ioctl(worker.request_read_fd, FIONREAD, &waiting), 0);
    if (waiting > 0) std::this_thread::sleep_for(50us);
  }
}

WorkerHandle* spawn_coalesced_worker() {
  ShardMapOptions options;
  options.coalesced = true;
  return worker_spawn_with(options);
}

// A request stream with every kind of request and field: unknown operations,
// the empty key and value, keys of eight bytes and their prefixes, values
// replaced by ones of the same size and of another, a value larger than a
// pipe and a key larger than the worker's buffer, and a run of lookups whose
// replies outgrow the buffer they are gathered in.
struct Traffic {
  std::string bytes;
  int lookups = 0;
};
Traffic mixed_traffic() {
  Traffic traffic;
  const auto insert = [&](std::string_view key, std::string_view value) {
    traffic.bytes += wire_insert(padded(key), value);
  };
  const auto lookup = [&](std::string_view key) {
    traffic.bytes += wire_lookup(padded(key));
    ++traffic.lookups;
  };
  std::string big_value(300 * 1024, '\0');
  for (std::size_t i = 0; i < big_value.size(); ++i) big_value[i] = static_cast<char>('a' + i % 23);
  std::string big_key(100 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big_key.size(); ++i) big_key[i] = static_cast<char>('A' + i % 19);
  insert("a", "1");
  lookup("a");
  lookup("missing");
  traffic.bytes += wire_header(7, 1000, 1000);
  traffic.bytes += wire_insert("", "");
  traffic.bytes += wire_lookup("");
  ++traffic.lookups;
  insert("abcdefgh", "eight");
  lookup("abcdefgh");
  lookup("abcdefg");
  insert("a", "2");
  lookup("a");
  insert("a", "a longer value");
  lookup("a");
  insert("big", big_value);
  lookup("big");
  lookup("a");
  insert(big_key, "under a big key");
  lookup(big_key);
  lookup(big_key.substr(1));
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 == 0) insert(numbered_key(i), std::to_string(i));
    lookup(numbered_key(i / 2));
  }
  traffic.bytes += wire_header(0xFFFFFFFF, 0, 0);
  lookup("big");
  return traffic;
}

// The same request stream, written as fast as the pipe takes it, gets the
// same reply stream, byte for byte, from a worker that moves a field a call,
// from a coalesced one, and from one whose buffers are as small as can be.
TEST(CoalescedWorker, RepliesWithTheSameBytesAsTheDefault) {
  HangLimit hang_limit(120);  // A hang is a failure.
  const Traffic traffic = mixed_traffic();
  WorkerHandle* workers[] = {worker_spawn_with({}), spawn_coalesced_worker(),
                             spawn_small_buffer_worker(REQUEST_HEAD_MAX)};
  std::string replies[3];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    WorkerHandle* worker = workers[i];
    ASSERT_NE(worker, nullptr);
    bool sent = false;
    std::thread writer([&] { sent = bool(pipe_write_all(worker->request_write_fd, traffic.bytes, {worker->pidfd})); });
    const std::optional<std::string> got = read_replies(*worker, traffic.lookups);
    writer.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(got);
    replies[i] = *got;
    // Not a byte more.
    int left = -1;
    ASSERT_EQ(ioctl(worker->reply_read_fd, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0);
  }
  EXPECT_GT(replies[0].size(), 300u * 1024);
  EXPECT_TRUE(replies[1] == replies[0]) << replies[1].size() << " bytes against " << replies[0].size();
  EXPECT_TRUE(replies[2] == replies[0]) << replies[2].size() << " bytes against " << replies[0].size();
  for (WorkerHandle* worker : workers) release_worker(worker);
}

// The parent's writes may reach a worker in any pieces: a stream cut at any
// byte, its first piece taken by the worker before the rest is sent, is
// served as a whole one is, and the lookups wholly in the first piece are
// answered before the rest comes (a parent may wait for them first).
TEST(CoalescedWorker, RequestsCutAtAnyByteAreServedWholeAndAnsweredAtOnce) {
  HangLimit hang_limit(120);  // A hang is a failure.
  const std::string long_key(45, 'L');
  const std::string long_value(100, 'V');
  const struct {
    std::string bytes;
    std::optional<std::string> reply;  // For a lookup.
  } requests[] = {
      {wire_insert(padded("key"), "value"), std::nullopt},
      {wire_lookup(padded("key")), "value"},
      {wire_header(7, 99, 99), std::nullopt},
      {wire_insert("", ""), std::nullopt},
      {wire_lookup(""), ""},
      {wire_lookup(padded("absent")), kMissing},
      {wire_insert(padded(long_key), long_value), std::nullopt},
      {wire_lookup(padded(long_key)), long_value},
      {wire_lookup(padded("key")), "value"},
  };
  std::string stream;
  for (const auto& request : requests) stream += request.bytes;
  for (const std::size_t buffer_bytes : {detail::WORKER_BUFFER_BYTES, REQUEST_HEAD_MAX}) {
    SCOPED_TRACE(buffer_bytes);
    WorkerHandle* worker = buffer_bytes == detail::WORKER_BUFFER_BYTES ? spawn_coalesced_worker()
                                                                       : spawn_small_buffer_worker(buffer_bytes);
    ASSERT_NE(worker, nullptr);
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      send_bytes(*worker, stream.substr(0, cut));
      ASSERT_NO_FATAL_FAILURE(wait_until_taken(*worker));
      std::size_t end = 0;
      std::size_t request = 0;
      for (; request < std::size(requests) && end + requests[request].bytes.size() <= cut; ++request) {
        end += requests[request].bytes.size();
        if (requests[request].reply) {
          ASSERT_EQ(read_reply(*worker), requests[request].reply) << "cut at " << cut;
        }
      }
      send_bytes(*worker, stream.substr(cut));
      for (; request < std::size(requests); ++request) {
        if (requests[request].reply) {
          ASSERT_EQ(read_reply(*worker), requests[request].reply) << "cut at " << cut;
        }
      }
    }
    release_worker(worker);
  }
}

// A field larger than the worker's buffer is read straight into its own
// place; the replies gathered before it are sent before the worker waits for
// the rest of it.
TEST(CoalescedWorker, AnswersBeforeWaitingForTheRestOfALargeField) {
  HangLimit hang_limit(60);  // A hang is a failure.
  const std::string large(100 * 1024, 'x');
  const struct {
    const char* name;
    std::string large_request;
    std::string check;  // A lookup after it.
    std::vector<std::string> replies;  // To the rest of the stream.
  } cases[] = {
      {"value of an insert", wire_insert(padded("k"), large), wire_lookup(padded("k")), {large}},
      {"key of an insert", wire_insert(large, "v"), wire_lookup(large), {"v"}},
      {"key of a lookup", wire_lookup(large + "y"), wire_lookup(padded("k")), {kMissing, "first"}},
  };
  for (const std::size_t buffer_bytes : {detail::WORKER_BUFFER_BYTES, REQUEST_HEAD_MAX}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", buffers of " + std::to_string(buffer_bytes));
      WorkerHandle* worker = buffer_bytes == detail::WORKER_BUFFER_BYTES
                                 ? spawn_coalesced_worker()
                                 : spawn_small_buffer_worker(buffer_bytes);
      ASSERT_NE(worker, nullptr);
      const std::string stream =
          wire_insert(padded("k"), "first") + wire_lookup(padded("k")) + c.large_request + c.check;
      const std::size_t cut = stream.size() - c.check.size() - 1000;
      send_bytes(*worker, stream.substr(0, cut));
      EXPECT_EQ(read_reply(*worker), "first");
      send_bytes(*worker, stream.substr(cut));
      for (const std::string& reply : c.replies) EXPECT_EQ(read_reply(*worker), reply);
      release_worker(worker);
    }
  }
}

// The worker program run under strace on pipes this test holds, fed `run` in
// one write (atomic, so it is all in the pipe when the worker reads any of
// it); returns the replies it wrote, and in `calls` its reads of the request
// pipe, its writes to the reply pipe and its parent checks, in order, as
// "read 24 = 24" (the bytes asked for, then those moved), "write 8 = 8",
// "getppid". The worker ends at the end of its input.
std::string serve_traced(const std::string& run, bool coalesced, std::vector<std::string>& calls) {
  char trace_path[] = "/tmp/pipeshard-worker-trace-XXXXXX";
  const int trace_fd = mkstemp(trace_path);
  EXPECT_GE(trace_fd, 0);
  close(trace_fd);
  int request[2];
  int reply[2];
  EXPECT_EQ(pipe(request), 0);
  EXPECT_EQ(pipe(reply), 0);
  const pid_t tracer = fork();
  EXPECT_GE(tracer, 0);
  if (tracer == 0) {
    // The worker is strace's child, and the test's ends are closed in it, so
    // that it sees the end of its input once the test closes its own.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    close(request[1]);
    close(reply[0]);
    const std::string args[] = {std::to_string(request[0]), std::to_string(request[1]),
                                std::to_string(reply[0]),   std::to_string(reply[1]),
                                std::to_string(getpid()),   coalesced ? "list-coalesced" : "list"};
    execlp("strace", "strace", "-qq", "-s", "0", "-o", trace_path, "-e", "trace=read,write,readv,writev,getppid",
           "-e", "signal=none", PIPESHARD_WORKER_BINARY, args[0].c_str(), args[1].c_str(), args[2].c_str(),
           args[3].c_str(), args[4].c_str(), args[5].c_str(), "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(request[0]);
  close(reply[1]);
  EXPECT_TRUE(pipe_write_all(request[1], run));
  close(request[1]);
  std::string replies;
  char chunk[4096];
  for (ssize_t n; (n = read(reply[0], chunk, sizeof chunk)) > 0;) replies.append(chunk, static_cast<std::size_t>(n));
  close(reply[0]);
  const auto status = wait_exit(tracer, 30s);
  EXPECT_TRUE(status);
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 127) << "strace is not installed";
  }
  std::ifstream trace(trace_path);
  const std::regex transfer(R"re(^(read|write)\((\d+), .*, (\d+)\) += (-?\d+)$)re");
  const std::regex check(R"re(^getppid\(\) += \d+$)re");
  for (std::string line; std::getline(trace, line);) {
    std::smatch m;
    if (std::regex_match(line, m, check)) {
      calls.push_back("getppid");
    } else if (std::regex_match(line, m, transfer)) {
      const int fd = std::stoi(m[2]);
      if (fd == (m[1] == "read" ? request[0] : reply[1])) {
        calls.push_back(m[1].str() + " " + m[3].str() + " = " + m[4].str());
      }
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  unlink(trace_path);
  return replies;
}

// strace shows the two read policies of the one loop on the same requests:
// by default a parent check before each request, then the header, each
// length and each key or value with a read of its own (none for an empty
// one), and each reply's length and bytes with a write of their own;
// coalesced, one read for the whole run and one write for all its replies.
TEST(WorkerCalls, StraceShowsAReadAFieldByDefaultAndOneForARunCoalesced) {
  HangLimit hang_limit(60);  // A hang is a failure.
  struct Request {
    std::string bytes;
    std::vector<std::size_t> fields;  // Its fields' sizes, in order.
    std::optional<std::string> reply;
  };
  const std::vector<Request> requests = {
      {wire_insert(padded("k"), "v"), {24, 8, 8, 9, 1}, std::nullopt},
      {wire_insert("", "empty key"), {24, 8, 8, 0, 9}, std::nullopt},
      {wire_lookup(padded("k")), {24, 8, 9}, "v"},
      {wire_header(7, 50, 50), {24}, std::nullopt},
      {wire_lookup(padded("absent")), {24, 8, 14}, std::string(1, '\0')},
      {wire_lookup(""), {24, 8, 0}, "empty key"},
  };
  std::string run;
  std::string replies;
  std::vector<std::string> field_by_field;
  for (const Request& request : requests) {
    run += request.bytes;
    field_by_field.push_back("getppid");
    for (const std::size_t size : request.fields) {
      if (size > 0) field_by_field.push_back("read " + std::to_string(size) + " = " + std::to_string(size));
    }
    if (request.reply) {
      replies += wire_u64(request.reply->size()) + *request.reply;
      const std::string size = std::to_string(request.reply->size());
      field_by_field.push_back("write 8 = 8");
      field_by_field.push_back("write " + size + " = " + size);
    }
  }
  ASSERT_LT(run.size(), std::size_t{PIPE_BUF});
  field_by_field.insert(field_by_field.end(), {"getppid", "read 24 = 0"});  // The end of the input.
  const std::string buffer = std::to_string(detail::WORKER_BUFFER_BYTES);
  const std::string replied = std::to_string(replies.size());
  const std::vector<std::string> coalesced = {"getppid", "read " + buffer + " = " + std::to_string(run.size()),
                                              "getppid", "write " + replied + " = " + replied,
                                              "read " + buffer + " = 0"};

  std::vector<std::string> calls;
  EXPECT_TRUE(serve_traced(run, false, calls) == replies);
  EXPECT_EQ(calls, field_by_field);
  calls.clear();
  EXPECT_TRUE(serve_traced(run, true, calls) == replies);
  EXPECT_EQ(calls, coalesced);
}

// The write calls process `pid` has made (/proc/PID/io), once the count has
// stood still for a while: it moves as a call returns, which may come just
// after the call's bytes have been read.
std::uint64_t writes_of(pid_t pid) {
  const auto count = [pid] {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);) {
      if (line.rfind("syscw:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  for (std::uint64_t last = count();;) {
    std::this_thread::sleep_for(5ms);
    const std::uint64_t now = count();
    if (now == last) return now;
    last = now;
  }
}

// A run of lookups that reaches a coalesced worker at once is answered with
// one write, where a worker that moves a field a call makes two a lookup;
// the option reaches the worker whether it is forked or started as the
// worker program.
TEST(CoalescedWorker, AnswersARunOfLookupsWithOneWriteHoweverItIsStarted) {
  HangLimit hang_limit(60);  // A hang is a failure.
  constexpr int kLookups = 10;
  std::string run;
  for (int i = 0; i < kLookups; ++i) run += wire_lookup(padded(i % 2 == 0 ? "k" : "absent"));
  ASSERT_LT(run.size(), std::size_t{PIPE_BUF});  // One write, taken whole by one read.
  for (const bool exec_worker : {false, true}) {
    for (const bool coalesced : {false, true}) {
      SCOPED_TRACE(std::string(exec_worker ? "worker program" : "forked") + (coalesced ? ", coalesced" : ""));
      ShardMapOptions options;
      options.exec_worker = exec_worker;
      options.worker_path = PIPESHARD_WORKER_BINARY;
      options.coalesced = coalesced;
      WorkerHandle* worker = worker_spawn_with(options);
      ASSERT_NE(worker, nullptr);
      send_bytes(*worker, wire_insert(padded("k"), "v") + wire_lookup(padded("k")));
      ASSERT_EQ(read_reply(*worker), "v");
      const std::uint64_t before = writes_of(worker->pid);
      send_bytes(*worker, run);
      for (int i = 0; i < kLookups; ++i) ASSERT_EQ(read_reply(*worker), i % 2 == 0 ? "v" : kMissing);
      EXPECT_EQ(writes_of(worker->pid) - before, coalesced ? 1u : 2u * kLookups);
      release_worker(worker);
    }
  }
}

// A reply too large for the room left among the gathered ones goes with them
// in one call, however large (here larger than the reply pipe).
TEST(CoalescedWorker, SendsALargeReplyWithThoseGatheredBeforeItInOneWrite) {
  HangLimit hang_limit(60);  // A hang is a failure.
  WorkerHandle* worker = spawn_coalesced_worker();
  ASSERT_NE(worker, nullptr);
  const std::string big(100 * 1024, 'b');
  send_bytes(*worker, wire_insert(padded("k"), "v") + wire_insert(padded("big"), big) + wire_lookup(padded("k")));
  ASSERT_EQ(read_reply(*worker), "v");
  const std::uint64_t before = writes_of(worker->pid);
  send_bytes(*worker, wire_lookup(padded("k")) + wire_lookup(padded("big")) + wire_lookup(padded("k")));
  EXPECT_EQ(read_reply(*worker), "v");
  EXPECT_TRUE(read_reply(*worker) == big);
  EXPECT_EQ(read_reply(*worker), "v");
  // The first two replies together, then the last before the worker waits.
  EXPECT_EQ(writes_of(worker->pid) - before, 2u);
  release_worker(worker);
}

}  // namespace

}  // namespace pipeshard
