// pipeshard-hostile-worker: a worker program for tests whose replies are
// hostile (hostile_worker.h says which). Run by a pool made with exec_worker,
// with the arguments of the real worker program (worker/worker_main.cpp):
// REQUEST_READ REQUEST_WRITE REPLY_READ REPLY_WRITE PARENT_PID STORE SHARD.
//
// Its pipes' ends are blocking, as the pool hands them over; it ends when
// its request pipe fails or closes, and with its host (the pool armed that
// before the exec).
#include "testing/hostile_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "testing/streams.h"
#include "wire/pipe_io.h"

namespace pipeshard {

namespace {

// The whole of `text` as a number of at least 0.
bool parse_number(const char* text, long long& value) {
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  return error == std::errc{} && stop == end && text != end && value >= 0;
}

std::string u64_bytes(std::uint64_t value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::string reply_of(std::string_view body) { return u64_bytes(body.size()) + std::string(body); }

class Hostile {
 public:
  Hostile(int reply_fd, std::string_view mode, const char* log_dir, long long shard)
      : reply_fd_(reply_fd),
        mode_(mode),
        random_(static_cast<std::uint64_t>(shard) * 2654435761U + 1) {
    if (const std::size_t colon = mode_.find(':'); colon != std::string_view::npos) {
      cut_at_ = std::strtoull(mode_.data() + colon + 1, nullptr, 10);
      mode_ = mode_.substr(0, colon);
    }
    if (log_dir != nullptr) {
      const std::string base = std::string(log_dir) + "/shard" + std::to_string(shard);
      requests_log_ =
          open((base + ".requests").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      replies_log_ =
          open((base + ".replies").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
  }

  void start() {
    if (mode_ == "unasked") send(reply_of("unasked, before any request"));
  }

  // Takes the bytes read from the request pipe; acts on each whole request
  // and keeps the one they end inside, if any, for the next.
  void take(std::string_view bytes) {
    log(requests_log_, bytes);
    pending_ += bytes;
    std::size_t taken = pending_.size();
    for (const StreamRequest& request : stream_requests(pending_)) {
      if (!request.whole) {
        taken = static_cast<std::size_t>(request.start);
        break;
      }
      if (request.op == OP_LOOKUP) {
        lookup(unpadded(request.key));
      } else if (request.op == OP_INSERT && mode_ == "unasked") {
        send(reply_of("unasked, after an insert"));
      }
    }
    pending_.erase(0, taken);
  }

 private:
  void lookup(std::string_view key) {
    const std::string body =
        key.starts_with("missing") ? std::string(1, '\0') : "answer to " + std::string(key);
    const std::string right = reply_of(body);
    const std::uint64_t n = lookups_++;
    if (mode_ == "right" || mode_ == "unasked") {
      send(right);
    } else if (mode_ == "bytes-past") {
      send(right + "junk!");
    } else if (mode_ == "overlong") {
      send(u64_bytes(body.size() + (std::uint64_t{1} << 40)) + body);
    } else if (mode_ == "near-max") {
      send(u64_bytes(~std::uint64_t{0} - n) + "abc");
    } else if (mode_ == "empty-then-bytes") {
      send(u64_bytes(0) + std::string(200, 'x'));
    } else if (mode_ == "garbage") {
      std::string bytes(1 + next_random() % 40, '\0');
      for (char& byte : bytes) byte = static_cast<char>(next_random());
      send(bytes);
    } else if (mode_ == "cut" || mode_ == "stall") {
      const std::size_t cut =
          static_cast<std::size_t>(std::min<std::uint64_t>(cut_at_, right.size()));
      if (n == 0) send(right.substr(0, cut));
      if (mode_ == "cut") _exit(0);
    } else {
      std::fprintf(stderr, "pipeshard-hostile-worker: unknown mode %s\n",
                   std::string(mode_).c_str());
      _exit(2);
    }
  }

  // Logs `bytes`, then writes them to the reply pipe; a failed write ends
  // the program, as the host is gone.
  void send(std::string_view bytes) {
    log(replies_log_, bytes);
    if (!pipe_write_all(reply_fd_, {bytes.data(), bytes.size()})) _exit(0);
  }

  static void log(int fd, std::string_view bytes) {
    if (fd >= 0 && !pipe_write_all(fd, {bytes.data(), bytes.size()})) _exit(3);
  }

  std::uint64_t next_random() {
    random_ = random_ * 6364136223846793005U + 1442695040888963407U;
    return random_ >> 33;
  }

  int reply_fd_;
  std::string_view mode_;
  std::uint64_t cut_at_ = 0;
  std::uint64_t random_;
  std::uint64_t lookups_ = 0;
  int requests_log_ = -1;
  int replies_log_ = -1;
  std::string pending_;
};

}  // namespace

}  // namespace pipeshard

int main(int argc, char** argv) {
  long long numbers[7] = {};
  bool valid = argc == 8;
  for (int i = 0; valid && i < 7; ++i) {
    valid = i == 5 || pipeshard::parse_number(argv[i + 1], numbers[i]);  // 5: the store, unused.
  }
  const char* mode = std::getenv(pipeshard::HOSTILE_MODE_VARIABLE);
  if (!valid || mode == nullptr) {
    std::fputs(
        "usage: PIPESHARD_HOSTILE_MODE=MODE pipeshard-hostile-worker REQUEST_READ REQUEST_WRITE "
        "REPLY_READ REPLY_WRITE PARENT_PID STORE SHARD\n",
        stderr);
    return 2;
  }
  const int request_fd = static_cast<int>(numbers[0]);
  pipeshard::Hostile hostile(static_cast<int>(numbers[3]), mode,
                             std::getenv(pipeshard::HOSTILE_LOG_VARIABLE), numbers[6]);
  hostile.start();
  char chunk[64 * 1024];
  for (;;) {
    const pipeshard::PipeResult got = pipeshard::pipe_read_some(request_fd, chunk);
    if (!got) return 0;
    hostile.take({chunk, got.done});
  }
}
