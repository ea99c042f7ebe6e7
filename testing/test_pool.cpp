/*
 * Builds and reads wire bytes by hand, drives real worker pipes, and manages child processes for
 * tests: it forks the built program with its output captured, waits and reaps with deadlines, and
 * moves a forked child to a fresh user with a process limit. PipeOnlyMap points a ShardMap's
 * handles at pipes the test holds. take_requests then reads back what the code under test wrote,
 * plant_reply stands in for a worker's answer, and parse_requests splits the bytes read back.
 * Every wait here polls against a deadline instead of blocking, so a stuck child ends a test
 * rather than hanging it.
 */
#include "testing/test_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "worker/pipe_io.h"
#include "worker/protocol.h"

// release_pool does nothing for a null map, so a pool whose shard_map_create failed still tears
// down.
TestPool::~TestPool() { release_pool(map_); }

// The result is little-endian whatever the host's byte order: 0x0102 gives the bytes 02 01
// followed by six zeros.
std::string wire_u64(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Always 24 bytes: the op's low four bytes, four zero bytes, then both lengths as 8-byte words.
std::string wire_header(std::uint32_t op, std::uint64_t key_length, std::uint64_t value_length) {
  std::string op_bytes = wire_u64(op).substr(0, 4);
  return op_bytes + std::string(4, '\0') + wire_u64(key_length) + wire_u64(value_length);
}

// The two lengths are repeated right after the header, and parse_requests reads them from this
// second copy, not from the header.
std::string wire_insert(std::string_view padded_key, std::string_view value) {
  return wire_header(OP_INSERT, padded_key.size(), value.size()) + wire_u64(padded_key.size()) +
         wire_u64(value.size()) + std::string(padded_key) + std::string(value);
}

std::string wire_lookup(std::string_view padded_key) {
  return wire_header(OP_LOOKUP, padded_key.size(), 0) + wire_u64(padded_key.size()) +
         std::string(padded_key);
}

// A key whose length is a multiple of 8 goes out unchanged; any other gets eight zero bytes
// appended, so "abc" becomes 11 bytes.
std::string padded(std::string_view key) {
  return key.size() % 8 == 0 ? std::string(key) : std::string(key) + std::string(8, '\0');
}

// ASSERT_TRUE returns from this function only, so a caller that must stop on a failed write has to
// check for a fatal failure itself.
void send_bytes(const WorkerHandle& worker, std::string_view bytes) {
  ASSERT_TRUE(pipe_write_all(worker.request_write_fd, bytes, {worker.pidfd}));
}

// The 8-byte length comes first and sizes the buffer for the body; both reads are given the
// worker's pidfd and reply watch descriptor as the peer they watch.
std::optional<std::string> read_reply(const WorkerHandle& worker) {
  std::uint64_t length = 0;
  const PipePeer peer{worker.pidfd, worker.reply_watch_fd};
  if (!pipe_read_u64(worker.reply_read_fd, length, peer)) return std::nullopt;
  std::string bytes(length, '\0');
  if (!pipe_read_all(worker.reply_read_fd, bytes, peer)) return std::nullopt;
  return bytes;
}

// Polls with WNOHANG every 5 ms. It returns nullopt on timeout, leaving the child unreaped, or
// when waitpid fails for a reason other than EINTR, as it does for a pid that is not a child of
// this process.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// waitpid(-1) takes any child. A 0 (children still running) or an error other than ECHILD leads to
// a 5 ms sleep; ECHILD, meaning no children are left, ends the loop early.
std::vector<Reaped> reap_all_children(std::chrono::milliseconds timeout) {
  std::vector<Reaped> reaped;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped.push_back({pid, status});
    } else if (pid < 0 && errno == ECHILD) {
      break;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return reaped;
}

namespace {

// Reads `fd` to end-of-file, giving up after ten seconds.
std::string drain(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll lets the ten-second deadline be checked even while the writer stays silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // End-of-file or a read error ends the drain, and what was gathered so far is kept.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& args, void (*before_exec)()) {
  ProgramRun run;
  int out[2];
  int err[2];
  // Without both pipes the run is returned as it is: status -1 and no output.
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout and stderr become the pipes' write ends, and the read ends are closed
    // so that only the parent holds them.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    // This runs after the redirection and before exec, so whatever it changes (user, limits)
    // carries into the program.
    if (before_exec != nullptr) before_exec();
    std::vector<char*> argv;
    std::string path = PIPESHARD_BINARY;
    argv.push_back(path.data());
    // execv wants mutable char pointers, hence the copies; argv[0] is the binary's path.
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream flushing of the
    // state copied from the test process, and 127 marks the failure.
    _exit(127);
  }
  // The parent must drop its write ends, or the drains would never see end-of-file.
  close(out[1]);
  close(err[1]);
  // The workers inherit both streams, so these end only once every worker has.
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  // status stays -1 when the program has not ended within ten seconds.
  if (auto status = wait_exit(pid, 10s)) run.status = *status;
  return run;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  // The children of the main thread are listed here, separated by spaces; a file that cannot be
  // opened yields an empty list.
  const std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  std::ifstream in(path);
  for (pid_t pid; in >> pid;) children.push_back(pid);
  return children;
}

namespace {

int count_processes_of(uid_t uid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;  // Not a process ("self", ...).
    // A process that ended after readdir leaves this stream unopened, and it is simply not
    // counted.
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        // stoul skips the whitespace after "Uid:" and stops after the first field, the real uid.
        if (std::stoul(line.substr(4)) == uid) ++count;
        break;
      }
    }
  }
  closedir(proc);
  return count;
}

}  // namespace

// Processes running at the same time have distinct pids, so they get distinct ids: pid 4321 gives
// 204321.
uid_t unused_uid() { return 200000 + static_cast<uid_t>(getpid()); }

bool become_user_with_process_limit(uid_t uid, int more) {
  // The group is set first, because once the user id has been dropped, setgid would be refused.
  if (setgid(uid) != 0 || setuid(uid) != 0) return false;
  // This process now counts as one of the user's.
  const auto limit = static_cast<rlim_t>(count_processes_of(uid) + more);
  // Example: if this process is the user's only one (count 1) and more is 2, the limit is 3, so
  // two forks succeed and the third fails.
  const rlimit nproc{limit, limit};
  return setrlimit(RLIMIT_NPROC, &nproc) == 0;
}

// handles_ and slots_ are sized once here and never resized, because slots_ and map_ hold pointers
// into them.
PipeOnlyMap::PipeOnlyMap(std::uint64_t count) : handles_(count), slots_(count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    int request[2];
    int reply[2];
    // The pipes are non-blocking so that take_requests can read one until it is empty without
    // waiting; any failure to make a pipe or pidfd aborts the test process.
    if (pipe2(request, O_NONBLOCK) != 0 || pipe2(reply, O_NONBLOCK) != 0) std::abort();
    // The test process's own pidfd: it never shows an end, so waits on these
    // handles last until the test plants bytes.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) std::abort();
    handles_[i] = {getpid(), request[0], request[1], reply[0], reply[1], pidfd};
    slots_[i] = &handles_[i];
  }
  map_ = {count, slots_.data(), getpid(), 0, false};
}

PipeOnlyMap::~PipeOnlyMap() {
  for (const WorkerHandle& h : handles_) {
    for (int fd : {h.request_read_fd, h.request_write_fd, h.reply_read_fd, h.reply_write_fd,
                   h.pidfd, h.reply_watch_fd}) {
      // Descriptors below zero are skipped.
      if (fd >= 0) close(fd);
    }
  }
}

std::string PipeOnlyMap::take_requests(std::uint64_t index) {
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  // The loop stops on end-of-file or on a failed read, which for an empty non-blocking pipe is
  // EAGAIN, so this consumes exactly what is buffered now.
  while ((n = read(handles_[index].request_read_fd, chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

void PipeOnlyMap::plant_reply(std::uint64_t index, std::string_view bytes) {
  ASSERT_TRUE(pipe_write_all(handles_[index].reply_write_fd, bytes));
}

std::optional<std::vector<ParsedRequest>> parse_requests(std::string_view bytes) {
  std::vector<ParsedRequest> requests;
  // take cuts n bytes off the front of the stream, or gives nullopt and leaves the stream as it
  // was when fewer remain.
  auto take = [&bytes](std::size_t n) -> std::optional<std::string_view> {
    if (bytes.size() < n) return std::nullopt;
    std::string_view field = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return field;
  };
  auto take_u64 = [&take]() -> std::optional<std::uint64_t> {
    auto field = take(8);
    if (!field) return std::nullopt;
    std::uint64_t value = 0;
    // Little-endian: byte 7 is shifted in first and ends up highest.
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>((*field)[static_cast<std::size_t>(i)]);
    return value;
  };
  while (!bytes.empty()) {
    auto header = take(24);
    // A stream that stops inside a request makes the whole parse fail, not just its last request.
    if (!header) return std::nullopt;
    ParsedRequest request{};
    // The op is copied in host byte order from the header's first four bytes; the other twenty
    // header bytes are not read.
    std::memcpy(&request.op, header->data(), 4);
    // An insert reads key length and then value length from the two words after the header, then
    // the key and the value themselves.
    if (request.op == OP_INSERT) {
      auto key_length = take_u64();
      auto value_length = take_u64();
      if (!key_length || !value_length) return std::nullopt;
      auto key = take(*key_length);
      auto value = take(*value_length);
      if (!key || !value) return std::nullopt;
      request.key = *key;
      request.value = *value;
    } else if (request.op == OP_LOOKUP) {
      auto key_length = take_u64();
      if (!key_length) return std::nullopt;
      auto key = take(*key_length);
      if (!key) return std::nullopt;
      request.key = *key;
    }
    // Any other op is a header alone, with an empty key and value.
    requests.push_back(std::move(request));
  }
  return requests;
}
