// pipeshard-shell driven the way a person or a script drives it: lines into
// its standard input, its output read back, its workers reaped afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/seed_dictionary.h"
#include "shard_map/key_hash.h"
#include "testing/test_pool.h"

namespace {

constexpr std::string_view PROMPT = "pipeshard> ";
constexpr std::size_t LINE_MAX_BYTES = std::size_t{1} << 20;

// The process group of the session under test; a timeout or a failed test
// kills the whole group, so that no shell or worker outlives the test.
volatile sig_atomic_t g_session_group = 0;

void kill_session_group() {
  if (g_session_group > 0) kill(-g_session_group, SIGKILL);
}

extern "C" void end_test_on_alarm(int) {
  kill_session_group();
  signal(SIGALRM, SIG_DFL);
  raise(SIGALRM);
}

struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A program run in a process group of its own, its standard output and error
// on pipes of this test, its standard input on a pipe too unless `input_fd`
// (a file, say) is given.
class ShellProcess {
 public:
  explicit ShellProcess(const std::vector<std::string>& argv, int input_fd = -1,
                        void (*before_exec)() = nullptr) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      std::abort();
    }
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      signal(SIGPIPE, SIG_DFL);
      dup2(input_fd >= 0 ? input_fd : in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (before_exec != nullptr) before_exec();
      std::vector<std::string> copies = argv;
      std::vector<char*> pointers;
      for (std::string& arg : copies) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      execvp(pointers[0], pointers.data());
      _exit(127);
    }
    setpgid(pid_, pid_);  // Also here, so that it holds before the first kill.
    g_session_group = pid_;
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(in_fd_, F_SETFL, O_NONBLOCK);
    if (input_fd >= 0) close_input();
  }

  // Kills whatever of the group is left; the test reaps it.
  ~ShellProcess() {
    kill_session_group();
    for (int fd : {in_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

  // Writes `text` to standard input, reading the output meanwhile.
  void send(std::string_view text) {
    pending_ += text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pending_.empty() && in_fd_ >= 0 && std::chrono::steady_clock::now() < deadline) pump();
  }
  void close_input() { closing_ = true; }

  // Moves bytes both ways until standard output holds `text`.
  bool wait_for_output(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out_.find(text) == std::string::npos) {
      if (out_fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
      pump();
    }
    return true;
  }

  // Sends what is left, ends the input, reads both streams to their end
  // (which comes only when the workers, who share them, are gone as well) and
  // reaps the program.
  ShellRun finish() {
    close_input();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < deadline) pump();
    ShellRun run;
    run.out = out_;
    run.err = err_;
    if (auto status = wait_exit(pid_, 10s)) run.status = *status;
    return run;
  }

 private:
  void pump() {
    if (closing_ && pending_.empty() && in_fd_ >= 0) {
      close(in_fd_);
      in_fd_ = -1;
    }
    pollfd fds[3] = {{in_fd_, POLLOUT, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (pending_.empty()) fds[0].fd = -1;
    if (poll(fds, 3, 100) <= 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = write(in_fd_, pending_.data(), pending_.size());
      if (n > 0) {
        pending_.erase(0, static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        pending_.clear();  // The program has stopped reading.
      }
    }
    drain_into(fds[1], out_fd_, out_);
    drain_into(fds[2], err_fd_, err_);
  }

  static void drain_into(const pollfd& polled, int& fd, std::string& text) {
    if (polled.revents == 0) return;
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_;
  bool closing_ = false;
  std::string out_;
  std::string err_;
};

std::vector<std::string> shell_argv(std::vector<std::string> options = {}) {
  options.insert(options.begin(), PIPESHARD_SHELL_BINARY);
  return options;
}

ShellRun run_shell(std::string_view input, std::vector<std::string> options = {}) {
  ShellProcess shell(shell_argv(std::move(options)));
  shell.send(input);
  return shell.finish();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool killed_by(int status, int signal_number) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

// The shard the library routes `key` to.
std::uint64_t shard_of(std::string_view key) {
  const std::optional<ByteBuffer> padded = pad_key(key, KEY_UNIT);
  return key_word_hash(padded->bytes()) % SHARD_COUNT;
}

std::string stored_on(std::string_view key) {
  return "stored on shard " + std::to_string(shard_of(key)) + "\n";
}

// The one-letter state of process `pid` from /proc, or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close_paren = text.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= text.size() ? 0 : text[close_paren + 2];
}

// Waits until `done` holds, polling every few milliseconds, for ten seconds at most.
template <typename Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every session runs below this process, which adopts and reaps whatever it
// leaves behind; an alarm turns a hang into a failure that still kills it.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, end_test_on_alarm);
    alarm(100);
  }
  void TearDown() override {
    alarm(0);
    kill_session_group();
    reap_all_children(10s);
    g_session_group = 0;
  }

  // Ends a session's run: its workers must all have been killed by SIGKILL.
  static void expect_four_workers_swept() {
    const std::vector<Reaped> workers = reap_all_children(10s);
    EXPECT_EQ(workers.size(), 4u);
    for (const Reaped& worker : workers) EXPECT_TRUE(killed_by(worker.status, SIGKILL)) << worker.status;
  }
};

constexpr std::string_view SCRIPT =
    "get u\n"
    "get \\\\\n"                  // The backslash's entry,
    "get \\s\n"                   // the blank's,
    "get \"\n"                    // and the quote's.
    "\tget   \\x7c  \n"           // The bar's, by its code, among stray blanks.
    "get ~\n"                     // The tilde has none.
    "\n"
    "shard abc\n"
    "put abc hello\n"
    "get abc\n"
    "put abc hello\\sagain\n"     // A second insert replaces the value.
    "get abc\n"
    "put \"\" \"\"\n"             // The empty key with the empty value.
    "get \"\"\n"
    "put tab\\x09key \\x01\\xFF\\\\\\x0a\n"
    "get tab\\x09key\n"
    "put marker (missing)\n"  // Values that look like the shell's own words.
    "get marker\n"
    "put \\x28missing) \\x22\\x22\n"
    "get (missing)\n"
    "put crlf ok\r\n"
    "get crlf\n"
    "put u Replaced\n"
    "get u\n"
    "quit\n"
    "get u\n";  // After quit: never read.

std::string expected_script_output() {
  return "Nixor\n"
         "Skov\n"
         "Firkast\n"
         "Plyndam\n"
         "Woskes\n"
         "(missing)\n"
         "hash 0x769a8867 shard 3\n"
         "stored on shard 3\n"
         "hello\n"
         "stored on shard 3\n"
         "hello\\sagain\n" +
         stored_on("") +
         "\"\"\n" +
         stored_on("tab\tkey") +
         "\\x01\\xff\\\\\\x0a\n" +
         stored_on("marker") +
         "\\x28missing)\n" +
         stored_on("(missing)") +
         "\\x22\"\n" +
         stored_on("crlf") +
         "ok\n" +
         stored_on("u") +
         "Replaced\n";
}

TEST_F(ShellTest, AnswersAScriptFromAPipeOrAFileAlikeWithoutAPrompt) {
  char path[] = "/tmp/pipeshard-shell-script-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  ASSERT_EQ(write(file, SCRIPT.data(), SCRIPT.size()), static_cast<ssize_t>(SCRIPT.size()));
  ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);

  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from a file" : "from a pipe");
    ShellProcess shell(shell_argv(), from_file ? file : -1);
    if (!from_file) shell.send(SCRIPT);
    const ShellRun run = shell.finish();
    EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
    EXPECT_EQ(run.out, expected_script_output());
    EXPECT_EQ(run.err, "");
    expect_four_workers_swept();
  }
  close(file);
}

// How a seed key is written: the blank and the backslash are escaped.
std::string typed(std::string_view key) {
  if (key == " ") return "\\s";
  if (key == "\\") return "\\\\";
  return std::string(key);
}

std::vector<const SeedEntry*> seed_by_key() {
  std::vector<const SeedEntry*> entries;
  for (const SeedEntry& entry : SEED_DICTIONARY) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const SeedEntry* a, const SeedEntry* b) { return a->key < b->key; });
  return entries;
}

TEST_F(ShellTest, SeedReadsEveryEntryBackWithItsShardAndTheCountOnEach) {
  struct Case {
    std::vector<std::string> options;
    bool loaded;
    std::string counts;
  };
  const Case cases[] = {
      {{}, true, "found 94 of 94: 24 on shard 0, 23 on shard 1, 23 on shard 2, 24 on shard 3"},
      {{"--empty"}, false, "found 1 of 94: 0 on shard 0, 0 on shard 1, 0 on shard 2, 1 on shard 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded ? "seeded" : "--empty");
    // The entry written over (or, in an empty store, written) is read back as it now is.
    const ShellRun run = run_shell("put } Fresh\nseed\n", c.options);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
    EXPECT_EQ(run.err, "");
    std::string expected = stored_on("}");
    for (const SeedEntry* entry : seed_by_key()) {
      const std::string value = entry->key == "}" ? "Fresh" : c.loaded ? std::string(entry->value) : "(missing)";
      expected += typed(entry->key) + " " + value + " shard " + std::to_string(shard_of(entry->key)) + "\n";
    }
    EXPECT_EQ(run.out, expected + c.counts + "\n");
    expect_four_workers_swept();
  }
}

TEST_F(ShellTest, EachBadLineGetsOneErrorLineAndTheSessionGoesOn) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"frob u", "error: unknown command \"frob\"; try help"},
      {"GET u", "error: unknown command \"GET\"; try help"},
      {"\x1b[2J", "error: unknown command \"\\x1b[2J\"; try help"},
      {"get", "error: usage: get KEY"},
      {"get u u", "error: usage: get KEY"},
      {"put u", "error: usage: put KEY VALUE"},
      {"shard", "error: usage: shard KEY"},
      {"seed all", "error: usage: seed"},
      {"quit now", "error: usage: quit"},
      {"get a\\qb", "error: unknown escape \\q; use \\s, \\\\, \\xHH or \"\""},
      {"get a\\\x01", "error: unknown escape \\\\x01; use \\s, \\\\, \\xHH or \"\""},
      {"get a\\", "error: a backslash ends the word; write \\\\ for a backslash"},
      {"put u \\x4", "error: \\x needs two hex digits"},
      {"get \\xg1", "error: \\x needs two hex digits"},
      {"get a\\x00", "error: \\x00 is a zero byte, which no key or value may hold"},
      {std::string("get a\0b", 7), "error: the line holds a zero byte, which no key or value may hold"},
      {std::string("\0", 1), "error: the line holds a zero byte, which no key or value may hold"},
      {"get " + std::string(LINE_MAX_BYTES - 3, 'k'), "error: line longer than 1048576 bytes, ignored"},
  };
  std::string input;
  std::string expected_out;
  std::string expected_err;
  for (const Case& c : cases) {
    input += c.line + "\nget u\n";
    expected_out += "Nixor\n";
    expected_err += c.error + "\n";
  }
  // The longest line taken, and an unfinished last line.
  input += "get " + std::string(LINE_MAX_BYTES - 4, 'k') + "\nget \\\\";
  expected_out += "(missing)\nSkov\n";

  const ShellRun run = run_shell(input);
  EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
  EXPECT_EQ(run.out, expected_out);
  EXPECT_EQ(run.err, expected_err);
  expect_four_workers_swept();
}

TEST_F(ShellTest, HelpNamesEveryCommandAndTheEscapes) {
  const ShellRun run = run_shell("help\n");
  EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
  EXPECT_EQ(run.err, "");
  for (const char* text : {"get KEY", "put KEY VALUE", "shard KEY", "seed", "help", "quit", "\\s",
                           "\\\\", "\\xHH", "\"\""}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
  expect_four_workers_swept();
}

TEST_F(ShellTest, LookupsOnDeadWorkersAreErrorsAndTheSessionGoesOn) {
  ShellProcess shell(shell_argv());
  shell.send("get u\n");
  ASSERT_TRUE(shell.wait_for_output("Nixor\n"));
  const std::vector<pid_t> workers = children_of(shell.pid());
  ASSERT_EQ(workers.size(), 4u);
  for (pid_t worker : workers) kill(worker, SIGKILL);
  for (pid_t worker : workers) {
    ASSERT_TRUE(eventually([worker] { return process_state(worker) == 'Z'; }));
  }

  shell.send("get u\nshard abc\nseed\nquit\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
  const std::string shard = std::to_string(shard_of("u"));
  const std::vector<std::string> out = lines_of(run.out);
  ASSERT_EQ(out.size(), 1u + 1u + SEED_ENTRY_COUNT + 1u);
  EXPECT_EQ(out[0], "Nixor");
  EXPECT_EQ(out[1], "hash 0x769a8867 shard 3");
  EXPECT_EQ(out[2], "\\s (no reply) shard " + std::to_string(shard_of(" ")));
  EXPECT_EQ(out.back(), "found 0 of 94: 0 on shard 0, 0 on shard 1, 0 on shard 2, 0 on shard 3");
  EXPECT_EQ(run.err, "error: shard " + shard + " did not answer\nerror: 94 seed lookups got no reply\n");
  EXPECT_EQ(reap_all_children(10s).size(), 4u);
}

TEST_F(ShellTest, OptionsOtherThanEmptyAreRefusedBeforeAnyWorkerStarts) {
  for (const char* option : {"--help", "-e", "empty"}) {
    SCOPED_TRACE(option);
    const ShellRun run = run_shell("get u\n", {option});
    EXPECT_TRUE(exited_with(run.status, 2)) << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: pipeshard-shell [--empty]\n");
    EXPECT_TRUE(reap_all_children(1s).empty());
  }
}

// In the sanitizer build, the leak check at exit cannot run under ptrace, nor
// start the thread it needs under a process limit.
void turn_off_leak_check() { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }

uid_t g_test_user;

void drop_privileges_so_two_forks_fail() {
  if (!become_user_with_process_limit(g_test_user, 2)) _exit(100);
  turn_off_leak_check();
}

TEST_F(ShellTest, APoolThatCannotStartEndsTheShellWithStatusOne) {
  g_test_user = unused_uid();
  ShellProcess shell(shell_argv(), -1, drop_privileges_so_two_forks_fail);
  shell.send("get u\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: could not start the pool of 4 workers\n");
  const std::vector<Reaped> started = reap_all_children(10s);
  EXPECT_EQ(started.size(), 2u);
  for (const Reaped& worker : started) EXPECT_TRUE(killed_by(worker.status, SIGKILL));
}

// The system call that `pid` is blocked in, by number, or -1.
long blocking_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

// A lookup waits for its reply in epoll_wait (in poll where no watch could be
// made). Under strace, the SIGCHLD that a stopping worker sends its parent
// interrupts that wait, and the kernel then goes on with it as restart_syscall.
bool waits_for_reply(pid_t pid) {
  const long call = blocking_syscall(pid);
  return call == SYS_epoll_wait || call == SYS_epoll_pwait || call == SYS_poll ||
         call == SYS_ppoll || call == SYS_restart_syscall;
}

// A file for strace to write, removed again at the end of the scope.
struct TraceFile {
  char path[40] = "/tmp/pipeshard-shell-trace-XXXXXX";
  TraceFile() { close(mkstemp(path)); }
  ~TraceFile() { unlink(path); }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
};

// However the session ends, the shell itself sends each worker its SIGKILL
// (strace shows the calls) before it exits or dies by the signal. The
// workers would die with it anyway, by the signal they ask for at their
// parent's death, so their own end alone would not show a missing sweep.
TEST_F(ShellTest, EverySessionEndSweepsTheWorkersFromTheShell) {
  enum class End { QUIT, END_OF_INPUT, SIGNAL };
  struct Case {
    const char* name;
    End end;
    int signal_number;
    bool in_lookup;  // The signal comes while a lookup waits for a stopped worker.
  };
  const Case cases[] = {
      {"quit", End::QUIT, 0, false},
      {"end of input", End::END_OF_INPUT, 0, false},
      {"SIGINT", End::SIGNAL, SIGINT, false},
      {"SIGTERM", End::SIGNAL, SIGTERM, false},
      {"SIGHUP", End::SIGNAL, SIGHUP, false},
      {"SIGPIPE", End::SIGNAL, SIGPIPE, false},
      {"SIGINT in a lookup", End::SIGNAL, SIGINT, true},
      {"SIGTERM in a lookup", End::SIGNAL, SIGTERM, true},
      {"SIGHUP in a lookup", End::SIGNAL, SIGHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceFile trace_file;
    ShellProcess tracer({"strace", "-f", "-q", "-o", trace_file.path, "-e",
                         "trace=pidfd_open,pidfd_send_signal", "-e", "signal=none", PIPESHARD_SHELL_BINARY},
                        -1, turn_off_leak_check);

    tracer.send("get u\n");
    ASSERT_TRUE(tracer.wait_for_output("Nixor\n")) << "strace is not installed?";
    const std::vector<pid_t> shells = children_of(tracer.pid());
    ASSERT_EQ(shells.size(), 1u);
    const pid_t shell = shells[0];
    std::vector<pid_t> workers = children_of(shell);
    ASSERT_EQ(workers.size(), 4u);

    if (c.in_lookup) {
      for (pid_t worker : workers) kill(worker, SIGSTOP);
      for (pid_t worker : workers) {
        ASSERT_TRUE(eventually([worker] { return std::toupper(process_state(worker)) == 'T'; }));
      }
      tracer.send("get u\n");
      ASSERT_TRUE(eventually([shell] { return waits_for_reply(shell); })) << blocking_syscall(shell);
    }
    switch (c.end) {
      case End::QUIT:
        tracer.send("quit\n");
        break;
      case End::END_OF_INPUT:
        tracer.close_input();
        break;
      case End::SIGNAL:
        kill(shell, c.signal_number);
        break;
    }
    const ShellRun run = tracer.finish();
    EXPECT_EQ(run.out, "Nixor\n");
    EXPECT_EQ(run.err, "");
    expect_four_workers_swept();

    // strace ends the way the shell ended: by the same signal, or with its status.
    if (c.end == End::SIGNAL) {
      EXPECT_TRUE(killed_by(run.status, c.signal_number)) << run.status;
    } else {
      EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
    }
    std::ifstream trace_lines(trace_file.path);
    std::string trace;
    std::vector<pid_t> killed;
    // Only the shell makes these calls, so none is split by another's.
    const std::regex pidfd_call(R"re(^(\d+) +pidfd_open\((\d+), 0\) += (\d+)$)re");
    const std::regex kill_call(R"re(^(\d+) +pidfd_send_signal\((\d+), SIGKILL, NULL, 0\) += 0$)re");
    std::map<int, pid_t> pid_of_pidfd;
    for (std::string line; std::getline(trace_lines, line);) {
      trace += line + "\n";
      std::smatch m;
      if (std::regex_match(line, m, pidfd_call) && std::stoi(m[1]) == shell) {
        pid_of_pidfd[std::stoi(m[3])] = std::stoi(m[2]);
      } else if (std::regex_match(line, m, kill_call) && std::stoi(m[1]) == shell) {
        killed.push_back(pid_of_pidfd[std::stoi(m[2])]);
      }
    }
    std::sort(killed.begin(), killed.end());
    std::sort(workers.begin(), workers.end());
    EXPECT_EQ(killed, workers) << trace;
  }
}

// A pseudo-terminal's transcript, read until it holds `text` or the terminal closes.
bool read_terminal_until(int master, std::string& transcript, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text.empty() || transcript.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) return text.empty();  // Every end of the terminal is closed.
    transcript.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(ShellTest, OnATerminalItPromptsForEachLineAndEndsAtEndOfInput) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char terminal[64];
  ASSERT_EQ(ptsname_r(master, terminal, sizeof terminal), 0);

  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    setsid();  // Leads a session, and so a process group, of its own.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int slave = open(terminal, O_RDWR);  // Becomes the controlling terminal.
    if (slave < 0) _exit(126);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave, fd);
    execl(PIPESHARD_SHELL_BINARY, PIPESHARD_SHELL_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  g_session_group = shell;

  std::string transcript;
  EXPECT_TRUE(read_terminal_until(master, transcript, PROMPT)) << transcript;
  ASSERT_EQ(write(master, "get u\n", 6), 6);
  EXPECT_TRUE(read_terminal_until(master, transcript, "Nixor\r\npipeshard> ")) << transcript;
  ASSERT_EQ(write(master, "\x04", 1), 1);  // The terminal's end-of-input character.
  EXPECT_TRUE(read_terminal_until(master, transcript, "")) << transcript;
  close(master);

  const auto status = wait_exit(shell, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_with(*status, 0)) << *status;
  // The prompt, the echoed line, the answer, the next prompt and, at the end of
  // input, a newline after that prompt.
  EXPECT_EQ(transcript, "pipeshard> get u\r\nNixor\r\npipeshard> \r\n");
  expect_four_workers_swept();
  g_session_group = 0;
}

}  // namespace
