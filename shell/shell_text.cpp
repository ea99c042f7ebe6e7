/*
 * Turns raw input into shell words and back. A reader pulls lines from a descriptor in fixed
 * chunks into storage made once. A splitter finds where words end by blanks and quotes. The
 * decoders undo quotes and backslash escapes over the word's own bytes: shell_decode_word first
 * copies the word into a ByteBuffer of its size, while shell_parse_put_line decodes its key and
 * value inside the line itself. The writer goes the other way, escaping every byte it would not
 * show and handing runs of shown bytes to a sink in the form the decoders read.
 */
#include "shell/shell_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace pipeshard {

namespace {

constexpr std::string_view EMPTY_WORD = "\"\"";
constexpr std::string_view MISSING_WORD = "(missing)";
constexpr char HEX_DIGITS[] = "0123456789abcdef";
// 64 << 10 is 65536 bytes per read; the unused tail of a chunk stays in the reader and starts the
// next line.
constexpr std::size_t READ_CHUNK = std::size_t{64} << 10;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_quote(char c) { return c == '"' || c == '\''; }

// What a backslash stands before for itself: a quote, so that `\"` closes
// no quoted word, and the backslash.
bool is_taken_by_backslash(char c) { return is_quote(c) || c == '\\'; }

// Where the quoted word at the start of `word` closes: the index of its
// closing quote, or npos when none does.
std::size_t closing_quote(std::string_view word) {
  // Starts past the opening quote and matches only that same quote, so a single quote inside
  // double quotes is text; for `"a\"b"` the backslash at 2 skips the quote at 3, and the quote at
  // 5 closes.
  for (std::size_t at = 1; at < word.size(); ++at) {
    if (word[at] == '\\' && at + 1 < word.size() && is_taken_by_backslash(word[at + 1])) {
      ++at;
    } else if (word[at] == word[0]) {
      return at;
    }
  }
  return std::string_view::npos;
}

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters beyond ASCII that are escaped although their UTF-8 is valid:
// they do not show, or show as a blank, or reorder or join what is around
// them, so a word holding one would not read back as it looks. C1 controls,
// the no-break and other spaces, soft hyphen, invisible fillers and joiners,
// direction marks and embeddings, the byte order mark, noncharacters, tags
// and the private use areas.
constexpr CodeRange ESCAPED_CODES[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x34F, 0x34F},     {0x61C, 0x61C},
    {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0x3164, 0x3164},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

constexpr bool is_escaped_code(std::uint32_t code) {
  if ((code & 0xFFFE) == 0xFFFE) return true;  // U+FFFE, U+FFFF and their like in every plane.
  for (const CodeRange& range : ESCAPED_CODES) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}
static_assert(is_escaped_code(0xA0) && is_escaped_code(0x200B) && is_escaped_code(0x10FFFF));
static_assert(!is_escaped_code(0xE9) && !is_escaped_code(0x4E2D) && !is_escaped_code(0x1F600));

// The length of the UTF-8 sequence at the start of `bytes` when it is valid
// (shortest form, no surrogate, at most U+10FFFF) and shown as it is, else 0.
std::size_t printable_sequence_length(std::string_view bytes) {
  // The caller must pass at least one byte; shell_write_text only calls this with a byte left at
  // `at`.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  std::uint32_t code;
  std::uint32_t least;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 can only start overlong or out-of-range forms, so
  // they fall to 0 here.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not valid, so its lead byte gets escaped alone.
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    // For 0xC3 0xA9: 0x03 << 6 is 0xC0, OR 0x29 gives 0xE9, at least 0x80, so the length is 2.
    code = code << 6 | (next & 0x3Fu);
  }
  // Rejects overlong forms such as E0 80 80 (code 0, under 0x800), surrogates, and F4 90 80 80,
  // which is over 0x10FFFF.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return is_escaped_code(code) ? 0 : length;
}

void write_hex_escape(ShellTextSink sink, unsigned char byte) {
  // High nibble, then low nibble, in lowercase: byte 0x0A becomes `\x0a`.
  const char escape[4] = {'\\', 'x', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xF]};
  sink.write(sink.context, {escape, sizeof escape});
}

void append_to_string(void* context, std::string_view piece) {
  static_cast<std::string*>(context)->append(piece);
}

}  // namespace

std::optional<ShellLineReader> shell_line_reader_new(int fd) {
  ShellLineReader reader;
  reader.fd = fd;
  // Both buffers are made here at their full size, so reading lines allocates nothing; when either
  // cannot be had there is no reader.
  std::optional<ByteBuffer> storage = byte_buffer_new(SHELL_LINE_MAX + 1);
  std::optional<ByteBuffer> chunk = byte_buffer_new(READ_CHUNK);
  if (!storage || !chunk) return std::nullopt;
  reader.storage = *std::move(storage);
  reader.chunk = *std::move(chunk);
  return reader;
}

ShellLineStatus shell_read_line(ShellLineReader& reader, bool (*interrupted)()) {
  reader.line_size = 0;
  bool any_byte = false;
  bool too_long = false;
  for (;;) {
    // The chunk is refilled only when used up; once a read has returned 0, at_end keeps later
    // calls from reading again.
    if (reader.chunk_at == reader.chunk_end) {
      if (reader.at_end) break;
      const ssize_t n = read(reader.fd, reader.chunk.data.get(), reader.chunk.size);
      if (n < 0) {
        // With no `interrupted`, or one that returns false, the read is tried again; otherwise
        // EINTR becomes the reported error.
        if (errno == EINTR && (interrupted == nullptr || !interrupted())) continue;
        reader.error = errno;
        return ShellLineStatus::FAILED;
      }
      if (n == 0) {
        reader.at_end = true;
        break;
      }
      reader.chunk_at = 0;
      reader.chunk_end = static_cast<std::size_t>(n);
    }
    // Set even when the chunk starts with a newline, so an empty line comes back as LINE with size
    // 0, not END.
    any_byte = true;
    const char* from = reader.chunk.data.get() + reader.chunk_at;
    const std::size_t available = reader.chunk_end - reader.chunk_at;
    const void* newline = std::memchr(from, '\n', available);
    const std::size_t take =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) : available;
    const std::size_t room = reader.storage.size - reader.line_size;
    // Sticky for the rest of the line: later pieces are still consumed but not stored, so the next
    // call starts on the following line.
    if (take > room) too_long = true;
    if (!too_long) {
      std::memcpy(reader.storage.data.get() + reader.line_size, from, take);
      reader.line_size += take;
    }
    reader.chunk_at += take;
    if (newline != nullptr) {
      // Steps past the newline itself, which is never stored.
      ++reader.chunk_at;
      break;
    }
  }
  // END only when this call read nothing at all; a last line without a newline returns LINE, and
  // the call after it returns END.
  if (!any_byte) return ShellLineStatus::END;
  const std::string_view line = shell_strip_carriage_return(reader.line());
  // The storage holds one byte beyond the limit, for a carriage return only.
  if (too_long || line.size() > SHELL_LINE_MAX) {
    reader.line_size = 0;
    return ShellLineStatus::TOO_LONG;
  }
  // A line of exactly SHELL_LINE_MAX bytes followed by `\r` fills the storage and still fits once
  // the carriage return is dropped.
  reader.line_size = line.size();
  return ShellLineStatus::LINE;
}

std::string_view shell_strip_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::size_t shell_word_end(std::string_view line, std::size_t at) {
  // `at` must be inside the line and not on a blank.
  if (is_quote(line[at])) {
    const std::size_t closing = closing_quote(line.substr(at));
    if (closing == std::string_view::npos) return line.size();
    at += closing;  // What follows the closing quote, up to a blank, is the word's too, for its error.
  }
  while (at < line.size() && !is_blank(line[at])) ++at;
  return at;
}

ShellWords shell_split_words(std::string_view line) {
  ShellWords words;
  std::size_t at = 0;
  while (at < line.size()) {
    if (is_blank(line[at])) {
      ++at;
      continue;
    }
    const std::size_t end = shell_word_end(line, at);
    // Words past the kept ones are counted but not stored, so a caller can tell that there were
    // too many.
    if (words.count < SHELL_WORDS_KEPT) words.word[words.count] = line.substr(at, end - at);
    ++words.count;
    at = end;
  }
  return words;
}

ShellDecodedInPlace shell_decode_in_place(char* word, std::size_t size, bool zero_allowed) {
  ShellDecodedInPlace decoded;
  // A quoted word is its text between the quotes, which must end it.
  if (size != 0 && is_quote(word[0])) {
    const std::size_t closing = closing_quote({word, size});
    // For `"ab"c` the closing quote is at 3 but the size is 5, giving AFTER_QUOTE.
    if (closing == std::string_view::npos || closing + 1 != size) {
      decoded.error = closing == std::string_view::npos ? ShellDecodeError::OPEN_QUOTE
                                                        : ShellDecodeError::AFTER_QUOTE;
      return decoded;
    }
    // The ranges overlap, so memmove; for `""` nothing moves and the text is empty.
    std::memmove(word, word + 1, closing - 1);
    size = closing - 1;
  }
  // The usual word holds no escape and is its own text.
  const void* first_escape = std::memchr(word, '\\', size);
  if (first_escape == nullptr) {
    decoded.size = size;
    return decoded;
  }
  // Bytes before the first backslash are already in place; writing begins at it.
  std::size_t out = static_cast<std::size_t>(static_cast<const char*>(first_escape) - word);
  // Each escape reads at least two bytes and writes one, so `out` never passes `at` and no unread
  // byte is overwritten.
  for (std::size_t at = out; at < size; ++at) {
    if (word[at] != '\\') {
      word[out++] = word[at];
      continue;
    }
    const std::string_view escape(word + at, size - at);
    if (escape.size() < 2) {
      decoded.error = ShellDecodeError::TRAILING_BACKSLASH;
      return decoded;
    }
    if (escape[1] == 's') {
      word[out++] = ' ';
      // Together with the loop's step this consumes both bytes of the escape.
      at += 1;
    } else if (is_taken_by_backslash(escape[1])) {
      word[out++] = escape[1];
      at += 1;
    } else if (escape[1] == 'x') {
      const std::optional<unsigned> high = escape.size() > 2 ? hex_value(escape[2]) : std::nullopt;
      const std::optional<unsigned> low = escape.size() > 3 ? hex_value(escape[3]) : std::nullopt;
      if (!high || !low) {
        decoded.error = ShellDecodeError::BAD_HEX;
        return decoded;
      }
      // `\x4A` gives 4 << 4 | 10, which is 74.
      const unsigned byte = *high << 4 | *low;
      if (byte == 0 && !zero_allowed) {
        decoded.error = ShellDecodeError::ZERO_BYTE;
        return decoded;
      }
      word[out++] = static_cast<char>(byte);
      // Together with the loop's step this consumes all four bytes of `\xHH`.
      at += 3;
    } else {
      decoded.error = ShellDecodeError::UNKNOWN_ESCAPE;
      decoded.escape = static_cast<unsigned char>(escape[1]);
      return decoded;
    }
  }
  decoded.size = out;
  return decoded;
}

ShellDecoded shell_decode_word(std::string_view word) {
  ShellDecoded decoded;
  // A text is never longer than the word that stands for it.
  std::optional<ByteBuffer> text = byte_buffer_new(word.size());
  if (!text) {
    decoded.error = ShellDecodeError::NO_MEMORY;
    return decoded;
  }
  decoded.text = *std::move(text);
  // Skipped for an empty word, whose data pointer may be null, which memcpy does not accept.
  if (!word.empty()) std::memcpy(decoded.text.data.get(), word.data(), word.size());
  // Zero bytes are refused here, unlike in a bulk load.
  const ShellDecodedInPlace in_place = shell_decode_in_place(decoded.text.data.get(), word.size(), false);
  decoded.error = in_place.error;
  decoded.escape = in_place.escape;
  // The buffer keeps its allocation; only its size shrinks to the decoded length.
  decoded.text.size = in_place.size;
  return decoded;
}

ShellPutLine shell_parse_put_line(char* line, std::size_t size) {
  ShellPutLine parsed;
  std::array<std::pair<std::size_t, std::size_t>, 3> words{};  // Where each word starts, and its length.
  std::size_t count = 0;
  std::size_t at = 0;
  const std::string_view text(line, size);
  while (at < size) {
    if (is_blank(line[at])) {
      ++at;
      continue;
    }
    // Only a `#` that starts the first word makes a comment; the result stays SKIPPED.
    if (count == 0 && line[at] == '#') return parsed;
    const std::size_t end = shell_word_end(text, at);
    // A fourth word ends the parse at once, before anything is decoded.
    if (count == words.size()) {
      parsed.kind = ShellPutLineKind::NOT_A_PUT;
      return parsed;
    }
    words[count++] = {at, end - at};
    at = end;
  }
  if (count == 0) return parsed;
  // The command word is compared undecoded, so `"put"` or `p\x75t` is not a put.
  if (count != 3 || std::string_view(line + words[0].first, words[0].second) != "put") {
    parsed.kind = ShellPutLineKind::NOT_A_PUT;
    return parsed;
  }
  std::array<std::string_view, 2> texts;
  for (std::size_t i = 0; i < 2; ++i) {
    char* word = line + words[i + 1].first;
    // Each word is decoded within its own bytes, so decoding the key cannot reach the value that
    // follows it.
    const ShellDecodedInPlace decoded = shell_decode_in_place(word, words[i + 1].second, true);
    if (decoded.error != ShellDecodeError::NONE) {
      parsed.kind = ShellPutLineKind::BAD_WORD;
      parsed.error = decoded.error;
      parsed.escape = decoded.escape;
      return parsed;
    }
    // These views point into `line` and are valid only while its bytes stay unchanged.
    texts[i] = {word, decoded.size};
  }
  parsed.kind = ShellPutLineKind::PUT;
  parsed.key = texts[0];
  parsed.value = texts[1];
  return parsed;
}

std::string shell_decode_message(const ShellDecoded& decoded) {
  return shell_decode_message(decoded.error, decoded.escape);
}

std::string shell_decode_message(ShellDecodeError error, unsigned char escape) {
  switch (error) {
    case ShellDecodeError::NONE:
      return "";
    case ShellDecodeError::NO_MEMORY:
      return "out of memory for the word's text";
    case ShellDecodeError::TRAILING_BACKSLASH:
      return "a backslash ends the word; write \\\\ for a backslash";
    case ShellDecodeError::BAD_HEX:
      return "\\x needs two hex digits";
    case ShellDecodeError::ZERO_BYTE:
      return "\\x00 is a zero byte, which no key or value may hold";
    case ShellDecodeError::OPEN_QUOTE:
      return "a quote is not closed; write \\\" or \\' for a quote inside quotes";
    case ShellDecodeError::AFTER_QUOTE:
      return "a closing quote ends its word; put a blank after it";
    case ShellDecodeError::UNKNOWN_ESCAPE: {
      std::string shown = "\\";
      // Printable ASCII other than the blank is shown as typed; anything else is shown as `\xHH`,
      // so a bell byte reads `\x07`.
      if (escape > ' ' && escape < 0x7F) {
        shown += static_cast<char>(escape);
      } else {
        write_hex_escape({append_to_string, &shown}, escape);
      }
      return "unknown escape " + shown + "; use \\s, \\\\, \\xHH or \"\"";
    }
  }
  // Reached only by a value outside the listed enumerators.
  return "";
}

void shell_write_text(std::string_view text, ShellTextSink sink) {
  if (text.empty()) return sink.write(sink.context, EMPTY_WORD);
  std::size_t at = 0;
  // `(missing)` goes out as `\x28missing)` and `'a` as `\x27a`, so neither reads back as the
  // marker or as a quoted word.
  if (text == MISSING_WORD || is_quote(text[0])) {
    write_hex_escape(sink, static_cast<unsigned char>(text[0]));
    at = 1;
  }
  // Runs of bytes shown as they are go out as one piece.
  std::size_t run = at;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t shown = 0;
    // Printable ASCII: the blank (0x20), DEL (0x7F) and the backslash fall through to be escaped.
    if (byte > ' ' && byte < 0x7F && byte != '\\') {
      shown = 1;
    } else if (byte >= 0x80) {
      // An invalid or escaped sequence gives 0, so only its first byte is escaped and the next
      // byte is looked at afresh; a lone 0xC3 before `a` becomes `\xc3a`.
      shown = printable_sequence_length(text.substr(at));
    }
    if (shown != 0) {
      at += shown;
      continue;
    }
    // The pending run is flushed before the escape so that the bytes keep their order.
    if (run < at) sink.write(sink.context, text.substr(run, at - run));
    if (byte == ' ') {
      sink.write(sink.context, "\\s");
    } else if (byte == '\\') {
      sink.write(sink.context, "\\\\");
    } else {
      write_hex_escape(sink, byte);
    }
    // The next run starts after the escaped byte.
    run = ++at;
  }
  if (run < at) sink.write(sink.context, text.substr(run, at - run));
}

std::string shell_encode_text(std::string_view text, std::size_t limit) {
  std::string word;
  // The cut counts bytes, so it can split a UTF-8 sequence, whose remaining bytes are then written
  // as hex escapes.
  const bool cut = text.size() > limit;
  shell_write_text(cut ? text.substr(0, limit) : text, {append_to_string, &word});
  if (cut) word += "...";
  return word;
}

}  // namespace pipeshard
