#include "wire/protocol.h"

#include <algorithm>
#include <array>

namespace pipeshard {

namespace {

// One request's fields in the order they go out, each a span into the
// header (which holds the lengths), the padded key or the value. request_write
// and request_encode_rest both take them from here, so they cannot disagree.
struct RequestFields {
  std::array<std::span<const char>, 5> spans;
  std::size_t count = 0;
};

RequestFields request_fields(const RequestHeader& header, std::span<const char> padded_key,
                             std::string_view value) {
  RequestFields fields;
  const auto add = [&fields](std::span<const char> bytes) { fields.spans[fields.count++] = bytes; };
  const auto length = [&add](const std::uint64_t& n) {
    add({reinterpret_cast<const char*>(&n), sizeof n});
  };
  add({reinterpret_cast<const char*>(&header), sizeof header});
  switch (static_cast<RequestOp>(header.op)) {
    case OP_INSERT:
      length(header.key_length);
      length(header.value_length);
      add(padded_key.first(header.key_length));
      add(value.substr(0, header.value_length));
      break;
    case OP_LOOKUP:
      length(header.key_length);
      add(padded_key.first(header.key_length));
      break;
  }
  return fields;
}

}  // namespace

PipeResult request_write(int fd, const RequestHeader& header, std::span<const char> padded_key,
                         std::string_view value, const PipePeer& peer) {
  const RequestFields fields = request_fields(header, padded_key, value);
  PipeResult result;
  std::size_t done = 0;
  for (std::size_t i = 0; i < fields.count && result; ++i) {
    result = pipe_write_all(fd, fields.spans[i], peer);
    done += result.done;
  }
  result.done = done;
  return result;
}

std::uint64_t request_wire_size(const RequestHeader& header) {
  switch (static_cast<RequestOp>(header.op)) {
    case OP_INSERT:
      return sizeof header + 2 * sizeof(std::uint64_t) + header.key_length + header.value_length;
    case OP_LOOKUP:
      return sizeof header + sizeof(std::uint64_t) + header.key_length;
  }
  return sizeof header;
}

void request_encode_rest(const RequestHeader& header, std::span<const char> padded_key,
                         std::string_view value, std::uint64_t offset, std::span<char> out) {
  const RequestFields fields = request_fields(header, padded_key, value);
  char* next = out.data();
  for (std::size_t i = 0; i < fields.count; ++i) {
    std::span<const char> field = fields.spans[i];
    const std::uint64_t skipped = std::min<std::uint64_t>(offset, field.size());
    offset -= skipped;
    field = field.subspan(skipped);
    next = std::copy(field.begin(), field.end(), next);
  }
}

PipeResult request_header_read(int fd, RequestHeader& header) {
  return pipe_read_all(fd, {reinterpret_cast<char*>(&header), sizeof header});
}

PipeResult request_lengths_read(int fd, std::uint32_t op, RequestLengths& lengths) {
  lengths = {};
  switch (static_cast<RequestOp>(op)) {
    case OP_INSERT: {
      PipeResult result = pipe_read_u64(fd, lengths.key_length);
      return result ? pipe_read_u64(fd, lengths.value_length) : result;
    }
    case OP_LOOKUP:
      return pipe_read_u64(fd, lengths.key_length);
  }
  return {};
}

PipeResult reply_write(int fd, std::optional<std::span<const char>> value) {
  static constexpr char kNotFound[NOT_FOUND_REPLY_LENGTH] = {'\0'};
  const std::span<const char> bytes = value ? *value : std::span<const char>(kNotFound);
  PipeResult result = pipe_write_u64(fd, bytes.size());
  return result ? pipe_write_all(fd, bytes) : result;
}

bool reply_is_not_found(std::span<const char> reply) {
  return reply.size() == NOT_FOUND_REPLY_LENGTH && reply[0] == '\0';
}

}  // namespace pipeshard
