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
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "driver/driver.h"
#include "driver/seed_dictionary.h"
#include "wire/key_hash.h"
#include "shard_map/shard_map.h"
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
    "usage: pipeshard-shell [OPTION]...\n"
    "Starts a pool of 4 shard workers, loads the seed dictionary into it and runs\n"
    "the commands on standard input, one a line. At a terminal, lines can be edited\n"
    "and recalled, Tab completes commands and seed keys, Ctrl-C drops the line or\n"
    "the request under way, and Ctrl-D or quit leaves. Type help for the commands.\n"
    "\n"
    "options:\n"
    "  --empty            start with an empty store: no seed dictionary\n"
    "  --index            each worker keeps a hash index beside its list, so that a\n"
    "                     lookup costs the same however many entries its shard holds\n"
    "  --timeout=SECONDS  how long a request may wait for its worker (decimals\n"
    "                     allowed; none waits as long as the worker lives): 5 at a\n"
    "                     terminal, none otherwise\n"
    "  --stop-on-error    without a terminal: stop at the first line that fails\n"
    "  --history=FILE     keep the terminal's history of lines in FILE (default:\n"
    "                     $PIPESHARD_HISTORY, else ~/.pipeshard_history; an empty\n"
    "                     FILE keeps none)\n"
    "  --no-history       keep no history\n"
    "  --help             print this text and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Without a terminal there is no prompt and each error names its line.\n"
    "exit status: 0 when every line succeeded; 1 when a line failed (without a\n"
    "terminal), the pool could not be started, or input or output failed; 2 for a\n"
    "bad option.\n";

enum class ShellCommandId { GET, PUT, SHARD, SEED, HELP, QUIT };

struct ShellCommand {
  ShellCommandId id;
  std::string_view name;
  std::size_t min_arguments;
  std::size_t max_arguments;
  std::string_view usage;
  std::string_view summary;
};

constexpr std::array<ShellCommand, 7> SHELL_COMMANDS = {{
    {ShellCommandId::GET, "get", 1, 1, "get KEY", "print the value of KEY, or (missing)"},
    {ShellCommandId::PUT, "put", 2, 2, "put KEY VALUE", "store VALUE under KEY and name its shard"},
    {ShellCommandId::SHARD, "shard", 1, 1, "shard KEY", "print the word hash of KEY and its shard"},
    {ShellCommandId::SEED, "seed", 0, 1, "seed [all]",
     "count the seed entries found on each shard; all lists them"},
    {ShellCommandId::HELP, "help", 0, 0, "help", "print this text"},
    {ShellCommandId::QUIT, "quit", 0, 0, "quit", "end the session (so do exit and the end of input)"},
    {ShellCommandId::QUIT, "exit", 0, 0, "exit", "the same as quit"},
}};
static_assert(SHELL_COMMANDS.size() < SHELL_WORDS_KEPT + 4);
constexpr std::array<std::string_view, SHELL_COMMANDS.size()> COMMAND_NAMES = [] {
  std::array<std::string_view, SHELL_COMMANDS.size()> names{};
  for (std::size_t i = 0; i < SHELL_COMMANDS.size(); ++i) names[i] = SHELL_COMMANDS[i].name;
  return names;
}();
constexpr std::array<std::string_view, 1> SEED_WORDS = {"all"};

// The signals that end a session. Each sweeps the workers first. At a
// terminal SIGINT does not end it: it drops the line or the request.
constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Set by SIGINT at a terminal; a request given it as its cancel flag ends.
volatile std::sig_atomic_t g_interrupt = 0;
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

// Sweeps, puts the terminal back, then gives the signal its default action
// and raises it again: it stays blocked while the handler runs and,
// delivered as the handler returns, ends the process the way it would have
// without a handler.
extern "C" void shell_end_on_signal(int signal_number) {
  kill_workers();
  if (g_terminal_mode_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_mode);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

extern "C" void shell_interrupt(int) { g_interrupt = 1; }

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

// A closed standard descriptor gets /dev/null opened the wrong way round, so
// that the shell's own descriptors never take its number and every read or
// write on it still fails with EBADF, as it would have closed.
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
// are allocated so that their failure is an error of its own.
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
  bool indexed = false;
  std::optional<std::chrono::milliseconds> timeout;  // Unset: the default for the input.
  bool stop_on_error = false;
  std::optional<std::string> history;  // Unset: the default; empty: none.
};

struct ShellSession {
  bool terminal = false;
  bool stop_on_error = false;
  ShardWait wait;
  std::uint64_t line_number = 0;
  bool line_failed = false;
  bool any_line_failed = false;
  int output_error = 0;  // The errno of the first failed write to standard output.
  bool error_output_failed = false;
};

ShellSession g_session;

void shell_print(std::string_view text) {
  if (g_session.output_error != 0 || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    g_session.output_error = errno != 0 ? errno : EIO;
  }
}

void shell_print_text(std::string_view text) {
  shell_write_text(text, {[](void*, std::string_view piece) { shell_print(piece); }, nullptr});
}

void shell_flush() {
  errno = 0;
  if (std::fflush(stdout) != 0 && g_session.output_error == 0) {
    g_session.output_error = errno != 0 ? errno : EIO;
  }
}

void shell_write_error(std::string_view text) {
  shell_flush();  // Whatever came before it on standard output comes first.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
    g_session.error_output_failed = true;
  }
}

// One line on standard error that does not belong to an input line.
void shell_fail(std::string_view message) {
  shell_write_error("error: " + std::string(message) + "\n");
}

// One line on standard error for the line being run, which has failed.
// Without a terminal it names the line.
void shell_error(std::string_view message) {
  g_session.line_failed = true;
  std::string text = "error: ";
  if (!g_session.terminal) text += "line " + std::to_string(g_session.line_number) + ": ";
  shell_write_error(text + std::string(message) + "\n");
}

std::string shard_name(std::uint64_t shard) { return "shard " + std::to_string(shard); }

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// What went wrong with a request, in a few words.
std::string shell_failure_detail(ShardError error) {
  std::string detail = shard_error_name(error);
  switch (error) {
    case ShardError::TIMED_OUT:
      if (g_interrupt != 0) return detail + " (interrupted)";
      if (g_session.wait.timeout >= std::chrono::milliseconds::zero()) {
        return detail + " after " + seconds_text(g_session.wait.timeout);
      }
      return detail;
    case ShardError::BROKEN:
      return detail + " (an earlier request to it failed part-way)";
    default:
      return detail;
  }
}

struct KeyRoute {
  std::uint64_t hash;
  std::uint64_t shard;
};

// The shard the client operations send `key` to: the word hash of its padded
// form, modulo the shard count. Nullopt when memory for the padding is short.
std::optional<KeyRoute> shell_route(std::string_view key) {
  const std::optional<ByteBuffer> padded = pad_key(key, KEY_UNIT);
  if (!padded) return std::nullopt;
  const std::uint64_t hash = key_word_hash(padded->bytes());
  return KeyRoute{hash, key_shard(padded->bytes(), SHARD_COUNT)};
}

void shell_get(std::string_view key) {
  const ShardResult result = shard_map_get(g_shard_map, key, g_session.wait);
  if (result.error == ShardError::NO_MEMORY) return shell_error("out of memory for the reply of " + shard_name(result.shard));
  if (result.error != ShardError::NONE) {
    return shell_error(shard_name(result.shard) + " did not answer: " + shell_failure_detail(result.error));
  }
  if (!result.found) return shell_print("(missing)\n");
  shell_print_text(result.value.view());
  shell_print("\n");
}

void shell_put(std::string_view key, std::string_view value) {
  const ShardResult result = shard_map_put(g_shard_map, key, value, g_session.wait);
  if (result.error == ShardError::NO_MEMORY) return shell_error("not stored: out of memory");
  if (result.error != ShardError::NONE) {
    return shell_error("not stored: " + shard_name(result.shard) + ": " + shell_failure_detail(result.error));
  }
  shell_print("stored on " + shard_name(result.shard) + "\n");
}

void shell_shard(std::string_view key) {
  const std::optional<KeyRoute> route = shell_route(key);
  if (!route) return shell_error("out of memory");
  char hash[32];
  std::snprintf(hash, sizeof hash, "0x%08" PRIx64, route->hash);
  shell_print("hash " + std::string(hash) + " " + shard_name(route->shard) + "\n");
}

// The seed entries read back from their workers, in the order of the keys'
// bytes: how many were found on each shard and, with `list`, each entry.
void shell_seed(bool list) {
  std::array<const SeedEntry*, SEED_ENTRY_COUNT> entries{};
  for (std::size_t i = 0; i < SEED_ENTRY_COUNT; ++i) entries[i] = &SEED_DICTIONARY[i];
  std::sort(entries.begin(), entries.end(),
            [](const SeedEntry* a, const SeedEntry* b) { return a->key < b->key; });

  std::array<std::size_t, SHARD_COUNT> found_on{};
  std::size_t found = 0;
  std::size_t unanswered = 0;
  std::string first_failure;
  for (const SeedEntry* entry : entries) {
    if (g_interrupt != 0) return shell_error("seed interrupted");
    const ShardResult result = shard_map_get(g_shard_map, entry->key, g_session.wait);
    if (result.error != ShardError::NONE && first_failure.empty()) {
      first_failure = shard_name(result.shard) + ": " + shell_failure_detail(result.error);
    }
    if (result.error != ShardError::NONE) ++unanswered;
    if (result.error == ShardError::NONE && result.found) {
      ++found_on[result.shard];
      ++found;
    }
    if (!list) continue;
    shell_print_text(entry->key);
    shell_print(" ");
    if (result.error != ShardError::NONE) {
      shell_print("(no reply)");
    } else if (!result.found) {
      shell_print("(missing)");
    } else {
      shell_print_text(result.value.view());
    }
    shell_print(" ");
    shell_print(shard_name(result.shard));
    shell_print("\n");
  }
  std::string counts = "found " + std::to_string(found) + " of " + std::to_string(SEED_ENTRY_COUNT);
  for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) {
    counts += shard == 0 ? ": " : ", ";
    counts += std::to_string(found_on[shard]) + " on " + shard_name(shard);
  }
  shell_print(counts + "\n");
  if (unanswered != 0) {
    shell_error(std::to_string(unanswered) + " seed lookups got no reply (the first: " + first_failure + ")");
  }
}

void shell_help() {
  shell_print("commands:\n");
  for (const ShellCommand& command : SHELL_COMMANDS) {
    std::string line = "  " + std::string(command.usage);
    line.resize(18, ' ');
    shell_print(line + std::string(command.summary) + "\n");
  }
  shell_print(
      "in a KEY or VALUE: \\s is a blank, \\\\ a backslash, \\xHH the byte HH (not 00),\n"
      "and \"\" alone is the empty text; values are printed the same way\n");
  if (g_session.terminal) {
    shell_print(
        "keys: Left and Right move in the line, Up and Down recall earlier lines, Tab\n"
        "completes, Ctrl-L clears the screen, Ctrl-C drops the line or the request\n"
        "under way, Ctrl-D on an empty line leaves\n");
  }
}

const ShellCommand* shell_find_command(std::string_view name) {
  for (const ShellCommand& command : SHELL_COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string shell_unknown_command(std::string_view word) {
  std::string message = "unknown command \"" + shell_encode_text(word, QUOTED_MAX) + "\"";
  std::string lower(word.substr(0, QUOTED_MAX));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (const ShellCommand* command = shell_find_command(lower)) {
    return message + "; commands are lower case: " + std::string(command->name);
  }
  return message + "; try help";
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
  // The last word the command takes runs on to the end of the line.
  const std::string_view last = words.word[command.max_arguments];
  std::string_view rest = line.substr(static_cast<std::size_t>(last.data() - line.data()));
  rest = rest.substr(0, rest.find_last_not_of(" \t") + 1);
  message += "; use \\s for a blank inside a word";
  if (rest.size() > QUOTED_MAX) return message;
  std::string fixed(command.name);
  // Appended piece by piece: g++ 12 takes `" " + std::string(...)` here for an
  // overlapping copy and warns (-Wrestrict) in optimised builds.
  for (std::size_t i = 1; i < command.max_arguments; ++i) {
    fixed += ' ';
    fixed += words.word[i];
  }
  fixed += ' ';
  for (const char c : rest) {
    if (c == ' ') {
      fixed += "\\s";
    } else if (c == '\t') {
      fixed += "\\x09";
    } else {
      fixed += c;
    }
  }
  return message + ", as in: " + fixed;
}

enum class ShellNext { GO_ON, QUIT };

ShellNext shell_run_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    shell_error("the line holds a zero byte, which no key or value may hold");
    return ShellNext::GO_ON;
  }
  const ShellWords words = shell_split_words(line);
  if (words.count == 0) return ShellNext::GO_ON;
  const ShellCommand* command = shell_find_command(words.word[0]);
  if (command == nullptr) {
    shell_error(shell_unknown_command(words.word[0]));
    return ShellNext::GO_ON;
  }
  const std::size_t argument_count = words.count - 1;
  const bool seed_word_ok = command->id != ShellCommandId::SEED || argument_count == 0 || words.word[1] == "all";
  if (argument_count < command->min_arguments || argument_count > command->max_arguments || !seed_word_ok) {
    shell_error(shell_usage_error(*command, line, words));
    return ShellNext::GO_ON;
  }
  std::array<ByteBuffer, SHELL_WORDS_KEPT> arguments;
  if (command->id != ShellCommandId::SEED) {
    for (std::size_t i = 0; i < argument_count; ++i) {
      ShellDecoded decoded = shell_decode_word(words.word[i + 1]);
      if (decoded.error != ShellDecodeError::NONE) {
        shell_error(shell_decode_message(decoded));
        return ShellNext::GO_ON;
      }
      arguments[i] = std::move(decoded.text);
    }
  }

  switch (command->id) {
    case ShellCommandId::GET:
      shell_get(arguments[0].view());
      break;
    case ShellCommandId::PUT:
      shell_put(arguments[0].view(), arguments[1].view());
      break;
    case ShellCommandId::SHARD:
      shell_shard(arguments[0].view());
      break;
    case ShellCommandId::SEED:
      shell_seed(argument_count == 1);
      break;
    case ShellCommandId::HELP:
      shell_help();
      break;
    case ShellCommandId::QUIT:
      return ShellNext::QUIT;
  }
  return ShellNext::GO_ON;
}

// What ended a session's reading: the caller turns it into the exit status.
enum class ShellEnd { DONE, STOPPED, INPUT_FAILED, OUTPUT_FAILED };

// After each line: a failed write ends the session, a failed line counts
// against the exit status, and memory lent to the line is taken back.
std::optional<ShellEnd> shell_finish_line() {
  shell_flush();
  if (g_memory_was_short) {
    g_memory_was_short = false;
    if (!shell_take_memory_reserve()) shell_error("memory is short; the next line may fail");
  }
  if (g_session.output_error != 0) {
    shell_fail("cannot write standard output: " + std::string(std::strerror(g_session.output_error)));
    return ShellEnd::OUTPUT_FAILED;
  }
  if (g_session.error_output_failed) return ShellEnd::OUTPUT_FAILED;
  if (g_session.line_failed && !g_session.terminal) {
    g_session.any_line_failed = true;
    if (g_session.stop_on_error) return ShellEnd::STOPPED;
  }
  g_session.line_failed = false;
  return std::nullopt;
}

ShellEnd shell_script_session(ShellLineReader& reader) {
  for (;;) {
    const ShellLineStatus status = shell_read_line(reader);
    if (status == ShellLineStatus::END) return ShellEnd::DONE;
    if (status == ShellLineStatus::FAILED) {
      shell_fail("cannot read standard input: " + std::string(std::strerror(reader.error)));
      return ShellEnd::INPUT_FAILED;
    }
    ++g_session.line_number;
    ShellNext next = ShellNext::GO_ON;
    if (status == ShellLineStatus::TOO_LONG) {
      shell_error("line longer than " + std::to_string(SHELL_LINE_MAX) + " bytes, ignored");
    } else {
      next = shell_run_line(reader.line());
    }
    if (const std::optional<ShellEnd> end = shell_finish_line()) return *end;
    if (next == ShellNext::QUIT) return ShellEnd::DONE;
  }
}

ShellEnd shell_terminal_session(std::FILE* terminal_out) {
  for (;;) {
    shell_flush();
    g_interrupt = 0;
    g_continued = 0;
    ShellTerminalLine line;
    const ShellTerminalStatus status = shell_terminal_read(PROMPT, shell_line_interrupted, &line);
    shell_terminal_hold();
    if (status == ShellTerminalStatus::END) {
      std::fputs("\n", terminal_out);  // The end of input left the cursor after the prompt.
      return ShellEnd::DONE;
    }
    ++g_session.line_number;
    ShellNext next = ShellNext::GO_ON;
    if (status == ShellTerminalStatus::INTERRUPTED) {
      std::fputs("\n", terminal_out);  // A fresh line for the next prompt.
    } else if (status == ShellTerminalStatus::NO_MEMORY) {
      shell_error("out of memory for the line, ignored");
    } else {
      const std::string_view text = shell_strip_carriage_return(line.get());
      // Said once: a history that cannot be saved stays so, and the session
      // is worth more than a warning on every line.
      static bool history_failure_said = false;
      if (const int error = shell_terminal_remember(text); error != 0 && !history_failure_said) {
        history_failure_said = true;
        shell_fail("the history could not be saved: " + std::string(std::strerror(error)) +
                   " (--no-history keeps none)");
      }
      g_interrupt = 0;
      if (text.size() > SHELL_LINE_MAX) {
        shell_error("line longer than " + std::to_string(SHELL_LINE_MAX) + " bytes, ignored");
      } else {
        next = shell_run_line(text);
      }
    }
    if (const std::optional<ShellEnd> end = shell_finish_line()) return *end;
    if (next == ShellNext::QUIT) return ShellEnd::DONE;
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

// The options, or the exit status when the command line ends the program.
std::optional<int> parse_options(int argc, char** argv, ShellOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = arg.substr(equals + 1);
    const bool takes_value = name == "--timeout" || name == "--history";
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
    } else if (name == "--stop-on-error") {
      options.stop_on_error = true;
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
    } else {
      return usage_error("unknown option " + shell_encode_text(arg, QUOTED_MAX));
    }
  }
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

std::string shell_greeting(const ShellOptions& options) {
  std::string greeting = std::string(PROGRAM) + " " + PIPESHARD_VERSION + ": " + std::to_string(SHARD_COUNT) +
                         (options.indexed ? " indexed shards, " : " shards, ");
  greeting += options.load_seed ? std::to_string(SEED_ENTRY_COUNT) + " seed entries" : "empty";
  return greeting + "; type help for the commands.\n";
}

}  // namespace

int shell_main(int argc, char** argv) {
  if (!shell_hold_closed_standard_descriptors() || !pipeshard_open_standard_descriptors()) return 1;
  ShellOptions options;
  if (const std::optional<int> status = parse_options(argc, argv, options)) return *status;

  // Large buffers go back to the system when freed, so the shell's size
  // falls back after a large line or value.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (!shell_take_memory_reserve()) {
    shell_fail("out of memory");
    return 1;
  }

  g_session.terminal = isatty(STDIN_FILENO) == 1;
  g_session.stop_on_error = options.stop_on_error;
  g_session.wait.timeout = options.timeout.value_or(g_session.terminal ? TERMINAL_TIMEOUT : SHARD_WAIT_FOREVER);
  if (g_session.terminal) g_session.wait.cancel = &g_interrupt;

  std::optional<ShellLineReader> reader;
  if (!g_session.terminal) {
    reader = shell_line_reader_new(STDIN_FILENO);
    if (!reader) {
      shell_fail("out of memory for the line buffer");
      return 1;
    }
  }

  std::array<bool, ENDING_SIGNALS.size()> ignored{};
  for (std::size_t i = 0; i < ENDING_SIGNALS.size(); ++i) ignored[i] = is_ignored(ENDING_SIGNALS[i]);
  ShardMapOptions pool_options;
  pool_options.shard_count = SHARD_COUNT;
  pool_options.indexed = options.indexed;
  ShardError start_error = ShardError::NONE;
  ShardMap* map = pipeshard_start(pool_options, &start_error);
  if (!shell_install_signal_handlers(g_session.terminal, ignored)) {
    shell_fail("could not install the signal handlers");
    return 1;
  }
  if (map == nullptr) {
    shell_fail("could not start the pool of " + std::to_string(SHARD_COUNT) + " workers (" +
               shard_error_name(start_error) + ")");
    return 1;
  }
  if (options.load_seed && !seed_dictionary_load()) {
    shell_fail("could not load the seed dictionary");
    return 1;
  }

  ShellEnd end;
  if (g_session.terminal) {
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
        keys[i] = key == " " ? "\\s" : key == "\\" ? "\\\\" : key;
      }
      return keys;
    }();
    shell_terminal_start(terminal_out, shell_history_path(options), {COMMAND_NAMES, seed_keys, SEED_WORDS});
    print_to(terminal_out, shell_greeting(options));
    shell_terminal_hold();
    end = shell_terminal_session(terminal_out);
    shell_terminal_release();
  } else {
    end = shell_script_session(*reader);
  }
  shell_flush();
  if (end == ShellEnd::DONE && g_session.output_error != 0) {
    shell_fail("cannot write standard output: " + std::string(std::strerror(g_session.output_error)));
    end = ShellEnd::OUTPUT_FAILED;
  }
  if (end != ShellEnd::DONE || g_session.any_line_failed || g_session.error_output_failed) return 1;
  return 0;
}

}  // namespace pipeshard

int main(int argc, char** argv) { return pipeshard::shell_main(argc, argv); }
