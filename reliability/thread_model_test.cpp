// Many threads on one Pool, checked against what they wrote: eight threads
// put, get and batch over a few keys at once, with waits that run out, waits
// cancelled from a signal handler, and a worker killed mid-traffic. Every
// answer must be a value some put of that key wrote, and no thread may read,
// for a key, a value older than one it has already seen or written: a reply
// handed to the wrong thread, or to the wrong request, or a late reply taken
// for a new one, breaks one or the other.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shard_map/pool.h"
#include "testing/hang_limit.h"
#include "testing/processes.h"

namespace pipeshard {

namespace {

constexpr std::size_t kThreads = 8;
constexpr std::size_t kKeys = 24;

// What a run adds to plain traffic.
struct Trouble {
  const char* name;
  bool timeouts = false;    // Some waits are a millisecond or two long.
  bool cancels = false;     // Some waits are cancelled by a signal to the thread.
  bool kill_worker = false;  // Worker 2 is killed part-way.
};

// Per key, the puts are put in order: each takes the next version of its key
// under the key's lock and holds the lock until its call returns, so the
// worker applies a key's puts in the order of their versions. A value names
// its key and version; a thread remembers the newest version it has seen or
// written of each key.
struct Keys {
  std::array<std::string, kKeys> names;
  std::array<std::mutex, kKeys> locks;
  std::array<std::atomic<std::uint64_t>, kKeys> issued{};  // The newest version put (or being put).
};

// Texts built by appending: g++ 12 at -O3 takes a short literal put in front
// of a temporary string for an overlapping copy (-Wrestrict).
template <typename... Parts>
std::string joined(const Parts&... parts) {
  std::string text;
  (text.append(parts), ...);
  return text;
}

std::string value_of(std::size_t key, std::uint64_t version) {
  return joined("k", std::to_string(key), "-v", std::to_string(version), std::string(version % 40, '.'));
}

// The version a value holds for `key`, or nullopt when it is no value of
// that key's.
std::optional<std::uint64_t> version_in(std::string_view value, std::size_t key) {
  const std::string prefix = joined("k", std::to_string(key), "-v");
  if (!value.starts_with(prefix)) return std::nullopt;
  std::uint64_t version = 0;
  std::size_t at = prefix.size();
  if (at == value.size()) return std::nullopt;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    version = version * 10 + static_cast<std::uint64_t>(value[at] - '0');
  }
  if (value.substr(at) != std::string(version % 40, '.')) return std::nullopt;
  return version;
}

thread_local volatile std::sig_atomic_t t_cancel = 0;

struct Tally {
  std::uint64_t answers = 0;
  std::uint64_t timed_out = 0;
  std::uint64_t gone = 0;
  std::string fault;  // The first broken promise, if any.
};

class Traffic {
 public:
  Traffic(Pool& pool, Keys& keys, const Trouble& trouble, std::uint64_t seed)
      : pool_(pool), keys_(keys), trouble_(trouble), random_(seed) {
    seen_.fill(0);
  }

  void run(std::size_t operations, Tally& tally) {
    for (std::size_t i = 0; i < operations && tally.fault.empty(); ++i) {
      switch (random_() % 4) {
        case 0:
          put_one(tally);
          break;
        case 1:
        case 2:
          get_some(tally, 1 + random_() % 5);
          break;
        default:
          put_some(tally);
          break;
      }
    }
  }

 private:
  ShardWait wait() {
    ShardWait wait{std::chrono::seconds(20)};
    if (trouble_.timeouts && random_() % 4 == 0) wait.timeout = std::chrono::milliseconds(random_() % 3);
    if (trouble_.cancels) {
      t_cancel = 0;
      wait.cancel = &t_cancel;
    }
    return wait;
  }

  // Whether `error` is one that this run's trouble may give for `key`.
  bool expected(ShardError error, std::size_t key, Tally& tally) {
    if (error == ShardError::NONE) return true;
    if (error == ShardError::TIMED_OUT && (trouble_.timeouts || trouble_.cancels)) {
      ++tally.timed_out;
      return true;
    }
    if (error == ShardError::WORKER_GONE && trouble_.kill_worker && pool_.shard_of(keys_.names[key]) == 2u) {
      ++tally.gone;
      return true;
    }
    tally.fault = joined("key ", std::to_string(key), ": ", shard_error_name(error));
    return false;
  }

  void check_answer(const ShardResult& got, std::size_t key, Tally& tally) {
    if (!expected(got.error, key, tally) || got.error != ShardError::NONE) return;
    ++tally.answers;
    if (!got.found) {
      if (seen_[key] != 0) tally.fault = joined("key ", std::to_string(key), ": missing after version ", std::to_string(seen_[key]));
      return;
    }
    const std::optional<std::uint64_t> version = version_in(got.value.view(), key);
    if (!version || *version == 0 || *version > keys_.issued[key].load()) {
      tally.fault = joined("key ", std::to_string(key), ": a value no put of it wrote: ", got.value.view().substr(0, 40));
    } else if (*version < seen_[key]) {
      tally.fault = joined("key ", std::to_string(key), ": version ", std::to_string(*version), " after ",
                           std::to_string(seen_[key]));
    } else {
      seen_[key] = *version;
    }
  }

  void put_one(Tally& tally) {
    const std::size_t key = random_() % kKeys;
    const std::lock_guard<std::mutex> hold(keys_.locks[key]);
    const std::uint64_t version = keys_.issued[key].load() + 1;
    keys_.issued[key] = version;
    const std::string value = value_of(key, version);
    const ShardResult put = pool_.put(keys_.names[key], value, wait());
    // A put that gave up may still land (its rest goes ahead of the next
    // request), and nothing older can follow it: either way the thread may
    // take it as its newest.
    if (expected(put.error, key, tally) && put.error == ShardError::NONE) seen_[key] = version;
  }

  void get_some(Tally& tally, std::size_t count) {
    std::vector<std::size_t> which(count);
    std::vector<std::string_view> names(count);
    for (std::size_t i = 0; i < count; ++i) {
      which[i] = random_() % kKeys;
      names[i] = keys_.names[which[i]];
    }
    if (count == 1) {
      check_answer(pool_.get(names[0], wait()), which[0], tally);
      return;
    }
    std::vector<ShardResult> results(count);
    pool_.get_many(names, results, wait());
    for (std::size_t i = 0; i < count && tally.fault.empty(); ++i) check_answer(results[i], which[i], tally);
  }

  // A batch of puts to distinct keys, taken in the keys' order.
  void put_some(Tally& tally) {
    const std::size_t first = random_() % kKeys;
    const std::size_t count = 2 + random_() % 4;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < count && first + i < kKeys; ++i) which.push_back(first + i);
    std::vector<std::unique_lock<std::mutex>> holds;
    std::vector<std::string> values;
    std::vector<ShardEntry> entries;
    for (const std::size_t key : which) holds.emplace_back(keys_.locks[key]);
    for (const std::size_t key : which) {
      const std::uint64_t version = keys_.issued[key].load() + 1;
      keys_.issued[key] = version;
      values.push_back(value_of(key, version));
    }
    for (std::size_t i = 0; i < which.size(); ++i) entries.push_back({keys_.names[which[i]], values[i]});
    std::vector<ShardError> errors(entries.size());
    pool_.put_many(entries, errors, wait());
    for (std::size_t i = 0; i < which.size(); ++i) {
      if (expected(errors[i], which[i], tally) && errors[i] == ShardError::NONE) {
        seen_[which[i]] = keys_.issued[which[i]].load();
      }
    }
  }

  Pool& pool_;
  Keys& keys_;
  const Trouble& trouble_;
  std::mt19937_64 random_;
  std::array<std::uint64_t, kKeys> seen_;
};

class ThreadModel : public ::testing::TestWithParam<Trouble> {};

TEST_P(ThreadModel, EveryAnswerIsAValueWrittenAndNoThreadGoesBackInTime) {
  const Trouble& trouble = GetParam();
  HangLimit hang_limit(240);
  std::optional<Pool> pool = Pool::open();
  ASSERT_TRUE(pool);
  Keys keys;
  for (std::size_t key = 0; key < kKeys; ++key) keys.names[key] = joined("key-", std::to_string(key));

  // A cancel is SIGUSR1 to the thread, whose handler (without SA_RESTART)
  // raises that thread's flag.
  struct sigaction action {};
  action.sa_handler = [](int) { t_cancel = 1; };
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(joined("seed ", std::to_string(seed)));
  std::array<Tally, kThreads> tallies;
  std::array<pthread_t, kThreads> handles{};
  std::atomic<std::size_t> started{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      handles[t] = pthread_self();
      ++started;
      Traffic(*pool, keys, trouble, seed + t).run(1500, tallies[t]);
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  if (trouble.kill_worker) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<WorkerInfo> workers(pool->shard_count());
    ASSERT_EQ(pool->info(nullptr, workers), ShardError::NONE);
    kill(workers[2].pid, SIGKILL);
  }
  if (trouble.cancels) {
    std::mt19937_64 random(seed);
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 1000));
      pthread_kill(handles[random() % kThreads], SIGUSR1);
    }
  }
  for (std::thread& thread : threads) thread.join();
  sigaction(SIGUSR1, &previous, nullptr);

  Tally sum;
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(tallies[t].fault, "") << "thread " << t;
    sum.answers += tallies[t].answers;
    sum.timed_out += tallies[t].timed_out;
    sum.gone += tallies[t].gone;
  }
  EXPECT_GT(sum.answers, 1000u);
  if (trouble.timeouts || trouble.cancels) {
    EXPECT_GT(sum.timed_out, 0u) << "no wait ran out; the run shows nothing";
  }
  if (trouble.kill_worker) {
    EXPECT_GT(sum.gone, 0u) << "nothing went to the killed worker after it died";
  }
  RecordProperty("answers", std::to_string(sum.answers));
  RecordProperty("timed_out", std::to_string(sum.timed_out));
  // The workers that lived are in step: each answers its keys as the model has them.
  for (std::size_t key = 0; key < kKeys; ++key) {
    if (trouble.kill_worker && pool->shard_of(keys.names[key]) == 2u) continue;
    const ShardResult got = pool->get(keys.names[key], {std::chrono::seconds(20)});
    ASSERT_EQ(got.error, ShardError::NONE) << key;
    if (keys.issued[key] == 0 || !got.found) {
      // Without trouble, every put landed.
      EXPECT_TRUE(keys.issued[key] == 0 || trouble.timeouts || trouble.cancels) << key;
      continue;
    }
    const std::optional<std::uint64_t> version = version_in(got.value.view(), key);
    ASSERT_TRUE(version) << key;
    // The newest put landed, or it gave up before anything of it went.
    EXPECT_LE(*version, keys.issued[key].load()) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Troubles, ThreadModel,
                         ::testing::Values(Trouble{"Plain"}, Trouble{"Timeouts", true},
                                           Trouble{"Cancels", false, true},
                                           Trouble{"KilledWorker", true, false, true}),
                         [](const ::testing::TestParamInfo<Trouble>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace pipeshard
