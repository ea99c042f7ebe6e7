#include "wire/protocol.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/wire.h"

namespace pipeshard {

namespace {

// What `write` puts on a descriptor, caught in an in-memory file.
template <typename Write>
std::string bytes_written(Write write) {
  const int fd = memfd_create("pipeshard-protocol-test", MFD_CLOEXEC);
  if (fd < 0) return "no memfd";
  const bool written = write(fd);
  std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
  const bool read_back = pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return written && read_back ? bytes : "write failed";
}

struct Request {
  const char* name;
  RequestHeader header;
  std::string padded_key;
  std::string value;
};

std::vector<Request> requests() {
  const std::string big(100 * 1024, 'v');
  return {
      {"insert", {OP_INSERT, 0, 9, 5}, padded("k"), "value"},
      {"insert of the empty key and value", {OP_INSERT, 0, 0, 0}, "", ""},
      {"insert of an eight-byte key", {OP_INSERT, 0, 8, 3}, "abcdefgh", "abc"},
      {"insert of a large value", {OP_INSERT, 0, 9, big.size()}, padded("k"), big},
      {"lookup", {OP_LOOKUP, 0, 16, 0}, padded("longer k"), ""},
      {"lookup of the empty key", {OP_LOOKUP, 0, 0, 0}, "", ""},
      {"unknown op with lengths", {7, 0, 1000, 1000}, "", ""},
  };
}

// A parent that gathers requests in a buffer puts on the pipe exactly what
// one that writes them field by field does; a buffer a byte short takes none.
TEST(RequestEncode, GivesTheBytesRequestWriteWrites) {
  for (const Request& r : requests()) {
    SCOPED_TRACE(r.name);
    const std::string written = bytes_written(
        [&](int fd) { return bool(request_write(fd, r.header, r.padded_key, r.value)); });
    ASSERT_EQ(request_wire_size(r.header), written.size());
    std::string encoded(written.size() + 3, '#');
    ASSERT_EQ(detail::request_encode(r.header, r.padded_key, r.value, encoded), written.size());
    EXPECT_TRUE(encoded == written + "###");
    std::string short_by_one(written.size() - 1, '#');
    EXPECT_EQ(detail::request_encode(r.header, r.padded_key, r.value, short_by_one), 0u);
    EXPECT_EQ(short_by_one, std::string(written.size() - 1, '#'));
  }
}

TEST(ReplyEncode, GivesTheBytesReplyWriteWrites) {
  const std::string big(70 * 1024, 'r');
  const std::optional<std::string> values[] = {std::nullopt, "", "value", big};
  for (const std::optional<std::string>& value : values) {
    SCOPED_TRACE(value ? std::to_string(value->size()) + " bytes" : "not found");
    std::optional<std::span<const char>> bytes;
    if (value) bytes = std::span<const char>(value->data(), value->size());
    const std::string written = bytes_written([&](int fd) { return bool(reply_write(fd, bytes)); });
    ASSERT_EQ(detail::reply_encoded_size(bytes), written.size());
    std::string encoded(written.size(), '#');
    ASSERT_EQ(detail::reply_encode(bytes, encoded), written.size());
    EXPECT_TRUE(encoded == written);
    std::string short_by_one(written.size() - 1, '#');
    EXPECT_EQ(detail::reply_encode(bytes, short_by_one), 0u);
  }
}

// The head of the request that `bytes` begins with, fed to a decoder in one
// piece; nullopt while `bytes` holds less than the whole head. A decoder
// takes no byte past the head.
std::optional<RequestHead> head_of(std::span<const char> bytes) {
  RequestDecoder decoder;
  const std::size_t taken = decoder.feed(bytes);
  if (!decoder.head_done()) return std::nullopt;
  EXPECT_EQ(taken, decoder.head().size);
  return decoder.head();
}

// A head is decoded from the bytes it is made of, whatever follows them, and
// from no fewer: its lengths come from the body, as the worker takes them.
TEST(RequestHeadDecode, NeedsTheWholeHeadAndTakesTheLengthsFromTheBody) {
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t op;
    std::size_t head_size;
    std::uint64_t key_length;
    std::uint64_t value_length;
  } cases[] = {
      {"insert", wire_header(OP_INSERT, 500, 500) + wire_u64(9) + wire_u64(3) + padded("k") + "val",
       OP_INSERT, 40, 9, 3},
      {"lookup", wire_header(OP_LOOKUP, 77, 77) + wire_u64(9) + padded("k"), OP_LOOKUP, 32, 9, 0},
      {"unknown op", wire_header(7, 1000, 1000) + wire_insert("", ""), 7, 24, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size = 0; size <= c.bytes.size(); ++size) {
      const std::optional<RequestHead> head = head_of({c.bytes.data(), size});
      ASSERT_EQ(head.has_value(), size >= c.head_size) << size << " bytes";
      if (!head) continue;
      EXPECT_EQ(head->header.op, c.op);
      EXPECT_EQ(head->size, c.head_size);
      EXPECT_EQ(head->lengths.key_length, c.key_length);
      EXPECT_EQ(head->lengths.value_length, c.value_length);
    }
  }
}

// The reader takes the same replies apart however the stream is cut into
// pieces, one byte a time or all at once, and never takes a byte past the
// reply it is in: what follows is the next reply's.
TEST(ReplyReader, TakesRepliesApartHoweverTheBytesArrive) {
  const std::string big(100 * 1024 + 3, 'b');
  const std::vector<std::string> bodies = {"three", std::string(1, '\0'), "", big, "x"};
  std::string stream;
  for (const std::string& body : bodies) stream += wire_u64(body.size()) + body;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{9},
                                  std::size_t{7919}, stream.size()}) {
    SCOPED_TRACE(piece);
    detail::ReplyReader reader;
    std::vector<std::string> got;
    std::string body;
    bool length_seen = false;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      std::span<const char> bytes(stream.data() + at, std::min(piece, stream.size() - at));
      while (!bytes.empty()) {
        const std::uint64_t need = reader.need();
        const detail::ReplyReader::Step step = reader.feed(bytes);
        ASSERT_GT(step.taken, 0u);
        ASSERT_LE(step.taken, std::min<std::uint64_t>(bytes.size(), need + (step.length_known ? reader.length() : 0)));
        if (step.length_known) {
          ASSERT_FALSE(length_seen);
          length_seen = true;
          EXPECT_EQ(reader.length(), bodies[got.size()].size());
        }
        body.append(step.body.data(), step.body.size());
        if (step.reply_done) {
          ASSERT_TRUE(length_seen);
          got.push_back(body);
          body.clear();
          length_seen = false;
          EXPECT_FALSE(reader.mid_reply());
          EXPECT_EQ(reader.need(), detail::REPLY_LENGTH_BYTES);
        }
        bytes = bytes.subspan(step.taken);
      }
    }
    EXPECT_EQ(got, bodies);
  }
}

// One step of a decoder as a reader sees it: the field it wants and how many
// bytes of it.
using Step = std::pair<RequestField, std::uint64_t>;

// Walks a request through a decoder, fed pieces of at most `piece` bytes of
// the head, and its key and value taken the same way; returns each field it
// passes through, up to DONE, with the bytes it wanted when first seen, and
// counts in `taken` the bytes it took.
std::vector<Step> walk(std::string_view bytes, std::size_t piece, std::size_t& taken) {
  RequestDecoder decoder;
  std::vector<Step> steps;
  taken = 0;
  for (int turns = 0; decoder.field() != RequestField::DONE && turns < 10000; ++turns) {
    if (steps.empty() || steps.back().first != decoder.field()) steps.emplace_back(decoder.field(), decoder.wants());
    const std::size_t count = std::min({piece, bytes.size() - taken, static_cast<std::size_t>(decoder.wants())});
    if (decoder.head_done()) {
      decoder.take(count);
      taken += count;
    } else {
      taken += decoder.feed(bytes.substr(taken, count));
    }
  }
  return steps;
}

// Whatever pieces its bytes come in, a request passes through the same
// fields, each announced whole with the number of bytes it takes (which is
// what a reader that moves one field a call asks for), empty ones included,
// and the decoder takes exactly the request's bytes.
TEST(RequestDecoder, AnnouncesEveryFieldWithItsSizeWhateverThePieces) {
  using F = RequestField;
  const std::string big(3000, 'v');
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
  } cases[] = {
      {"insert", wire_insert(padded("k"), "value"),
       {{F::HEADER, 24}, {F::KEY_LENGTH, 8}, {F::VALUE_LENGTH, 8}, {F::KEY, 9}, {F::VALUE, 5}}},
      {"insert of the empty key and value", wire_insert("", ""),
       {{F::HEADER, 24}, {F::KEY_LENGTH, 8}, {F::VALUE_LENGTH, 8}, {F::KEY, 0}, {F::VALUE, 0}}},
      {"insert of a large value", wire_insert("abcdefgh", big),
       {{F::HEADER, 24}, {F::KEY_LENGTH, 8}, {F::VALUE_LENGTH, 8}, {F::KEY, 8}, {F::VALUE, 3000}}},
      {"lookup", wire_lookup(padded("a longer key")), {{F::HEADER, 24}, {F::KEY_LENGTH, 8}, {F::KEY, 20}}},
      {"lookup of the empty key", wire_lookup(""), {{F::HEADER, 24}, {F::KEY_LENGTH, 8}, {F::KEY, 0}}},
      {"unknown op with lengths", wire_header(7, 1000, 1000), {{F::HEADER, 24}}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{24}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // What follows the request is not taken.
      const std::string stream = c.bytes + wire_lookup(padded("next"));
      std::size_t taken = 0;
      EXPECT_EQ(walk(stream, piece, taken), c.steps);
      EXPECT_EQ(taken, c.bytes.size());
    }
  }
}

}  // namespace

}  // namespace pipeshard
