// The parent's side as the shard map's own code and its tests see it: the
// records, spawning, the worker link and the requests. The library's own,
// not installed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shard_map/map_record.h"
#include "shard_map/shard_map.h"
#include "shard_map/spawn.h"
#include "shard_map/worker_link.h"
#include "wire/byte_buffer.h"
#include "wire/key_hash.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace detail {

// Keys shorter than this are padded inside the request, on the caller's
// stack, rather than on the heap: the parent's first write to a heap page
// after the forks costs a copy-on-write fault (bench/run, the whole job).
constexpr std::size_t kInlineKeyBytes = 56;

// The first steps of every request: the padded key, the worker it routes to,
// and a header for `op` with the key's wire length (all other bytes zero).
struct RoutedRequest {
  ShardError error = ShardError::NONE;
  std::uint64_t shard = 0;
  WorkerHandle* worker = nullptr;
  RequestHeader header{};
  ByteBuffer heap_key;  // The padded key, when the key is too long to be inline.
  std::size_t inline_size = 0;
  std::array<char, kInlineKeyBytes + KEY_UNIT> inline_key;

  std::span<const char> padded_key() const {
    if (heap_key.data) return heap_key.bytes();
    return {inline_key.data(), inline_size};
  }
};

// REQUIRES: entry_error(map, key) is NONE.
RoutedRequest route_request(const ShardMap* map, std::string_view key, RequestOp op);

// True when `text` holds a zero byte, which no key or value may.
bool holds_zero_byte(std::string_view text);

// The failure a request meets before it takes the pool's call slot: no pool,
// or not this process's. A key with a zero byte is refused first.
ShardError entry_error(const ShardMap* map, std::string_view key);

// Settles `handle`'s debt (sends the unsent rest, reads off the owed
// replies, both at once so that neither full pipe holds up the other) within
// `peer`'s deadline: NONE once settled; otherwise the failure, with what is
// still undone left in the debt. Runs on the batches' engine.
ShardError settle(WorkerHandle& handle, const PipePeer& peer);

}  // namespace detail

// Writes one request to the worker of `handle` (request_write: the header,
// then the body that `header.op` selects, each field with a write of its
// own); for OP_LOOKUP it then reads the reply into `*reply` (making the
// handle's reply watch first if it has none yet). First, within the same
// wait, it settles the handle's debt: sends the rest of a request cut off
// earlier and reads off the replies still owed.
// Returns NONE when every field moved whole; otherwise the failure, after
// which the handle's `state` says whether the worker is gone or out of step,
// and its `debt` what a request that timed out left for the next.
// REQUIRES: header.key_length <= padded_key.size(), header.value_length <=
// value.size(), and `reply` is not null for OP_LOOKUP.
ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait = {});

}  // namespace pipeshard
