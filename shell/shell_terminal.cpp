#include "shell/shell_terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <editline/readline.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace pipeshard {

namespace {

// The globals here are reached by libedit's callbacks (completing a word,
// reading a key), which take no argument of ours.
ShellTerminalWords g_words;

// The candidates of the completion under way, handed out one per call.
std::span<const std::string_view> g_candidates;
std::size_t g_next_candidate = 0;

char* shell_next_candidate(const char* text, int state) {
  if (state == 0) g_next_candidate = 0;
  const std::string_view typed(text);
  while (g_next_candidate < g_candidates.size()) {
    const std::string_view candidate = g_candidates[g_next_candidate++];
    if (candidate.substr(0, typed.size()) == typed) return strndup(candidate.data(), candidate.size());
  }
  return nullptr;
}

bool (*g_interrupted)() = nullptr;
sigset_t g_key_wait_mask;

// The next key, as a character of the locale's encoding (libedit's
// readline interface takes the int for a wide character), or -1 at the end
// of input, on an error, or when a signal is to drop the line: libedit then
// ends the line without it.
int shell_terminal_getc(std::FILE* in) {
  const int fd = fileno(in);
  std::mbstate_t state{};
  for (;;) {
    if (g_interrupted()) return -1;
    pollfd key{fd, POLLIN, 0};
    const int ready = ppoll(&key, 1, nullptr, &g_key_wait_mask);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;
    wchar_t character;
    const std::size_t length = std::mbrtowc(&character, &byte, 1, &state);
    if (length == static_cast<std::size_t>(-2)) continue;  // More bytes of the character to come.
    if (length == static_cast<std::size_t>(-1)) {
      state = {};  // Not a character of the encoding: dropped, as libedit drops one.
      continue;
    }
    return static_cast<int>(character);
  }
}

// No completion at all: libedit would otherwise offer file names.
char* shell_no_candidate(const char*, int) { return nullptr; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Completes the word under the cursor: the first word from the commands, the
// next from the keys after get, put and shard, every later one from the keys
// after mget, `all` after seed, and a file's name after source and load.
char** shell_complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;
  const std::string_view before(rl_line_buffer, static_cast<std::size_t>(start));
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < before.size();) {
    if (is_blank(before[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < before.size() && !is_blank(before[end])) ++end;
    words.push_back(before.substr(at, end - at));
    at = end;
  }
  g_candidates = {};
  if (words.empty()) {
    g_candidates = g_words.commands;
  } else if (words.size() == 1 && (words[0] == "get" || words[0] == "put" || words[0] == "shard")) {
    g_candidates = g_words.keys;
  } else if (!words.empty() && words[0] == "mget") {
    g_candidates = g_words.keys;
  } else if (words.size() == 1 && words[0] == "seed") {
    g_candidates = g_words.seed_words;
  } else if (words.size() == 1 && (words[0] == "source" || words[0] == "load")) {
    return rl_completion_matches(text, rl_filename_completion_function);
  }
  if (g_candidates.empty()) return nullptr;
  return rl_completion_matches(text, shell_next_candidate);
}

}  // namespace

void ShellLineFree::operator()(char* line) const noexcept { std::free(line); }

void shell_terminal_start(std::FILE* out, const ShellHistory& history, ShellTerminalWords words) {
  // libedit reads keys as characters of the locale's encoding and drops
  // bytes that are not: in the C locale, every byte above 0x7F. Keys and
  // values are bytes, and terminals send UTF-8, so it reads UTF-8 when the
  // locale names no other multibyte encoding.
  if (std::setlocale(LC_CTYPE, "") == nullptr || MB_CUR_MAX == 1) std::setlocale(LC_CTYPE, "C.UTF-8");
  g_words = words;
  rl_readline_name = "pipeshard";  // For settings of its own in ~/.editrc.
  rl_instream = stdin;
  rl_outstream = out;
  rl_catch_signals = 0;
  rl_getc_function = shell_terminal_getc;
  rl_initialize();
  // Words break at blanks only, as the shell reads them: a seed key may be
  // any punctuation character.
  static char word_breaks[] = " \t";
  rl_completer_word_break_characters = word_breaks;
  rl_basic_word_break_characters = word_breaks;
  rl_attempted_completion_function = shell_complete;
  rl_completion_entry_function = shell_no_candidate;
  stifle_history(SHELL_HISTORY_ENTRIES);
  if (!history.path.empty()) read_history(history.path.c_str());
}

ShellTerminalStatus shell_terminal_read(const char* prompt, bool (*interrupted)(), ShellTerminalLine* line) {
  g_interrupted = interrupted;
  // SIGINT and SIGCONT wait while libedit works and are taken only in the
  // wait for a key, so that one never comes between a look at the flags and
  // the wait (it would then be seen only at the next key).
  sigset_t line_signals;
  sigset_t old_mask;
  sigemptyset(&line_signals);
  sigaddset(&line_signals, SIGINT);
  sigaddset(&line_signals, SIGCONT);
  sigprocmask(SIG_BLOCK, &line_signals, &old_mask);
  g_key_wait_mask = old_mask;
  sigdelset(&g_key_wait_mask, SIGINT);
  sigdelset(&g_key_wait_mask, SIGCONT);
  errno = 0;
  line->reset(readline(prompt));
  const int read_error = errno;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (*line) return ShellTerminalStatus::LINE;
  if (interrupted()) return ShellTerminalStatus::INTERRUPTED;
  errno = read_error;
  if (errno == ENOMEM) return ShellTerminalStatus::NO_MEMORY;
  return ShellTerminalStatus::END;
}

int shell_terminal_remember(ShellHistory& history, std::string_view line) {
  if (line.size() > SHELL_HISTORY_LINE_MAX || line == history.last_remembered) return 0;
  if (line.find_first_not_of(" \t") == std::string_view::npos) return 0;
  history.last_remembered.assign(line);
  add_history(history.last_remembered.c_str());
  if (history.path.empty()) return 0;
  // The history holds what was typed into the store: for its owner alone.
  const mode_t old_mask = umask(077);
  const int error = write_history(history.path.c_str());
  umask(old_mask);
  return error;
}

}  // namespace pipeshard
