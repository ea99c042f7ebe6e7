/*
 * Builds request bytes as the protocol lays them out, writes them to a worker's request pipe,
 * reads replies from its reply pipe, and splits a request stream back into requests, all without
 * going through the code under test. Numbers on the wire are 8-byte little-endian words. A request
 * is a 24-byte header; for inserts and lookups, the lengths and the bytes follow it.
 */
#include "testing/wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

std::string wire_u64(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Example: a lookup with a 16-byte key gives the op bytes, four zeros, then 16 and 0, each length
// as an 8-byte word.
std::string wire_header(std::uint32_t op, std::uint64_t key_length, std::uint64_t value_length) {
  std::string op_bytes = wire_u64(op).substr(0, 4);
  return op_bytes + std::string(4, '\0') + wire_u64(key_length) + wire_u64(value_length);
}

std::string wire_insert(std::string_view padded_key, std::string_view value) {
  return wire_header(OP_INSERT, padded_key.size(), value.size()) + wire_u64(padded_key.size()) +
         wire_u64(value.size()) + std::string(padded_key) + std::string(value);
}

// A lookup's header carries value length 0, and only the key length follows it.
std::string wire_lookup(std::string_view padded_key) {
  return wire_header(OP_LOOKUP, padded_key.size(), 0) + wire_u64(padded_key.size()) +
         std::string(padded_key);
}

// Keys of 8, 16 or 24 bytes carry no padding; a 5-byte key goes out as 13 bytes.
std::string padded(std::string_view key) {
  return key.size() % 8 == 0 ? std::string(key) : std::string(key) + std::string(8, '\0');
}

void send_bytes(const WorkerHandle& worker, std::string_view bytes) {
  ASSERT_TRUE(pipe_write_all(worker.request_write_fd, bytes, {worker.pidfd}));
}

// Reads the 8-byte length first, then exactly that many body bytes into a buffer of that size.
std::optional<std::string> read_reply(const WorkerHandle& worker) {
  std::uint64_t length = 0;
  const PipePeer peer{worker.pidfd, worker.reply_watch_fd};
  if (!pipe_read_u64(worker.reply_read_fd, length, peer)) return std::nullopt;
  std::string bytes(length, '\0');
  if (!pipe_read_all(worker.reply_read_fd, bytes, peer)) return std::nullopt;
  return bytes;
}

std::optional<std::vector<ParsedRequest>> parse_requests(std::string_view bytes) {
  std::vector<ParsedRequest> requests;
  auto take = [&bytes](std::size_t n) -> std::optional<std::string_view> {
    if (bytes.size() < n) return std::nullopt;
    std::string_view field = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return field;
  };
  auto take_u64 = [&take]() -> std::optional<std::uint64_t> {
    auto field = take(8);
    if (!field) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>((*field)[static_cast<std::size_t>(i)]);
    return value;
  };
  // Parsing stops only at the end of the bytes, and a request cut short anywhere fails the whole
  // stream.
  while (!bytes.empty()) {
    auto header = take(24);
    if (!header) return std::nullopt;
    ParsedRequest request{};
    // The op bytes are taken in host order, unlike the lengths, which take_u64 reads as
    // little-endian.
    std::memcpy(&request.op, header->data(), 4);
    if (request.op == OP_INSERT) {
      auto key_length = take_u64();
      auto value_length = take_u64();
      if (!key_length || !value_length) return std::nullopt;
      auto key = take(*key_length);
      auto value = take(*value_length);
      if (!key || !value) return std::nullopt;
      request.key = *key;
      request.value = *value;
    } else if (request.op == OP_LOOKUP) {
      auto key_length = take_u64();
      if (!key_length) return std::nullopt;
      auto key = take(*key_length);
      if (!key) return std::nullopt;
      request.key = *key;
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace pipeshard
