// The parent's side of the store: a fixed pool of shard workers, each reached
// through a request pipe and a reply pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "worker/byte_buffer.h"
#include "worker/protocol.h"

// What the parent knows of one worker. The parent writes requests to
// `request_write_fd` and reads replies from `reply_read_fd`; it keeps the other
// two ends open without using them. `pid` is always the id of this handle's
// own worker, never -1 or 0. `pidfd` refers to the worker process and shows
// when it has ended; it is -1 where the kernel offers no pidfds.
// `reply_watch_fd` is the epoll instance that waits for a reply sleep in
// (pipe_read_watch_new over `reply_read_fd` and `pidfd`): -1 until a lookup
// makes it, and while it cannot be made (waits then poll both descriptors).
struct WorkerHandle {
  pid_t pid;
  int request_read_fd;
  int request_write_fd;
  int reply_read_fd;
  int reply_write_fd;
  int pidfd;
  int reply_watch_fd = -1;
};

// The pool. `workers[i]` is shard i's handle, in spawn order; a slot is
// nullptr where its worker could not be started.
struct ShardMap {
  std::uint64_t shard_count;
  WorkerHandle** workers;
};

// Starts `count` workers, one after another, and returns the map, or nullptr
// when `count` is 0 or the map itself cannot be allocated (no process is then
// started). A worker that cannot be started leaves its slot empty and creation
// goes on with the next. Nothing here is ever released: the pool lives until
// the process ends.
ShardMap* shard_map_create(std::uint64_t count);

// True when `map` exists and every slot holds a running worker's handle.
bool shard_map_is_complete(const ShardMap* map);

// Creates the request pipe and the reply pipe and forks a worker on them.
// In the parent, returns the worker's handle, or nullptr when the handle, a
// pipe or the fork could not be had (whatever was created is closed again and
// no process is left behind). In the child, never returns: it runs worker_main.
WorkerHandle* worker_spawn();

// Stores `value` under `key` in the worker that the key's word hash chooses,
// replacing any value the key had. Returns as soon as the request is in the
// pipe: no reply is awaited. Costs five writes; blocks only while that
// worker's pipe is full.
// Returns 1 once the whole request is written; 0, with nothing sent, when the
// map is empty or has no shards, the chosen slot is empty, `key` or `value`
// holds a zero byte, or the padded key cannot be allocated; and 0 when the
// worker has died with its pipe full.
int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value);

// Looks `key` up in the worker that its word hash chooses and waits for the
// reply. Returns the reply's bytes, which the caller owns: a stored value's
// characters, with no terminator (an empty value gives an empty buffer), or a
// single zero byte when the key is missing.
// Returns nullopt, with nothing sent, when the map is empty or has no shards,
// the chosen slot is empty, `key` holds a zero byte, or the padded key cannot
// be allocated; and nullopt when the worker has died or the reply's buffer
// cannot be allocated (its bytes are then read off the pipe and dropped, so the
// next reply is read right).
std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key);

// Writes one request to the worker of `handle`: the 24 header bytes, then the
// body that `header.op` selects, each field with a write of its own: for
// OP_INSERT the two lengths, the first key_length bytes of `padded_key` and the
// first value_length bytes of `value`; for OP_LOOKUP the key length and the key
// bytes, after which it reads the reply into `*reply` (making the handle's
// reply watch first if it has none yet); for any other op nothing beyond the
// header.
// Returns false when a field could not be moved whole (the worker died, or the
// pipe failed), and for a lookup also when the reply's buffer could not be had.
// REQUIRES: header.key_length <= padded_key.size(), header.value_length <=
// value.size(), and `reply` is not null for OP_LOOKUP.
bool send_request(WorkerHandle& handle, std::span<const char> padded_key,
                  std::string_view value, RequestHeader header,
                  std::optional<ByteBuffer>* reply);
