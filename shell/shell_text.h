// How the shell reads and writes keys and values.
//
// A line is split into words at blanks (spaces and tabs). In a key or value
// word, `\s` stands for a blank, `\\` for a backslash and `\xHH` for the byte
// with hex value HH, which must not be zero; the word `""` alone is the empty
// text. Every other byte stands for itself. Texts are written back in the
// same form, so anything the shell prints can be typed in again.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest line the shell accepts, without its newline.
inline constexpr std::size_t SHELL_LINE_MAX = std::size_t{1} << 20;

enum class ShellLineStatus {
  LINE,      // `line` holds the next line.
  TOO_LONG,  // The line was longer than SHELL_LINE_MAX; it has been read and dropped.
  END,       // No bytes are left.
};

// Reads the next line from `in` into `line`, without its newline and without a
// carriage return before it. A last line without a newline still counts.
// Zero bytes are kept, for the caller to refuse.
ShellLineStatus shell_read_line(std::FILE* in, std::string& line);

// The words of `line`, in order, as views into it.
std::vector<std::string_view> shell_split_words(std::string_view line);

// The text that `word` stands for, or nullopt with `*error` set to a one-line
// explanation when the word holds a bad escape.
std::optional<std::string> shell_decode_word(std::string_view word, std::string* error);

// The word that stands for `text`: the form shell_decode_word reads back.
// Printable ASCII stays as it is, except the backslash; the blank and every
// other byte are escaped. The empty text is `""`; a text that could be read as
// one of the shell's own markers (`""`, `(missing)`) has its first byte escaped.
std::string shell_encode_text(std::string_view text);
