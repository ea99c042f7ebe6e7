// The pipe protocol between the parent and a shard worker.
//
// Every request opens with a 24-byte RequestHeader. Integers are unsigned and
// in native byte order (little-endian on x86-64); lengths are 64-bit byte
// counts. There is no framing beyond this: each request starts with the byte
// after the previous one.
//
//   OP_INSERT body: key_length (8), value_length (8), padded key, value bytes.
//                   No reply.
//   OP_LOOKUP body: key_length (8), padded key.
//                   Reply on the reply pipe: length (8), then that many bytes:
//                   the stored value (no terminator), or, for a missing key,
//                   length 1 and a single zero byte.
//   any other op:   the header alone; nothing is read after it, nothing sent.
//
// The worker takes only `op` from the header; it reads the lengths from the
// body. By default each field moves with a read or write of its own; a worker
// made with WorkerOptions::coalesced reads the stream through a buffer and
// writes a run of replies together, and the bytes are the same either way.
// The encoder and the decoders below are the only code that builds or takes
// apart these bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wire/pipe_io.h"

namespace pipeshard {

// The operations a worker serves. The header's `op` field may hold any 32-bit
// value: one outside this list is legal on the wire and means the header
// alone. Switches over a RequestOp list every operation and leave unknown
// ones to the code after them, so the compiler points at a switch that
// forgets one.
enum RequestOp : std::uint32_t {
  OP_INSERT = 0,
  OP_LOOKUP = 1,
};

struct RequestHeader {
  std::uint32_t op;
  std::uint32_t padding;  // Always sent as zero; ignored by the worker.
  std::uint64_t key_length;
  std::uint64_t value_length;  // 0 in a lookup.
};

static_assert(sizeof(RequestHeader) == 24);
static_assert(offsetof(RequestHeader, op) == 0);
static_assert(offsetof(RequestHeader, padding) == 4);
static_assert(offsetof(RequestHeader, key_length) == 8);
static_assert(offsetof(RequestHeader, value_length) == 16);

// The reply to a lookup of a key the shard does not hold: the empty text with
// its terminator.
inline constexpr std::uint64_t NOT_FOUND_REPLY_LENGTH = 1;

// The encoding side, for the parent. Writes one request to `fd`: the header,
// then the body that `header.op` selects, each field with a write of its own
// (OP_INSERT: the two lengths, the first key_length bytes of `padded_key`,
// the first value_length bytes of `value`; OP_LOOKUP: the key length and the
// key bytes; any other op: nothing more). `done` counts every byte written,
// so a failure with `done` 0 left the stream as it was.
// REQUIRES: header.key_length <= padded_key.size() and header.value_length <=
// value.size() for the ops that send them.
PipeResult request_write(int fd, const RequestHeader& header, std::span<const char> padded_key,
                         std::string_view value, const PipePeer& peer = {});

// How many bytes request_write sends for `header`.
std::uint64_t request_wire_size(const RequestHeader& header);

// Copies the bytes that request_write sends for these arguments, from byte
// `offset` of the request on, into `out`: the rest of a request whose write
// was cut off after `offset` bytes, to be sent later as it is.
// REQUIRES: request_write's, and out.size() == request_wire_size(header) - offset.
void request_encode_rest(const RequestHeader& header, std::span<const char> padded_key,
                         std::string_view value, std::uint64_t offset, std::span<char> out);

// ---------------------------------------------------------------------------
// The request decoder: how a worker takes requests apart.
// ---------------------------------------------------------------------------

// What a request opens with: its header and the body's length fields that
// `header.op` selects (both for OP_INSERT, the key length for OP_LOOKUP,
// none for another op; `value_length` stays 0 where none is sent); `size` is
// how many bytes that is on the wire (24, 32 or 40). The key and value bytes
// follow it.
struct RequestLengths {
  std::uint64_t key_length = 0;
  std::uint64_t value_length = 0;
};
struct RequestHead {
  RequestHeader header;
  RequestLengths lengths;
  std::size_t size;
};

// The fields of a request in the order they come; DONE once it is whole.
enum class RequestField : std::uint8_t { HEADER, KEY_LENGTH, VALUE_LENGTH, KEY, VALUE, DONE };

// Takes one request apart as its bytes come, doing no I/O itself. Fed bytes,
// it takes in the header and the length fields (one that arrives in pieces
// is gathered) and stops at the end of the head; it then says how long the
// key is, and after it the value, whose bytes the caller moves to wherever it
// keeps them, reporting each step with take(). field() and wants() say at
// every point what comes next and how many bytes of it: a reader that moves
// one field a call asks the pipe for exactly wants() bytes, and one that
// reads through a buffer feeds it what the buffer holds. A fresh decoder
// reads the next request. Every field is passed through, even one of no
// bytes: an empty key or value is left with take(0).
class RequestDecoder {
 public:
  RequestField field() const { return field_; }
  // The bytes of field() still to come (0 once DONE).
  std::uint64_t wants() const { return wants_; }
  // No byte of the request has been taken yet.
  bool at_start() const { return field_ == RequestField::HEADER && wants_ == sizeof(RequestHeader); }
  // The header and the length fields are in: head() holds them, and field()
  // is KEY, VALUE or DONE.
  bool head_done() const { return field_ >= RequestField::KEY; }
  const RequestHead& head() const { return head_; }

  // Takes bytes of the header and the length fields from the front of
  // `bytes`, no more than the head still wants, and returns how many.
  // Takes none once the head is done.
  std::size_t feed(std::span<const char> bytes);

  // The caller has moved `count` more bytes of the key or value field
  // (count <= wants()); once the field is whole, the decoder moves on to the
  // next. REQUIRES: field() is KEY or VALUE.
  void take(std::uint64_t count);

 private:
  void field_done();

  RequestHead head_{};
  RequestField field_ = RequestField::HEADER;
  std::uint64_t wants_ = sizeof(RequestHeader);
  std::array<char, sizeof(RequestHeader)> gathered_{};  // Of a field that came in pieces.
  std::size_t gathered_size_ = 0;
};

// The most bytes a request's head takes on the wire.
inline constexpr std::size_t REQUEST_HEAD_MAX = sizeof(RequestHeader) + 2 * sizeof(std::uint64_t);

// A lookup's reply: the stored value's length and bytes, or, for a missing
// key (`value` nullopt), the one-byte not-found reply.
PipeResult reply_write(int fd, std::optional<std::span<const char>> value);
// The same reply written after `before` (replies gathered earlier), all with
// one call where the pipe takes it (pipe_write_gather): how a worker that
// gathers its replies sends one that does not fit among them.
PipeResult reply_write_after(int fd, std::span<const char> before, std::optional<std::span<const char>> value);
// True when a reply's bytes are the not-found reply.
bool reply_is_not_found(std::span<const char> reply);

namespace detail {

// The same bytes in memory, for a side that moves many at once: the worker
// that reads through a buffer and gathers its replies, and a parent that
// writes a run of requests with one call.

// Puts into `out` the bytes request_write would write, in the same order,
// and returns how many (request_wire_size); 0, with nothing written, when
// `out` is too small. REQUIRES: as request_write.
std::size_t request_encode(const RequestHeader& header, std::span<const char> padded_key,
                           std::string_view value, std::span<char> out);

// Where each field of a request ends, counted from the request's first byte,
// in the order request_write writes them, leaving out fields of no bytes (for
// which it makes no call): a writer that moves one field a call stops at
// these.
struct RequestFieldEnds {
  std::array<std::uint64_t, 5> ends;
  std::size_t count;
};
RequestFieldEnds request_field_ends(const RequestHeader& header);

// A reply's length field, as reply_write sends it.
inline constexpr std::size_t REPLY_LENGTH_BYTES = sizeof(std::uint64_t);
std::uint64_t reply_length_decode(std::span<const char, REPLY_LENGTH_BYTES> bytes);

// The fields of one request in the order request_write writes them, each as
// the memory it goes out from: the header itself, its key_length and
// value_length again (from the header), the key, and the first value_length
// bytes of `value`, leaving out the fields its op does not have. The key field
// is the first key_length bytes of `key`; where `key` is shorter (a key as a
// caller holds it, not yet padded), its bytes and then, as a span of its own,
// the zero bytes that make up key_length. The one list that the writers, the
// encoder and the sizes are all taken from. REQUIRES: as request_write, but
// for the key: key_length <= key.size() + KEY_PADDING_MAX; the spans into
// `header` live as long as it does.
inline constexpr std::size_t KEY_PADDING_MAX = 8;
struct RequestFields {
  std::array<std::span<const char>, 6> spans;
  std::size_t count = 0;
};
RequestFields request_fields(const RequestHeader& header, std::span<const char> key,
                             std::string_view value);

// The reply stream as the parent reads it: fed the bytes that come, in
// pieces of any size, it takes them apart into replies, each an 8-byte length
// and then that many bytes, and says what it needs next. It does no I/O and
// keeps no reply's bytes: a step hands the caller the body bytes it took, to
// be kept where the caller chooses (or dropped), so that one reader serves a
// caller that reads a field a call, one that reads runs, and one that reads a
// long body straight into its place.
class ReplyReader {
 public:
  // What one call of feed did with the front of the bytes it was given.
  struct Step {
    std::size_t taken = 0;           // Bytes of the input used: never past the reply.
    bool length_known = false;       // The length field was completed by this step.
    std::span<const char> body;      // Body bytes taken by this step (in the input).
    bool reply_done = false;         // The reply is whole (an empty body: with its length).
  };

  // Takes bytes of the current reply from the front of `bytes`: what is left
  // of its length field, or else of its body, and no more. A caller loops
  // while input is left; what follows a reply's end starts the next one.
  Step feed(std::span<const char> bytes);

  // How many bytes the current field still needs: what is left of the length
  // field, or of the body once the length is known.
  std::uint64_t need() const { return in_length() ? REPLY_LENGTH_BYTES - length_read_ : body_left_; }
  bool in_length() const { return length_read_ < REPLY_LENGTH_BYTES; }
  // Some of the current reply has been taken, and not all of it.
  bool mid_reply() const { return length_read_ > 0; }
  // The current reply's length; valid once in_length() is false.
  std::uint64_t length() const { return length_; }
  std::uint64_t body_left() const { return body_left_; }

 private:
  char length_bytes_[REPLY_LENGTH_BYTES] = {};
  std::size_t length_read_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t body_left_ = 0;
};

// The bytes reply_write writes for `value`: their count, and the bytes put
// into `out`; 0, with nothing written, when `out` is too small.
std::uint64_t reply_encoded_size(std::optional<std::span<const char>> value);
std::size_t reply_encode(std::optional<std::span<const char>> value, std::span<char> out);

}  // namespace detail

}  // namespace pipeshard
