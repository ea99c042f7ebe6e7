#include "shell/shell_text.h"

#include <cerrno>

namespace {

constexpr std::string_view EMPTY_WORD = "\"\"";
constexpr std::string_view MISSING_WORD = "(missing)";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

void append_hex_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX_DIGITS[byte >> 4];
  out += HEX_DIGITS[byte & 0xF];
}

// The escape that starts at word[0] (a backslash) in a form safe to print.
std::string shown_escape(std::string_view word) {
  if (word.size() < 2) return "\\";
  std::string shown = "\\";
  const auto next = static_cast<unsigned char>(word[1]);
  if (next > ' ' && next < 0x7F) {
    shown += static_cast<char>(next);
  } else {
    append_hex_escape(shown, next);
  }
  return shown;
}

}  // namespace

ShellLineStatus shell_read_line(std::FILE* in, std::string& line) {
  line.clear();
  bool any_byte = false;
  bool too_long = false;
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in) && errno == EINTR) {
        std::clearerr(in);
        continue;
      }
      if (!any_byte) return ShellLineStatus::END;
      break;
    }
    any_byte = true;
    if (c == '\n') break;
    if (line.size() < SHELL_LINE_MAX) {
      line += static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  if (too_long) {
    line.clear();
    return ShellLineStatus::TOO_LONG;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ShellLineStatus::LINE;
}

std::vector<std::string_view> shell_split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    if (is_blank(line[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

std::optional<std::string> shell_decode_word(std::string_view word, std::string* error) {
  if (word == EMPTY_WORD) return std::string();
  std::string text;
  for (std::size_t at = 0; at < word.size(); ++at) {
    if (word[at] != '\\') {
      text += word[at];
      continue;
    }
    const std::string_view escape = word.substr(at);
    if (escape.size() < 2) {
      *error = "a backslash ends the word; write \\\\ for a backslash";
      return std::nullopt;
    }
    if (escape[1] == 's') {
      text += ' ';
      at += 1;
    } else if (escape[1] == '\\') {
      text += '\\';
      at += 1;
    } else if (escape[1] == 'x') {
      const std::optional<unsigned> high = escape.size() > 2 ? hex_value(escape[2]) : std::nullopt;
      const std::optional<unsigned> low = escape.size() > 3 ? hex_value(escape[3]) : std::nullopt;
      if (!high || !low) {
        *error = "\\x needs two hex digits";
        return std::nullopt;
      }
      const unsigned byte = *high << 4 | *low;
      if (byte == 0) {
        *error = "\\x00 is a zero byte, which no key or value may hold";
        return std::nullopt;
      }
      text += static_cast<char>(byte);
      at += 3;
    } else {
      *error = "unknown escape " + shown_escape(escape) + "; use \\s, \\\\, \\xHH or \"\"";
      return std::nullopt;
    }
  }
  return text;
}

std::string shell_encode_text(std::string_view text) {
  if (text.empty()) return std::string(EMPTY_WORD);
  std::string word;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ') {
      word += "\\s";
    } else if (c == '\\') {
      word += "\\\\";
    } else if (byte > ' ' && byte < 0x7F) {
      word += c;
    } else {
      append_hex_escape(word, byte);
    }
  }
  if (text == EMPTY_WORD || text == MISSING_WORD) {
    std::string guarded;
    append_hex_escape(guarded, static_cast<unsigned char>(text[0]));
    return guarded + word.substr(1);
  }
  return word;
}
