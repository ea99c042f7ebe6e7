// The parent's side as the shard map's own code and its tests see it: the
// records, spawning, the worker link and the requests. The library's own,
// not installed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shard_map/engine.h"
#include "shard_map/map_record.h"
#include "shard_map/shard_map.h"
#include "shard_map/spawn.h"
#include "shard_map/worker_link.h"
#include "wire/byte_buffer.h"
#include "wire/key_hash.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

// Writes one request to the worker of `handle`: the header, then the body
// that `header.op` selects (each field with a write of its own, unless the
// handle moves runs); for OP_LOOKUP it then reads the reply into `*reply`.
// First, within the same wait, it settles the handle's debt: sends the rest
// of a request cut off earlier and reads off the replies still owed.
// Returns NONE when every field moved whole; otherwise the failure, after
// which the handle's `state` says whether the worker is gone or out of step,
// and its `debt` what a request that timed out left for the next.
// REQUIRES: header.key_length <= padded_key.size(), header.value_length <=
// value.size(), and `reply` is not null for OP_LOOKUP; one caller at a time
// on the handle's pool.
ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait = {});

}  // namespace pipeshard
