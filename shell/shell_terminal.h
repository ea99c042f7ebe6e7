// The shell at a terminal: lines read through libedit, with editing, a history
// kept in a file across sessions, and Tab completion of the commands and the
// seed keys. Used only when standard input is a terminal.
#pragma once

#include <csignal>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pipeshard {

// Lines longer than this are run but not kept in the history, which is
// rewritten whole after every line.
inline constexpr std::size_t SHELL_HISTORY_LINE_MAX = 4096;
inline constexpr int SHELL_HISTORY_ENTRIES = 1000;

struct ShellTerminalWords {
  std::span<const std::string_view> commands;  // Completed as the first word.
  std::span<const std::string_view> keys;      // Completed after get, put, shard and mget.
  std::span<const std::string_view> seed_words;  // Completed after seed.
  // After source and load, the names of files are completed.
};

// Where the history is kept, and the line last added to it.
struct ShellHistory {
  std::string path;  // Empty: none is kept.
  std::string last_remembered;
};

// Sets libedit up to read standard input and write its prompt and echo to
// `out`, and loads the history from `history.path` (a missing file is an
// empty history). libedit's own signal handling is left off: the shell's
// handlers decide what a signal does.
void shell_terminal_start(std::FILE* out, const ShellHistory& history, ShellTerminalWords words);

struct ShellLineFree {
  void operator()(char* line) const noexcept;
};
using ShellTerminalLine = std::unique_ptr<char, ShellLineFree>;

enum class ShellTerminalStatus {
  LINE,         // A line was entered.
  INTERRUPTED,  // A signal came while the line was typed: the line is dropped.
  NO_MEMORY,    // The line could not be held.
  END,          // Ctrl-D on an empty line, or the terminal is gone.
};

// Reads one line after `prompt`. `interrupted` says whether a signal that
// ended the wait for a key (a handler installed without SA_RESTART) meant
// to drop the line.
ShellTerminalStatus shell_terminal_read(const char* prompt, bool (*interrupted)(), ShellTerminalLine* line);

// Adds `line` to the history and rewrites the history file (owner-only
// permissions). Blank lines, lines longer than SHELL_HISTORY_LINE_MAX and a
// repeat of the line before are left out. Returns 0, or the errno of a
// failed write.
int shell_terminal_remember(ShellHistory& history, std::string_view line);

}  // namespace pipeshard
