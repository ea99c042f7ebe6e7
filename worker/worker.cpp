#include "worker/worker.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "worker/pipe_io.h"
#include "worker/protocol.h"

namespace {

// The first piece of a field that is taken in before its length is believed.
// A field's buffer grows from here, doubling as its bytes arrive, so a length
// that no bytes follow costs no more than this.
constexpr std::uint64_t FIELD_FIRST_PIECE = 64 * 1024;

// Reads `length` bytes into a new buffer. The buffer is never more than twice
// the bytes that have arrived (or FIELD_FIRST_PIECE), so a corrupt or hostile
// length cannot make the worker allocate what the stream does not deliver.
// When no buffer can be had, the remaining bytes are read off the pipe and
// dropped, and `out` is left empty.
// Returns false only when the pipe failed.
bool read_field(int fd, std::uint64_t length, std::optional<ByteBuffer>& out) {
  out.reset();
  std::uint64_t filled = 0;
  std::uint64_t capacity = std::min(length, FIELD_FIRST_PIECE);
  std::optional<ByteBuffer> buffer = byte_buffer_new(capacity);
  for (;;) {
    if (!buffer) return pipe_discard(fd, length - filled);
    if (!pipe_read_all(fd, buffer->bytes().subspan(filled))) return false;
    filled = capacity;
    if (filled == length) break;
    capacity = length - filled > filled ? 2 * filled : length;
    if (!byte_buffer_resize(*buffer, capacity)) buffer.reset();
  }
  out = std::move(buffer);
  return true;
}

// Cuts a received padded key at its first zero byte.
void trim_padding(ByteBuffer& key) {
  const void* zero = std::memchr(key.data.get(), 0, key.size);
  if (zero != nullptr) key.size = static_cast<std::size_t>(static_cast<const char*>(zero) - key.data.get());
}

}  // namespace

StoreNode* store_node_new(ByteBuffer key, ByteBuffer value) {
  return new (std::nothrow) StoreNode{std::move(key), std::move(value), nullptr};
}

StoreNode* store_find(StoreNode* head, std::string_view key) {
  for (StoreNode* node = head; node != nullptr; node = node->next) {
    if (node->key.view() == key) return node;
  }
  return nullptr;
}

bool handle_insert(StoreNode*& head, int request_fd) {
  std::uint64_t key_length = 0;
  std::uint64_t value_length = 0;
  if (!pipe_read_u64(request_fd, key_length) || !pipe_read_u64(request_fd, value_length)) {
    return false;
  }
  std::optional<ByteBuffer> key;
  std::optional<ByteBuffer> value;
  if (!read_field(request_fd, key_length, key) || !read_field(request_fd, value_length, value)) {
    return false;
  }
  if (!key || !value) return true;  // Nowhere to keep it: dropped, but in step.
  trim_padding(*key);

  if (StoreNode* found = store_find(head, key->view())) {
    found->value = std::move(*value);  // Releases the old value.
    return true;
  }
  StoreNode* node = store_node_new(std::move(*key), std::move(*value));
  if (node == nullptr) return true;
  StoreNode** link = &head;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  return true;
}

bool handle_lookup(StoreNode*& head, int request_fd, int reply_fd) {
  std::uint64_t key_length = 0;
  if (!pipe_read_u64(request_fd, key_length)) return false;
  std::optional<ByteBuffer> key;
  if (!read_field(request_fd, key_length, key)) return false;

  const StoreNode* found = nullptr;
  if (key) {
    trim_padding(*key);
    found = store_find(head, key->view());
  }
  key.reset();

  if (found == nullptr) {
    const char terminator = '\0';
    return pipe_write_u64(reply_fd, NOT_FOUND_REPLY_LENGTH) &&
           pipe_write_all(reply_fd, {&terminator, 1});
  }
  return pipe_write_u64(reply_fd, found->value.size) &&
         pipe_write_all(reply_fd, found->value.bytes());
}

bool worker_serve_request(StoreNode*& head, int request_fd, int reply_fd) {
  RequestHeader header;
  if (!pipe_read_all(request_fd, {reinterpret_cast<char*>(&header), sizeof header})) return false;
  switch (header.op) {
    case OP_INSERT:
      return handle_insert(head, request_fd);
    case OP_LOOKUP:
      return handle_lookup(head, request_fd, reply_fd);
    default:
      return true;  // Unknown operations are the header alone.
  }
}

void worker_main(PipeEnds request, PipeEnds reply, pid_t parent_pid) {
  StoreNode* head = nullptr;
  for (;;) {
    // An orphan has nobody left to serve. Its parent may have been reaped by a
    // subreaper rather than by process 1, so compare with the parent itself.
    if (getppid() != parent_pid) _exit(0);
    if (!worker_serve_request(head, request.read_fd, reply.write_fd)) _exit(0);
  }
}
