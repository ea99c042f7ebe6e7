// Pools whose workers write hostile bytes on their reply pipes: real
// processes started from the hostile worker program (testing/hostile_worker.h)
// through exec_worker. Whatever a worker sends, each request of the host
// fails with a kind or answers right (judged by the streams the worker logs,
// read back by hand: testing/streams.h), no call waits much past its
// deadline, and closing the pool kills and reaps every worker and leaves no
// descriptor. The sanitizer build adds that nothing leaks or is read or
// written out of bounds.
#include "testing/hostile_worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reliability/descriptors.h"
#include "shard_map/pool.h"
#include "testing/files.h"
#include "testing/hang_limit.h"
#include "testing/processes.h"
#include "testing/streams.h"

namespace pipeshard {

namespace {

namespace fs = std::filesystem;

// The wait of each call: short, as most of the workers leave a wait to run
// out; but long for the worker that answers right, which must answer every
// request however loaded the machine.
constexpr ShardWait kWait{std::chrono::milliseconds(100)};
constexpr ShardWait kPatientWait{std::chrono::seconds(10)};
// How far past its deadline a call may end: generous, since the tests share
// the machine's CPUs with others.
constexpr auto kDeadlineSlack = std::chrono::seconds(2);
constexpr std::uint64_t kShards = 2;

// A directory for the workers' logs, removed with them.
class LogDirectory {
 public:
  LogDirectory() {
    std::string name = (fs::temp_directory_path() / "pipeshard-hostile-XXXXXX").string();
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~LogDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  LogDirectory(const LogDirectory&) = delete;
  LogDirectory& operator=(const LogDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs each call on a pool and judges what it returns.
class Judge {
 public:
  Judge(Pool& pool, ShardWait wait, fs::path logs)
      : pool_(pool), wait_(wait), logs_(std::move(logs)) {}

  void get(const std::string& key) {
    const auto started = std::chrono::steady_clock::now();
    const ShardResult got = pool_.get(key, wait_);
    took(started);
    judge_lookup(key, got);
  }
  void put(const std::string& key) {
    const auto started = std::chrono::steady_clock::now();
    const ShardError error = pool_.put(key, "value of " + key, wait_).error;
    took(started);
    judge_kind(error);
  }
  void get_many(const std::vector<std::string>& keys) {
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    std::vector<ShardResult> results(keys.size());
    const auto started = std::chrono::steady_clock::now();
    pool_.get_many(views, results, wait_);
    took(started);
    for (std::size_t i = 0; i < keys.size(); ++i) judge_lookup(keys[i], results[i]);
  }
  void put_many(const std::vector<std::string>& keys) {
    std::vector<std::string> values;
    for (const std::string& key : keys) values.push_back("value of " + key);
    std::vector<ShardEntry> entries;
    for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], values[i]});
    std::vector<ShardError> errors(keys.size());
    const auto started = std::chrono::steady_clock::now();
    pool_.put_many(entries, errors, wait_);
    took(started);
    for (const ShardError error : errors) judge_kind(error);
  }

  // How many requests came to each kind, and how many lookups answered.
  const std::map<ShardError, int>& outcomes() const { return outcomes_; }
  int answers() const { return answers_; }

 private:
  void took(std::chrono::steady_clock::time_point started) {
    EXPECT_LE(std::chrono::steady_clock::now() - started, wait_.timeout + kDeadlineSlack);
  }

  void judge_kind(ShardError error) {
    ++outcomes_[error];
    EXPECT_TRUE(error == ShardError::NONE || error == ShardError::BROKEN ||
                error == ShardError::NO_MEMORY || error == ShardError::TIMED_OUT ||
                error == ShardError::WORKER_GONE)
        << shard_error_name(error);
  }

  // Every key is looked up once in a test, so the worker's log holds one
  // lookup of it; the worker logs a request as it reads it, which may be
  // after the host has read an answer that came ahead of it.
  void judge_lookup(const std::string& key, const ShardResult& got) {
    judge_kind(got.error);
    if (got.error != ShardError::NONE) return;
    ++answers_;
    const fs::path base = logs_ / ("shard" + std::to_string(got.shard));
    std::vector<StreamRequest> requests;
    eventually([&] {
      requests = stream_requests(read_file(base.string() + ".requests"));
      return lookup_position(requests, key, 0).has_value();
    });
    const std::string replies = read_file(base.string() + ".replies");
    EXPECT_EQ(wrong_answer(got, key, requests, 0, framed_replies(replies)), "");
  }

  Pool& pool_;
  ShardWait wait_;
  fs::path logs_;
  std::map<ShardError, int> outcomes_;
  int answers_ = 0;
};

// The calls made on each pool: single and batched, lookups and inserts, every
// key once.
void make_calls(Judge& judge) {
  judge.put("k-a");
  judge.get("k-b");
  judge.get("missing-c");
  judge.get_many({"k-d", "k-e", "missing-f", "k-g", "k-h", "k-i"});
  judge.put_many({"k-j", "k-k", "k-l", "k-m"});
  judge.get("k-n");
  judge.get_many({"k-o", "k-p"});
  judge.put("k-q");
  judge.get("k-r");
}

// What a mode's replies allow the lookups: every one answers (the worker
// replies right, which shows the judge and the program sound), some may, or
// none may (no reply is ever whole and framed).
enum class Answers { ALL, SOME, NONE };

struct Mode {
  const char* name;
  Answers answers;
};

const Mode kModes[] = {
    {"right", Answers::ALL},
    {"bytes-past", Answers::SOME},
    {"overlong", Answers::NONE},
    {"near-max", Answers::NONE},
    {"empty-then-bytes", Answers::SOME},
    {"unasked", Answers::SOME},
    {"garbage", Answers::SOME},
    {"cut:0", Answers::NONE},
    {"cut:5", Answers::NONE},
    {"cut:8", Answers::NONE},
    {"cut:12", Answers::NONE},
    {"stall:3", Answers::NONE},
    {"stall:17", Answers::NONE},
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class HostileWorker : public ::testing::TestWithParam<Mode> {};

TEST_P(HostileWorker, EveryRequestFailsWithAKindOrAnswersRightAndCloseLeavesNothing) {
  const HangLimit hang_limit(60);
  const Mode& mode = GetParam();
  for (const bool coalesced : {false, true}) {
    SCOPED_TRACE(coalesced ? "coalesced" : "field by field");
    const LogDirectory logs;
    ASSERT_FALSE(logs.path().empty());
    const std::set<int> descriptors = open_descriptors();
    setenv(HOSTILE_MODE_VARIABLE, mode.name, 1);
    setenv(HOSTILE_LOG_VARIABLE, logs.path().c_str(), 1);
    ShardError error = ShardError::NONE;
    std::optional<Pool> pool = Pool::open({.shard_count = kShards,
                                           .exec_worker = true,
                                           .worker_path = PIPESHARD_HOSTILE_WORKER_BINARY,
                                           .coalesced = coalesced},
                                          &error);
    unsetenv(HOSTILE_MODE_VARIABLE);
    unsetenv(HOSTILE_LOG_VARIABLE);
    ASSERT_TRUE(pool) << shard_error_name(error);
    std::array<WorkerInfo, kShards> workers{};
    ASSERT_EQ(pool->info(nullptr, workers), ShardError::NONE);
    // Each worker opens its logs once it runs the program's own code, which
    // under the sanitizers can take longer than a wait of the calls.
    ASSERT_TRUE(eventually([&] {
      for (std::uint64_t shard = 0; shard < kShards; ++shard) {
        if (!fs::exists(logs.path() / ("shard" + std::to_string(shard) + ".replies"))) return false;
      }
      return true;
    }));

    Judge judge(*pool, mode.answers == Answers::ALL ? kPatientWait : kWait, logs.path());
    make_calls(judge);
    if (mode.answers == Answers::ALL) {
      EXPECT_EQ(judge.outcomes().size(), 1u);
      EXPECT_EQ(judge.outcomes().count(ShardError::NONE), 1u);
    } else if (mode.answers == Answers::NONE) {
      EXPECT_EQ(judge.answers(), 0);
    }

    pool->close();
    for (const WorkerInfo& worker : workers) {
      EXPECT_EQ(waitpid(worker.pid, nullptr, WNOHANG), -1)
          << "worker " << worker.pid << " is not reaped";
      EXPECT_EQ(errno, ECHILD);
    }
    EXPECT_TRUE(children_of(getpid()).empty());
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileWorker, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           std::string name;
                           for (const char c : std::string_view(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace

}  // namespace pipeshard
