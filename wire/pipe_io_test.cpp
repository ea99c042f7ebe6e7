#include "wire/pipe_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

// A gathered write puts its pieces on the pipe one after another, whole,
// however many there are, empty ones among them, and however often the pipe
// fills: here a reader takes the bytes while they are written.
TEST(PipeWriteGather, PutsEveryPieceOnThePipeInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(i % 7 == 3 ? std::string() : std::string(static_cast<std::size_t>(i * 997 % 20000), static_cast<char>('a' + i % 26)));
    expected += pieces.back();
  }
  pieces.push_back(std::string(300 * 1024, 'z'));
  expected += pieces.back();
  std::string got;
  std::thread reader([&] {
    char chunk[4096];
    while (got.size() < expected.size()) {
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
      if (n < 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::vector<std::span<const char>> spans;
  for (const std::string& piece : pieces) spans.emplace_back(piece.data(), piece.size());
  const PipeResult result = pipe_write_gather(fds[1], spans);
  reader.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(result.done, expected.size());
  EXPECT_TRUE(got == expected);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

}  // namespace pipeshard
