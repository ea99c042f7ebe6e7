// pipeshard-shell driven the way a person or a script drives it: lines into
// its standard input, its output read back, its workers reaped afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/seed_dictionary.h"
#include "wire/key_hash.h"
#include "shell/shell_text.h"
#include "testing/hang_limit.h"
#include "testing/processes.h"

namespace pipeshard {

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

using ShellRun = ProgramRun;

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

  // Moves bytes both ways until standard output holds `text` (at `from` or after).
  bool wait_for_output(std::string_view text, std::size_t from = 0) { return wait_for(out_, out_fd_, text, from); }
  // The same for standard error.
  bool wait_for_errors(std::string_view text) { return wait_for(err_, err_fd_, text); }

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
  bool wait_for(const std::string& stream, const int& fd, std::string_view text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (stream.find(text, from) == std::string::npos) {
      if (fd < 0 || std::chrono::steady_clock::now() > deadline) return false;
      pump();
    }
    return true;
  }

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

// The shard the library routes `key` to.
std::uint64_t shard_of(std::string_view key) {
  return key_shard_of(key, SHARD_COUNT).value();
}

std::string stored_on(std::string_view key) {
  return "stored on shard " + std::to_string(shard_of(key)) + "\n";
}

// Every session runs below this process, which adopts and reaps whatever it
// leaves behind; an alarm turns a hang into a failure that still kills it.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, end_test_on_alarm);
    hang_limit_.emplace(100);
  }
  void TearDown() override {
    hang_limit_.reset();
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

  std::optional<HangLimit> hang_limit_;
};

constexpr std::string_view SCRIPT =
    "get u\n"
    "get \\\\\n"                  // The backslash's entry,
    "get \\s\n"                   // the blank's,
    "get \\\"\n"                  // and the quote's.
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
    "put utf caf\xc3\xa9\\xc2\\xa0\xe6\x97\xa5\n"  // UTF-8 shows as it is; a no-break space does not.
    "get utf\n"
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
         stored_on("utf") +
         "caf\xc3\xa9\\xc2\\xa0\xe6\x97\xa5\n" +
         stored_on("u") +
         "Replaced\n";
}

TEST_F(ShellTest, AnswersAScriptFromAPipeOrAFileAlikeWithoutAPrompt) {
  char path[] = "/tmp/pipeshard-shell-script-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  ASSERT_EQ(write(file, SCRIPT.data(), SCRIPT.size()), static_cast<ssize_t>(SCRIPT.size()));

  struct Case {
    const char* name;
    bool from_file;
    std::vector<std::string> options;
  };
  const Case cases[] = {{"from a pipe", false, {}}, {"from a file", true, {}}, {"indexed workers", false, {"--index"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    ShellProcess shell(shell_argv(c.options), c.from_file ? file : -1);
    if (!c.from_file) shell.send(SCRIPT);
    const ShellRun run = shell.finish();
    EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
    EXPECT_EQ(run.out, expected_script_output());
    EXPECT_EQ(run.err, "");
    expect_four_workers_swept();
  }
  close(file);
}

TEST_F(ShellTest, PrintsValidPrintableUtf8AsItIsAndEscapesTheRestSoThatItReadsBack) {
  struct Case {
    std::string text;
    std::string word;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // Three-byte sequences.
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // Four bytes: an emoji.
      {"a b\tc", "a\\sb\\x09c"},
      {"\x7f\x1b[2J", "\\x7f\\x1b[2J"},
      {"\xc2\xa0", "\\xc2\\xa0"},              // A no-break space.
      {"\xc2\x85", "\\xc2\\x85"},              // A C1 control.
      {"\xe2\x80\x8b", "\\xe2\\x80\\x8b"},     // A zero-width space.
      {"\xe2\x80\xae", "\\xe2\\x80\\xae"},     // Right-to-left override.
      {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},     // The byte order mark.
      {"\xe3\x80\x80", "\\xe3\\x80\\x80"},     // The ideographic space.
      {"caf\xc3", "caf\\xc3"},                 // A sequence cut short,
      {"\xc3(", "\\xc3("},                     // or broken off,
      {"\xc0\xaf", "\\xc0\\xaf"},              // too long a form,
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // a surrogate,
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF,
      {"\x80\xff", "\\x80\\xff"},              // and stray bytes.
      {"", "\"\""},
      {"\"\"", "\\x22\""},
      {"\"q", "\\x22q"},  // As a word it would open quotes.
      {"'q'", "\\x27q'"},
      {"say \"hi\"", "say\\s\"hi\""},  // Not at the start, a quote is a byte.
      {"it's", "it's"},
      {"(missing)", "\\x28missing)"},
      {"\\", "\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shell_encode_text(c.text), c.word);
    const ShellDecoded decoded = shell_decode_word(c.word);
    ASSERT_EQ(decoded.error, ShellDecodeError::NONE);
    EXPECT_EQ(decoded.text.view(), c.text);
  }
  EXPECT_EQ(shell_encode_text("abcdef", 3), "abc...");
}

// How a seed key is written: the blank, the backslash and the quotes are escaped.
std::string typed(std::string_view key) {
  if (key == " ") return "\\s";
  if (key == "\\") return "\\\\";
  if (key == "\"") return "\\x22";
  if (key == "'") return "\\x27";
  return std::string(key);
}

std::vector<const SeedEntry*> seed_by_key() {
  std::vector<const SeedEntry*> entries;
  for (const SeedEntry& entry : SEED_DICTIONARY) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const SeedEntry* a, const SeedEntry* b) { return a->key < b->key; });
  return entries;
}

// A seed key that routes to another shard than `key`.
std::string seed_key_not_on_shard_of(std::string_view key) {
  for (const SeedEntry& entry : SEED_DICTIONARY) {
    if (shard_of(entry.key) != shard_of(key) && entry.key != " " && entry.key != "\\") return std::string(entry.key);
  }
  return "";
}

std::string seed_value(std::string_view key) {
  for (const SeedEntry& entry : SEED_DICTIONARY) {
    if (entry.key == key) return std::string(entry.value);
  }
  return "";
}

TEST_F(ShellTest, SeedCountsTheEntriesOnEachShardAndListsThemOnRequest) {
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
    const ShellRun run = run_shell("put } Fresh\nseed\nseed all\n", c.options);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
    EXPECT_EQ(run.err, "");
    std::string expected = stored_on("}") + c.counts + "\n";
    for (const SeedEntry* entry : seed_by_key()) {
      const std::string value = entry->key == "}" ? "Fresh" : c.loaded ? std::string(entry->value) : "(missing)";
      expected += typed(entry->key) + " " + value + " shard " + std::to_string(shard_of(entry->key)) + "\n";
    }
    EXPECT_EQ(run.out, expected + c.counts + "\n");
    expect_four_workers_swept();
  }
}

TEST_F(ShellTest, EachBadLineGetsOneErrorLineNamingItAndTheSessionGoesOn) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"frob u", "unknown command \"frob\"; try help"},
      {"GET u", "unknown command \"GET\"; commands are lower case: get"},
      // Other stores' words: what this store does instead, or why it has none.
      {"del u", "unknown command \"del\": the store never removes an entry, which lives as long as the pool; "
                "put replaces a value"},
      {"FLUSHALL", "unknown command \"FLUSHALL\": the store never removes an entry, which lives as long as the "
                   "pool; put replaces a value"},
      {"keys *", "unknown command \"keys\": the store lists no keys; a key is routed by its hash to the one "
                 "worker that holds it, and no request reaches every worker"},
      {"dbsize", "unknown command \"dbsize\": the store lists no keys; a key is routed by its hash to the one "
                 "worker that holds it, and no request reaches every worker"},
      {"set u v", "unknown command \"set\"; to store a value: put KEY VALUE"},
      {"\x1b[2J", "unknown command \"\\x1b[2J\"; try help"},
      {"get", "usage: get KEY"},
      {"get u u", "usage: get KEY; use \\s for a blank inside a word, as in: get u\\su"},
      {"put u", "usage: put KEY VALUE; \"\" is the empty value"},
      {"put abc hello world", "usage: put KEY VALUE; use \\s for a blank inside a word, as in: put abc hello\\sworld"},
      {"put abc hello\tbig world ", "usage: put KEY VALUE; use \\s for a blank inside a word, as in: put abc hello\\x09big\\sworld"},
      {"shard", "usage: shard KEY"},
      {"seed everything", "usage: seed [all]"},
      {"seed all of it", "usage: seed [all]"},
      {"quit now", "usage: quit"},
      {"get a\\qb", "unknown escape \\q; use \\s, \\\\, \\xHH or \"\""},
      {"get a\\\x01", "unknown escape \\\\x01; use \\s, \\\\, \\xHH or \"\""},
      {"get a\\", "a backslash ends the word; write \\\\ for a backslash"},
      {"put u \\x4", "\\x needs two hex digits"},
      {"get \\xg1", "\\x needs two hex digits"},
      {"get a\\x00", "\\x00 is a zero byte, which no key or value may hold"},
      {std::string("get a\0b", 7), "the line holds a zero byte, which no key or value may hold"},
      {std::string("\0", 1), "the line holds a zero byte, which no key or value may hold"},
      {"get " + std::string(LINE_MAX_BYTES - 3, 'k'), "line longer than 1048576 bytes, ignored"},
      {"get " + std::string(LINE_MAX_BYTES - 4, 'k') + "\r\r", "line longer than 1048576 bytes, ignored"},
  };
  std::string input;
  std::string expected_out;
  std::string expected_err;
  std::size_t line = 0;
  for (const Case& c : cases) {
    input += c.line + "\nget u\n";
    expected_out += "Nixor\n";
    expected_err += "error: line " + std::to_string(line + 1) + ": " + c.error + "\n";
    line += 2;
  }
  // The longest line taken, alone and before a carriage return, and an unfinished last line.
  input += "get " + std::string(LINE_MAX_BYTES - 4, 'k') + "\nget " + std::string(LINE_MAX_BYTES - 4, 'k') +
           "\r\nget \\\\";
  expected_out += "(missing)\n(missing)\nSkov\n";

  const ShellRun run = run_shell(input);
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, expected_out);
  EXPECT_EQ(run.err, expected_err);
  expect_four_workers_swept();
}

// A word that begins with a double or single quote runs to the same quote,
// blanks and all, as in other clients; the escapes work inside it. Elsewhere
// a quote is a byte, and what is printed reads back.
TEST_F(ShellTest, AQuotedWordHoldsBlanksAndTheEscapesWorkInsideIt) {
  struct Case {
    std::string line;
    std::string out;    // Printed for the line.
    std::string error;  // Or the error it gets.
  };
  const Case cases[] = {
      {"put \"my key\" \"my value\"", stored_on("my key"), ""},
      {"get \"my key\"", "my\\svalue\n", ""},
      {"get 'my key'", "my\\svalue\n", ""},
      {"get my\\skey", "my\\svalue\n", ""},
      {"put it's \"it's\"", stored_on("it's"), ""},  // Not at a word's start, a quote is a byte.
      {"get it's", "it's\n", ""},
      {"put q \"say \\\"hi\\\" \\x41\\s\"", stored_on("q"), ""},  // Escapes inside double quotes,
      {"get q", "say\\s\"hi\"\\sA\\s\n", ""},
      {"put q 'it\\'s \"here\"'", stored_on("q"), ""},  // and single ones.
      {"get q", "it's\\s\"here\"\n", ""},
      {"put q '\"quoted\"'", stored_on("q"), ""},
      {"get q", "\\x22quoted\"\n", ""},  // A text that opens with a quote is printed so that it reads back.
      {"get \\x22quoted\"", "(missing)\n", ""},
      {"put \\x22quoted\" back", stored_on("\"quoted\""), ""},
      {"get '\"quoted\"'", "back\n", ""},
      {"get \\\"", "Plyndam\n", ""},  // The seed keys " and ', escaped,
      {"get \\'", seed_value("'") + "\n", ""},
      {"get '\"'", "Plyndam\n", ""},  // or quoted.
      {"put '' \"\"", stored_on(""), ""},
      {"get \"\"", "\"\"\n", ""},
      {"mget 'my key' it's \"\"", "my\\svalue\nit's\n\"\"\n", ""},
      {"put \"a b c\"", "", "usage: put KEY VALUE; \"\" is the empty value"},
      {"put q \"hello world\" again", "",
       "usage: put KEY VALUE; use \\s for a blank inside a word, as in: put q hello\\sworld\\sagain"},
      {"get \"open", "", "a quote is not closed; write \\\" or \\' for a quote inside quotes"},
      {"get \"a\"b", "", "a closing quote ends its word; put a blank after it"},
  };
  std::string input;
  std::string expected_out;
  std::string expected_err;
  std::size_t line = 0;
  for (const Case& c : cases) {
    input += c.line + "\n";
    expected_out += c.out;
    if (!c.error.empty()) expected_err += "error: line " + std::to_string(line + 1) + ": " + c.error + "\n";
    ++line;
  }
  const ShellRun run = run_shell(input);
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, expected_out);
  EXPECT_EQ(run.err, expected_err);
  expect_four_workers_swept();
}

TEST_F(ShellTest, AScriptsStatusSaysWhetherAnyLineFailedAndItCanStopAtTheFirst) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    int status;
    std::string out;
    std::string err;
  };
  const std::string failing = "get a\nfrob\nput x\nget u\n";
  const Case cases[] = {
      {"every line succeeds", "get a\nget ~\nquit\n", {}, 0, "Stuthous\n(missing)\n", ""},
      {"two lines fail", failing, {}, 1, "Stuthous\nNixor\n",
       "error: line 2: unknown command \"frob\"; try help\n"
       "error: line 3: usage: put KEY VALUE; \"\" is the empty value\n"},
      {"--stop-on-error", failing, {"--stop-on-error"}, 1, "Stuthous\n",
       "error: line 2: unknown command \"frob\"; try help\n"},
      {"--stop-on-error, nothing fails", "get a\n", {"--stop-on-error"}, 0, "Stuthous\n", ""},
      {"exit", "get a\nexit\nfrob\n", {}, 0, "Stuthous\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun run = run_shell(c.input, c.options);
    EXPECT_TRUE(exited_with(run.status, c.status)) << run.status;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    expect_four_workers_swept();
  }
}

TEST_F(ShellTest, AScriptSkipsCommentsAndQuietLeavesOutWhatAPutStored) {
  const std::string input =
      "# a comment\n"
      " \t # an indented one\n"
      "#put x y\n"
      "put a 1\n"
      "put b\n"  // Line 5 fails, and says so under -q too.
      "put #tag v\n"  // A # after the first word is a byte of a key.
      "get a\n"
      "get #tag\n"
      "get nothing\n";
  const std::string err = "error: line 5: usage: put KEY VALUE; \"\" is the empty value\n";
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{}, stored_on("a") + stored_on("#tag") + "1\nv\n(missing)\n"},
      {{"-q"}, "1\nv\n(missing)\n"},
      {{"--quiet"}, "1\nv\n(missing)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "" : c.options[0]);
    const ShellRun run = run_shell(input, c.options);
    EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, err);
    expect_four_workers_swept();
  }
}

// The shell run by sh with its descriptors redirected as `redirection` says.
std::vector<std::string> redirected(const std::string& redirection) {
  return {"/bin/sh", "-c", "exec \"$0\" " + redirection, PIPESHARD_SHELL_BINARY};
}

TEST_F(ShellTest, OutputThatCannotBeWrittenOrInputThatCannotBeReadEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool input_from_root_directory;
    std::string err;
  };
  const std::string FROB = "error: line 1: unknown command \"frob\"; try help\n";
  const Case cases[] = {
      {">/dev/full", redirected(">/dev/full"), false,
       FROB + "error: cannot write standard output: No space left on device\n"},
      {">&-", redirected(">&-"), false, FROB + "error: cannot write standard output: Bad file descriptor\n"},
      {"2>/dev/full", redirected("2>/dev/full"), false, ""},
      {"2>&-", redirected("2>&-"), false, ""},
      {"<&-", redirected("<&-"), false, "error: cannot read standard input: Bad file descriptor\n"},
      {"< /", shell_argv(), true, "error: cannot read standard input: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int root = c.input_from_root_directory ? open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ShellProcess shell(c.argv, root);
    if (root >= 0) close(root);
    // A failing line for the case whose errors cannot be written; no line
    // after a failed write is run.
    shell.send("frob\nget u\nget u\n");
    const ShellRun run = shell.finish();
    EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    expect_four_workers_swept();
  }
}

void ignore_sigint() { signal(SIGINT, SIG_IGN); }

TEST_F(ShellTest, ASignalIgnoredAtStartStaysIgnored) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int signal_number;
    void (*before_exec)();
  };
  const Case cases[] = {
      {"nohup", {"nohup", PIPESHARD_SHELL_BINARY}, SIGHUP, nullptr},
      {"a script's background job", shell_argv(), SIGINT, ignore_sigint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellProcess shell(c.argv, -1, c.before_exec);
    shell.send("get u\n");
    ASSERT_TRUE(shell.wait_for_output("Nixor\n"));
    ASSERT_EQ(kill(shell.pid(), c.signal_number), 0);
    shell.send("get a\nquit\n");
    const ShellRun run = shell.finish();
    EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
    EXPECT_EQ(run.out, "Nixor\nStuthous\n");
    EXPECT_EQ(run.err, "");
    expect_four_workers_swept();
  }
}

TEST_F(ShellTest, HelpNamesEveryCommandTheEscapesAndWhatTheStoreDoesNotDo) {
  const ShellRun run = run_shell("help\n");
  EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
  EXPECT_EQ(run.err, "");
  for (const char* text : {"get KEY", "put KEY VALUE", "shard KEY", "seed [all]", "info", "source FILE", "help",
                           "quit", "exit", "\\s", "\\\\", "\\xHH", "\"\"", "# is a comment",
                           "never removes an entry and lists no keys"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
  expect_four_workers_swept();
}

// The small words a person tries: ? for help, and clear, which clears only a
// terminal's screen (see the terminal test) and is no store command here.
TEST_F(ShellTest, AQuestionMarkPrintsTheHelpAndClearPrintsNothingWithoutATerminal) {
  const ShellRun run = run_shell("help\n?\nclear\n");
  EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.size() % 2, 0u) << run.out;
  EXPECT_NE(run.out.find("commands:"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(0, run.out.size() / 2), run.out.substr(run.out.size() / 2));
  expect_four_workers_swept();
}

// Each worker keeps a hash index unless --list asks for the plain list;
// --index is still taken.
TEST_F(ShellTest, TheStoreIsIndexedUnlessListIsAskedFor) {
  struct Case {
    std::vector<std::string> options;
    std::string kind;
  };
  const Case cases[] = {
      {{}, "indexed store, 4 shards\n"},
      {{"--index"}, "indexed store, 4 shards\n"},
      {{"--list"}, "list store, 4 shards\n"},
      {{"--index", "--list"}, "list store, 4 shards\n"},  // The last one given.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const ShellRun run = run_shell("info\nget u\n", c.options);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.kind);
    EXPECT_TRUE(run.out.ends_with("\nNixor\n")) << run.out;
    expect_four_workers_swept();
  }
}

// The pid of the worker that holds `key`'s shard.
pid_t worker_of(pid_t shell, std::string_view key) {
  const std::vector<pid_t> workers = children_of(shell);
  return workers.size() == SHARD_COUNT ? workers[shard_of(key)] : -1;
}

TEST_F(ShellTest, RequestsToDeadWorkersAreErrorsNamingTheShardAndTheSessionGoesOn) {
  ShellProcess shell(shell_argv());
  shell.send("get u\n");
  ASSERT_TRUE(shell.wait_for_output("Nixor\n"));
  const std::vector<pid_t> workers = children_of(shell.pid());
  ASSERT_EQ(workers.size(), 4u);
  for (pid_t worker : workers) kill(worker, SIGKILL);
  for (pid_t worker : workers) {
    ASSERT_TRUE(eventually([worker] { return process_state(worker) == 'Z'; }));
  }

  shell.send("get u\nput u New\nshard abc\nseed all\nquit\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  const std::string shard = std::to_string(shard_of("u"));
  const std::vector<std::string> out = lines_of(run.out);
  ASSERT_EQ(out.size(), 1u + 1u + SEED_ENTRY_COUNT + 1u);
  EXPECT_EQ(out[0], "Nixor");
  EXPECT_EQ(out[1], "hash 0x769a8867 shard 3");
  EXPECT_EQ(out[2], "\\s (no reply) shard " + std::to_string(shard_of(" ")));
  EXPECT_EQ(out.back(), "found 0 of 94: 0 on shard 0, 0 on shard 1, 0 on shard 2, 0 on shard 3");
  EXPECT_EQ(run.err, "error: line 2: shard " + shard + " did not answer: worker gone\n" +
                         "error: line 3: not stored: shard " + shard + ": worker gone\n" +
                         "error: line 5: 94 seed lookups got no reply (the first: shard " +
                         std::to_string(shard_of(" ")) + ": worker gone)\n");
  EXPECT_EQ(reap_all_children(10s).size(), 4u);
}

constexpr std::string_view ALL_SEEDS_FOUND =
    "found 94 of 94: 24 on shard 0, 23 on shard 1, 23 on shard 2, 24 on shard 3";

TEST_F(ShellTest, ARequestToAStoppedWorkerTimesOutAfterTimeoutAndCostsNothingMore) {
  ShellProcess shell(shell_argv({"--timeout=0.2"}));
  shell.send("get u\n");
  ASSERT_TRUE(shell.wait_for_output("Nixor\n"));
  const pid_t stopped = worker_of(shell.pid(), "u");
  ASSERT_GT(stopped, 0);
  kill(stopped, SIGSTOP);
  const std::string other = seed_key_not_on_shard_of("u");
  const std::string shard = std::to_string(shard_of("u"));
  // While the worker is stopped the put times out too: the reply still owed
  // for line 2 comes first, and nothing of the put is sent.
  shell.send("get u\nget " + other + "\nput u Again\n");
  const std::string timed_out = "error: line 2: shard " + shard + " did not answer: timed out after 0.2 s\n" +
                                "error: line 4: not stored: shard " + shard + ": timed out after 0.2 s\n";
  ASSERT_TRUE(shell.wait_for_errors(timed_out));
  // Running again, the worker answers every seed key.
  kill(stopped, SIGCONT);
  shell.send("get u\nseed\nquit\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, "Nixor\n" + seed_value(other) + "\nNixor\n" + std::string(ALL_SEEDS_FOUND) + "\n");
  EXPECT_EQ(run.err, timed_out);
  expect_four_workers_swept();
}

// A line of `info`: a worker's figures, or their sums (shard "total", no
// pid), then the state, which may be more than one word.
struct InfoLine {
  std::string pid;
  std::uint64_t requests = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t replies = 0;
  std::uint64_t bytes_received = 0;
  std::string resident;
  std::string state;
};

// The lines of the first `info` table in `out` by shard, "total" for the sums,
// "store" for the line above the table.
std::map<std::string, InfoLine> info_table(const std::string& out) {
  std::map<std::string, InfoLine> table;
  const std::string header =
      "shard      pid  requests  bytes sent  replies  bytes received  private KiB  state\n";
  const std::size_t at = out.find(header);
  if (at == std::string::npos) return table;
  if (at == 0) return table;
  const std::size_t before = at >= 2 ? out.rfind('\n', at - 2) : std::string::npos;
  const std::size_t store_line = before == std::string::npos ? 0 : before + 1;
  table["store"].state = out.substr(store_line, at - 1 - store_line);
  std::istringstream in(out.substr(at + header.size()));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string shard;
    InfoLine info;
    words >> shard;
    if (shard != "total") words >> info.pid;
    words >> info.requests >> info.bytes_sent >> info.replies >> info.bytes_received >> info.resident;
    std::getline(words >> std::ws, info.state);
    table[shard] = info;
    if (shard == "total") break;
  }
  return table;
}

// The wire bytes of a put and a get (wire/protocol.h): the header, the
// lengths, the padded key and the value; a reply's length and value.
std::uint64_t put_bytes(std::string_view key, std::string_view value) {
  return 24 + 8 + 8 + padded_key_length(key, KEY_UNIT) + value.size();
}
std::uint64_t get_bytes(std::string_view key) { return 24 + 8 + padded_key_length(key, KEY_UNIT); }

// A key "probe0", "probe1", ... that routes to `shard`.
std::string probe_on(std::uint64_t shard) {
  for (int i = 0;; ++i) {
    const std::string key = "probe" + std::to_string(i);
    if (shard_of(key) == shard) return key;
  }
}

// `info` asks no worker: its figures are those of the traffic the test sent,
// and a stopped, killed or out-of-step worker shows as such at once.
TEST_F(ShellTest, InfoShowsEachWorkersTrafficMemoryAndStateWithoutWaitingForIt) {
  ShellProcess shell(shell_argv({"--empty", "--timeout=0.2", "--list"}));
  std::array<InfoLine, SHARD_COUNT> expected{};
  std::string script;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "key" + std::string(static_cast<std::size_t>(i), 'k');  // Padded both ways.
    const std::string value(static_cast<std::size_t>(i * 5), 'v');
    script += "put " + key + " " + (value.empty() ? "\"\"" : value) + "\n";
    InfoLine& line = expected[shard_of(key)];
    ++line.requests;
    line.bytes_sent += put_bytes(key, value);
    if (i % 2 != 0) continue;
    script += "get " + key + "\nget " + key + "-missing\n";
    line.requests += 1;
    line.bytes_sent += get_bytes(key);
    line.replies += 1;
    line.bytes_received += 8 + value.size();
    InfoLine& missing = expected[shard_of(key + "-missing")];
    missing.requests += 1;
    missing.bytes_sent += get_bytes(key + "-missing");
    missing.replies += 1;
    missing.bytes_received += 8 + 1;
  }
  ASSERT_TRUE(eventually([&shell] { return children_of(shell.pid()).size() == SHARD_COUNT; }));
  const std::vector<pid_t> workers = children_of(shell.pid());
  // The table after `info`, once the line after it has answered.
  const auto info = [&shell] {
    const std::size_t from = shell.out().size();
    shell.send("info\nshard x\n");
    EXPECT_TRUE(shell.wait_for_output("hash 0x", from)) << shell.out().substr(from);
    return info_table(shell.out().substr(from));
  };
  const auto expect_figures = [&](const std::map<std::string, InfoLine>& table,
                                  const std::array<const char*, SHARD_COUNT>& states) {
    InfoLine total;
    std::uint64_t resident = 0;
    for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) {
      SCOPED_TRACE("shard " + std::to_string(shard));
      ASSERT_EQ(table.count(std::to_string(shard)), 1u);
      const InfoLine& line = table.at(std::to_string(shard));
      EXPECT_EQ(line.pid, std::to_string(workers[shard]));
      EXPECT_EQ(line.state, states[shard]);
      EXPECT_EQ(line.requests, expected[shard].requests);
      EXPECT_EQ(line.bytes_sent, expected[shard].bytes_sent);
      EXPECT_EQ(line.replies, expected[shard].replies);
      EXPECT_EQ(line.bytes_received, expected[shard].bytes_received);
      if (line.state == std::string("gone")) {
        EXPECT_EQ(line.resident, "-");
      } else {
        EXPECT_GT(std::stoull(line.resident), 0u) << line.resident;
        resident += std::stoull(line.resident);
      }
      total.requests += line.requests;
      total.bytes_sent += line.bytes_sent;
      total.replies += line.replies;
      total.bytes_received += line.bytes_received;
    }
    ASSERT_EQ(table.count("total"), 1u);
    EXPECT_EQ(table.at("total").requests, total.requests);
    EXPECT_EQ(table.at("total").bytes_sent, total.bytes_sent);
    EXPECT_EQ(table.at("total").replies, total.replies);
    EXPECT_EQ(table.at("total").bytes_received, total.bytes_received);
    EXPECT_EQ(table.at("total").resident, std::to_string(resident));
  };

  shell.send(script);
  std::map<std::string, InfoLine> table = info();
  ASSERT_EQ(table.count("store"), 1u) << shell.out();
  EXPECT_EQ(table.at("store").state, "list store, 4 shards");
  expect_figures(table, {"running", "running", "running", "running"});

  ASSERT_EQ(kill(workers[1], SIGSTOP), 0);
  ASSERT_EQ(kill(workers[2], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_state(workers[1]) == 'T' && process_state(workers[2]) == 'Z'; }));
  expect_figures(info(), {"running", "stopped", "gone", "running"});

  // A lookup that the stopped worker leaves unanswered puts it out of step.
  const std::string probe = probe_on(1);
  shell.send("get " + probe + "\n");
  ++expected[1].requests;
  expected[1].bytes_sent += get_bytes(probe);
  expect_figures(info(), {"running", "out of step", "gone", "running"});

  shell.send("quit\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.err, "error: line 29: shard 1 did not answer: timed out after 0.2 s\n");
  expect_four_workers_swept();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// The virtual memory size of `pid`, in bytes.
rlim_t virtual_size(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(ShellTest, MemoryTooShortForALineOrAReplyIsAnErrorAndTheSessionGoesOn) {
  if (ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer's reserved address space leaves no room for a limit";
  ShellProcess shell(shell_argv());
  const std::string value(900 * 1024, 'v');
  shell.send("put big " + value + "\n");
  ASSERT_TRUE(shell.wait_for_output(stored_on("big")));
  // The shell alone (not its workers) may grow by a little, far less than the value.
  const rlimit tight{virtual_size(shell.pid()) + 256 * 1024, RLIM_INFINITY};
  ASSERT_EQ(prlimit(shell.pid(), RLIMIT_AS, &tight, nullptr), 0);
  shell.send("get big\nput big2 " + value + "\n");
  ASSERT_TRUE(shell.wait_for_errors("line 3:"));
  const rlimit loose{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(shell.pid(), RLIMIT_AS, &loose, nullptr), 0);
  shell.send("get u\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, stored_on("big") + "Nixor\n");
  EXPECT_EQ(run.err, "error: line 2: out of memory for the reply of shard " + std::to_string(shard_of("big")) +
                         "\nerror: line 3: out of memory for the word's text\n");
  expect_four_workers_swept();
}

TEST_F(ShellTest, HelpAndVersionGoToStandardOutputAndBadOptionsAreRefusedBeforeAnyWorkerStarts) {
  for (const char* form : {"--help", "-h"}) {
    SCOPED_TRACE(form);
    const ShellRun help = run_shell("", {form});
    EXPECT_TRUE(exited_with(help.status, 0)) << help.status;
    EXPECT_EQ(help.err, "");
    for (const char* option : {"--empty", "--index", "--init=FILE", "-q, --quiet", "--timeout=SECONDS",
                               "--stop-on-error", "--history=FILE", "--no-history", "-h, --help", "-V, --version",
                               "PIPESHARD_HISTORY", "exit status"}) {
      EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
  }
  for (const char* form : {"--version", "-V"}) {
    SCOPED_TRACE(form);
    const ShellRun version = run_shell("", {form});
    EXPECT_TRUE(exited_with(version.status, 0)) << version.status;
    EXPECT_EQ(version.out, "pipeshard-shell " PIPESHARD_VERSION "\n");
    EXPECT_EQ(version.err, "");
  }
  EXPECT_TRUE(reap_all_children(1s).empty());

  struct Case {
    std::vector<std::string> options;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-e"}, "unknown option -e"},
      {{"empty"}, "unknown option empty"},
      {{"--empty=yes"}, "option --empty takes no value"},
      {{"-qh"}, "unknown option -qh"},
      {{"--init"}, "option --init needs a value"},
      {{"--init="}, "--init needs the name of a file"},
      {{"--timeout"}, "option --timeout needs a value"},
      {{"--timeout=0"}, "--timeout needs a number of seconds above 0 (such as 2 or 0.5) or none"},
      {{"--timeout", "1.2345"}, "--timeout needs a number of seconds above 0 (such as 2 or 0.5) or none"},
      {{"--timeout=-1"}, "--timeout needs a number of seconds above 0 (such as 2 or 0.5) or none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    const ShellRun run = run_shell("get u\n", c.options);
    EXPECT_TRUE(exited_with(run.status, 2)) << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pipeshard-shell: " + c.complaint + "\nTry 'pipeshard-shell --help' for the options.\n");
    EXPECT_TRUE(reap_all_children(1s).empty());
  }
}

// A file named on the command line, as other programs take one: the shell
// reads its commands from standard input, and says how to give it a file.
TEST_F(ShellTest, AFileOperandIsRefusedWithTheWaysToGiveTheFile) {
  const ShellRun run = run_shell("get u\n", {"setup.txt"});
  EXPECT_TRUE(exited_with(run.status, 2)) << run.status;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "pipeshard-shell: setup.txt: the program takes no file operand; to run the commands in it: "
            "pipeshard-shell < setup.txt (or --init=setup.txt, then standard input); to store its put lines: "
            "--load=setup.txt\nTry 'pipeshard-shell --help' for the options.\n");
  EXPECT_TRUE(reap_all_children(1s).empty());
}

// In the sanitizer build, the leak check at exit cannot run under ptrace.
void turn_off_leak_check() { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }

TEST_F(ShellTest, APoolThatCannotStartEndsTheShellWithStatusOne) {
  g_test_user = unused_uid();
  ShellProcess shell(shell_argv(), -1, drop_privileges_so_two_forks_fail);
  shell.send("get u\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: could not start the pool of 4 workers (worker gone)\n");
  // The two workers that did start were killed and reaped by the shell.
  EXPECT_TRUE(reap_all_children(10s).empty());
}

void name_a_missing_worker_program() { setenv("PIPESHARD_WORKER_PROGRAM", "/nonexistent/pipeshard-worker", 1); }

// The shell's workers run the worker program; where it cannot be run, the
// shell says which it tried and why.
TEST_F(ShellTest, AWorkerProgramThatCannotBeRunEndsTheShellNamingIt) {
  ShellProcess shell(shell_argv(), -1, name_a_missing_worker_program);
  shell.send("get u\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: could not start the pool of 4 workers: worker program /nonexistent/pipeshard-worker: "
                     "No such file or directory\n");
  EXPECT_TRUE(reap_all_children(10s).empty());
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
    // A call may still be split by another process's line, as in
    // "pidfd_send_signal(19, SIGKILL, NULL, 0 <unfinished ...>" when the
    // worker it kills dies while strace writes the call.
    const std::regex pidfd_call(R"re(^(\d+) +pidfd_open\((\d+), 0\) += (\d+)$)re");
    const std::regex kill_call(
        R"re(^(\d+) +pidfd_send_signal\((\d+), SIGKILL, NULL, 0(?:\) += 0| <unfinished \.\.\.>)$)re");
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

// A directory of this test's own, removed with what is in it at the end of the scope.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/pipeshard-shell-home-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path = name;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Writes `text` to the file `name` in `dir` and returns its path.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.path + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Entries with comments among them, and an unknown command on line 5.
constexpr std::string_view SETUP_FILE =
    "# Entries for the test\n"
    "\n"
    "put a 1\n"
    "   # an indented comment\n"
    "frob\n"
    "get a\n";

TEST_F(ShellTest, CommandFilesRunLikeTypedLinesAndTheirErrorsNameTheFileAndLine) {
  TempDir dir;
  const std::string setup = write_file(dir, "setup", std::string(SETUP_FILE));
  const std::string outer = write_file(dir, "outer", "get u\nsource " + setup + "\nget a\n");
  const std::string self = write_file(dir, "self", "source " + dir.path + "/self\n");
  const std::string quits = write_file(dir, "quits", "put q 1\nquit\nget q\n");
  const std::string sources_missing = write_file(dir, "sources-missing", "get u\nsource " + dir.path + "/none\nfrob\n");
  const std::string sources_two =
      write_file(dir, "sources-two", "source " + sources_missing + "\nsource " + setup + "\n");
  write_file(dir, "my setup", std::string(SETUP_FILE));
  const std::string frob = "unknown command \"frob\"; try help\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"source", {}, "source " + setup + "\nget a\n", 1, stored_on("a") + "1\n1\n",
       "error: " + setup + ":5: " + frob},
      {"--init, then standard input", {"--init", setup}, "get a\n", 1, stored_on("a") + "1\n1\n",
       "error: " + setup + ":5: " + frob},
      {"a file that sources another", {}, "source " + outer + "\n", 1, "Nixor\n" + stored_on("a") + "1\n1\n",
       "error: " + outer + ":2: " + setup + ":5: " + frob},
      // Every file of the chain is named, with the line that sourced the next.
      {"files that source files", {"-q"}, "source " + sources_two + "\n", 1, "Nixor\n1\n",
       "error: " + sources_two + ":1: " + sources_missing + ":2: " + dir.path +
           "/none: cannot open: No such file or directory\n" + "error: " + sources_two + ":1: " + sources_missing +
           ":3: " + frob + "error: " + sources_two + ":2: " + setup + ":5: " + frob},
      {"a blank in the name", {"-q"}, "source " + dir.path + "/my\\ssetup\n", 1, "1\n",
       "error: " + dir.path + "/my\\ssetup:5: " + frob},  // Named in the form it is typed.
      {"--stop-on-error stops inside the file", {"--stop-on-error"}, "source " + setup + "\nget a\n", 1,
       stored_on("a"), "error: " + setup + ":5: " + frob},
      {"--stop-on-error in --init", {"--stop-on-error", "--init=" + setup}, "get a\n", 1, stored_on("a"),
       "error: " + setup + ":5: " + frob},
      {"quit in a file ends the session", {}, "source " + quits + "\nget q\n", 0, stored_on("q"), ""},
      {"a file that sources itself", {}, "source " + self + "\nget u\n", 1, "Nixor\n",
       "error: " + self + ": not run: command files nest at most 16 deep\n"},
      {"no such file", {"--init=/nonexistent/file"}, "get u\n", 1, "Nixor\n",
       "error: /nonexistent/file: cannot open: No such file or directory\n"},
      {"a directory", {}, "source " + dir.path + "\nget u\n", 1, "Nixor\n",
       "error: " + dir.path + ": cannot read: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun run = run_shell(c.input, c.options);
    EXPECT_TRUE(exited_with(run.status, c.status)) << run.status;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    expect_four_workers_swept();
  }
}

// `count` keys k0, k1, ... that route to another shard than `key`.
std::vector<std::string> keys_not_on_shard_of(std::string_view key, std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; keys.size() < count; ++i) {
    const std::string candidate = "k" + std::to_string(i);
    if (shard_of(candidate) != shard_of(key)) keys.push_back(candidate);
  }
  return keys;
}

void merge_errors_into_output() { dup2(STDOUT_FILENO, STDERR_FILENO); }

TEST_F(ShellTest, MgetPrintsALineForEachKeyInTheOrderGivenAsGetWould) {
  // Standard error merged into standard output, so that the order shows.
  ShellProcess shell(shell_argv(), -1, merge_errors_into_output);
  const std::vector<std::string> k = keys_not_on_shard_of("u", 4);  // k[3] is never stored.
  shell.send("put " + k[0] + " 1\nput " + k[1] + " a\\sb\nput " + k[2] + " \"\"\nget u\n");
  ASSERT_TRUE(shell.wait_for_output("Nixor\n"));
  const pid_t dead = worker_of(shell.pid(), "u");
  ASSERT_GT(dead, 0);
  kill(dead, SIGKILL);
  ASSERT_TRUE(eventually([dead] { return process_state(dead) == 'Z'; }));

  const std::size_t from = shell.out().size();
  shell.send("mget " + k[1] + " " + k[3] + " " + k[0] + " u " + k[2] + " \\x00 " + k[0] + " bad\\q\nmget\nquit\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out.substr(from),
            "a\\sb\n"
            "(missing)\n"
            "1\n"
            "error: line 5: shard " + std::to_string(shard_of("u")) + " did not answer: worker gone\n"
            "\"\"\n"
            "error: line 5: \\x00 is a zero byte, which no key or value may hold\n"
            "1\n"
            "error: line 5: unknown escape \\q; use \\s, \\\\, \\xHH or \"\"\n"
            "error: line 6: usage: mget KEY...\n");
  EXPECT_EQ(reap_all_children(10s).size(), 4u);
}

// Put lines: an escape, a comment, a blank line, a carriage return, a line
// that is no put (5), a key holding a zero byte (6), and a last line without
// a newline.
constexpr std::string_view LOAD_LINES =
    "put a 1\n"
    "# a comment\n"
    "\n"
    "put b\\sc \"\"\r\n"
    "put d\n"
    "put z\\x00 v\n"
    "put e caf\\xc3\\xa9";
// Every line read is counted once: stored, failed (by kind) or skipped.
constexpr std::string_view LOAD_SUMMARY = "read 7 lines: 3 stored, 2 failed (1 refused input, 1 bad line), 2 skipped\n";

std::string load_errors(const std::string& source) {
  return "error: " + source + "5: not loaded: not a put line; usage: put KEY VALUE\n" + "error: " + source +
         "6: not stored: the key or the value holds a zero byte\n";
}

TEST_F(ShellTest, LoadStoresPutLinesInBatchesCountsWhatFailedAndExits) {
  TempDir dir;
  const std::string lines = write_file(dir, "lines", std::string(LOAD_LINES));
  const std::string good = write_file(dir, "good", "put x 1\nput y 2\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input_file;  // Standard input; empty: a pipe given LOAD_LINES.
    std::string summary;
    std::string errors;
    int status;
  };
  const Case cases[] = {
      {"--load=FILE", {"--load=" + lines}, "", std::string(LOAD_SUMMARY), load_errors(lines + ":"), 1},
      {"--load from a pipe", {"--load", "--index"}, "", std::string(LOAD_SUMMARY), load_errors("line "), 1},
      {"--load=- from a file", {"--load=-"}, lines, std::string(LOAD_SUMMARY), load_errors("line "), 1},
      {"every entry stored", {"--load=" + good, "--timeout=5"}, "", "read 2 lines: 2 stored, 0 failed\n", "", 0},
      {"no such file", {"--load=" + dir.path + "/none"}, "", "",
       "error: cannot open " + dir.path + "/none: No such file or directory\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    options.insert(options.begin(), "--empty");
    const int input = c.input_file.empty() ? -1 : open(c.input_file.c_str(), O_RDONLY | O_CLOEXEC);
    ShellProcess shell(shell_argv(options), input);
    if (input >= 0) close(input);
    shell.send(LOAD_LINES);
    const ShellRun run = shell.finish();
    EXPECT_TRUE(exited_with(run.status, c.status)) << run.status;
    EXPECT_EQ(run.out, c.summary);
    EXPECT_EQ(run.err, c.errors);
    expect_four_workers_swept();
  }
  EXPECT_TRUE(exited_with(run_shell("", {"--load", "--init=x"}).status, 2));
  EXPECT_TRUE(exited_with(run_shell("", {"--load="}).status, 2));
}

TEST_F(ShellTest, TheLoadCommandStoresWhatMgetReadsBackAndCountsAWorkerGone) {
  TempDir dir;
  const std::string lines = write_file(dir, "lines", std::string(LOAD_LINES));
  const ShellRun run = run_shell("load " + lines + "\nmget a b\\sc d e\nload " + dir.path + "/none\n", {"--empty"});
  EXPECT_TRUE(exited_with(run.status, 1)) << run.status;
  EXPECT_EQ(run.out, std::string(LOAD_SUMMARY) + "1\n\"\"\n(missing)\ncaf\xc3\xa9\n");
  EXPECT_EQ(run.err, load_errors(lines + ":") + "error: line 3: cannot open " + dir.path +
                         "/none: No such file or directory\n");
  expect_four_workers_swept();

  // The entries of a worker that is gone fail with its kind; the others are stored.
  std::string entries;
  std::uint64_t on_dead_shard = 0;
  for (int i = 0; i < 100; ++i) {
    // Appended rather than `"k" + std::to_string(i)`, which g++ 12 at -O3
    // takes for an overlapping memcpy (-Wrestrict).
    std::string key = "k";
    key += std::to_string(i);
    entries += "put " + key + " v\n";
    if (shard_of(key) == shard_of("u")) ++on_dead_shard;
  }
  const std::string many = write_file(dir, "many", entries);
  ShellProcess shell(shell_argv());
  shell.send("get u\n");
  ASSERT_TRUE(shell.wait_for_output("Nixor\n"));
  const pid_t dead = worker_of(shell.pid(), "u");
  ASSERT_GT(dead, 0);
  kill(dead, SIGKILL);
  ASSERT_TRUE(eventually([dead] { return process_state(dead) == 'Z'; }));
  shell.send("load " + many + "\n");
  const ShellRun after = shell.finish();
  EXPECT_TRUE(exited_with(after.status, 1)) << after.status;
  EXPECT_EQ(after.out, "Nixor\nread 100 lines: " + std::to_string(100 - on_dead_shard) + " stored, " +
                           std::to_string(on_dead_shard) + " failed (" + std::to_string(on_dead_shard) +
                           " worker gone)\n");
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(reap_all_children(10s).size(), 4u);
}

// Lines `put key:N value-N` for N from 0 to count - 1.
std::string numbered_put_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += "put key:" + std::to_string(i) + " value-" + std::to_string(i) + "\n";
  }
  return lines;
}

TEST_F(ShellTest, ALoadOfManyLinesFillsThePipesAndMgetReadsThemBack) {
  TempDir dir;
  const std::string lines = write_file(dir, "lines", numbered_put_lines(200000));
  ShellProcess shell(shell_argv({"--empty", "--index"}));
  shell.send("mget key:0\n");
  ASSERT_TRUE(shell.wait_for_output("(missing)\n"));
  // A worker stopped for a while: its pipe fills and the load waits for it,
  // long enough for a terminal's progress bar, which a pipe never gets.
  const pid_t stopped = worker_of(shell.pid(), "key:0");
  ASSERT_GT(stopped, 0);
  kill(stopped, SIGSTOP);
  shell.send("load " + lines + "\n");
  std::this_thread::sleep_for(1s);
  kill(stopped, SIGCONT);
  shell.send("mget key:0 key:1 key:99999 key:199999 key:200000\n");
  const ShellRun run = shell.finish();
  EXPECT_TRUE(exited_with(run.status, 0)) << run.status;
  EXPECT_EQ(run.out,
            "(missing)\n"
            "read 200000 lines: 200000 stored, 0 failed\n"
            "value-0\nvalue-1\nvalue-99999\nvalue-199999\n(missing)\n");
  EXPECT_EQ(run.err, "");
  expect_four_workers_swept();
}

// The shell on a pseudo-terminal, as a person at a terminal runs it: it
// leads a session of its own, with the terminal as its controlling
// terminal (so Ctrl-C is a SIGINT from the terminal to its process group),
// TERM=xterm, and HOME (for the history) in a directory of the test.
class TerminalSession {
 public:
  TerminalSession(const std::string& home, std::vector<std::string> options = {},
                  std::vector<std::pair<std::string, std::string>> environment = {}) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    char terminal[64];
    if (ptsname_r(master_, terminal, sizeof terminal) != 0) std::abort();
    std::vector<std::string> argv = shell_argv(std::move(options));
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      setsid();  // Leads a session, and so a process group, of its own.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int slave = open(terminal, O_RDWR);  // Becomes the controlling terminal.
      if (slave < 0) _exit(126);
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave, fd);
      setenv("TERM", "xterm", 1);
      setenv("HOME", home.c_str(), 1);
      unsetenv("PIPESHARD_HISTORY");
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> pointers;
      for (std::string& arg : argv) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    g_session_group = pid_;
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~TerminalSession() {
    kill_session_group();
    if (master_ >= 0) close(master_);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& transcript() const { return transcript_; }

  // Types `keys`, reading what the terminal shows meanwhile (its echo would
  // otherwise fill the terminal and stop the shell).
  void type(std::string_view keys) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!keys.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLIN) read_some();
      if (p.revents & POLLOUT) {
        const ssize_t n = write(master_, keys.data(), std::min<std::size_t>(keys.size(), 1024));
        if (n > 0) keys.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  // Reads until the terminal shows `text` after what earlier calls found.
  bool expect(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::size_t at = transcript_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && !read_some()) return false;
    }
  }

  // Reads until every end of the terminal is closed and reaps the shell.
  std::optional<int> finish() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && !read_some()) break;
    }
    return wait_exit(pid_, 10s);
  }

 private:
  bool read_some() {
    char chunk[65536];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n > 0) transcript_.append(chunk, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string transcript_;
  std::size_t seen_ = 0;
};

constexpr std::string_view LEFT = "\x1b[D";
constexpr std::string_view UP = "\x1b[A";
constexpr std::string_view BACKSPACE = "\x7f";
constexpr std::string_view CTRL_C = "\x03";
constexpr std::string_view CTRL_D = "\x04";
constexpr std::string_view CTRL_L = "\x0c";
// An answer, then the next prompt.
std::string answer(std::string_view text) { return "\r\n" + std::string(text) + "\r\n" + std::string(PROMPT); }

// Ctrl-D on an empty line ends the session, with status 0.
void expect_ctrl_d_ends_with_status_zero(TerminalSession& terminal) {
  terminal.type(CTRL_D);
  const std::optional<int> status = terminal.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_with(*status, 0)) << *status;
}

bool all_alive(const std::vector<pid_t>& workers) {
  return std::all_of(workers.begin(), workers.end(), [](pid_t worker) {
    const char state = process_state(worker);
    return state != 0 && state != 'Z' && state != 'X';
  });
}

TEST_F(ShellTest, AtATerminalLinesAreEditedRecalledAndCompleted) {
  TempDir home;
  TerminalSession terminal(home.path);
  ASSERT_TRUE(terminal.expect("pipeshard-shell " PIPESHARD_VERSION ": 4 shards, 94 seed entries; type help for the commands.\r\n"))
      << terminal.transcript();
  ASSERT_TRUE(terminal.expect(PROMPT)) << terminal.transcript();

  // A typo mended with the arrow keys and Backspace: "get xu" becomes "get u".
  terminal.type("get xu" + std::string(LEFT) + std::string(BACKSPACE) + "\r");
  EXPECT_TRUE(terminal.expect(answer("Nixor"))) << terminal.transcript();
  // Up recalls the line just run.
  terminal.type(std::string(UP) + "\r");
  EXPECT_TRUE(terminal.expect(answer("Nixor"))) << terminal.transcript();
  // Tab completes a command, lists the seed keys, and completes seed's word.
  terminal.type("ge\tu\r");
  EXPECT_TRUE(terminal.expect(answer("Nixor"))) << terminal.transcript();
  terminal.type("get \t\t");
  EXPECT_TRUE(terminal.expect("\\s")) << terminal.transcript();
  EXPECT_TRUE(terminal.expect(std::string(PROMPT) + "get ")) << terminal.transcript();
  terminal.type("a\r");
  EXPECT_TRUE(terminal.expect(answer("Stuthous"))) << terminal.transcript();
  terminal.type("seed a\t\r");
  EXPECT_TRUE(terminal.expect("} Laiveil shard 3\r\nfound 94 of 94")) << terminal.transcript();
  // Ctrl-L clears the screen and shows the prompt again.
  terminal.type(CTRL_L);
  EXPECT_TRUE(terminal.expect("\x1b[H\x1b[2J" + std::string(PROMPT))) << terminal.transcript();
  // A pasted line far longer than the terminal's own line limit.
  const std::string long_value(20000, 'v');
  terminal.type("put long " + long_value + "\r");
  EXPECT_TRUE(terminal.expect(answer(stored_on("long").substr(0, stored_on("long").size() - 1))))
      << terminal.transcript().substr(terminal.transcript().size() - 200);
  terminal.type("get long\r");
  EXPECT_TRUE(terminal.expect(answer(long_value))) << terminal.transcript().substr(terminal.transcript().size() - 200);
  // UTF-8 typed in is kept, and shown as it is.
  terminal.type("put word caf\xc3\xa9\r");
  EXPECT_TRUE(terminal.expect(answer(stored_on("word").substr(0, stored_on("word").size() - 1))))
      << terminal.transcript();
  terminal.type("get word\r");
  EXPECT_TRUE(terminal.expect(answer("caf\xc3\xa9"))) << terminal.transcript();
  // A failed line is an error without a line number.
  terminal.type("frob\r");
  EXPECT_TRUE(terminal.expect(answer("error: unknown command \"frob\"; try help"))) << terminal.transcript();

  // Ctrl-D on an empty line ends the session; a failed line does not make
  // its status fail.
  expect_ctrl_d_ends_with_status_zero(terminal);
  expect_four_workers_swept();
}

TEST_F(ShellTest, AtATerminalCtrlCDropsTheLineOrTheWaitAndTheWorkersLive) {
  TempDir home;
  TerminalSession terminal(home.path);
  ASSERT_TRUE(terminal.expect(PROMPT)) << terminal.transcript();
  const std::vector<pid_t> workers = children_of(terminal.pid());
  ASSERT_EQ(workers.size(), 4u);

  // At the prompt: the line typed so far is dropped, even when Ctrl-C
  // comes at once, while the shell is still busy with the keys before it.
  terminal.type("put u Dropped" + std::string(CTRL_C));
  EXPECT_TRUE(terminal.expect("\r\n" + std::string(PROMPT))) << terminal.transcript();
  terminal.type("get u\r");
  EXPECT_TRUE(terminal.expect(answer("Nixor"))) << terminal.transcript();
  EXPECT_TRUE(all_alive(workers));

  // While a request waits on a stopped worker: it ends as timed out.
  const pid_t stopped = workers[shard_of("u")];
  kill(stopped, SIGSTOP);
  ASSERT_TRUE(eventually([stopped] { return std::toupper(process_state(stopped)) == 'T'; }));
  terminal.type("get u\r");
  ASSERT_TRUE(terminal.expect("get u\r\n")) << terminal.transcript();  // The line is taken,
  ASSERT_TRUE(eventually([&terminal] { return waits_for_reply(terminal.pid()); }));  // and its request waits.
  terminal.type(CTRL_C);
  EXPECT_TRUE(terminal.expect("error: shard " + std::to_string(shard_of("u")) +
                              " did not answer: timed out (interrupted)\r\n" + std::string(PROMPT)))
      << terminal.transcript();
  EXPECT_TRUE(all_alive(workers));
  kill(stopped, SIGCONT);
  const std::string other = seed_key_not_on_shard_of("u");
  terminal.type("get " + other + "\r");
  EXPECT_TRUE(terminal.expect(answer(seed_value(other)))) << terminal.transcript();
  // Running again, the worker that was waited on answers every seed key.
  terminal.type("seed\r");
  EXPECT_TRUE(terminal.expect(answer(ALL_SEEDS_FOUND))) << terminal.transcript();

  terminal.type("exit\r");
  const std::optional<int> status = terminal.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_with(*status, 0)) << *status;
  expect_four_workers_swept();
}

TEST_F(ShellTest, AtATerminalALongLoadShowsAProgressBarAndCtrlCEndsAnMget) {
  TempDir home;
  const std::string lines = write_file(home, "lines", numbered_put_lines(100000));
  // No timeout: only Ctrl-C ends the wait below.
  TerminalSession terminal(home.path, {"--empty", "--timeout=none"});
  ASSERT_TRUE(terminal.expect(PROMPT)) << terminal.transcript();
  const std::vector<pid_t> workers = children_of(terminal.pid());
  ASSERT_EQ(workers.size(), SHARD_COUNT);

  // A stopped worker holds the load up long enough for the bar, which is
  // erased before the summary.
  const pid_t stopped = workers[shard_of("key:0")];
  kill(stopped, SIGSTOP);
  terminal.type("load " + lines + "\r");
  ASSERT_TRUE(terminal.expect("load " + lines + "\r\n")) << terminal.transcript();
  std::this_thread::sleep_for(1s);
  kill(stopped, SIGCONT);
  EXPECT_TRUE(terminal.expect("\rloading [")) << terminal.transcript();
  EXPECT_TRUE(terminal.expect("\r\x1b[Kread 100000 lines: 100000 stored, 0 failed\r\n" + std::string(PROMPT)))
      << terminal.transcript();

  // Tab completes every key after mget.
  terminal.type("mget key:7 \t\t");
  EXPECT_TRUE(terminal.expect("\\s")) << terminal.transcript();
  EXPECT_TRUE(terminal.expect(std::string(PROMPT) + "mget key:7 ")) << terminal.transcript();
  terminal.type("a\r");
  EXPECT_TRUE(terminal.expect(answer("value-7\r\n(missing)"))) << terminal.transcript();

  // Ctrl-C ends the batch that waits on a stopped worker.
  const pid_t waited = workers[shard_of("key:1")];
  kill(waited, SIGSTOP);
  ASSERT_TRUE(eventually([waited] { return std::toupper(process_state(waited)) == 'T'; }));
  terminal.type("mget key:1 key:2\r");
  ASSERT_TRUE(terminal.expect("mget key:1 key:2\r\n")) << terminal.transcript();
  ASSERT_TRUE(eventually([&terminal] { return waits_for_reply(terminal.pid()); }));
  terminal.type(CTRL_C);
  EXPECT_TRUE(terminal.expect("error: shard " + std::to_string(shard_of("key:1")) +
                              " did not answer: timed out (interrupted)\r\n"))
      << terminal.transcript();
  EXPECT_TRUE(terminal.expect(PROMPT)) << terminal.transcript();
  kill(waited, SIGCONT);
  terminal.type("mget key:1\r");
  EXPECT_TRUE(terminal.expect(answer("value-1"))) << terminal.transcript();

  expect_ctrl_d_ends_with_status_zero(terminal);
  expect_four_workers_swept();
}

// The batch a Ctrl-C comes in is stored whole, however long its worker
// keeps it waiting, and the lines after it are not loaded, nor counted as
// failed; a second Ctrl-C ends the batch too.
TEST_F(ShellTest, AtATerminalCtrlCEndsALoadAfterTheBatchUnderWayAndASecondEndsThatBatch) {
  TempDir home;
  const std::string lines = write_file(home, "lines", numbered_put_lines(100000));
  TerminalSession terminal(home.path, {"--empty", "--timeout=none"});
  ASSERT_TRUE(terminal.expect(PROMPT)) << terminal.transcript();
  const std::vector<pid_t> workers = children_of(terminal.pid());
  ASSERT_EQ(workers.size(), SHARD_COUNT);
  const pid_t stopped = workers[shard_of("key:0")];
  const auto stop_and_load = [&] {
    kill(stopped, SIGSTOP);
    ASSERT_TRUE(eventually([stopped] { return std::toupper(process_state(stopped)) == 'T'; }));
    terminal.type("load " + lines + "\r");
    ASSERT_TRUE(terminal.expect("load " + lines + "\r\n")) << terminal.transcript();
    ASSERT_TRUE(eventually([&terminal] { return waits_for_reply(terminal.pid()); }));  // A batch waits.
  };
  const std::regex summary(R"(read (\d+) lines: (\d+) stored, (\d+) failed(?: \((\d+) timed out\))?\r\n)");
  const auto last_summary = [&terminal, &summary] {
    std::smatch m;
    std::string found;
    for (auto it = std::sregex_iterator(terminal.transcript().begin(), terminal.transcript().end(), summary);
         it != std::sregex_iterator(); ++it) {
      found = (*it)[0];
    }
    std::regex_match(found, m, summary);
    return std::array<std::uint64_t, 3>{m.empty() ? 0 : std::stoull(m[1]), m.empty() ? 0 : std::stoull(m[2]),
                                        m.empty() ? 0 : std::stoull(m[3])};
  };

  ASSERT_NO_FATAL_FAILURE(stop_and_load());
  terminal.type(CTRL_C);
  std::this_thread::sleep_for(300ms);  // The batch still waits for the worker,
  kill(stopped, SIGCONT);              // and is stored once it runs again.
  ASSERT_TRUE(terminal.expect("error: " + lines + ": interrupted; the rest is not loaded\r\n"))
      << terminal.transcript();
  ASSERT_TRUE(terminal.expect(" failed\r\n" + std::string(PROMPT))) << terminal.transcript();
  const auto [taken, stored, failed] = last_summary();
  EXPECT_EQ(failed, 0u) << terminal.transcript();
  EXPECT_EQ(stored, taken);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 100000u);
  // The last line read is stored, the next is not.
  terminal.type("mget key:" + std::to_string(taken - 1) + " key:" + std::to_string(taken) + "\r");
  EXPECT_TRUE(terminal.expect(answer("value-" + std::to_string(taken - 1) + "\r\n(missing)"))) << terminal.transcript();

  // Twice: the batch ends too, while its worker is still stopped.
  ASSERT_NO_FATAL_FAILURE(stop_and_load());
  terminal.type(CTRL_C);
  std::this_thread::sleep_for(300ms);
  terminal.type(CTRL_C);
  ASSERT_TRUE(terminal.expect(" timed out)\r\n" + std::string(PROMPT))) << terminal.transcript();
  const auto [taken_again, stored_again, failed_again] = last_summary();
  EXPECT_GT(failed_again, 0u);
  EXPECT_EQ(stored_again + failed_again, taken_again);
  kill(stopped, SIGCONT);
  terminal.type("mget key:0\r");
  EXPECT_TRUE(terminal.expect(answer("value-0"))) << terminal.transcript();

  expect_ctrl_d_ends_with_status_zero(terminal);
  expect_four_workers_swept();
}

// clear clears the screen, as Ctrl-L does, and Tab completes the names of
// files after source and load.
TEST_F(ShellTest, AtATerminalClearClearsTheScreenAndTabCompletesFileNames) {
  TempDir home;
  write_file(home, "setup-file", "put a 1\n");
  write_file(home, "lines-file", "put b 2\n");
  TerminalSession terminal(home.path, {"-q"});
  ASSERT_TRUE(terminal.expect(PROMPT)) << terminal.transcript();
  terminal.type("clear\r");
  EXPECT_TRUE(terminal.expect("clear\r\n\x1b[H\x1b[2J" + std::string(PROMPT))) << terminal.transcript();
  // libedit moves the cursor back to the end of what was typed before it
  // writes the rest of the name.
  terminal.type("source " + home.path + "/set\t");
  EXPECT_TRUE(terminal.expect("up-file ")) << terminal.transcript();
  terminal.type("\rload " + home.path + "/lin\t");
  EXPECT_TRUE(terminal.expect("es-file ")) << terminal.transcript();
  terminal.type("\r");
  EXPECT_TRUE(terminal.expect(answer("read 1 line: 1 stored, 0 failed"))) << terminal.transcript();
  terminal.type("mget a b\r");
  EXPECT_TRUE(terminal.expect(answer("1\r\n2"))) << terminal.transcript();
  expect_ctrl_d_ends_with_status_zero(terminal);
  expect_four_workers_swept();
}

TEST_F(ShellTest, AtATerminalACommandFileRunsBeforeThePromptAndSourceRunsAnother) {
  TempDir home;
  const std::string setup = write_file(home, "setup", std::string(SETUP_FILE));
  const std::string more = write_file(home, "more", "# more entries\nput b 2\nbogus\n");
  TerminalSession terminal(home.path, {"--init", setup});
  ASSERT_TRUE(terminal.expect("type help for the commands.\r\n")) << terminal.transcript();
  // The file's lines answer before the first prompt, its error named by file and line.
  EXPECT_TRUE(terminal.expect(stored_on("a").substr(0, stored_on("a").size() - 1) + "\r\nerror: " + setup +
                              ":5: unknown command \"frob\"; try help\r\n1\r\n" + std::string(PROMPT)))
      << terminal.transcript();
  terminal.type("get a\r");
  EXPECT_TRUE(terminal.expect(answer("1"))) << terminal.transcript();
  terminal.type("source " + more + "\r");
  EXPECT_TRUE(terminal.expect("error: " + more + ":3: unknown command \"bogus\"; try help\r\n" +
                              std::string(PROMPT)))
      << terminal.transcript();
  terminal.type("get b\r");
  EXPECT_TRUE(terminal.expect(answer("2"))) << terminal.transcript();

  // Ctrl-C ends the request under way and the rest of the file with it.
  const std::string slow = write_file(home, "slow", "get u\nget a\n");
  const std::vector<pid_t> workers = children_of(terminal.pid());
  ASSERT_EQ(workers.size(), SHARD_COUNT);
  const pid_t stopped = workers[shard_of("u")];
  kill(stopped, SIGSTOP);
  ASSERT_TRUE(eventually([stopped] { return std::toupper(process_state(stopped)) == 'T'; }));
  terminal.type("source " + slow + "\r");
  ASSERT_TRUE(terminal.expect("source " + slow + "\r\n")) << terminal.transcript();  // The line is taken,
  ASSERT_TRUE(eventually([&terminal] { return waits_for_reply(terminal.pid()); }));  // and its request waits.
  terminal.type(CTRL_C);
  EXPECT_TRUE(terminal.expect("error: " + slow + ":1: shard " + std::to_string(shard_of("u")) +
                              " did not answer: timed out (interrupted)\r\nerror: " + slow +
                              ":2: interrupted; this line and the rest of the file are not run\r\n" +
                              std::string(PROMPT)))
      << terminal.transcript();
  kill(stopped, SIGCONT);
  expect_ctrl_d_ends_with_status_zero(terminal);
  expect_four_workers_swept();
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The option names in an option column such as "-q, --quiet" or
// "--timeout=SECONDS".
std::set<std::string> option_names(const std::string& text) {
  static const std::regex option(R"((^|[^-A-Za-z])(--?[A-Za-z][-A-Za-z]*))");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[2]);
  }
  return names;
}

// The options that `pipeshard-shell --help` lists, from its option column.
std::set<std::string> help_option_names() {
  std::set<std::string> options;
  for (const std::string& line : lines_of(run_shell("", {"--help"}).out)) {
    if (line.rfind("  -", 0) == 0) {
      const std::set<std::string> names = option_names(line.substr(2, line.find("  ", 2) - 2));
      options.insert(names.begin(), names.end());
    }
  }
  return options;
}

// The tag lines (after .TP) of the manual page's section `section`, with the
// roff escape for a dash undone.
std::vector<std::string> manual_tags(const std::string& manual, const std::string& section) {
  std::vector<std::string> tags;
  bool inside = false;
  bool tag_next = false;
  for (std::string line : lines_of(manual)) {
    if (line.rfind(".SH", 0) == 0) inside = line == ".SH " + section;
    if (!inside) continue;
    if (tag_next) tags.push_back(std::regex_replace(line, std::regex(R"(\\-)"), "-"));
    tag_next = line == ".TP";
  }
  return tags;
}

// The first cells of the README's table under `heading`.
std::vector<std::string> readme_rows(const std::string& readme, const std::string& heading) {
  std::vector<std::string> rows;
  const std::size_t at = readme.find(heading);
  if (at == std::string::npos) return rows;
  bool in_table = false;
  for (const std::string& line : lines_of(readme.substr(at))) {
    if (line.rfind("|", 0) == 0) {
      in_table = true;
      if (line.rfind("|---", 0) != 0) rows.push_back(line.substr(1, line.find('|', 1) - 1));
    } else if (in_table) {
      break;
    }
  }
  if (!rows.empty()) rows.erase(rows.begin());  // The table's head.
  return rows;
}

// One list of options and commands, three places that show them: --help and
// help, the manual page, and the README's tables. Each must show all of them.
TEST_F(ShellTest, TheManualPageAndTheReadmeShowEveryOptionAndCommandThatHelpShowsAndNoOther) {
  const std::optional<std::string> manual = file_text(PIPESHARD_SOURCE_DIR "/shell/pipeshard-shell.1");
  const std::optional<std::string> readme = file_text(PIPESHARD_SOURCE_DIR "/README.md");
  ASSERT_TRUE(manual && readme);

  const std::set<std::string> help_options = help_option_names();
  std::set<std::string> manual_options;
  for (const std::string& tag : manual_tags(*manual, "OPTIONS")) {
    const std::set<std::string> names = option_names(tag);
    manual_options.insert(names.begin(), names.end());
  }
  std::set<std::string> readme_options;
  for (const std::string& cell : readme_rows(*readme, "### Options and exit status")) {
    const std::set<std::string> names = option_names(cell);
    readme_options.insert(names.begin(), names.end());
  }
  EXPECT_GE(help_options.size(), 13u);
  EXPECT_EQ(manual_options, help_options);
  EXPECT_EQ(readme_options, help_options);

  std::set<std::string> help_commands;
  bool in_commands = false;
  for (const std::string& line : lines_of(run_shell("help\n").out)) {
    if (line == "commands:") {
      in_commands = true;
    } else if (in_commands && line.rfind("  ", 0) == 0) {
      help_commands.insert(line.substr(2, line.find(' ', 2) - 2));
    } else {
      in_commands = false;
    }
  }
  std::set<std::string> manual_commands;
  for (const std::string& tag : manual_tags(*manual, "COMMANDS")) {
    std::istringstream words(tag);
    std::string macro;
    std::string command;
    words >> macro >> command;
    manual_commands.insert(command);
  }
  std::set<std::string> readme_commands;
  for (const std::string& cell : readme_rows(*readme, "| command | prints |")) {
    static const std::regex command(R"(`([a-z]+))");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), command); it != std::sregex_iterator(); ++it) {
      readme_commands.insert((*it)[1]);
    }
  }
  EXPECT_GE(help_commands.size(), 9u);
  EXPECT_EQ(manual_commands, help_commands);
  EXPECT_EQ(readme_commands, help_commands);
  expect_four_workers_swept();
}

// The bash completion the install puts beside the shell: the names of files
// after --init=, --load= and --history= (given as bash breaks the words at
// "=", or whole), and the options, which are the ones --help lists.
TEST_F(ShellTest, BashCompletesTheOptionsAndTheFilesTheyName) {
  TempDir dir;
  write_file(dir, "setup.txt", "");
  write_file(dir, "lines.txt", "");
  write_file(dir, "other", "");
  const std::string script =
      "cd \"$1\" && source \"$2\" || exit 1\n"
      "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _pipeshard_shell;"
      " printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '; echo; }\n"
      "complete_words pipeshard-shell --init = se\n"
      "complete_words pipeshard-shell -q --load = \n"
      "complete_words pipeshard-shell --history=o\n"
      "complete_words pipeshard-shell --init l\n"
      "complete_words pipeshard-shell --lo\n"
      "complete_words pipeshard-shell --timeout = \n"
      "complete_words pipeshard-shell -\n";
  ShellProcess bash(
      {"bash", "--norc", "-c", script, "bash", dir.path, PIPESHARD_SOURCE_DIR "/shell/pipeshard-shell.bash"});
  const ShellRun run = bash.finish();
  EXPECT_TRUE(exited_with(run.status, 0)) << run.status << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_EQ(lines[0], "setup.txt ");
  EXPECT_EQ(lines[1], "lines.txt other setup.txt ");
  EXPECT_EQ(lines[2], "other ");
  EXPECT_EQ(lines[3], "lines.txt ");
  EXPECT_EQ(lines[4], "--load --load= ");
  EXPECT_EQ(lines[5], "none ");
  std::set<std::string> completed;
  for (std::istringstream words(lines[6]); words;) {
    std::string word;
    if (words >> word) completed.insert(word.substr(0, word.find('=')));
  }
  const std::set<std::string> help_options = help_option_names();
  EXPECT_EQ(completed, help_options);
}

// Each of the shell's own variables in the manual page's ENVIRONMENT is
// named by --help and by the README's section on the options too.
TEST_F(ShellTest, TheEnvironmentTheManualPageNamesIsInTheHelpAndTheReadmesOptions) {
  const std::optional<std::string> manual = file_text(PIPESHARD_SOURCE_DIR "/shell/pipeshard-shell.1");
  const std::optional<std::string> readme = file_text(PIPESHARD_SOURCE_DIR "/README.md");
  ASSERT_TRUE(manual && readme);
  const std::size_t at = readme->find("### Options and exit status");
  ASSERT_NE(at, std::string::npos);
  const std::string options_section = readme->substr(at, readme->find("\n## ", at) - at);
  const std::string help = run_shell("", {"--help"}).out;
  std::vector<std::string> variables;
  for (const std::string& tag : manual_tags(*manual, "ENVIRONMENT")) {
    std::istringstream words(tag);
    std::string macro;
    std::string variable;
    words >> macro >> variable;
    if (variable.rfind("PIPESHARD_", 0) == 0) variables.push_back(variable);
  }
  EXPECT_GE(variables.size(), 2u);
  for (const std::string& variable : variables) {
    EXPECT_NE(help.find(variable), std::string::npos) << variable << " is not in --help";
    EXPECT_NE(options_section.find(variable), std::string::npos) << variable << " is not in the README's options";
  }
}

TEST_F(ShellTest, AtATerminalTheHistorySurvivesARestartInTheFileChosen) {
  TempDir home;
  const std::string default_file = home.path + "/.pipeshard_history";
  const std::string chosen_file = home.path + "/chosen";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string file;  // Empty: no history is kept.
  };
  const Case cases[] = {
      {"in the home directory", {}, {}, default_file},
      {"--history", {"--history", chosen_file}, {}, chosen_file},
      {"PIPESHARD_HISTORY", {}, {{"PIPESHARD_HISTORY", chosen_file}}, chosen_file},
      {"--no-history", {"--no-history"}, {}, ""},
      {"an empty PIPESHARD_HISTORY", {}, {{"PIPESHARD_HISTORY", ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(default_file);
    std::filesystem::remove(chosen_file);
    {
      TerminalSession first(home.path, c.options, c.environment);
      ASSERT_TRUE(first.expect(PROMPT)) << first.transcript();
      first.type("get u\r");
      ASSERT_TRUE(first.expect(answer("Nixor"))) << first.transcript();
      first.type("shard abc\r");
      ASSERT_TRUE(first.expect(answer("hash 0x769a8867 shard 3"))) << first.transcript();
      first.type("quit\r");
      ASSERT_TRUE(first.finish());
      expect_four_workers_swept();
    }
    for (const std::string& file : {default_file, chosen_file}) {
      if (file != c.file) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
      }
    }
    if (c.file.empty()) continue;
    const std::optional<std::string> saved = file_text(c.file);
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("shard"), std::string::npos) << *saved;
    // For its owner alone: it holds what was typed into the store.
    EXPECT_EQ(std::filesystem::status(c.file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    TerminalSession second(home.path, c.options, c.environment);
    ASSERT_TRUE(second.expect(PROMPT)) << second.transcript();
    second.type(std::string(UP) + std::string(UP) + std::string(UP) + "\r");  // Before shard and quit.
    EXPECT_TRUE(second.expect(answer("Nixor"))) << second.transcript();
    second.type(CTRL_D);
    ASSERT_TRUE(second.finish());
    expect_four_workers_swept();
  }
}

}  // namespace

}  // namespace pipeshard
