/*
 * Builds and takes apart the bytes of the pipe protocol. A single per-op field list
 * (request_field_list) drives everything: request_fields turns it into spans of memory, field_size
 * into byte counts, and field_after into the decoder's next step, so the writers, the encoders,
 * the sizes and the decoder all follow the same order. request_write sends the spans one write
 * each, while request_encode and request_encode_rest copy them into a buffer. RequestDecoder
 * gathers the fixed head fields itself and leaves the key and value bytes to its caller through
 * take(). ReplyReader splits the reply stream into an 8-byte length and a body.
 */
#include "wire/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pipeshard {

namespace {

// One request's fields in the order they go out. The encoder (request_write,
// request_fields, request_encode_rest) and the decoder (RequestDecoder) both
// take them from here, so they cannot disagree.
using Field = RequestField;
struct FieldList {
  // Five slots hold the longest list, an insert's; only the first `count` entries are meaningful.
  std::array<Field, 5> fields;
  std::size_t count;
};

// The fields of a request with `op`, in the order they go on the wire: the
// one list that the bytes, the sizes, the field ends and the decoder's steps
// all come from.
FieldList request_field_list(std::uint32_t op) {
  switch (static_cast<RequestOp>(op)) {
    case OP_INSERT:
      return {{Field::HEADER, Field::KEY_LENGTH, Field::VALUE_LENGTH, Field::KEY, Field::VALUE}, 5};
    case OP_LOOKUP:
      return {{Field::HEADER, Field::KEY_LENGTH, Field::KEY}, 3};
  }
  return {{Field::HEADER}, 1};  // Unknown operations are the header alone.
}

// Gives a field's size on the wire; KEY and VALUE take theirs from the header's lengths.
std::uint64_t field_size(const RequestHeader& header, Field field) {
  switch (field) {
    case Field::HEADER:
      return sizeof header;
    case Field::KEY_LENGTH:
    case Field::VALUE_LENGTH:
      return sizeof(std::uint64_t);
    case Field::KEY:
      return header.key_length;
    case Field::VALUE:
      return header.value_length;
    case Field::DONE:
      break;
  }
  return 0;
}

}  // namespace

namespace detail {

RequestFields request_fields(const RequestHeader& header, std::span<const char> key,
                             std::string_view value) {
  // Zero bytes that make up the key when the caller's key is shorter than key_length.
  static constexpr char kPadding[KEY_PADDING_MAX] = {};
  const FieldList list = request_field_list(header.op);
  RequestFields fields;
  for (std::size_t i = 0; i < list.count; ++i) {
    // Each listed field claims a slot, and KEY may claim a second one for padding, so six spans
    // are enough.
    std::span<const char>& span = fields.spans[fields.count++];
    switch (list.fields[i]) {
      case Field::HEADER:
        span = {reinterpret_cast<const char*>(&header), sizeof header};
        break;
      case Field::KEY_LENGTH:
        span = {reinterpret_cast<const char*>(&header.key_length), sizeof header.key_length};
        break;
      case Field::VALUE_LENGTH:
        span = {reinterpret_cast<const char*>(&header.value_length), sizeof header.value_length};
        break;
      case Field::KEY: {
        const std::size_t length = static_cast<std::size_t>(header.key_length);
        // Example: key "k" (1 byte) with key_length 9 gives a 1-byte span, then an 8-byte span of
        // kPadding. This needs key_length <= key.size() + KEY_PADDING_MAX.
        span = key.first(std::min(length, key.size()));
        if (length > key.size()) fields.spans[fields.count++] = std::span(kPadding).first(length - key.size());
        break;
      }
      case Field::VALUE:
        // substr keeps the span within `value` even if value_length is larger.
        span = std::span<const char>(value.substr(0, static_cast<std::size_t>(header.value_length)));
        break;
      case Field::DONE:  // Never listed.
        break;
    }
  }
  return fields;
}

}  // namespace detail

using detail::RequestFields;
using detail::request_fields;

namespace {

// The not-found reply body: a single zero byte.
constexpr char kNotFoundReply[NOT_FOUND_REPLY_LENGTH] = {'\0'};

std::span<const char> reply_bytes(std::optional<std::span<const char>> value) {
  return value ? *value : std::span<const char>(kNotFoundReply);
}

// Copies `bytes` to `at` and returns the position after them.
char* put(char* at, std::span<const char> bytes) {
  // Skips memcpy for an empty span, whose data pointer may be null.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

char* put_u64(char* at, std::uint64_t value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

// Copies the bytes out rather than casting, since `at` need not be 8-byte aligned.
std::uint64_t u64_at(const char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

PipeResult request_write(int fd, const RequestHeader& header, std::span<const char> padded_key,
                         std::string_view value, const PipePeer& peer) {
  const RequestFields fields = request_fields(header, padded_key, value);
  PipeResult result;
  std::size_t done = 0;
  // Stops after the first failed field. `done` adds up the bytes of every call made, the failing
  // one included.
  for (std::size_t i = 0; i < fields.count && result; ++i) {
    result = pipe_write_all(fd, fields.spans[i], peer);
    done += result.done;
  }
  // Replaces the last call's count with the total over all fields.
  result.done = done;
  return result;
}

std::uint64_t request_wire_size(const RequestHeader& header) {
  const FieldList list = request_field_list(header.op);
  std::uint64_t size = 0;
  // Example: an insert with key_length 9 and value_length 5 is 24 + 8 + 8 + 9 + 5 = 54 bytes.
  for (std::size_t i = 0; i < list.count; ++i) size += field_size(header, list.fields[i]);
  return size;
}

void request_encode_rest(const RequestHeader& header, std::span<const char> padded_key,
                         std::string_view value, std::uint64_t offset, std::span<char> out) {
  const RequestFields fields = request_fields(header, padded_key, value);
  char* next = out.data();
  for (std::size_t i = 0; i < fields.count; ++i) {
    std::span<const char> field = fields.spans[i];
    // Drops whole fields until `offset` is used up. Example: offset 30 skips the 24-byte header
    // and 6 bytes of key_length, then copies the last 2 bytes of it and every later field whole.
    const std::uint64_t skipped = std::min<std::uint64_t>(offset, field.size());
    offset -= skipped;
    field = field.subspan(skipped);
    next = std::copy(field.begin(), field.end(), next);
  }
}

// ---------------------------------------------------------------------------
// The request decoder
// ---------------------------------------------------------------------------

std::size_t RequestDecoder::feed(std::span<const char> bytes) {
  std::size_t taken = 0;
  // Stops once the head is done, even with bytes left; the key and value are the caller's to move.
  while (!head_done() && taken < bytes.size()) {
    // A fixed field is gathered whole before it is decoded: at most the 24
    // bytes of a header are copied.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(wants_, bytes.size() - taken));
    // wants_ is at most 24 while the head is not done, so gathered_ never overflows.
    std::memcpy(gathered_.data() + gathered_size_, bytes.data() + taken, count);
    gathered_size_ += count;
    taken += count;
    wants_ -= count;
    if (wants_ == 0) field_done();
  }
  return taken;
}

void RequestDecoder::take(std::uint64_t count) {
  // When the field is already empty (wants_ 0), take(0) still reaches field_done and moves past
  // it.
  wants_ -= count;
  if (wants_ == 0) field_done();
}

namespace {

// The field that comes after `field` in a request with `op`.
RequestField field_after(std::uint32_t op, RequestField field) {
  const FieldList list = request_field_list(op);
  // The last listed field, or one not in the list, is followed by DONE.
  for (std::size_t i = 0; i + 1 < list.count; ++i) {
    if (list.fields[i] == field) return list.fields[i + 1];
  }
  return RequestField::DONE;
}

}  // namespace

// The field in hand is whole: decodes it if it is one of the head's, and
// moves on to the next.
void RequestDecoder::field_done() {
  switch (field_) {
    case RequestField::HEADER:
      // The header must be decoded before field_after runs below, since the next field depends on
      // its op.
      std::memcpy(&head_.header, gathered_.data(), sizeof head_.header);
      head_.size = sizeof head_.header;
      break;
    case RequestField::KEY_LENGTH:
      head_.lengths.key_length = u64_at(gathered_.data());
      // head_.size grows field by field: 24, then 32, then 40 for an insert.
      head_.size += sizeof(std::uint64_t);
      break;
    case RequestField::VALUE_LENGTH:
      head_.lengths.value_length = u64_at(gathered_.data());
      head_.size += sizeof(std::uint64_t);
      break;
    case RequestField::KEY:
    case RequestField::VALUE:
    case RequestField::DONE:
      break;
  }
  gathered_size_ = 0;
  field_ = field_after(head_.header.op, field_);
  // A field of 0 bytes leaves wants_ 0; feed takes no more once KEY is reached, so the caller
  // passes the field with take(0).
  switch (field_) {
    case RequestField::HEADER:
      wants_ = sizeof head_.header;
      break;
    case RequestField::KEY_LENGTH:
    case RequestField::VALUE_LENGTH:
      wants_ = sizeof(std::uint64_t);
      break;
    case RequestField::KEY:
      wants_ = head_.lengths.key_length;
      break;
    case RequestField::VALUE:
      wants_ = head_.lengths.value_length;
      break;
    case RequestField::DONE:
      wants_ = 0;
      break;
  }
}

PipeResult reply_write(int fd, std::optional<std::span<const char>> value) {
  const std::span<const char> bytes = reply_bytes(value);
  // The length goes first; the body is written only if that succeeds. For a missing key this is
  // length 1, then one zero byte.
  PipeResult result = pipe_write_u64(fd, bytes.size());
  return result ? pipe_write_all(fd, bytes) : result;
}

PipeResult reply_write_after(int fd, std::span<const char> before, std::optional<std::span<const char>> value) {
  const std::span<const char> bytes = reply_bytes(value);
  char length[sizeof(std::uint64_t)];
  put_u64(length, bytes.size());
  // The length buffer lives on the stack only for this call, which is long enough for the gathered
  // write.
  const std::span<const char> pieces[] = {before, length, bytes};
  return pipe_write_gather(fd, pieces);
}

bool reply_is_not_found(std::span<const char> reply) {
  // Judged by the bytes alone: any one-byte reply whose byte is zero.
  return reply.size() == NOT_FOUND_REPLY_LENGTH && reply[0] == '\0';
}

namespace detail {

RequestFieldEnds request_field_ends(const RequestHeader& header) {
  const FieldList list = request_field_list(header.op);
  RequestFieldEnds ends{};
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < list.count; ++i) {
    const std::uint64_t size = field_size(header, list.fields[i]);
    if (size == 0) continue;  // request_write makes no call for it.
    end += size;
    // Example: an insert of an empty key and value gives ends 24, 32 and 40, with count 3.
    ends.ends[ends.count++] = end;
  }
  return ends;
}

std::uint64_t reply_length_decode(std::span<const char, sizeof(std::uint64_t)> bytes) {
  return u64_at(bytes.data());
}

ReplyReader::Step ReplyReader::feed(std::span<const char> bytes) {
  Step step;
  if (in_length()) {
    // The length may arrive across several calls; length_bytes_ collects it.
    step.taken = std::min(bytes.size(), REPLY_LENGTH_BYTES - length_read_);
    std::memcpy(length_bytes_ + length_read_, bytes.data(), step.taken);
    length_read_ += step.taken;
    // Still short of 8 bytes: only length bytes were taken.
    if (in_length()) return step;
    step.length_known = true;
    // With a length of 0, body below is empty and the reply completes in this same step.
    length_ = body_left_ = reply_length_decode(length_bytes_);
    bytes = bytes.subspan(step.taken);
  }
  const std::size_t body = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, bytes.size()));
  step.body = bytes.first(body);
  step.taken += body;
  body_left_ -= body;
  if (body_left_ == 0) {
    step.reply_done = true;
    // Resetting length_read_ makes the next feed start a new reply; length_ keeps its value until
    // then.
    length_read_ = 0;
  }
  return step;
}

std::size_t request_encode(const RequestHeader& header, std::span<const char> padded_key,
                           std::string_view value, std::span<char> out) {
  const std::uint64_t size = request_wire_size(header);
  // Checks the size before writing, so a too-small buffer is left untouched.
  if (size > out.size()) return 0;
  // Passing exactly `size` bytes meets request_encode_rest's rule that out.size() equals the wire
  // size minus an offset of 0.
  request_encode_rest(header, padded_key, value, 0, out.first(static_cast<std::size_t>(size)));
  return static_cast<std::size_t>(size);
}

std::uint64_t reply_encoded_size(std::optional<std::span<const char>> value) {
  return sizeof(std::uint64_t) + reply_bytes(value).size();
}

std::size_t reply_encode(std::optional<std::span<const char>> value, std::span<char> out) {
  const std::span<const char> bytes = reply_bytes(value);
  const std::uint64_t size = reply_encoded_size(value);
  if (size > out.size()) return 0;
  // Writes the 8-byte length, then the body right after it.
  put(put_u64(out.data(), bytes.size()), bytes);
  return static_cast<std::size_t>(size);
}

}  // namespace detail

}  // namespace pipeshard
