// The request engine: the one code that moves requests and replies between
// the parent and its workers. A single put or get is a batch of one entry; a
// request given whole (send_request) is a batch of one on one worker; and
// what a request that ran out of time left on a worker's streams is settled
// by the next call's lane to that worker before its own requests. Each call
// routes its keys once, groups them by worker, and keeps a lane per worker:
// requests written without waiting, replies read as they come, one wait for
// them all. How many bytes a system call moves is the pool's policy
// (ShardMapOptions::coalesced): a field a call, or runs. The library's own,
// not installed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shard_map/map_record.h"
#include "shard_map/shard_map.h"
#include "shard_map/worker_link.h"
#include "wire/byte_buffer.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace detail {

// The entries of one call, all of one kind: puts (`puts`, outcomes in
// `errors`, and for a caller that wants them each entry's shard in `shards`,
// which is then as long) or lookups (`keys`, outcomes in `results`).
struct Requests {
  RequestOp op = OP_LOOKUP;
  std::span<const ShardEntry> puts;
  std::span<const std::string_view> keys;
  std::span<ShardError> errors;
  std::span<ShardResult> results;
  std::span<std::uint64_t> shards;
  // A single request (shard_map_put, shard_map_get), rather than a batch:
  // it settles what its worker's streams owe before it sends anything of
  // its own (see ShardWait), where a batch sends behind the debt.
  bool single = false;
};

// shard_map_put_many and shard_map_get_many, after the spans' sizes were
// checked, and shard_map_put and shard_map_get as batches of one: see their
// contracts in shard_map.h.
ShardError engine_run(ShardMap* map, const Requests& requests, ShardWait wait);

// send_request: see its contract.
ShardError engine_send(WorkerHandle& handle, std::span<const char> padded_key, std::string_view value,
                       RequestHeader header, std::optional<ByteBuffer>* reply, ShardWait wait);

// True while this thread is in a call on `map`: a call made from a signal
// handler that interrupted it cannot be served.
bool engine_in_call(const ShardMap* map);

// True when `text` holds a zero byte, which no key or value may.
bool holds_zero_byte(std::string_view text);

}  // namespace detail

}  // namespace pipeshard
