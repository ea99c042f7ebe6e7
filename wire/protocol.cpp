#include "wire/protocol.h"

namespace pipeshard {

PipeResult request_write(int fd, const RequestHeader& header, std::span<const char> padded_key,
                         std::string_view value, const PipePeer& peer) {
  std::size_t done = 0;
  const auto field = [&](std::span<const char> bytes) {
    const PipeResult result = pipe_write_all(fd, bytes, peer);
    done += result.done;
    return result;
  };
  const auto length = [&](const std::uint64_t& n) {
    return field({reinterpret_cast<const char*>(&n), sizeof n});
  };
  PipeResult result = field({reinterpret_cast<const char*>(&header), sizeof header});
  if (result) {
    switch (static_cast<RequestOp>(header.op)) {
      case OP_INSERT:
        (result = length(header.key_length)) && (result = length(header.value_length)) &&
            (result = field(padded_key.first(header.key_length))) &&
            (result = field(value.substr(0, header.value_length)));
        break;
      case OP_LOOKUP:
        (result = length(header.key_length)) && (result = field(padded_key.first(header.key_length)));
        break;
    }
  }
  result.done = done;
  return result;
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
