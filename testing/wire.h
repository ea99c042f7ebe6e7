// Request and reply bytes exactly as the protocol lays them out, built and
// read back by hand, independently of the code under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shard_map/shard_map_internal.h"

namespace pipeshard {

std::string wire_header(std::uint32_t op, std::uint64_t key_length, std::uint64_t value_length);
std::string wire_insert(std::string_view padded_key, std::string_view value);
std::string wire_lookup(std::string_view padded_key);
std::string wire_u64(std::uint64_t value);
// A one-character or longer key with its zero padding, as the parent sends it.
std::string padded(std::string_view key);

// Writes all of `bytes` to a worker's request pipe; fails the test otherwise.
void send_bytes(const WorkerHandle& worker, std::string_view bytes);
// Reads one lookup reply (length, then bytes) from a worker's reply pipe.
// nullopt when the worker died or the pipe failed.
std::optional<std::string> read_reply(const WorkerHandle& worker);

// One request as read back off a request pipe.
struct ParsedRequest {
  std::uint32_t op;
  std::string key;  // As sent: with its padding.
  std::string value;
};
// Splits a request stream into requests; nullopt when it does not parse.
std::optional<std::vector<ParsedRequest>> parse_requests(std::string_view bytes);

}  // namespace pipeshard
