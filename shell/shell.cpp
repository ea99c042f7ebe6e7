// pipeshard-shell: a session with the store, one command a line.
//
// Starts the pool of shard workers and loads the seed dictionary into it
// (`--empty` leaves it out), then reads commands from standard input until
// `quit`, `exit` or the end of input. At a terminal, lines are read through
// libedit (editing, history, completion) and Ctrl-C drops the line being
// typed or the request being waited for. From a script, there is no prompt,
// each error names its line, and the exit status says whether any line
// failed. Results go to standard output, errors to standard error. The
// workers are swept however the session ends.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/seed_dictionary.h"
#include "shard_map/pool.h"
#include "wire/key_hash.h"
#include "shell/shell_terminal.h"
#include "shell/shell_text.h"

namespace pipeshard {

#ifndef PIPESHARD_VERSION
#error "PIPESHARD_VERSION must name the project's version"
#endif

namespace {

constexpr char PROMPT[] = "pipeshard> ";
constexpr std::string_view PROGRAM = "pipeshard-shell";
constexpr std::string_view HISTORY_FILE_NAME = ".pipeshard_history";
// A person at a terminal waits this long for a worker before the request
// counts as timed out; a script waits as long as the worker lives.
constexpr std::chrono::milliseconds TERMINAL_TIMEOUT{5000};
// Keys and words quoted in error messages are cut to this many bytes.
constexpr std::size_t QUOTED_MAX = 64;

constexpr std::string_view HELP_TEXT =
    "usage: pipeshard-shell [OPTION]... [< FILE]\n"
    "Starts a pool of 4 shard workers, loads the seed dictionary into it and runs\n"
    "the commands on standard input, one a line; it takes no file operand.\n"
    "Requests and replies move in runs, a request or a batch's run of them in one\n"
    "system call: a load or an mget costs a fraction of a call an entry. At a\n"
    "terminal, lines can be edited and recalled, Tab completes commands, seed keys\n"
    "and file names, Ctrl-C drops the line or the request under way, and Ctrl-D or\n"
    "quit leaves. Type help for the commands.\n"
    "\n"
    "options:\n"
    "  --empty            start with an empty store: no seed dictionary\n"
    "  --index            each worker keeps a hash index beside its list (the\n"
    "                     default): a put or get costs the same however many entries\n"
    "                     its shard holds, for a little more memory an entry\n"
    "  --list             each worker keeps its entries as a list in insertion order,\n"
    "                     scanned from the head: cheapest for a handful of keys, but\n"
    "                     a put or get costs a scan of its shard\n"
    "  --init=FILE        run the commands in FILE first, then read standard input\n"
    "                     as usual (may be given more than once)\n"
    "  --load[=FILE]      store the put lines of FILE (standard input when FILE is\n"
    "                     absent or -) in batches, print what was stored and what\n"
    "                     failed, and exit: 0 when every entry was stored\n"
    "  -q, --quiet        print nothing for a put that succeeds\n"
    "  --timeout=SECONDS  how long a request may wait for its worker (decimals\n"
    "                     allowed; none waits as long as the worker lives): 5 at a\n"
    "                     terminal, none otherwise\n"
    "  --stop-on-error    without a terminal: stop at the first line that fails\n"
    "  --history=FILE     keep the terminal's history of lines in FILE (default:\n"
    "                     $PIPESHARD_HISTORY, else ~/.pipeshard_history; an empty\n"
    "                     FILE keeps none)\n"
    "  --no-history       keep no history\n"
    "  -h, --help         print this text and exit\n"
    "  -V, --version      print the version and exit\n"
    "\n"
    "environment: PIPESHARD_HISTORY (above); PIPESHARD_WORKER_PROGRAM, the worker\n"
    "program the workers run, in place of the one beside this program\n"
    "\n"
    "Lines whose first non-blank is # are comments. Without a terminal there is no\n"
    "prompt and each error names its line; an error in a command file (--init,\n"
    "source) names the file and the line.\n"
    "exit status: 0 when every line succeeded; 1 when a line failed (without a\n"
    "terminal), the pool could not be started, or input or output failed; 2 for a\n"
    "bad option.\n"
    "More in the manual page, pipeshard-shell(1).\n";

enum class ShellCommandId { GET, MGET, PUT, SHARD, SEED, INFO, SOURCE, LOAD, CLEAR, HELP, QUIT };

// The most arguments of a command that takes a list: as many words as fit in a line.
constexpr std::size_t ANY_NUMBER = SHELL_LINE_MAX;

struct ShellCommand {
  ShellCommandId id;
  std::string_view name;
  std::size_t min_arguments;
  std::size_t max_arguments;
  std::string_view usage;
  std::string_view summary;
};

constexpr std::array<ShellCommand, 12> SHELL_COMMANDS = {{
    {ShellCommandId::GET, "get", 1, 1, "get KEY", "print the value of KEY, or (missing)"},
    {ShellCommandId::MGET, "mget", 1, ANY_NUMBER, "mget KEY...",
     "print each KEY's value or (missing), a line each, in one batch"},
    {ShellCommandId::PUT, "put", 2, 2, "put KEY VALUE", "store VALUE under KEY and name its shard"},
    {ShellCommandId::SHARD, "shard", 1, 1, "shard KEY", "print the word hash of KEY and its shard"},
    {ShellCommandId::SEED, "seed", 0, 1, "seed [all]",
     "count the seed entries found on each shard; all lists them"},
    {ShellCommandId::INFO, "info", 0, 0, "info", "show each worker's pid, traffic, memory and state"},
    {ShellCommandId::SOURCE, "source", 1, 1, "source FILE", "run the commands in FILE, one a line"},
    {ShellCommandId::LOAD, "load", 1, 1, "load FILE",
     "store the put lines of FILE in batches and count them"},
    {ShellCommandId::CLEAR, "clear", 0, 0, "clear", "clear the screen, when the output is a terminal"},
    {ShellCommandId::HELP, "help", 0, 0, "help", "print this text (so does ?)"},
    {ShellCommandId::QUIT, "quit", 0, 0, "quit", "end the session (so do exit and the end of input)"},
    {ShellCommandId::QUIT, "exit", 0, 0, "exit", "the same as quit"},
}};
// The words of a line are kept up to SHELL_WORDS_KEPT: the command and its
// arguments. A command that takes a list reads its words from the line itself.
static_assert(std::all_of(SHELL_COMMANDS.begin(), SHELL_COMMANDS.end(), [](const ShellCommand& command) {
  return command.max_arguments < SHELL_WORDS_KEPT || command.max_arguments == ANY_NUMBER;
}));
constexpr std::array<std::string_view, SHELL_COMMANDS.size()> COMMAND_NAMES = [] {
  std::array<std::string_view, SHELL_COMMANDS.size()> names{};
  for (std::size_t i = 0; i < SHELL_COMMANDS.size(); ++i) names[i] = SHELL_COMMANDS[i].name;
  return names;
}();
constexpr std::array<std::string_view, 1> SEED_WORDS = {"all"};

// The signals that end a session. Each sweeps the workers first. At a
// terminal SIGINT does not end it: it drops the line or the request.
constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The few globals of the shell, each reached by a signal handler, which takes
// no argument of ours; the rest of the session is a ShellSession.

// Set by SIGINT at a terminal; a request given it as its cancel flag ends.
volatile std::sig_atomic_t g_interrupt = 0;
// Set by a second SIGINT before the first was taken back: the cancel flag of
// a load's batch, which the first lets finish (see shell_load).
volatile std::sig_atomic_t g_interrupt_again = 0;
// The terminal's mode before the shell changed it, for the end of the
// session and for a signal that ends it to put back.
termios g_terminal_mode{};
volatile std::sig_atomic_t g_terminal_mode_saved = 0;
// The mode the terminal is held in between lines: no echo and no line
// editing by the terminal itself, so that keys typed ahead (while a command
// runs, or before libedit takes the terminal for a line) wait unchanged for
// libedit to read. libedit switches to its own mode for a line and back to
// the saved cooked one after it, so the shell holds the terminal again as
// each line ends.
termios g_terminal_hold_mode{};

void shell_terminal_hold() {
  if (g_terminal_mode_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_hold_mode);
}

void shell_terminal_release() {
  if (g_terminal_mode_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_mode);
}

// The session's pool, opened once every worker runs (shell_open_pool) and
// kept here for the rest of the process. It is never closed, since closing
// waits for each worker to end and reaps it, which a shell on its way out
// need not do: every end of the session sweeps the workers instead, a return
// from main through atexit and a signal that ends it through its handler,
// and whatever adopts the killed workers reaps them. The workers would also
// end once the shell had ended (their life pipes, shard_map/spawn.cpp); the
// sweep ends them from the shell itself, before it is gone, as
// ShellTest.EverySessionEndSweepsTheWorkersFromTheShell watches it do.
Pool* g_pool = nullptr;
// The pool as the sweep reaches it, emptied by the sweep that takes it.
std::atomic<const ShardMap*> g_swept_pool{nullptr};
static_assert(std::atomic<const ShardMap*>::is_always_lock_free, "read in a signal handler");

// Sends SIGKILL to each worker of the session's pool, once, and waits for
// none. Async-signal-safe; nothing in a process forked from the shell.
void shell_sweep_workers() { shard_map_kill_workers(g_swept_pool.exchange(nullptr)); }

// Sweeps, puts the terminal back, then gives the signal its default action
// and raises it again: it stays blocked while the handler runs and,
// delivered as the handler returns, ends the process the way it would have
// without a handler.
extern "C" void shell_end_on_signal(int signal_number) {
  shell_sweep_workers();
  if (g_terminal_mode_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_mode);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

extern "C" void shell_interrupt(int) {
  if (g_interrupt != 0) g_interrupt_again = 1;
  g_interrupt = 1;
}

// Ctrl-C taken back, before the next line.
void shell_clear_interrupt() {
  g_interrupt = 0;
  g_interrupt_again = 0;
}

// Set when the shell is continued after a stop (Ctrl-Z, then fg). The shell
// that stopped it gave the terminal back in its own mode: the line being
// typed is dropped and a fresh prompt shown, and between lines the terminal
// is held again.
volatile std::sig_atomic_t g_continued = 0;

extern "C" void shell_continue(int) {
  g_continued = 1;
  shell_terminal_hold();
}

bool shell_line_interrupted() { return g_interrupt != 0 || g_continued != 0; }

bool is_ignored(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Installs the handlers, leaving alone every signal that was ignored when the
// shell started (as under nohup, or in a script's background job). Installed
// without SA_RESTART, so that a wait for a key or a worker ends.
bool shell_install_signal_handlers(bool terminal, const std::array<bool, 4>& ignored) {
  for (std::size_t i = 0; i < ENDING_SIGNALS.size(); ++i) {
    if (ignored[i]) continue;
    struct sigaction action {};
    const bool interrupts = terminal && ENDING_SIGNALS[i] == SIGINT;
    action.sa_handler = interrupts ? shell_interrupt : shell_end_on_signal;
    sigemptyset(&action.sa_mask);
    if (!interrupts) {
      for (const int signal_number : ENDING_SIGNALS) sigaddset(&action.sa_mask, signal_number);
    }
    if (sigaction(ENDING_SIGNALS[i], &action, nullptr) != 0) return false;
  }
  if (terminal) {
    struct sigaction action {};
    action.sa_handler = shell_continue;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCONT, &action, nullptr) != 0) return false;
  }
  return true;
}

// The shell's guard for descriptors 0, 1 and 2, in place of the library's
// pipeshard_open_standard_descriptors. Both keep a closed one's number taken,
// so that nothing opened later (a history file, say) is taken for standard
// input or output. The library's opens /dev/null for reading and writing, so
// that a closed input reads as empty and a closed output takes every write;
// a script's shell must instead fail and say so. Here a closed descriptor
// gets /dev/null opened the wrong way round, so that every read or write on
// it still fails with EBADF, as it would have closed.
bool shell_hold_closed_standard_descriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
    if (held < 0) return false;
    if (held != fd) {
      if (dup2(held, fd) != fd) return false;
      close(held);
    }
  }
  return true;
}

// A little memory set aside, given back when an allocation fails so that the
// shell can report it and go on; the large buffers (lines, texts, replies)
// are allocated so that their failure is an error of its own. Global: the
// new-handler that gives it back takes no argument.
void* g_memory_reserve = nullptr;
volatile bool g_memory_was_short = false;
constexpr std::size_t MEMORY_RESERVE = std::size_t{64} << 10;

void shell_release_memory_reserve() {
  if (g_memory_reserve == nullptr) {
    std::set_new_handler(nullptr);  // Nothing left to give: the allocation fails.
    return;
  }
  std::free(g_memory_reserve);
  g_memory_reserve = nullptr;
  g_memory_was_short = true;
}

bool shell_take_memory_reserve() {
  if (g_memory_reserve == nullptr) g_memory_reserve = std::malloc(MEMORY_RESERVE);
  if (g_memory_reserve == nullptr) return false;
  std::set_new_handler(shell_release_memory_reserve);
  return true;
}

struct ShellOptions {
  bool load_seed = true;
  // A hash index beside each worker's list, unless --list: with a list alone
  // each put or get scans its shard, which a large load feels at once
  // (bench/store_bench.cpp times both stores).
  bool indexed = true;
  std::optional<std::chrono::milliseconds> timeout;  // Unset: the default for the input.
  bool stop_on_error = false;
  bool quiet = false;
  std::optional<std::string> history;  // Unset: the default; empty: none.
  std::vector<std::string> init_files;  // Run, in this order, before standard input.
  std::optional<std::string> load;  // --load: the file to load, "-" for standard input.
};

// What a session knows and has seen, owned by shell_main and handed to
// whatever reads or runs a line.
struct ShellSession {
  Pool* pool = nullptr;  // Open for the whole session: g_pool.
  bool terminal = false;
  bool stop_on_error = false;
  ShardWait wait;
  bool quiet = false;  // A put that succeeds prints nothing.
  std::uint64_t line_number = 0;
  // The command file whose lines are being run (`source`, --init), as its
  // errors name it, and the number of its line; empty outside one. The
  // files around it, each with the line that sourced the next, go before it
  // in its errors (outer_files: "outer.txt:8: ").
  std::string file;
  std::uint64_t file_line = 0;
  std::string outer_files;
  int file_depth = 0;
  bool line_failed = false;
  bool any_line_failed = false;
  int output_error = 0;  // The errno of the first failed write to standard output.
  bool error_output_failed = false;
  // Said once: a history that cannot be saved stays so, and the session is
  // worth more than a warning on every line.
  bool history_failure_said = false;
  ShellHistory history;  // At a terminal.
};

void shell_print(ShellSession& session, std::string_view text) {
  if (session.output_error != 0 || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    session.output_error = errno != 0 ? errno : EIO;
  }
}

void shell_print_text(ShellSession& session, std::string_view text) {
  shell_write_text(text, {[](void* context, std::string_view piece) {
                            shell_print(*static_cast<ShellSession*>(context), piece);
                          },
                          &session});
}

void shell_flush(ShellSession& session) {
  errno = 0;
  if (std::fflush(stdout) != 0 && session.output_error == 0) {
    session.output_error = errno != 0 ? errno : EIO;
  }
}

void shell_write_error(ShellSession& session, std::string_view text) {
  shell_flush(session);  // Whatever came before it on standard output comes first.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
    session.error_output_failed = true;
  }
}

// One line on standard error that does not belong to an input line.
void shell_fail(ShellSession& session, std::string_view message) {
  shell_write_error(session, "error: " + std::string(message) + "\n");
}

// Where a line of a command file is: each file from the outermost, with the
// number of its line under way ("outer.txt:8: setup.txt:5: "; the innermost
// file alone before its first line). Empty outside a file.
std::string shell_file_chain(const ShellSession& session) {
  if (session.file.empty()) return "";
  std::string chain = session.outer_files + session.file;
  if (session.file_line != 0) chain += ":" + std::to_string(session.file_line);
  return chain + ": ";
}

// One line on standard error for the line being run, which has failed. A
// line of a command file is named by the files and their lines
// (shell_file_chain); without a terminal, a line of standard input by its
// number.
void shell_error(ShellSession& session, std::string_view message) {
  session.line_failed = true;
  std::string text = "error: ";
  if (!session.file.empty()) {
    text += shell_file_chain(session);
  } else if (!session.terminal) {
    text += "line " + std::to_string(session.line_number) + ": ";
  }
  shell_write_error(session, text + std::string(message) + "\n");
}

std::string shard_name(std::uint64_t shard) { return "shard " + std::to_string(shard); }

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// What went wrong with a request, in a few words.
std::string shell_failure_detail(const ShellSession& session, ShardError error) {
  std::string detail = shard_error_name(error);
  switch (error) {
    case ShardError::TIMED_OUT:
      if (g_interrupt != 0) return detail + " (interrupted)";
      if (session.wait.timeout >= std::chrono::milliseconds::zero()) {
        return detail + " after " + seconds_text(session.wait.timeout);
      }
      return detail;
    case ShardError::BROKEN:
      return detail + " (its pipes can no longer be put back in step)";
    default:
      return detail;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What get prints for the answer to a lookup: the value, (missing), or an
// error naming the shard.
void shell_print_lookup(ShellSession& session, const ShardResult& result) {
  if (result.error == ShardError::NO_MEMORY) {
    return shell_error(session, "out of memory for the reply of " + shard_name(result.shard));
  }
  if (result.error != ShardError::NONE) {
    return shell_error(session,
                       shard_name(result.shard) + " did not answer: " + shell_failure_detail(session, result.error));
  }
  if (!result.found) return shell_print(session, "(missing)\n");
  shell_print_text(session, result.value.view());
  shell_print(session, "\n");
}

void shell_get(ShellSession& session, std::string_view key) {
  shell_print_lookup(session, session.pool->get(key, session.wait));
}

// Every key of `words` (the line after the command) looked up in one batch,
// under one wait, and a line printed for each in their order, as get prints
// it. A word that does not read as a key gets the error get would give it,
// in its place, and is not sent.
void shell_mget(ShellSession& session, std::string_view words) {
  std::vector<ShellDecoded> decoded;
  for (std::size_t at = 0; at < words.size();) {
    if (is_blank(words[at])) {
      ++at;
      continue;
    }
    const std::size_t end = shell_word_end(words, at);
    decoded.push_back(shell_decode_word(words.substr(at, end - at)));
    at = end;
  }
  std::vector<std::string_view> keys;
  for (const ShellDecoded& word : decoded) {
    if (word.error == ShellDecodeError::NONE) keys.push_back(word.text.view());
  }
  std::vector<ShardResult> results(keys.size());
  session.pool->get_many(keys, results, session.wait);
  std::size_t next = 0;
  for (const ShellDecoded& word : decoded) {
    if (word.error != ShellDecodeError::NONE) {
      shell_error(session, shell_decode_message(word));
    } else {
      shell_print_lookup(session, results[next++]);
    }
  }
}

void shell_put(ShellSession& session, std::string_view key, std::string_view value) {
  const ShardResult result = session.pool->put(key, value, session.wait);
  if (result.error == ShardError::NO_MEMORY) return shell_error(session, "not stored: out of memory");
  if (result.error != ShardError::NONE) {
    return shell_error(session,
                       "not stored: " + shard_name(result.shard) + ": " + shell_failure_detail(session, result.error));
  }
  if (!session.quiet) shell_print(session, "stored on " + shard_name(result.shard) + "\n");
}

// The word hash of `key` (its own bytes hash as its padded form does) and
// the shard the pool sends it to.
void shell_shard(ShellSession& session, std::string_view key) {
  const std::optional<std::uint64_t> shard = session.pool->shard_of(key);
  if (!shard) return shell_error(session, "no shard for a key that holds a zero byte");
  char hash[32];
  std::snprintf(hash, sizeof hash, "0x%08" PRIx64, key_word_hash({key.data(), key.size()}));
  shell_print(session, "hash " + std::string(hash) + " " + shard_name(*shard) + "\n");
}

// The seed entries read back from their workers, in the order of the keys'
// bytes: how many were found on each shard and, with `list`, each entry.
void shell_seed(ShellSession& session, bool list) {
  std::array<const SeedEntry*, SEED_ENTRY_COUNT> entries{};
  for (std::size_t i = 0; i < SEED_ENTRY_COUNT; ++i) entries[i] = &SEED_DICTIONARY[i];
  std::sort(entries.begin(), entries.end(),
            [](const SeedEntry* a, const SeedEntry* b) { return a->key < b->key; });

  std::array<std::size_t, SHARD_COUNT> found_on{};
  std::size_t found = 0;
  std::size_t unanswered = 0;
  std::string first_failure;
  for (const SeedEntry* entry : entries) {
    if (g_interrupt != 0) return shell_error(session, "seed interrupted");
    const ShardResult result = session.pool->get(entry->key, session.wait);
    if (result.error != ShardError::NONE && first_failure.empty()) {
      first_failure = shard_name(result.shard) + ": " + shell_failure_detail(session, result.error);
    }
    if (result.error != ShardError::NONE) ++unanswered;
    if (result.error == ShardError::NONE && result.found) {
      ++found_on[result.shard];
      ++found;
    }
    if (!list) continue;
    shell_print_text(session, entry->key);
    shell_print(session, " ");
    if (result.error != ShardError::NONE) {
      shell_print(session, "(no reply)");
    } else if (!result.found) {
      shell_print(session, "(missing)");
    } else {
      shell_print_text(session, result.value.view());
    }
    shell_print(session, " ");
    shell_print(session, shard_name(result.shard));
    shell_print(session, "\n");
  }
  std::string counts = "found " + std::to_string(found) + " of " + std::to_string(SEED_ENTRY_COUNT);
  for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) {
    counts += shard == 0 ? ": " : ", ";
    counts += std::to_string(found_on[shard]) + " on " + shard_name(shard);
  }
  shell_print(session, counts + "\n");
  if (unanswered != 0) {
    shell_error(session, std::to_string(unanswered) + " seed lookups got no reply (the first: " + first_failure + ")");
  }
}

// `text` in a column `width` wide: left-aligned, or right-aligned after two
// blanks, as numbers are.
std::string left_column(std::string_view text, std::size_t width) {
  return std::string(text) + std::string(width > text.size() ? width - text.size() : 0, ' ');
}
std::string column(std::string_view text, std::size_t width) {
  return "  " + std::string(width > text.size() ? width - text.size() : 0, ' ') + std::string(text);
}

// The pool's figures, a worker a line and their sums, read without a
// request: a stopped or dead worker shows as such rather than holding the
// shell up. The memory is what each worker holds of its own (no page it
// shares with another process), so that the sum is what the workers take.
// The state comes last, since it may be more than one word.
void shell_info(ShellSession& session) {
  std::array<WorkerInfo, SHARD_COUNT> workers{};
  PoolInfo pool;
  if (const ShardError error = session.pool->info(&pool, workers); error != ShardError::NONE) {
    return shell_error(session, std::string("no figures: ") + shard_error_name(error));
  }
  shell_print(session, std::string(pool.indexed ? "indexed" : "list") + " store, " +
                           std::to_string(pool.shard_count) + " shards\n");
  const auto row = [](std::string_view shard, std::string_view pid, std::uint64_t requests, std::uint64_t sent,
                      std::uint64_t replies, std::uint64_t received, std::string_view own) {
    return left_column(shard, 5) + column(pid, 7) +
           column(std::to_string(requests), 8) + column(std::to_string(sent), 10) +
           column(std::to_string(replies), 7) + column(std::to_string(received), 14) + column(own, 11);
  };
  shell_print(session, "shard      pid  requests  bytes sent  replies  bytes received  private KiB  state\n");
  for (const WorkerInfo& worker : workers) {
    const std::string own = worker.private_bytes ? std::to_string(*worker.private_bytes / 1024) : "-";
    shell_print(session, row(std::to_string(worker.shard), worker.pid != 0 ? std::to_string(worker.pid) : "-",
                             worker.requests_sent, worker.bytes_sent, worker.replies_read, worker.bytes_received,
                             own) +
                             "  " + worker_state_name(worker.state) + "\n");
  }
  shell_print(session, row("total", "", pool.requests_sent, pool.bytes_sent, pool.replies_read, pool.bytes_received,
                           std::to_string(pool.private_bytes / 1024)) +
                           "\n");
}

void shell_help(ShellSession& session) {
  shell_print(session, "commands:\n");
  for (const ShellCommand& command : SHELL_COMMANDS) {
    std::string line = "  " + std::string(command.usage);
    line.resize(18, ' ');
    shell_print(session, line + std::string(command.summary) + "\n");
  }
  shell_print(session,
              "in a KEY or VALUE: \\s is a blank, \\\\ a backslash, \\\" and \\' quotes, \\xHH the\n"
              "byte HH (not 00); a word that begins with \" or ' runs to the same quote,\n"
              "blanks and all, and \"\" is the empty text; values are printed so that they\n"
              "read back\n"
              "a line whose first non-blank is # is a comment; blank lines are skipped\n"
              "the store never removes an entry and lists no keys: an entry lives as long as\n"
              "the pool, and a key is routed by its hash to the one worker that holds it, so\n"
              "no request reaches every worker (no delete, keys, scan or count)\n");
  if (session.terminal) {
    shell_print(session,
                "keys: Left and Right move in the line, Up and Down recall earlier lines, Tab\n"
                "completes, Ctrl-L clears the screen, Ctrl-C drops the line or the request\n"
                "under way (in a load, once its batch is stored; twice, the batch too),\n"
                "Ctrl-D on an empty line leaves\n");
  }
}

// A bulk load: put lines read in large blocks, parsed where they lie and
// stored a batch at a time (Pool::put_many), so that a line costs no
// system call and no allocation of its own; the batch call moves the bytes
// down the pipes. The shell test ShellTest.ALoadOfManyLinesFillsThePipesAndMgetReadsThemBack
// loads enough to fill every pipe.
constexpr std::size_t LOAD_BATCH = 4096;
// Read at once; the block holds a whole line of SHELL_LINE_MAX bytes and more.
constexpr std::size_t LOAD_BLOCK = std::size_t{4} << 20;
static_assert(LOAD_BLOCK > 2 * (SHELL_LINE_MAX + 2));
// At a terminal, a load that runs longer than this shows a progress bar,
// redrawn no more often than the second figure.
constexpr std::chrono::milliseconds PROGRESS_AFTER{500};
constexpr std::chrono::milliseconds PROGRESS_EVERY{200};
constexpr std::size_t PROGRESS_WIDTH = 30;

struct LoadCounts {
  std::uint64_t lines = 0;    // Read, whatever they hold.
  std::uint64_t skipped = 0;  // Comments and blank lines.
  std::uint64_t stored = 0;
  std::array<std::uint64_t, 16> failed_by_kind{};  // By ShardError.
  std::uint64_t bad_lines = 0;

  std::uint64_t failed() const {
    std::uint64_t failed = bad_lines;
    for (const std::uint64_t count : failed_by_kind) failed += count;
    return failed;
  }
};

// `read N lines: S stored, F failed (K kind, ...), C skipped`: every line
// read is stored, failed or skipped (a comment or a blank line; left out
// when there is none). The failures are counted by kind, in the order of
// ShardError, bad lines last.
std::string load_summary(const LoadCounts& counts) {
  const std::uint64_t failed = counts.failed();
  std::string summary = "read " + std::to_string(counts.lines) + (counts.lines == 1 ? " line: " : " lines: ") +
                        std::to_string(counts.stored) + " stored, " + std::to_string(failed) + " failed";
  std::string kinds;
  for (std::size_t kind = 0; kind < counts.failed_by_kind.size(); ++kind) {
    if (counts.failed_by_kind[kind] == 0) continue;
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(counts.failed_by_kind[kind]) + " " +
             shard_error_name(static_cast<ShardError>(kind));
  }
  if (counts.bad_lines != 0) kinds += (kinds.empty() ? "" : ", ") + std::to_string(counts.bad_lines) + " bad line";
  if (!kinds.empty()) summary += " (" + kinds + ")";
  if (counts.skipped != 0) summary += ", " + std::to_string(counts.skipped) + " skipped";
  return summary + "\n";
}

// The bar on standard error while a long load runs at a terminal: the bytes
// read of the input's size when it is a file of known size, else the
// entries so far. Erased before anything else is written there.
class LoadProgress {
 public:
  LoadProgress(int fd, bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {
    struct stat status {};
    if (enabled_ && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      const off_t at = lseek(fd, 0, SEEK_CUR);
      if (at >= 0 && at < status.st_size) total_ = static_cast<std::uint64_t>(status.st_size - at);
    }
  }

  void update(std::uint64_t bytes, std::uint64_t entries) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < PROGRESS_AFTER || (shown_ && now - drawn_ < PROGRESS_EVERY)) return;
    drawn_ = now;
    char text[160];
    if (total_ != 0) {
      const std::uint64_t done = std::min(bytes, total_);
      const auto filled = static_cast<std::size_t>(done * PROGRESS_WIDTH / total_);
      char bar[PROGRESS_WIDTH + 1];
      std::memset(bar, '#', filled);
      std::memset(bar + filled, '.', PROGRESS_WIDTH - filled);
      bar[PROGRESS_WIDTH] = '\0';
      std::snprintf(text, sizeof text, "\rloading [%s] %3u%%  %.1f of %.1f MB\x1b[K", bar,
                    static_cast<unsigned>(done * 100 / total_), static_cast<double>(done) / 1e6,
                    static_cast<double>(total_) / 1e6);
    } else {
      std::snprintf(text, sizeof text, "\rloading: %" PRIu64 " entries so far\x1b[K", entries);
    }
    write_out(text);
    shown_ = true;
  }

  void erase() {
    if (!shown_) return;
    write_out("\r\x1b[K");
    shown_ = false;
  }

 private:
  static void write_out(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }

  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;
  std::uint64_t total_ = 0;  // 0: not known.
};

// Loads the put lines read from `fd` and prints the summary. `name` is the
// file as errors name it, with the line's number (empty for standard input:
// `line N`), after the command files that ran the load. Returns true when
// every entry was stored and the input was read to its end.
//
// At a terminal, Ctrl-C ends the load once the batch under way is stored
// (its entries are sent whole, and the lines after it are neither read nor
// counted); a second Ctrl-C ends that batch too, for a load held up by a
// worker that does not take its requests, and what it cut off fails as
// timed out. The shell test
// ShellTest.AtATerminalCtrlCEndsALoadAfterTheBatchUnderWayAndASecondEndsThatBatch shows both.
bool shell_load(ShellSession& session, int fd, std::string_view name) {
  std::optional<ByteBuffer> block = byte_buffer_new(LOAD_BLOCK);
  std::vector<ShardEntry> entries(LOAD_BATCH);
  std::vector<ShardError> errors(LOAD_BATCH);
  std::vector<std::uint64_t> entry_lines(LOAD_BATCH);
  if (!block) {
    shell_fail(session, "out of memory for the load's buffer");
    return false;
  }
  char* const bytes = block->data.get();
  LoadProgress progress(fd, isatty(STDERR_FILENO) == 1);
  LoadCounts counts;
  std::size_t batched = 0;
  std::uint64_t line_number = 0;
  std::size_t begin = 0;  // The block's next line,
  std::size_t end = 0;    // and the end of what it holds.
  // Where the block starts in the input: the bar counts the bytes of the
  // lines taken, not the bytes read ahead of them.
  std::uint64_t block_at = 0;

  ShardWait batch_wait = session.wait;
  if (batch_wait.cancel != nullptr) batch_wait.cancel = &g_interrupt_again;
  const std::string files = shell_file_chain(session);
  const auto line_error = [&](std::uint64_t line, std::string_view message) {
    progress.erase();
    std::string text = "error: " + files;
    text += name.empty() ? "line " + std::to_string(line) : std::string(name) + ":" + std::to_string(line);
    shell_write_error(session, text + ": " + std::string(message) + "\n");
  };
  const auto store_batch = [&] {
    if (batched == 0) return;
    const ShardError first = session.pool->put_many({entries.data(), batched}, {errors.data(), batched}, batch_wait);
    if (first == ShardError::NONE) {
      counts.stored += batched;
    } else {
      for (std::size_t i = 0; i < batched; ++i) {
        if (errors[i] == ShardError::NONE) {
          ++counts.stored;
          continue;
        }
        ++counts.failed_by_kind[static_cast<std::size_t>(errors[i]) % counts.failed_by_kind.size()];
        if (errors[i] == ShardError::REFUSED_INPUT) {
          line_error(entry_lines[i], "not stored: the key or the value holds a zero byte");
        }
      }
    }
    batched = 0;
    progress.update(block_at + begin, counts.stored + counts.failed());
  };
  const auto bad_line = [&](std::string_view message) {
    ++counts.bad_lines;
    line_error(line_number, "not loaded: " + std::string(message));
  };
  const auto too_long = [&] { bad_line("line longer than " + std::to_string(SHELL_LINE_MAX) + " bytes"); };
  const auto take_line = [&](char* line, std::size_t size) {
    if (size != 0 && line[size - 1] == '\r') --size;
    if (size > SHELL_LINE_MAX) return too_long();
    const ShellPutLine parsed = shell_parse_put_line(line, size);
    switch (parsed.kind) {
      case ShellPutLineKind::SKIPPED:
        ++counts.skipped;
        return;
      case ShellPutLineKind::NOT_A_PUT:
        return bad_line("not a put line; usage: put KEY VALUE");
      case ShellPutLineKind::BAD_WORD:
        return bad_line(shell_decode_message(parsed.error, parsed.escape));
      case ShellPutLineKind::PUT:
        break;
    }
    entries[batched] = {parsed.key, parsed.value};
    entry_lines[batched] = line_number;
    if (++batched == LOAD_BATCH) store_batch();
  };

  bool skipping = false;  // Dropping the rest of a line too long to hold.
  bool interrupted = false;
  int read_error = 0;
  for (;;) {
    while (begin < end) {
      const void* newline = std::memchr(bytes + begin, '\n', end - begin);
      if (newline == nullptr) break;
      const std::size_t size = static_cast<std::size_t>(static_cast<const char*>(newline) - (bytes + begin));
      ++line_number;
      if (skipping) {
        skipping = false;
        too_long();
      } else {
        take_line(bytes + begin, size);
      }
      begin += size + 1;
      if (g_interrupt != 0 && batched == 0) break;  // The batch under way is stored.
    }
    // The entries of the batch point into the block: they are stored before
    // the block's bytes move.
    store_batch();
    if (g_interrupt != 0) {
      interrupted = true;
      break;
    }
    std::size_t partial = end - begin;
    if (partial > SHELL_LINE_MAX + 1) {
      skipping = true;
      partial = 0;
    }
    std::memmove(bytes, bytes + begin, partial);
    block_at += end - partial;
    begin = 0;
    end = partial;
    const ssize_t n = read(fd, bytes + end, LOAD_BLOCK - end);
    if (n < 0) {
      if (errno == EINTR && g_interrupt == 0) continue;
      if (errno == EINTR) {
        interrupted = true;
      } else {
        read_error = errno;
      }
      break;
    }
    if (n == 0) {
      if (end != 0 || skipping) {  // A last line without a newline still counts.
        ++line_number;
        if (skipping) {
          too_long();
        } else {
          take_line(bytes, end);
        }
        store_batch();
      }
      break;
    }
    end += static_cast<std::size_t>(n);
    progress.update(block_at + begin, counts.stored + counts.failed());
  }
  progress.erase();
  counts.lines = line_number;
  if (interrupted) {
    shell_write_error(session, "error: " + files + (name.empty() ? std::string("the load") : std::string(name)) +
                                   ": interrupted; the rest is not loaded\n");
  }
  if (read_error != 0) {
    shell_write_error(session, "error: " + files + (name.empty() ? std::string("standard input") : std::string(name)) +
                                   ": cannot read: " + std::strerror(read_error) + "\n");
  }
  shell_print(session, load_summary(counts));
  return counts.failed() == 0 && !interrupted && read_error == 0;
}

// `load FILE`: the load as a command of the session, which fails unless
// every entry was stored.
void shell_load_file(ShellSession& session, std::string_view path) {
  const int fd = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return shell_error(session, "cannot open " + shell_encode_text(path, QUOTED_MAX) + ": " + std::strerror(errno));
  }
  if (!shell_load(session, fd, shell_encode_text(path))) session.line_failed = true;
  close(fd);
}

const ShellCommand* shell_find_command(std::string_view name) {
  if (name == "?") name = "help";
  for (const ShellCommand& command : SHELL_COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// What the store answers to the words of other stores' clients, which a
// person tries first: the ones it has another name for, and the ones it has
// no command for, by design.
constexpr std::string_view NEVER_REMOVES =
    ": the store never removes an entry, which lives as long as the pool; put replaces a value";
constexpr std::string_view NO_LISTING =
    ": the store lists no keys; a key is routed by its hash to the one worker that holds it, "
    "and no request reaches every worker";
struct ForeignWord {
  std::string_view word;
  std::string_view answer;
};
constexpr std::array<ForeignWord, 22> FOREIGN_WORDS = {{
    {"del", NEVER_REMOVES},     {"delete", NEVER_REMOVES},     {"remove", NEVER_REMOVES},
    {"rm", NEVER_REMOVES},      {"unset", NEVER_REMOVES},      {"erase", NEVER_REMOVES},
    {"drop", NEVER_REMOVES},    {"expire", NEVER_REMOVES},     {"flushall", NEVER_REMOVES},
    {"flushdb", NEVER_REMOVES}, {"flush", NEVER_REMOVES},      {"truncate", NEVER_REMOVES},
    {"keys", NO_LISTING},       {"scan", NO_LISTING},          {"list", NO_LISTING},
    {"ls", NO_LISTING},         {"count", NO_LISTING},         {"dbsize", NO_LISTING},
    {"size", NO_LISTING},       {"dump", NO_LISTING},
    {"set", "; to store a value: put KEY VALUE"}, {"exists", "; get KEY prints (missing) for a key not stored"},
}};

std::string shell_unknown_command(std::string_view word) {
  std::string message = "unknown command \"" + shell_encode_text(word, QUOTED_MAX) + "\"";
  std::string lower(word.substr(0, QUOTED_MAX));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (const ShellCommand* command = shell_find_command(lower)) {
    return message + "; commands are lower case: " + std::string(command->name);
  }
  for (const ForeignWord& foreign : FOREIGN_WORDS) {
    if (foreign.word == lower) return message + std::string(foreign.answer);
  }
  return message + "; try help";
}

// The words of `typed` and the blanks between them, as one word: each word
// that reads as a text stands for it (a quoted one without its quotes), and
// the whole is written as the shell writes a text.
void append_example_word(std::string& example, std::string_view typed) {
  std::string text;
  for (std::size_t at = 0; at < typed.size();) {
    const std::size_t end = shell_word_end(typed, at);
    const std::string_view word = typed.substr(at, end - at);
    const ShellDecoded decoded = shell_decode_word(word);
    text += decoded.error == ShellDecodeError::NONE ? decoded.text.view() : word;
    if (end < typed.size()) text += typed[end];
    at = end + 1;
  }
  example += shell_encode_text(text);
}

// The line that runs `command` on `typed`, its arguments as typed (more words
// than it takes), the way their writer likely meant them: the last word the
// command takes runs on to the end of the line. Empty when they make fewer
// words than it takes.
std::string shell_usage_example(const ShellCommand& command, std::string_view typed) {
  std::string example(command.name);
  std::size_t taken = 0;
  std::size_t at = 0;
  while (taken < command.max_arguments) {
    while (at < typed.size() && is_blank(typed[at])) ++at;
    if (at == typed.size()) return "";
    std::size_t end = shell_word_end(typed, at);
    if (++taken == command.max_arguments) end = typed.size();
    example += ' ';
    append_example_word(example, typed.substr(at, end - at));
    at = end;
  }
  return example;
}

// The usage of `command`, with the fix for the likely mistake: blanks inside
// a key or value, or an empty value left out.
std::string shell_usage_error(const ShellCommand& command, std::string_view line, const ShellWords& words) {
  std::string message = "usage: " + std::string(command.usage);
  const std::size_t arguments = words.count - 1;
  if (arguments < command.min_arguments) {
    if (command.id == ShellCommandId::PUT && arguments == 1) message += "; \"\" is the empty value";
    return message;
  }
  if (command.max_arguments == 0 || command.id == ShellCommandId::SEED) return message;
  message += "; use \\s for a blank inside a word";
  std::string_view typed = line.substr(static_cast<std::size_t>(words.word[1].data() - line.data()));
  typed = typed.substr(0, typed.find_last_not_of(" \t") + 1);
  if (typed.size() > QUOTED_MAX) return message;
  const std::string example = shell_usage_example(command, typed);
  if (example.empty()) return message;
  return message + ", as in: " + example;
}

// What ended a session's reading: the caller turns it into the exit status.
enum class ShellEnd { DONE, STOPPED, INPUT_FAILED, OUTPUT_FAILED };

// What a line leaves to do: go on (nullopt), or end the session so.
using ShellNext = std::optional<ShellEnd>;

// After each line: a failed write ends the session, a failed line counts
// against the exit status, and memory lent to the line is taken back.
std::optional<ShellEnd> shell_finish_line(ShellSession& session) {
  shell_flush(session);
  if (g_memory_was_short) {
    g_memory_was_short = false;
    if (!shell_take_memory_reserve()) shell_error(session, "memory is short; the next line may fail");
  }
  if (session.output_error != 0) {
    shell_fail(session, "cannot write standard output: " + std::string(std::strerror(session.output_error)));
    return ShellEnd::OUTPUT_FAILED;
  }
  if (session.error_output_failed) return ShellEnd::OUTPUT_FAILED;
  if (session.line_failed && !session.terminal) {
    session.any_line_failed = true;
    if (session.stop_on_error) return ShellEnd::STOPPED;
  }
  session.line_failed = false;
  return std::nullopt;
}

// Command files nest (a file may source another) to this depth, which a
// file that sources itself reaches at once.
constexpr int SHELL_FILE_DEPTH_MAX = 16;

ShellNext shell_run_line(ShellSession& session, std::string_view line);

// Runs the commands of the file at `path`, one a line, as if they were typed,
// with comments and blank lines skipped; each error names the file and the
// line. Each line is finished as any other (a failed write ends the session;
// a failed line counts, and under --stop-on-error stops it there), and
// `quit` ends the session. Returns how the session ends, or nullopt to go on.
ShellNext shell_source(ShellSession& session, std::string_view path) {
  std::string outer_files = shell_file_chain(session);
  std::swap(outer_files, session.outer_files);
  const std::string outer_file = std::move(session.file);
  const std::uint64_t outer_line = session.file_line;
  session.file = shell_encode_text(path);
  session.file_line = 0;
  const auto back_outside = [&] {
    session.file = outer_file;
    session.file_line = outer_line;
    session.outer_files = outer_files;
  };
  if (session.file_depth >= SHELL_FILE_DEPTH_MAX) {
    // Named alone: the files around it would fill the line, often one file
    // over and over.
    session.outer_files.clear();
    shell_error(session, "not run: command files nest at most " + std::to_string(SHELL_FILE_DEPTH_MAX) + " deep");
    back_outside();
    return std::nullopt;
  }
  const int fd = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    shell_error(session, "cannot open: " + std::string(std::strerror(errno)));
    back_outside();
    return std::nullopt;
  }
  std::optional<ShellLineReader> reader = shell_line_reader_new(fd);
  ShellNext next;
  if (!reader) shell_error(session, "out of memory for the line buffer");
  ++session.file_depth;
  while (reader && !next) {
    const ShellLineStatus status = shell_read_line(*reader);
    if (status == ShellLineStatus::END) break;
    if (status == ShellLineStatus::FAILED) {
      session.file_line = 0;
      shell_error(session, "cannot read: " + std::string(std::strerror(reader->error)));
      break;
    }
    ++session.file_line;
    // Ctrl-C at a terminal ends the request under way and the file with it.
    if (g_interrupt != 0) {
      shell_error(session, "interrupted; this line and the rest of the file are not run");
      break;
    }
    if (status == ShellLineStatus::TOO_LONG) {
      shell_error(session, "line longer than " + std::to_string(SHELL_LINE_MAX) + " bytes, ignored");
    } else {
      next = shell_run_line(session, reader->line());
    }
    if (const std::optional<ShellEnd> end = shell_finish_line(session)) next = end;
  }
  --session.file_depth;
  close(fd);
  back_outside();
  return next;
}

// Whether `line` is left alone: blank, or a comment (# its first non-blank).
bool shell_skips_line(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

ShellNext shell_run_line(ShellSession& session, std::string_view line) {
  if (shell_skips_line(line)) return std::nullopt;
  if (line.find('\0') != std::string_view::npos) {
    shell_error(session, "the line holds a zero byte, which no key or value may hold");
    return std::nullopt;
  }
  const ShellWords words = shell_split_words(line);
  if (words.count == 0) return std::nullopt;
  const ShellCommand* command = shell_find_command(words.word[0]);
  if (command == nullptr) {
    shell_error(session, shell_unknown_command(words.word[0]));
    return std::nullopt;
  }
  const std::size_t argument_count = words.count - 1;
  const bool seed_word_ok = command->id != ShellCommandId::SEED || argument_count == 0 || words.word[1] == "all";
  if (argument_count < command->min_arguments || argument_count > command->max_arguments || !seed_word_ok) {
    shell_error(session, shell_usage_error(*command, line, words));
    return std::nullopt;
  }
  if (command->id == ShellCommandId::MGET) {
    const std::string_view command_word = words.word[0];
    shell_mget(session, line.substr(static_cast<std::size_t>(command_word.data() + command_word.size() - line.data())));
    return std::nullopt;
  }
  std::array<ByteBuffer, SHELL_WORDS_KEPT> arguments;
  if (command->id != ShellCommandId::SEED) {
    for (std::size_t i = 0; i < argument_count; ++i) {
      ShellDecoded decoded = shell_decode_word(words.word[i + 1]);
      if (decoded.error != ShellDecodeError::NONE) {
        shell_error(session, shell_decode_message(decoded));
        return std::nullopt;
      }
      arguments[i] = std::move(decoded.text);
    }
  }

  switch (command->id) {
    case ShellCommandId::GET:
      shell_get(session, arguments[0].view());
      break;
    case ShellCommandId::MGET:
      break;  // Run above, from the line's own words.
    case ShellCommandId::PUT:
      shell_put(session, arguments[0].view(), arguments[1].view());
      break;
    case ShellCommandId::SHARD:
      shell_shard(session, arguments[0].view());
      break;
    case ShellCommandId::SEED:
      shell_seed(session, argument_count == 1);
      break;
    case ShellCommandId::INFO:
      shell_info(session);
      break;
    case ShellCommandId::SOURCE:
      return shell_source(session, arguments[0].view());
    case ShellCommandId::LOAD:
      shell_load_file(session, arguments[0].view());
      break;
    case ShellCommandId::CLEAR:
      // As Ctrl-L at the prompt: the cursor home and the screen erased.
      if (isatty(STDOUT_FILENO) == 1) shell_print(session, "\x1b[H\x1b[2J");
      break;
    case ShellCommandId::HELP:
      shell_help(session);
      break;
    case ShellCommandId::QUIT:
      return ShellEnd::DONE;
  }
  return std::nullopt;
}

ShellEnd shell_script_session(ShellSession& session, ShellLineReader& reader) {
  for (;;) {
    const ShellLineStatus status = shell_read_line(reader);
    if (status == ShellLineStatus::END) return ShellEnd::DONE;
    if (status == ShellLineStatus::FAILED) {
      shell_fail(session, "cannot read standard input: " + std::string(std::strerror(reader.error)));
      return ShellEnd::INPUT_FAILED;
    }
    ++session.line_number;
    ShellNext next;
    if (status == ShellLineStatus::TOO_LONG) {
      shell_error(session, "line longer than " + std::to_string(SHELL_LINE_MAX) + " bytes, ignored");
    } else {
      next = shell_run_line(session, reader.line());
    }
    if (const std::optional<ShellEnd> end = shell_finish_line(session)) return *end;
    if (next) return *next;
  }
}

ShellEnd shell_terminal_session(ShellSession& session, std::FILE* terminal_out) {
  for (;;) {
    shell_flush(session);
    shell_clear_interrupt();
    g_continued = 0;
    ShellTerminalLine line;
    const ShellTerminalStatus status = shell_terminal_read(PROMPT, shell_line_interrupted, &line);
    shell_terminal_hold();
    if (status == ShellTerminalStatus::END) {
      std::fputs("\n", terminal_out);  // The end of input left the cursor after the prompt.
      return ShellEnd::DONE;
    }
    ++session.line_number;
    ShellNext next;
    if (status == ShellTerminalStatus::INTERRUPTED) {
      std::fputs("\n", terminal_out);  // A fresh line for the next prompt.
    } else if (status == ShellTerminalStatus::NO_MEMORY) {
      shell_error(session, "out of memory for the line, ignored");
    } else {
      const std::string_view text = shell_strip_carriage_return(line.get());
      if (const int error = shell_terminal_remember(session.history, text); error != 0 && !session.history_failure_said) {
        session.history_failure_said = true;
        shell_fail(session, "the history could not be saved: " + std::string(std::strerror(error)) +
                                " (--no-history keeps none)");
      }
      shell_clear_interrupt();
      if (text.size() > SHELL_LINE_MAX) {
        shell_error(session, "line longer than " + std::to_string(SHELL_LINE_MAX) + " bytes, ignored");
      } else {
        next = shell_run_line(session, text);
      }
    }
    if (const std::optional<ShellEnd> end = shell_finish_line(session)) return *end;
    if (next) return *next;
  }
}

// SECONDS as a whole number of milliseconds: digits, at most three decimals.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  if (text == "none") return SHARD_WAIT_FOREVER;
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (fraction.size() > 3) return std::nullopt;
  std::uint64_t seconds = 0;
  if (!whole.empty()) {
    const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (error != std::errc() || end != whole.data() + whole.size() || seconds > 1'000'000'000) return std::nullopt;
  }
  std::uint64_t milliseconds = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char digit = i < fraction.size() ? fraction[i] : '0';
    if (digit < '0' || digit > '9') return std::nullopt;
    milliseconds = milliseconds * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  const std::uint64_t total = seconds * 1000 + milliseconds;
  if (total == 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

void print_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// A bad command line: what is wrong and where help is, and status 2.
int usage_error(std::string_view message) {
  const std::string text = std::string(PROGRAM) + ": " + std::string(message) + "\nTry '" +
                           std::string(PROGRAM) + " --help' for the options.\n";
  print_to(stderr, text);
  return 2;
}

// The long options, for telling a forgotten `--` (`empty`) from a file.
constexpr std::array<std::string_view, 12> OPTION_NAMES = {
    "--empty", "--index",   "--list",          "--init",    "--load",       "--quiet",
    "--timeout", "--stop-on-error", "--history", "--no-history", "--help", "--version"};

bool is_option_name(std::string_view name) {
  return std::find(OPTION_NAMES.begin(), OPTION_NAMES.end(), name) != OPTION_NAMES.end();
}

// The options, or the exit status when the command line ends the program.
std::optional<int> parse_options(int argc, char** argv, ShellOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The short forms stand alone: -q, -h, -V.
    if (arg == "-q") arg = "--quiet";
    if (arg == "-h") arg = "--help";
    if (arg == "-V") arg = "--version";
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = arg.substr(equals + 1);
    const bool takes_value = name == "--timeout" || name == "--history" || name == "--init";
    if (name == "--load") {
      // Its FILE is optional, so it is only ever given after `=`.
      options.load = std::string(value.value_or("-"));
      if (options.load->empty()) return usage_error("--load= needs the name of a file, or - for standard input");
      continue;
    }
    if (takes_value && !value) {
      if (i + 1 == argc) return usage_error("option " + std::string(name) + " needs a value");
      value = argv[++i];
    } else if (!takes_value && value) {
      return usage_error("option " + std::string(name) + " takes no value");
    }
    if (name == "--empty") {
      options.load_seed = false;
    } else if (name == "--index") {
      options.indexed = true;
    } else if (name == "--list") {
      options.indexed = false;
    } else if (name == "--stop-on-error") {
      options.stop_on_error = true;
    } else if (name == "--quiet") {
      options.quiet = true;
    } else if (name == "--init") {
      if (value->empty()) return usage_error("--init needs the name of a file");
      options.init_files.emplace_back(*value);
    } else if (name == "--no-history") {
      options.history = "";
    } else if (name == "--history") {
      options.history = std::string(*value);
    } else if (name == "--timeout") {
      options.timeout = parse_seconds(*value);
      if (!options.timeout) {
        return usage_error("--timeout needs a number of seconds above 0 (such as 2 or 0.5) or none");
      }
    } else if (name == "--help") {
      print_to(stdout, HELP_TEXT);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    } else if (name == "--version") {
      print_to(stdout, std::string(PROGRAM) + " " + PIPESHARD_VERSION + "\n");
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    } else if (!arg.starts_with('-') && !is_option_name("--" + std::string(name))) {
      const std::string file = shell_encode_text(arg, QUOTED_MAX);
      return usage_error(file + ": the program takes no file operand; to run the commands in it: pipeshard-shell < " +
                         file + " (or --init=" + file + ", then standard input); to store its put lines: --load=" +
                         file);
    } else {
      return usage_error("unknown option " + shell_encode_text(arg, QUOTED_MAX));
    }
  }
  if (options.load && !options.init_files.empty()) return usage_error("--load and --init cannot be combined");
  return std::nullopt;
}

// Where the terminal's history is kept: the option, else $PIPESHARD_HISTORY,
// else ~/.pipeshard_history; empty for none.
std::string shell_history_path(const ShellOptions& options) {
  if (options.history) return *options.history;
  if (const char* path = std::getenv("PIPESHARD_HISTORY")) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/" + std::string(HISTORY_FILE_NAME);
}

// The files of --init, in order, before the first line of standard input;
// how the session ends when one of them ends it.
std::optional<ShellEnd> shell_run_init_files(ShellSession& session, const ShellOptions& options) {
  for (const std::string& file : options.init_files) {
    ShellNext next = shell_source(session, file);
    if (const std::optional<ShellEnd> end = shell_finish_line(session)) next = end;
    if (next) return next;
  }
  return std::nullopt;
}

std::string shell_greeting(const ShellOptions& options) {
  std::string greeting = std::string(PROGRAM) + " " + PIPESHARD_VERSION + ": " + std::to_string(SHARD_COUNT) +
                         (options.indexed ? " shards, " : " shards as lists, ");
  greeting += options.load_seed ? std::to_string(SEED_ENTRY_COUNT) + " seed entries" : "empty";
  return greeting + "; type help for the commands.\n";
}

// Opens the session's pool with `options` into g_pool, its workers swept at
// every end. Nullptr when it could not be had whole, with whatever did start
// killed and reaped and `*error` saying why.
Pool* shell_open_pool(const ShardMapOptions& options, ShardError* error) {
  if (std::atexit(shell_sweep_workers) != 0) {
    *error = ShardError::NO_MEMORY;
    return nullptr;
  }
  std::optional<Pool> opened = Pool::open(options, error);
  if (!opened) return nullptr;
  g_pool = new (std::nothrow) Pool(std::move(*opened));
  if (g_pool == nullptr) {
    *error = ShardError::NO_MEMORY;
    return nullptr;  // The pool opened is closed on the way out.
  }
  g_swept_pool = g_pool->shard_map();
  return g_pool;
}

// The seed dictionary stored in one batch, in table order; true when every
// entry was sent whole.
bool shell_load_seed(Pool& pool) {
  std::array<ShardEntry, SEED_ENTRY_COUNT> entries{};
  for (std::size_t i = 0; i < SEED_ENTRY_COUNT; ++i) entries[i] = {SEED_DICTIONARY[i].key, SEED_DICTIONARY[i].value};
  std::array<ShardError, SEED_ENTRY_COUNT> errors{};
  return pool.put_many(entries, errors) == ShardError::NONE;
}

// --load: the put lines of `path` (standard input for "-") loaded, the
// summary printed, and the exit status: 0 when every entry was stored.
int shell_load_main(ShellSession& session, const std::string& path) {
  const bool from_input = path == "-";
  const int fd = from_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    shell_fail(session, "cannot open " + shell_encode_text(path, QUOTED_MAX) + ": " + std::strerror(errno));
    return 1;
  }
  const bool stored = shell_load(session, fd, from_input ? "" : shell_encode_text(path));
  if (!from_input) close(fd);
  shell_flush(session);
  if (session.output_error != 0) {
    shell_fail(session, "cannot write standard output: " + std::string(std::strerror(session.output_error)));
    return 1;
  }
  return stored && !session.error_output_failed ? 0 : 1;
}

}  // namespace

int shell_main(int argc, char** argv) {
  if (!shell_hold_closed_standard_descriptors()) return 1;
  ShellOptions options;
  if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;
  ShellSession session;

  // Large buffers go back to the system when freed, so the shell's size
  // falls back after a large line or value.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (!shell_take_memory_reserve()) {
    shell_fail(session, "out of memory");
    return 1;
  }

  session.terminal = isatty(STDIN_FILENO) == 1;
  session.stop_on_error = options.stop_on_error;
  session.quiet = options.quiet;
  session.wait.timeout = options.timeout.value_or(session.terminal ? TERMINAL_TIMEOUT : SHARD_WAIT_FOREVER);
  if (session.terminal) session.wait.cancel = &g_interrupt;

  std::optional<ShellLineReader> reader;
  if (!session.terminal && !options.load) {
    reader = shell_line_reader_new(STDIN_FILENO);
    if (!reader) {
      shell_fail(session, "out of memory for the line buffer");
      return 1;
    }
  }

  std::array<bool, ENDING_SIGNALS.size()> ignored{};
  for (std::size_t i = 0; i < ENDING_SIGNALS.size(); ++i) ignored[i] = is_ignored(ENDING_SIGNALS[i]);
  ShardMapOptions pool_options;
  pool_options.shard_count = SHARD_COUNT;
  pool_options.indexed = options.indexed;
  // Requests and replies in runs: a load's batches and mget then cost a
  // fraction of a system call an entry (bench/run, the bulk load), on the
  // same bytes as a call a field.
  pool_options.coalesced = true;
  // Each worker runs the worker program, found beside the shell (installed,
  // ../libexec; in the build tree, its own folder): it holds its shard and
  // none of the shell's memory (the load's block, the history, libedit's).
  pool_options.exec_worker = true;
  ShardError start_error = ShardError::NONE;
  session.pool = shell_open_pool(pool_options, &start_error);
  if (!shell_install_signal_handlers(session.terminal, ignored)) {
    shell_fail(session, "could not install the signal handlers");
    return 1;
  }
  if (session.pool == nullptr && start_error == ShardError::NO_WORKER_PROGRAM) {
    const WorkerProgramFailure failure = worker_program_failure();
    shell_fail(session, "could not start the pool of " + std::to_string(SHARD_COUNT) + " workers: worker program " +
                            shell_encode_text(failure.path) + ": " + std::strerror(failure.error));
    return 1;
  }
  if (session.pool == nullptr) {
    shell_fail(session, "could not start the pool of " + std::to_string(SHARD_COUNT) + " workers (" +
                            shard_error_name(start_error) + ")");
    return 1;
  }
  if (options.load_seed && !shell_load_seed(*session.pool)) {
    shell_fail(session, "could not load the seed dictionary");
    return 1;
  }

  if (options.load) return shell_load_main(session, *options.load);

  ShellEnd end;
  if (session.terminal) {
    // The prompt and the echo go where a person sees them.
    std::FILE* terminal_out = isatty(STDOUT_FILENO) == 1 || isatty(STDERR_FILENO) != 1 ? stdout : stderr;
    if (tcgetattr(STDIN_FILENO, &g_terminal_mode) == 0) {
      g_terminal_hold_mode = g_terminal_mode;
      g_terminal_hold_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
      g_terminal_hold_mode.c_cc[VMIN] = 1;
      g_terminal_hold_mode.c_cc[VTIME] = 0;
      g_terminal_mode_saved = 1;
    }
    static constexpr std::array<std::string_view, SEED_ENTRY_COUNT> seed_keys = [] {
      std::array<std::string_view, SEED_ENTRY_COUNT> keys{};
      for (std::size_t i = 0; i < SEED_ENTRY_COUNT; ++i) {
        const std::string_view key = SEED_DICTIONARY[i].key;
        keys[i] = key == " "    ? "\\s"
                  : key == "\\" ? "\\\\"
                  : key == "\"" ? "\\\""
                  : key == "'"  ? "\\'"
                                : key;
      }
      return keys;
    }();
    session.history.path = shell_history_path(options);
    shell_terminal_start(terminal_out, session.history, {COMMAND_NAMES, seed_keys, SEED_WORDS});
    print_to(terminal_out, shell_greeting(options));
    shell_terminal_hold();
    const std::optional<ShellEnd> init_end = shell_run_init_files(session, options);
    end = init_end ? *init_end : shell_terminal_session(session, terminal_out);
    shell_terminal_release();
  } else {
    const std::optional<ShellEnd> init_end = shell_run_init_files(session, options);
    end = init_end ? *init_end : shell_script_session(session, *reader);
  }
  shell_flush(session);
  if (end == ShellEnd::DONE && session.output_error != 0) {
    shell_fail(session, "cannot write standard output: " + std::string(std::strerror(session.output_error)));
    end = ShellEnd::OUTPUT_FAILED;
  }
  if (end != ShellEnd::DONE || session.any_line_failed || session.error_output_failed) return 1;
  return 0;
}

}  // namespace pipeshard

int main(int argc, char** argv) { return pipeshard::shell_main(argc, argv); }
