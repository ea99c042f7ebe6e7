#include "worker/worker.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

// The first piece of a field that is taken in before its length is believed.
// A field's buffer grows from here, doubling as its bytes arrive, so a length
// that no bytes follow costs no more than this.
constexpr std::uint64_t FIELD_FIRST_PIECE = 64 * 1024;

// Where the bytes of a request's fields come from: in coalesced mode, what
// the stream's buffer holds first, then the pipe, read straight into place
// (after the gathered replies are written, since the read may wait); in the
// default mode the pipe alone, one read a field.
struct FieldSource {
  int fd;
  detail::CoalescedStream* stream = nullptr;

  // Fills `out` whole; false when the stream ended or failed first.
  bool take(std::span<char> out) {
    std::size_t done = 0;
    if (stream != nullptr) {
      done = std::min(stream->in_end - stream->in_begin, out.size());
      if (done > 0) std::memcpy(out.data(), stream->in.data() + stream->in_begin, done);
      stream->in_begin += done;
      if (done == out.size()) return true;
      if (!detail::worker_flush_replies(*stream)) return false;
    }
    return bool(pipe_read_all(fd, out.subspan(done)));
  }
};

// Appends the next `length` bytes of the request stream to `block`, after its
// first `at` bytes (the block is then at + length bytes long). The field's
// part of the block is never more than twice the bytes that have arrived (or
// FIELD_FIRST_PIECE), so a corrupt or hostile length cannot make the worker
// allocate what the stream does not deliver. OUT_OF_MEMORY when the block
// cannot be grown: the rest of the field is left unread.
WorkerStep read_field(FieldSource& source, std::uint64_t length, ByteBuffer& block, std::size_t at) {
  std::uint64_t filled = 0;
  std::uint64_t capacity = std::min(length, FIELD_FIRST_PIECE);
  for (;;) {
    if (!byte_buffer_resize(block, at + capacity)) return WorkerStep::OUT_OF_MEMORY;
    if (!source.take(block.bytes().subspan(at + filled))) return WorkerStep::STREAM_ENDED;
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
// cut at its first zero byte, each field grown as read_field grows it.
WorkerStep read_entry(FieldSource& source, const RequestLengths& lengths, detail::EntryText& text) {
  text.large = detail::entry_text_large(lengths.key_length, lengths.value_length);
  const std::size_t header = text.large ? sizeof(StoreLargeSizes) : 0;
  WorkerStep step = read_field(source, lengths.key_length, text.block, header);
  if (step != WorkerStep::SERVED) return step;
  text.key_size = without_padding(text.block.view().substr(header)).size();
  step = read_field(source, lengths.value_length, text.block, header + text.key_size);
  if (step != WorkerStep::SERVED) return step;
  text.value_size = lengths.value_length;
  if (text.large) {
    const StoreLargeSizes sizes{text.key_size, text.value_size};
    std::memcpy(text.block.data.get(), &sizes, sizeof sizes);
  }
  return WorkerStep::SERVED;
}

std::span<const char> value_bytes(const StoreNode& node) {
  const std::string_view value = node.value();
  return {value.data(), value.size()};
}

}  // namespace

WorkerStep handle_insert(ShardStore& store, int request_fd) {
  RequestLengths lengths;
  if (!request_lengths_read(request_fd, OP_INSERT, lengths)) return WorkerStep::STREAM_ENDED;
  FieldSource source{request_fd};
  detail::EntryText text;
  const WorkerStep step = read_entry(source, lengths, text);
  if (step != WorkerStep::SERVED) return step;
  return detail::store_put_text(store, std::move(text)) == StorePut::NO_MEMORY
             ? WorkerStep::OUT_OF_MEMORY
             : WorkerStep::SERVED;
}

WorkerStep handle_lookup(ShardStore& store, int request_fd, int reply_fd) {
  RequestLengths lengths;
  if (!request_lengths_read(request_fd, OP_LOOKUP, lengths)) return WorkerStep::STREAM_ENDED;
  FieldSource source{request_fd};
  ByteBuffer key;
  if (const WorkerStep step = read_field(source, lengths.key_length, key, 0); step != WorkerStep::SERVED) {
    return step;
  }
  const StoreNode* found = store_find(store, without_padding(key.view()));
  key = {};

  const bool written = found == nullptr ? bool(reply_write(reply_fd, std::nullopt))
                                        : bool(reply_write(reply_fd, value_bytes(*found)));
  return written ? WorkerStep::SERVED : WorkerStep::STREAM_ENDED;
}

WorkerStep worker_serve_request(ShardStore& store, int request_fd, int reply_fd) {
  RequestHeader header;
  if (!request_header_read(request_fd, header)) return WorkerStep::STREAM_ENDED;
  switch (static_cast<RequestOp>(header.op)) {
    case OP_INSERT:
      return handle_insert(store, request_fd);
    case OP_LOOKUP:
      return handle_lookup(store, request_fd, reply_fd);
  }
  return WorkerStep::SERVED;  // Unknown operations are the header alone.
}

namespace detail {

bool worker_flush_replies(CoalescedStream& stream) {
  if (stream.out_size == 0) return true;
  const bool written = bool(pipe_write_all(stream.reply_fd, stream.out.first(stream.out_size)));
  stream.out_size = 0;
  return written;
}

}  // namespace detail

namespace {

using detail::CoalescedStream;

// Reads what one read gives into `in`, behind what it holds, which is first
// moved to the front when fewer than `count` bytes would fit from where it
// starts (count <= in.size()). The replies gathered so far are written
// first: the read may wait, and their lookups wait for them.
// `request_start`: the read is for the start of a request; when none of it
// is held, the worker is about to wait for its parent, and an orphan ends.
bool read_more(CoalescedStream& stream, std::size_t count, bool request_start) {
  const std::size_t held = stream.in_end - stream.in_begin;
  if (held == 0 || stream.in_begin + count > stream.in.size()) {
    if (held > 0) std::memmove(stream.in.data(), stream.in.data() + stream.in_begin, held);
    stream.in_begin = 0;
    stream.in_end = held;
  }
  if (request_start && held == 0 && stream.parent_pid != 0 && getppid() != stream.parent_pid) {
    return false;
  }
  if (!detail::worker_flush_replies(stream)) return false;
  const PipeResult result = pipe_read_some(stream.request_fd, stream.in.subspan(stream.in_end));
  stream.in_end += result.done;
  return bool(result);
}

// Makes `in` hold at least `count` bytes, count <= in.size().
bool hold(CoalescedStream& stream, std::size_t count) {
  while (stream.in_end - stream.in_begin < count) {
    if (!read_more(stream, count, false)) return false;
  }
  return true;
}

// A request that cannot be held ends the worker, but the replies owed to
// the lookups before it are sent first, as the default mode would have.
WorkerStep out_of_memory(CoalescedStream& stream) {
  (void)detail::worker_flush_replies(stream);
  return WorkerStep::OUT_OF_MEMORY;
}

// Adds the reply to a lookup to those gathered: written with them, or, when
// larger than `out`, on its own once those are written.
bool reply_coalesced(CoalescedStream& stream, const StoreNode* found) {
  std::optional<std::span<const char>> value;
  if (found != nullptr) value = value_bytes(*found);
  const std::uint64_t size = detail::reply_encoded_size(value);
  if (size > stream.out.size() - stream.out_size && !detail::worker_flush_replies(stream)) return false;
  if (size <= stream.out.size() - stream.out_size) {
    stream.out_size += detail::reply_encode(value, stream.out.subspan(stream.out_size));
    return true;
  }
  return bool(reply_write(stream.reply_fd, value));
}

WorkerStep lookup_coalesced(ShardStore& store, CoalescedStream& stream, std::uint64_t key_length) {
  const StoreNode* found;
  if (key_length <= stream.in.size()) {
    if (!hold(stream, key_length)) return WorkerStep::STREAM_ENDED;
    found = store_find(store, without_padding({stream.in.data() + stream.in_begin, key_length}));
    stream.in_begin += key_length;
  } else {
    FieldSource source{stream.request_fd, &stream};
    ByteBuffer key;
    const WorkerStep step = read_field(source, key_length, key, 0);
    if (step == WorkerStep::OUT_OF_MEMORY) return out_of_memory(stream);
    if (step != WorkerStep::SERVED) return step;
    found = store_find(store, without_padding(key.view()));
  }
  return reply_coalesced(stream, found) ? WorkerStep::SERVED : WorkerStep::STREAM_ENDED;
}

WorkerStep insert_coalesced(ShardStore& store, CoalescedStream& stream, const RequestLengths& lengths) {
  const std::uint64_t key_length = lengths.key_length;
  const std::uint64_t value_length = lengths.value_length;
  if (key_length <= stream.in.size() && value_length <= stream.in.size() - key_length) {
    // The whole body fits in the buffer: the store copies it from there.
    if (!hold(stream, key_length + value_length)) return WorkerStep::STREAM_ENDED;
    const char* body = stream.in.data() + stream.in_begin;
    const StorePut put =
        store_put(store, without_padding({body, key_length}), {body + key_length, value_length});
    stream.in_begin += key_length + value_length;
    return put == StorePut::NO_MEMORY ? out_of_memory(stream) : WorkerStep::SERVED;
  }
  FieldSource source{stream.request_fd, &stream};
  detail::EntryText text;
  const WorkerStep step = read_entry(source, lengths, text);
  if (step == WorkerStep::OUT_OF_MEMORY) return out_of_memory(stream);
  if (step != WorkerStep::SERVED) return step;
  return detail::store_put_text(store, std::move(text)) == StorePut::NO_MEMORY ? out_of_memory(stream)
                                                                              : WorkerStep::SERVED;
}

[[noreturn]] void serve_coalesced(ShardStore& store, int request_fd, int reply_fd, pid_t parent_pid) {
  std::array<char, detail::WORKER_BUFFER_BYTES> in;
  std::array<char, detail::WORKER_BUFFER_BYTES> out;
  CoalescedStream stream{request_fd, reply_fd, parent_pid, in, out};
  for (;;) {
    switch (detail::worker_serve_coalesced(store, stream)) {
      case WorkerStep::SERVED:
        break;
      case WorkerStep::STREAM_ENDED:
        _exit(0);
      case WorkerStep::OUT_OF_MEMORY:
        _exit(WORKER_EXIT_NO_MEMORY);
    }
  }
}

}  // namespace

namespace detail {

WorkerStep worker_serve_coalesced(ShardStore& store, CoalescedStream& stream) {
  std::optional<RequestHead> head;
  for (;;) {
    const std::size_t held = stream.in_end - stream.in_begin;
    head = request_head_decode(stream.in.subspan(stream.in_begin, held));
    if (head) break;
    // Room for one byte more than is held is enough: `in` holds any head.
    if (!read_more(stream, held + 1, true)) return WorkerStep::STREAM_ENDED;
  }
  stream.in_begin += head->size;
  switch (static_cast<RequestOp>(head->header.op)) {
    case OP_INSERT:
      return insert_coalesced(store, stream, head->lengths);
    case OP_LOOKUP:
      return lookup_coalesced(store, stream, head->lengths.key_length);
  }
  return WorkerStep::SERVED;  // Unknown operations are the header alone.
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
  if (options.coalesced) serve_coalesced(store, request.read_fd, reply.write_fd, parent_pid);
  for (;;) {
    // An orphan has nobody left to serve. Its parent may have been reaped by a
    // subreaper rather than by process 1, so compare with the parent itself.
    if (getppid() != parent_pid) _exit(0);
    switch (worker_serve_request(store, request.read_fd, reply.write_fd)) {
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
