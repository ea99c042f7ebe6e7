#include "worker/worker.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

using detail::WorkerStream;

// The first piece of a field that is taken in before its length is believed.
// A field's block grows from here, doubling as its bytes arrive, so a length
// that no bytes follow costs no more than this. It is as large as the
// smallest block glibc's allocator maps from the kernel rather than carving
// from its heap: the block of a field longer than this starts out mapped, and
// a mapped block grows by having its pages moved (mremap), so the bytes that
// arrived are not copied however often it doubles. A smaller first piece
// starts on the heap and is copied when it outgrows it. (Once large blocks
// have been freed, the allocator keeps blocks of their size on its heap,
// where a growing block mostly extends in place.)
constexpr std::uint64_t FIELD_FIRST_PIECE = 128 * 1024;

std::size_t held(const WorkerStream& stream) { return stream.in_end - stream.in_begin; }

std::span<const char> held_bytes(const WorkerStream& stream, std::size_t count) {
  return {stream.in.data() + stream.in_begin, count};
}

// The read policy, the one place where the two ways of reading differ: reads
// into `in`, behind what it holds, either exactly what is missing of the
// first `count` bytes (a read a field: `count` is where the field ends) or
// what one read gives (coalesced). What `in` holds is first moved to the
// front when fewer than `count` bytes would fit from where it starts
// (count <= in.size()). The replies gathered so far are written first: the
// read may wait, and their lookups wait for them.
// `request_start`: the read is for the start of a request; when none of it
// is held, the worker is about to wait for its parent, and an orphan ends.
bool read_more(WorkerStream& stream, std::size_t count, bool request_start) {
  const std::size_t have = held(stream);
  if (have == 0 || stream.in_begin + count > stream.in.size()) {
    if (have > 0) std::memmove(stream.in.data(), stream.in.data() + stream.in_begin, have);
    stream.in_begin = 0;
    stream.in_end = have;
  }
  // An orphan has nobody left to serve. Its parent may have been reaped by a
  // subreaper rather than by process 1, so compare with the parent itself.
  if (request_start && have == 0 && stream.parent_pid != 0 && getppid() != stream.parent_pid) {
    return false;
  }
  if (!detail::worker_flush_replies(stream)) return false;
  const std::span<char> room = stream.in.subspan(stream.in_end);
  const PipeResult result = stream.coalesced ? pipe_read_some(stream.request_fd, room)
                                             : pipe_read_all(stream.request_fd, room.first(count - have));
  stream.in_end += result.done;
  return bool(result);
}

// Makes `in` hold at least `count` bytes, count <= in.size().
bool hold(WorkerStream& stream, std::size_t count) {
  while (held(stream) < count) {
    if (!read_more(stream, count, false)) return false;
  }
  return true;
}

// Fills `out` whole: from what `in` holds first, then straight from the pipe
// (after the gathered replies, since the read may wait).
bool take_into(WorkerStream& stream, std::span<char> out) {
  const std::size_t from_held = std::min(held(stream), out.size());
  if (from_held > 0) std::memcpy(out.data(), stream.in.data() + stream.in_begin, from_held);
  stream.in_begin += from_held;
  if (from_held == out.size()) return true;
  return detail::worker_flush_replies(stream) && bool(pipe_read_all(stream.request_fd, out.subspan(from_held)));
}

// Reads the request's head, the header and the length fields, into `request`.
bool read_head(WorkerStream& stream, RequestDecoder& request) {
  while (!request.head_done()) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(request.wants(), stream.in.size()));
    if (held(stream) == 0 && !read_more(stream, wanted, request.at_start())) return false;
    stream.in_begin += request.feed(held_bytes(stream, held(stream)));
  }
  return true;
}

// Appends the field `request` is at (its key or value) to `block`, after the
// block's first `at` bytes; the block is then at + the field's length bytes
// long, and `room_after` more, made with the field's last piece so that the
// field after it can start without growing the block again. The field's
// part of the block is never more than twice the bytes that have arrived (or
// FIELD_FIRST_PIECE), so a corrupt or hostile length cannot make the worker
// allocate what the stream does not deliver. OUT_OF_MEMORY when the block
// cannot be grown: the rest of the field is left unread.
WorkerStep read_field(WorkerStream& stream, RequestDecoder& request, ByteBuffer& block, std::size_t at,
                      std::uint64_t room_after = 0) {
  const std::uint64_t length = request.wants();
  std::uint64_t filled = 0;
  std::uint64_t capacity = std::min(length, FIELD_FIRST_PIECE);
  for (;;) {
    const std::uint64_t size = at + capacity + (capacity == length ? room_after : 0);
    if (size != block.size && !byte_buffer_resize(block, size)) return WorkerStep::OUT_OF_MEMORY;
    if (!take_into(stream, block.bytes().subspan(at + filled, capacity - filled))) return WorkerStep::STREAM_ENDED;
    request.take(capacity - filled);
    filled = capacity;
    if (filled == length) return WorkerStep::SERVED;
    capacity = length - filled > filled ? 2 * filled : length;
  }
}

// A received padded key cut at its first zero byte.
std::string_view without_padding(std::string_view padded_key) {
  return padded_key.substr(0, std::min(padded_key.find('\0'), padded_key.size()));
}

// Reads an insert's key and value into `text`, the value right after the key
// cut at its first zero byte, each field grown as read_field grows it; the
// block is made once for the key and the value's first piece.
WorkerStep read_entry(WorkerStream& stream, RequestDecoder& request, detail::EntryText& text) {
  const RequestLengths lengths = request.head().lengths;
  text.large = detail::entry_text_large(lengths.key_length, lengths.value_length);
  const std::size_t header = text.large ? sizeof(StoreLargeSizes) : 0;
  WorkerStep step =
      read_field(stream, request, text.block, header, std::min(lengths.value_length, FIELD_FIRST_PIECE));
  if (step != WorkerStep::SERVED) return step;
  text.key_size = without_padding(text.block.view().substr(header, lengths.key_length)).size();
  step = read_field(stream, request, text.block, header + text.key_size);
  if (step != WorkerStep::SERVED) return step;
  text.value_size = lengths.value_length;
  if (text.large) {
    const StoreLargeSizes sizes{text.key_size, text.value_size};
    std::memcpy(text.block.data.get(), &sizes, sizeof sizes);
  }
  return WorkerStep::SERVED;
}

WorkerStep serve_insert(ShardStore& store, WorkerStream& stream, RequestDecoder& request) {
  const std::uint64_t key_length = request.head().lengths.key_length;
  const std::uint64_t value_length = request.head().lengths.value_length;
  StorePut put;
  if (key_length <= held(stream) && value_length <= held(stream) - key_length) {
    // The whole body is held: the store copies it from there.
    const std::span<const char> body = held_bytes(stream, key_length + value_length);
    put = store_put(store, without_padding({body.data(), key_length}), {body.data() + key_length, value_length});
    stream.in_begin += body.size();
    request.take(key_length);
    request.take(value_length);
  } else {
    // Read into the block the store will keep, past what is held.
    detail::EntryText text;
    const WorkerStep step = read_entry(stream, request, text);
    if (step != WorkerStep::SERVED) return step;
    put = detail::store_put_text(store, std::move(text));
  }
  return put == StorePut::NO_MEMORY ? WorkerStep::OUT_OF_MEMORY : WorkerStep::SERVED;
}

std::span<const char> value_bytes(const StoreNode& node) {
  const std::string_view value = node.value();
  return {value.data(), value.size()};
}

// Answers a lookup: at once, or gathered with the replies around it.
bool reply(WorkerStream& stream, const StoreNode* found) {
  std::optional<std::span<const char>> value;
  if (found != nullptr) value = value_bytes(*found);
  if (!stream.coalesced) return bool(reply_write(stream.reply_fd, value));
  if (detail::reply_encoded_size(value) <= stream.out.size() - stream.out_size) {
    stream.out_size += detail::reply_encode(value, stream.out.subspan(stream.out_size));
    return true;
  }
  const bool written = bool(reply_write_after(stream.reply_fd, stream.out.first(stream.out_size), value));
  stream.out_size = 0;
  return written;
}

WorkerStep serve_lookup(ShardStore& store, WorkerStream& stream, RequestDecoder& request) {
  const std::uint64_t key_length = request.wants();
  const StoreNode* found;
  if (key_length <= stream.in.size()) {
    // A key is only compared, so it is read into `in`, however it is read.
    if (!hold(stream, static_cast<std::size_t>(key_length))) return WorkerStep::STREAM_ENDED;
    const std::span<const char> key = held_bytes(stream, static_cast<std::size_t>(key_length));
    found = store_find(store, without_padding({key.data(), key.size()}));
    stream.in_begin += key_length;
    request.take(key_length);
  } else {
    ByteBuffer key;
    const WorkerStep step = read_field(stream, request, key, 0);
    if (step != WorkerStep::SERVED) return step;
    found = store_find(store, without_padding(key.view()));
  }
  return reply(stream, found) ? WorkerStep::SERVED : WorkerStep::STREAM_ENDED;
}

// Serves the request `request` has begun (a fresh decoder: the next one):
// reads the rest of its head, then its body.
WorkerStep serve(ShardStore& store, WorkerStream& stream, RequestDecoder& request) {
  if (!read_head(stream, request)) return WorkerStep::STREAM_ENDED;
  WorkerStep step = WorkerStep::SERVED;  // Unknown operations are the header alone.
  switch (static_cast<RequestOp>(request.head().header.op)) {
    case OP_INSERT:
      step = serve_insert(store, stream, request);
      break;
    case OP_LOOKUP:
      step = serve_lookup(store, stream, request);
      break;
  }
  // A request that cannot be held ends the worker, but the replies owed to
  // the lookups before it are sent first.
  if (step == WorkerStep::OUT_OF_MEMORY) (void)detail::worker_flush_replies(stream);
  return step;
}

// Serves the rest of the request `request` has begun, a field a read, on a
// stream of its own: nothing past the request is read, so nothing is left in
// the stream's buffer when it is gone.
WorkerStep serve_alone(ShardStore& store, int request_fd, int reply_fd, RequestDecoder request) {
  std::array<char, detail::WORKER_BUFFER_BYTES> in;
  WorkerStream stream{.request_fd = request_fd, .reply_fd = reply_fd, .in = in};
  return serve(store, stream, request);
}

// A decoder that has taken a header with `op`, as the handlers of a body
// start from.
RequestDecoder after_header(RequestOp op) {
  RequestHeader header{};
  header.op = op;
  RequestDecoder request;
  request.feed({reinterpret_cast<const char*>(&header), sizeof header});
  return request;
}

}  // namespace

WorkerStep handle_insert(ShardStore& store, int request_fd) {
  return serve_alone(store, request_fd, -1, after_header(OP_INSERT));
}

WorkerStep handle_lookup(ShardStore& store, int request_fd, int reply_fd) {
  return serve_alone(store, request_fd, reply_fd, after_header(OP_LOOKUP));
}

WorkerStep worker_serve_request(ShardStore& store, int request_fd, int reply_fd) {
  return serve_alone(store, request_fd, reply_fd, RequestDecoder());
}

namespace detail {

WorkerStep worker_serve_next(ShardStore& store, WorkerStream& stream) {
  RequestDecoder request;
  return serve(store, stream, request);
}

bool worker_flush_replies(WorkerStream& stream) {
  if (stream.out_size == 0) return true;
  const bool written = bool(pipe_write_all(stream.reply_fd, stream.out.first(stream.out_size)));
  stream.out_size = 0;
  return written;
}

}  // namespace detail

namespace {

// Names the process after its shard, "pipeshard-w" and the shard's number,
// cut to the 15 bytes a process name holds (from shard 10000 on, the last
// digits are lost). Written by hand: the worker may be the child of a
// threaded parent, where a fork leaves only the async-signal-safe calls.
void name_worker_process(std::uint64_t shard) {
  char name[16] = "pipeshard-w";
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + shard % 10);
    shard /= 10;
  } while (shard != 0);
  std::size_t at = sizeof "pipeshard-w" - 1;
  while (count > 0 && at < sizeof name - 1) name[at++] = digits[--count];
  name[at] = '\0';
  prctl(PR_SET_NAME, name);
}

}  // namespace

void worker_main(PipeEnds request, PipeEnds reply, pid_t parent_pid, WorkerOptions options) {
  name_worker_process(options.shard);
  ShardStore store;
  store.indexed = options.indexed;
  std::array<char, detail::WORKER_BUFFER_BYTES> in;
  std::array<char, detail::WORKER_BUFFER_BYTES> out;
  WorkerStream stream{.request_fd = request.read_fd,
                      .reply_fd = reply.write_fd,
                      .parent_pid = parent_pid,
                      .coalesced = options.coalesced,
                      .in = in,
                      .out = options.coalesced ? std::span<char>(out) : std::span<char>()};
  for (;;) {
    switch (detail::worker_serve_next(store, stream)) {
      case WorkerStep::SERVED:
        break;
      case WorkerStep::STREAM_ENDED:
        _exit(0);
      case WorkerStep::OUT_OF_MEMORY:
        // Going on without the request would answer later lookups wrongly.
        _exit(WORKER_EXIT_NO_MEMORY);
    }
  }
}

}  // namespace pipeshard
