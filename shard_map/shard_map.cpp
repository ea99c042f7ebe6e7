#include "shard_map/shard_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "shard_map/shard_map_internal.h"
#include "wire/key_hash.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {


namespace detail {

// REQUIRES: entry_error(map, key) is NONE.
RoutedRequest route_request(const ShardMap* map, std::string_view key, RequestOp op) {
  RoutedRequest request;
  if (map->shard_count == 0) {
    request.error = ShardError::NO_WORKER;
    return request;
  }
  if (key.size() < kInlineKeyBytes) {
    request.inline_size = static_cast<std::size_t>(*padded_key_size(key, KEY_UNIT));
    pad_key_into(key, {request.inline_key.data(), request.inline_size});
  } else {
    std::optional<ByteBuffer> padded_key = pad_key(key, KEY_UNIT);
    if (!padded_key) {
      request.error = ShardError::NO_MEMORY;
      return request;
    }
    request.heap_key = std::move(*padded_key);
  }
  request.shard = key_shard(request.padded_key(), map->shard_count);
  request.worker = map->workers[request.shard];
  if (request.worker == nullptr) {
    request.error = ShardError::NO_WORKER;
    return request;
  }
  if (request.worker->state != ShardError::NONE) {
    request.error = request.worker->state;
    return request;
  }
  request.header.op = op;
  request.header.key_length = padded_key_length(key, KEY_UNIT);
  return request;
}

// The failure a request meets before it takes the pool's call slot: no pool,
// or not this process's. A key with a zero byte is refused first.
bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ShardError entry_error(const ShardMap* map, std::string_view key) {
  if (holds_zero_byte(key)) return ShardError::REFUSED_INPUT;
  if (map == nullptr) return ShardError::NO_WORKER;
  if (map->owner_pid != this_process_id()) return ShardError::NOT_OWNER;
  return ShardError::NONE;
}

// The request whose write stopped after `done` bytes, as debt: its rest, to
// be sent as it is by the next request, and for a lookup its reply. Without
// memory for the rest the stream cannot be put back in step.
static void owe_rest(WorkerHandle& handle, const RequestHeader& header, std::span<const char> padded_key,
              std::string_view value, std::uint64_t done) {
  std::optional<ByteBuffer> rest = byte_buffer_new(request_wire_size(header) - done);
  if (!rest) return mark(handle, ShardError::BROKEN);
  request_encode_rest(header, padded_key, value, done, rest->bytes());
  handle.debt.unsent = std::move(*rest);
  handle.debt.unsent_done = 0;
  if (header.op == OP_LOOKUP) ++handle.debt.replies_owed;
}

// `peer` for reading `handle`'s replies: sleeping in its reply watch, which is
// made on the first lookup rather than at spawn, where its three system calls
// would lengthen every start of the program, which makes no lookup.
static PipePeer reply_peer(WorkerHandle& handle, PipePeer peer) {
  if (handle.reply_watch_fd < 0 && handle.pidfd >= 0) {
    handle.reply_watch_fd = pipe_read_watch_new(handle.reply_read_fd, handle.pidfd);
  }
  peer.read_watch = handle.reply_watch_fd;
  peer.read_spin_ns = handle.reply_spin_ns;
  peer.read_spin = &handle.reply_spin;
  return peer;
}

// Reads what is left of the first owed reply's length field; its length is
// then in `body_left`.
static ShardError read_owed_length(WorkerHandle& handle, const PipePeer& peer) {
  detail::StreamDebt& debt = handle.debt;
  if (debt.length_read == sizeof debt.length_bytes) return ShardError::NONE;
  const PipeResult result = pipe_read_all(
      handle.reply_read_fd,
      std::span<char>(debt.length_bytes).subspan(static_cast<std::size_t>(debt.length_read)), peer);
  debt.length_read += result.done;
  if (!result) return fail(handle, result.status, true);
  std::memcpy(&debt.body_left, debt.length_bytes, sizeof debt.body_left);
  return ShardError::NONE;
}

// Reads off and drops what is left of the first owed reply's bytes.
static ShardError drop_owed_body(WorkerHandle& handle, const PipePeer& peer) {
  const PipeResult result = pipe_discard(handle.reply_read_fd, handle.debt.body_left, peer);
  handle.debt.body_left -= result.done;
  return result ? ShardError::NONE : fail(handle, result.status, true);
}

// The first owed reply has been read whole.
static void reply_paid(detail::StreamDebt& debt) {
  --debt.replies_owed;
  debt.length_read = 0;
  debt.body_left = 0;
}

// Writes a request with one call (ShardMapOptions::coalesced): encoded on the
// stack when it is small, else on the heap; where the heap has no room, field
// by field after all, as the bytes are the same.
static PipeResult request_write_whole(int fd, const RequestHeader& header, std::span<const char> padded_key,
                               std::string_view value, const PipePeer& peer) {
  constexpr std::size_t kStackBytes = 1024;
  const std::uint64_t size = request_wire_size(header);
  if (size <= kStackBytes) {
    char bytes[kStackBytes];
    detail::request_encode(header, padded_key, value, bytes);
    return pipe_write_all(fd, {bytes, static_cast<std::size_t>(size)}, peer);
  }
  std::optional<ByteBuffer> bytes = byte_buffer_new(size);
  if (!bytes) return request_write(fd, header, padded_key, value, peer);
  detail::request_encode(header, padded_key, value, bytes->bytes());
  return pipe_write_all(fd, bytes->bytes(), peer);
}

// With coalesced transfers, the first read of a reply takes its length and
// as many of its bytes as come with it, into `head`: nothing else is on the
// pipe, since every earlier reply has been read and no later request sent.
// Returns how many of `head`'s bytes are the reply's body (0 when the read
// gave less than the length, which is then in the debt, as read_owed_length
// left it); `*failed` is set when the read failed.
static std::size_t read_reply_head(WorkerHandle& handle, const PipePeer& reading, std::span<char> head,
                            ShardError* failed) {
  detail::StreamDebt& debt = handle.debt;
  PipePeer first = reading;
  first.read_wait_first = true;
  const PipeResult result = pipe_read_some(handle.reply_read_fd, head, first);
  if (!result) {
    *failed = fail(handle, result.status, false);
    return 0;
  }
  const std::size_t length_bytes = std::min(result.done, sizeof debt.length_bytes);
  std::memcpy(debt.length_bytes, head.data(), length_bytes);
  debt.length_read = length_bytes;
  if (length_bytes < sizeof debt.length_bytes) return 0;
  debt.body_left = detail::reply_length_decode(std::span<const char, REPLY_LENGTH_BYTES>(head.first<REPLY_LENGTH_BYTES>()));
  return result.done - length_bytes;
}

// Reads the reply to the lookup just sent into `*reply`. The reply is owed
// until it has been read whole, so a wait that runs out part-way leaves the
// rest for the next request to read off.
static ShardError read_reply(WorkerHandle& handle, const PipePeer& peer, std::optional<ByteBuffer>* reply) {
  const PipePeer reading = reply_peer(handle, peer);
  detail::StreamDebt& debt = handle.debt;
  ++debt.replies_owed;
  char head[256];
  std::size_t head_body = 0;
  if (handle.coalesced) {
    ShardError error = ShardError::NONE;
    head_body = read_reply_head(handle, reading, head, &error);
    if (error != ShardError::NONE) return error;
  }
  if (const ShardError error = read_owed_length(handle, reading); error != ShardError::NONE) return error;
  detail::note_reply(handle, debt.body_left);
  // The body's first bytes came with the length: the rest is read below.
  const std::span<const char> first_bytes(head + REPLY_LENGTH_BYTES, head_body);
  if (first_bytes.size() > debt.body_left) {
    // Bytes past the reply: the worker sent what no request asked for
    // (ShardMapLookup.BytesPastTheReplyBreakTheStreamAndAreWrittenNowhere).
    mark(handle, ShardError::BROKEN);
    return ShardError::BROKEN;
  }
  *reply = byte_buffer_new(debt.body_left);
  if (*reply && !first_bytes.empty()) {
    std::memcpy((*reply)->data.get(), first_bytes.data(), first_bytes.size());
  }
  debt.body_left -= first_bytes.size();
  if (!*reply) {
    // Nowhere to keep it, but the next reply must still be read from its start.
    const ShardError error = drop_owed_body(handle, reading);
    if (error != ShardError::NONE) return error;
    reply_paid(debt);
    return ShardError::NO_MEMORY;
  }
  const PipeResult result =
      pipe_read_all(handle.reply_read_fd, (*reply)->bytes().subspan(first_bytes.size()), reading);
  if (!result) {
    debt.body_left -= result.done;
    return fail(handle, result.status, true);
  }
  reply_paid(debt);
  return ShardError::NONE;
}

}  // namespace detail

using detail::CallSlot;
using detail::entry_error;
using detail::holds_zero_byte;
using detail::fail;
using detail::look_in_on;
using detail::mark;
using detail::owe_rest;
using detail::peer_of;
using detail::read_reply;
using detail::request_write_whole;
using detail::route_request;
using detail::RoutedRequest;
using detail::settle;

const char* shard_error_name(ShardError error) {
  switch (error) {
    case ShardError::NONE:
      return "no error";
    case ShardError::REFUSED_INPUT:
      return "refused input";
    case ShardError::NO_WORKER:
      return "no such worker";
    case ShardError::NO_MEMORY:
      return "out of memory";
    case ShardError::WORKER_GONE:
      return "worker gone";
    case ShardError::TIMED_OUT:
      return "timed out";
    case ShardError::BUSY:
      return "busy";
    case ShardError::BROKEN:
      return "worker out of step";
    case ShardError::NOT_OWNER:
      return "not this process's pool";
  }
  return "unknown error";
}

ShardMap* shard_map_create_with(const ShardMapOptions& options, ShardError* error) {
  return detail::pool_spawn(options, error);
}

ShardMap* shard_map_create(std::uint64_t count) {
  ShardMapOptions options;
  options.shard_count = count;
  return shard_map_create_with(options);
}

bool shard_map_is_complete(const ShardMap* map) {
  if (map == nullptr) return false;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    if (map->workers[index] == nullptr) return false;
  }
  return true;
}

void shard_map_kill_workers(const ShardMap* map) { detail::pool_kill_workers(map); }

void shard_map_destroy(ShardMap* map) {
  if (map == nullptr) return;
  detail::pool_release_workers(*map);
  detail::batch_memory_free(map->batch_memory);
  delete[] map->workers;
  delete map;
}

std::uint64_t shard_map_shard_count(const ShardMap* map) {
  return map != nullptr ? map->shard_count : 0;
}

ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait) {
  const PipePeer peer = peer_of(handle, wait);
  if (!handle.debt.settled()) {
    if (const ShardError error = settle(handle, peer); error != ShardError::NONE) return error;
  }
  const PipeResult result = handle.coalesced
                                ? request_write_whole(handle.request_write_fd, header, padded_key, value, peer)
                                : request_write(handle.request_write_fd, header, padded_key, value, peer);
  detail::note_sent(handle, result);
  if (!result) {
    if (result.status == PipeStatus::TIMED_OUT && result.done > 0) {
      owe_rest(handle, header, padded_key, value, result.done);
    }
    return fail(handle, result.status, result.done > 0);
  }
  if (header.op == OP_LOOKUP) return read_reply(handle, peer, reply);
  return ShardError::NONE;
}

ShardResult shard_map_put(ShardMap* map, std::string_view key, std::string_view value,
                          ShardWait wait) {
  ShardResult result;
  if (holds_zero_byte(value)) {
    result.error = ShardError::REFUSED_INPUT;
    return result;
  }
  if ((result.error = entry_error(map, key)) != ShardError::NONE) return result;
  const CallSlot slot(*map);
  if (!slot.taken()) {
    result.error = ShardError::BUSY;
    return result;
  }
  RoutedRequest request = route_request(map, key, OP_INSERT);
  result.shard = request.shard;
  if ((result.error = request.error) != ShardError::NONE) return result;
  if ((result.error = look_in_on(*request.worker, OP_INSERT)) != ShardError::NONE) return result;
  request.header.value_length = value.size();
  result.error = send_request(*request.worker, request.padded_key(), value, request.header,
                              nullptr, wait);
  return result;
}

ShardResult shard_map_get(ShardMap* map, std::string_view key, ShardWait wait) {
  ShardResult result;
  if ((result.error = entry_error(map, key)) != ShardError::NONE) return result;
  const CallSlot slot(*map);
  if (!slot.taken()) {
    result.error = ShardError::BUSY;
    return result;
  }
  RoutedRequest request = route_request(map, key, OP_LOOKUP);
  result.shard = request.shard;
  if ((result.error = request.error) != ShardError::NONE) return result;
  if ((result.error = look_in_on(*request.worker, OP_LOOKUP)) != ShardError::NONE) return result;
  std::optional<ByteBuffer> reply;
  result.error = send_request(*request.worker, request.padded_key(), {}, request.header,
                              &reply, wait);
  if (result.error != ShardError::NONE) return result;
  result.found = !reply_is_not_found(reply->bytes());
  if (result.found) result.value = std::move(*reply);
  return result;
}

int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value) {
  return shard_map_put(map, key, value).error == ShardError::NONE ? 1 : 0;
}

std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key) {
  ShardResult result = shard_map_get(map, key);
  if (result.error != ShardError::NONE) return std::nullopt;
  if (result.found) return std::move(result.value);
  // A missing key is the empty text with its terminator: one zero byte.
  std::optional<ByteBuffer> missing = byte_buffer_new(NOT_FOUND_REPLY_LENGTH);
  if (missing) missing->data.get()[0] = '\0';
  return missing;
}

}  // namespace pipeshard
