// How the shell reads lines and writes keys and values.
//
// A line is split into words at blanks (spaces and tabs). A word that
// begins with a double or single quote runs to the same quote, blanks and
// all, and its text is what the quotes enclose (`"my key"`, `'my key'`); the
// closing quote ends the word. Elsewhere a quote is an ordinary byte
// (`it's`). Inside quotes and out, `\s` stands for a blank, `\\` for a
// backslash, `\"` and `\'` for the quotes, and `\xHH` for the byte with hex
// value HH, which must not be zero; so `""` is the empty text. Every other
// byte stands for itself. Texts are written back in the same form, so
// anything the shell prints can be typed in again.
//
// Nothing here allocates in proportion to its input except into a
// ByteBuffer, whose allocation can fail without ending the program: a long
// line or a large value that cannot be held is an error, not an abort.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "wire/byte_buffer.h"

namespace pipeshard {

// The longest line the shell accepts, without its newline (and without a
// carriage return before the newline).
inline constexpr std::size_t SHELL_LINE_MAX = std::size_t{1} << 20;

enum class ShellLineStatus {
  LINE,      // The reader's `line` holds the next line.
  TOO_LONG,  // The line was longer than SHELL_LINE_MAX; it has been read and dropped.
  END,       // No bytes are left.
  FAILED,    // Reading failed; `error` holds the errno.
};

// Reads lines from a descriptor through a buffer of its own. The line's
// storage is made once, at its largest, so reading never allocates.
struct ShellLineReader {
  int fd = -1;
  ByteBuffer storage;  // SHELL_LINE_MAX + 1 bytes: a line and its carriage return.
  std::size_t line_size = 0;
  ByteBuffer chunk;  // Bytes read ahead of the current line.
  std::size_t chunk_at = 0;
  std::size_t chunk_end = 0;
  bool at_end = false;
  int error = 0;

  std::string_view line() const { return {storage.data.get(), line_size}; }
};

// A reader of `fd`, or nullopt when its buffers cannot be had.
std::optional<ShellLineReader> shell_line_reader_new(int fd);

// Reads the next line into `reader.line()`, without its newline and without a
// carriage return before it. A last line without a newline still counts.
// Zero bytes are kept, for the caller to refuse. A read that a signal
// interrupts is retried unless `interrupted` is given and returns true.
ShellLineStatus shell_read_line(ShellLineReader& reader, bool (*interrupted)() = nullptr);

// Strips one carriage return from the end of `line`: the form a line from a
// terminal takes the same way a line from a file does.
std::string_view shell_strip_carriage_return(std::string_view line);

// The first words of a line, as views into it. No command takes more than
// three words, so the rest are only counted.
inline constexpr std::size_t SHELL_WORDS_KEPT = 4;
struct ShellWords {
  std::array<std::string_view, SHELL_WORDS_KEPT> word;
  std::size_t count = 0;  // All the words of the line, kept or not.
};
ShellWords shell_split_words(std::string_view line);

// Where the word of `line` that starts at `at` (not a blank) ends: at the
// first blank, outside the quotes of a quoted word; at the end of the line
// when its quote is left open (decoding the word then says so).
std::size_t shell_word_end(std::string_view line, std::size_t at);

// Why a word could not be read as a text.
enum class ShellDecodeError {
  NONE,
  NO_MEMORY,           // No buffer for the text could be had.
  TRAILING_BACKSLASH,  // The word ends in a lone backslash.
  BAD_HEX,             // \x is not followed by two hex digits.
  ZERO_BYTE,           // \x00.
  UNKNOWN_ESCAPE,      // A backslash before anything else.
  OPEN_QUOTE,          // A quoted word that no quote closes.
  AFTER_QUOTE,         // Bytes after the closing quote of a quoted word.
};

struct ShellDecoded {
  ShellDecodeError error = ShellDecodeError::NONE;
  ByteBuffer text;  // The text, when error is NONE.
  unsigned char escape = 0;  // For UNKNOWN_ESCAPE: the byte after the backslash.
};

// The text that `word` stands for.
ShellDecoded shell_decode_word(std::string_view word);

// A one-line explanation of `decoded`'s error, with the fix.
std::string shell_decode_message(const ShellDecoded& decoded);
std::string shell_decode_message(ShellDecodeError error, unsigned char escape);

// A word decoded where it stands: the text is never longer than its word,
// so it is written over the word's first bytes. With `zero_allowed`, \x00
// stands for a zero byte, left for the store to refuse (a bulk load counts
// such an entry among the store's refusals rather than as a bad line).
struct ShellDecodedInPlace {
  ShellDecodeError error = ShellDecodeError::NONE;
  std::size_t size = 0;      // The text's length, when error is NONE.
  unsigned char escape = 0;  // For UNKNOWN_ESCAPE: the byte after the backslash.
};
ShellDecodedInPlace shell_decode_in_place(char* word, std::size_t size, bool zero_allowed);

// One line of a bulk load: `put KEY VALUE`, a line to skip (blank or a
// comment), or a bad line. Parsed and decoded in place, without allocating,
// so that a load costs no heap traffic per line; `key` and `value` point
// into the line. Zero bytes, raw or \x00, are kept for the store to refuse.
enum class ShellPutLineKind { PUT, SKIPPED, NOT_A_PUT, BAD_WORD };
struct ShellPutLine {
  ShellPutLineKind kind = ShellPutLineKind::SKIPPED;
  std::string_view key;
  std::string_view value;
  ShellDecodeError error = ShellDecodeError::NONE;  // For BAD_WORD.
  unsigned char escape = 0;
};
ShellPutLine shell_parse_put_line(char* line, std::size_t size);

// Where encoded text goes, a piece at a time.
struct ShellTextSink {
  void (*write)(void* context, std::string_view piece);
  void* context;
};

// Writes the word that stands for `text` to `sink`: the form
// shell_decode_word reads back. Printable ASCII and valid printable UTF-8
// stay as they are, except the backslash; blanks, control characters,
// invisible or formatting characters and bytes outside a valid sequence are
// escaped byte by byte. The empty text is `""`; a text that would read as a
// quoted word (its first byte a quote) or as the shell's marker `(missing)`
// has its first byte escaped. Allocates nothing.
void shell_write_text(std::string_view text, ShellTextSink sink);

// shell_write_text into a string, for short texts such as keys in messages.
// A text longer than `limit` bytes is cut there and ends in `...`.
std::string shell_encode_text(std::string_view text, std::size_t limit = SHELL_LINE_MAX);

}  // namespace pipeshard
