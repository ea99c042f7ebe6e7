#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "reliability/model_traffic.h"
#include "testing/hang_limit.h"
#include "testing/pools.h"
#include "testing/processes.h"
#include "wire/pipe_io.h"

namespace pipeshard {

namespace {

std::atomic<std::uint64_t> g_signals_taken{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void take_signal(int) { g_signals_taken.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 handled without SA_RESTART, so every blocking call it lands in
// fails with EINTR or returns short. Workers forked while it is installed
// inherit it.
class InterruptingHandler {
 public:
  InterruptingHandler() {
    struct sigaction action {};
    action.sa_handler = take_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &old_);
  }
  ~InterruptingHandler() { sigaction(SIGUSR1, &old_, nullptr); }
  InterruptingHandler(const InterruptingHandler&) = delete;
  InterruptingHandler& operator=(const InterruptingHandler&) = delete;

 private:
  struct sigaction old_ {};
};

constexpr long STORM_PERIOD_NS = 100'000;

// A process that sends SIGUSR1 to each target every 100 µs until it is
// stopped, and dies with this one.
class SignalStorm {
 public:
  explicit SignalStorm(const std::vector<pid_t>& targets) {
    int stop[2];
    int count[2];
    if (pipe(stop) != 0 || pipe(count) != 0) return;
    const pid_t storm = fork();
    if (storm == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(stop[1]);
      close(count[0]);
      _exit(storm_main(targets, stop[0], count[1]));
    }
    close(stop[0]);
    close(count[1]);
    pid_ = storm;
    stop_fd_ = stop[1];
    count_fd_ = count[0];
  }
  ~SignalStorm() { stop(); }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  bool running() const { return pid_ > 0; }

  // Ends the storm and returns how many signals it sent.
  std::uint64_t stop() {
    std::uint64_t sent = 0;
    if (pid_ <= 0) return 0;
    close(stop_fd_);
    if (!pipe_read_u64(count_fd_, sent)) sent = 0;
    close(count_fd_);
    kill(pid_, SIGKILL);
    wait_exit(pid_, 10s);
    pid_ = -1;
    return sent;
  }

 private:
  static int storm_main(const std::vector<pid_t>& targets, int stop_fd, int count_fd) {
    std::uint64_t sent = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
      pollfd stopped{stop_fd, POLLIN, 0};
      if (poll(&stopped, 1, 0) != 0) break;  // The test closed its end.
      for (pid_t target : targets) {
        if (kill(target, SIGUSR1) == 0) ++sent;
      }
      next.tv_nsec += STORM_PERIOD_NS;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
    return pipe_write_u64(count_fd, sent) ? 0 : 1;
  }

  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int count_fd_ = -1;
};

// The model traffic with values up to four times a pipe's capacity, while the
// parent and all four workers take a signal every 100 µs.
TEST(SignalStorm, TrafficLosesAndMisreadsNoByte) {
  HangLimit hang_limit(120);  // A hang is a failure; the workers and the storm die with this process.
  const std::uint64_t seed = model_traffic_seed();
  SCOPED_TRACE("PIPESHARD_MODEL_SEED=" + std::to_string(seed));
  const InterruptingHandler handler;
  TestPool pool(4);
  ASSERT_TRUE(shard_map_is_complete(pool.get()));
  std::vector<pid_t> targets{getpid()};
  for (std::uint64_t i = 0; i < 4; ++i) targets.push_back(pool.worker(i).pid);

  SignalStorm storm(targets);
  ASSERT_TRUE(storm.running());
  // The storm does cut blocking calls short here: a read of an empty pipe
  // ends with EINTR instead of waiting forever.
  int idle[2];
  ASSERT_EQ(pipe(idle), 0);
  char byte;
  const ssize_t got = read(idle[0], &byte, 1);
  const int read_error = errno;
  close(idle[0]);
  close(idle[1]);
  ASSERT_EQ(got, -1);
  ASSERT_EQ(read_error, EINTR);

  const std::uint64_t taken_before = g_signals_taken.load();
  const TrafficTally tally = model_traffic_run(pool.get(), seed, {20'000, 256 * 1024, 10});
  const std::uint64_t taken = g_signals_taken.load() - taken_before;
  const std::uint64_t sent = storm.stop();

  EXPECT_EQ(tally.fault, "");
  EXPECT_GT(taken, 100u) << "the parent was hardly interrupted";
  RecordProperty("operations", std::to_string(tally.inserts + tally.present_lookups + tally.missing_lookups));
  RecordProperty("value_bytes", std::to_string(tally.value_bytes));
  RecordProperty("signals_sent", std::to_string(sent));
  RecordProperty("signals_taken_by_parent", std::to_string(taken));
}

}  // namespace

}  // namespace pipeshard
