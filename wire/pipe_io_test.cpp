#include "wire/pipe_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/processes.h"

namespace pipeshard {

namespace {

// A pipe whose read end is non-blocking, and a child that writes one byte
// into it after `delay`, as a peer answering from another process would.
class SpinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // Reads the byte a child writes after `delay`, spinning up to `spin_ns`.
  void read_answer_after(std::chrono::milliseconds delay, std::int64_t spin_ns) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::this_thread::sleep_for(delay);
      _exit(write(fds_[1], "x", 1) == 1 ? 0 : 1);
    }
    PipePeer peer;
    peer.read_spin_ns = spin_ns;
    peer.read_spin = &record_;
    char byte = 0;
    EXPECT_TRUE(pipe_read_all(fds_[0], {&byte, 1}, peer));
    EXPECT_EQ(byte, 'x');
    const auto status = wait_exit(child, std::chrono::seconds(10));
    ASSERT_TRUE(status);
  }

  int fds_[2];
  detail::ReadSpin record_;
};

constexpr std::int64_t kShortSpinNs = 1'000;  // Runs out long before the answer.
constexpr std::int64_t kLongSpinNs = 10'000'000'000;  // Outlasts it.
constexpr auto kLate = std::chrono::milliseconds(20);
constexpr auto kSoon = std::chrono::milliseconds(1);

// Each miss doubles the waits that sleep at once; a hit sets the spin going
// at every wait again.
TEST_F(SpinTest, BacksOffAfterMissesAndSpinsAgainAfterAHit) {
  read_answer_after(kLate, kShortSpinNs);
  EXPECT_EQ(record_.misses, 1u);
  EXPECT_EQ(record_.skip, 1u);
  read_answer_after(kLate, kShortSpinNs);
  EXPECT_EQ(record_.skipped, 1u);
  EXPECT_EQ(record_.misses, 1u);
  read_answer_after(kLate, kShortSpinNs);
  EXPECT_EQ(record_.misses, 2u);
  EXPECT_EQ(record_.skip, 2u);
  for (int i = 0; i < 2; ++i) read_answer_after(kLate, kLongSpinNs);
  EXPECT_EQ(record_.skipped, 3u);
  EXPECT_EQ(record_.hits, 0u);
  read_answer_after(kSoon, kLongSpinNs);
  EXPECT_EQ(record_.hits, 1u);
  EXPECT_EQ(record_.skip, 0u);
  read_answer_after(kLate, kShortSpinNs);
  EXPECT_EQ(record_.misses, 3u);
  EXPECT_EQ(record_.skip, 1u);
}

TEST_F(SpinTest, SkipsNoMoreThanTheMostWaitsAfterAMiss) {
  record_.backoff = detail::READ_SPIN_SKIP_MAX;
  read_answer_after(kLate, kShortSpinNs);
  EXPECT_EQ(record_.misses, 1u);
  EXPECT_EQ(record_.skip, detail::READ_SPIN_SKIP_MAX);
}

// Pieces of every size, empty ones and more than a call takes among them,
// arrive as one stream, in order, through a pipe that fills up again and
// again while a slow reader drains it.
TEST(PipeWriteGather, WritesEveryPieceInOrderWhateverTheirNumberAndSizes) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 3 * IOV_MAX; ++i) {
    pieces.emplace_back(static_cast<std::size_t>(i % 7 == 0 ? 0 : i % 50), static_cast<char>('a' + i % 26));
  }
  pieces.emplace_back(std::size_t{300} * 1024, 'L');  // Larger than the pipe.
  pieces.emplace_back("end");
  std::string expected;
  std::vector<std::span<const char>> spans;
  for (const std::string& piece : pieces) {
    expected += piece;
    spans.emplace_back(piece.data(), piece.size());
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n == 0) return;
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const PipeResult result = pipe_write_gather(fds[1], spans);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(result);
  EXPECT_EQ(result.done, expected.size());
  EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
}

}  // namespace

}  // namespace pipeshard
