#include "worker/worker.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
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
    if (!buffer) return static_cast<bool>(pipe_discard(fd, length - filled));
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

// Nodes are carved, in address order, from blocks that are never released.
// Each block opens with a link to the block made before it, so that every
// block, and every key and value its nodes own, stays reachable from
// g_node_block. A block has room for twice the nodes of the one before, from
// NODE_BLOCK_FIRST_NODES up to NODE_BLOCK_MAX_NODES.
struct NodeBlock {
  NodeBlock* previous;
};
constexpr std::size_t NODE_BLOCK_HEADER = alignof(std::max_align_t);
static_assert(NODE_BLOCK_HEADER >= sizeof(NodeBlock) && NODE_BLOCK_HEADER % alignof(StoreNode) == 0);
constexpr std::size_t NODE_BLOCK_FIRST_NODES = 64;
constexpr std::size_t NODE_BLOCK_MAX_NODES = 64 * 1024;
constinit NodeBlock* g_node_block = nullptr;
constinit std::size_t g_node_block_nodes = 0;
constinit char* g_node_room = nullptr;  // Where the next node goes...
constinit char* g_node_room_end = nullptr;  // ...up to here.

// The room of released nodes (store_release), handed out again first.
struct ReleasedNode {
  ReleasedNode* next;
};
static_assert(sizeof(ReleasedNode) <= sizeof(StoreNode));
constinit ReleasedNode* g_released_nodes = nullptr;

// Room for one node: a released node's, or else right after the one carved
// before it unless a block has just filled up; nullptr when a new block
// cannot be had.
void* node_room() {
  if (g_released_nodes != nullptr) {
    ReleasedNode* released = g_released_nodes;
    g_released_nodes = released->next;
    released->~ReleasedNode();
    return released;
  }
  if (g_node_room == g_node_room_end) {
    const std::size_t nodes =
        std::clamp(2 * g_node_block_nodes, NODE_BLOCK_FIRST_NODES, NODE_BLOCK_MAX_NODES);
    char* bytes = static_cast<char*>(
        ::operator new(NODE_BLOCK_HEADER + nodes * sizeof(StoreNode), std::nothrow));
    if (bytes == nullptr) return nullptr;
    g_node_block = new (bytes) NodeBlock{g_node_block};
    g_node_block_nodes = nodes;
    g_node_room = bytes + NODE_BLOCK_HEADER;
    g_node_room_end = g_node_room + nodes * sizeof(StoreNode);
  }
  void* room = g_node_room;
  g_node_room += sizeof(StoreNode);
  return room;
}

// The first 8 bytes of `key`, zero past its end, as StoreNode::key_head holds them.
std::uint64_t key_head_of(std::string_view key) {
  std::uint64_t head = 0;
  if (key.size() >= sizeof head) {
    std::memcpy(&head, key.data(), sizeof head);
  } else {
    // Byte by byte: a copy of a variable length would be a call per scan.
    for (std::size_t i = key.size(); i-- > 0;) {
      head = head << 8 | static_cast<unsigned char>(key[i]);
    }
  }
  return head;
}

// The link that leads to the first node holding `key`: `head` itself or some
// node's `next`. When no node holds it, the link at the list's end (which is
// null), where a new node goes.
StoreNode** find_link(StoreNode*& head, std::string_view key) {
  const std::uint64_t key_head = key_head_of(key);
  StoreNode** link = &head;
  for (StoreNode* node = head; node != nullptr; node = node->next) {
    if (node->key_head == key_head && node->key.size == key.size() &&
        (key.size() <= sizeof key_head ||
         std::memcmp(node->key.data.get() + sizeof key_head, key.data() + sizeof key_head,
                     key.size() - sizeof key_head) == 0)) {
      break;
    }
    link = &node->next;
  }
  return link;
}

}  // namespace

StoreNode* store_node_new(ByteBuffer key, ByteBuffer value) {
  void* room = node_room();
  if (room == nullptr) return nullptr;
  const std::uint64_t key_head = key_head_of(key.view());
  return new (room) StoreNode{nullptr, key_head, std::move(key), std::move(value)};
}

void store_release(StoreNode* head) {
  while (head != nullptr) {
    StoreNode* next = head->next;
    head->~StoreNode();
    g_released_nodes = new (static_cast<void*>(head)) ReleasedNode{g_released_nodes};
    head = next;
  }
}

StoreNode* store_find(StoreNode* head, std::string_view key) { return *find_link(head, key); }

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

  // One scan finds the key's node or the end of the list.
  StoreNode** link = find_link(head, key->view());
  if (*link != nullptr) {
    (*link)->value = std::move(*value);  // Releases the old value.
    return true;
  }
  *link = store_node_new(std::move(*key), std::move(*value));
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

void worker_main(PipeEnds request, PipeEnds reply, pid_t parent_pid, WorkerOptions options) {
  (void)options;
  StoreNode* head = nullptr;
  for (;;) {
    // An orphan has nobody left to serve. Its parent may have been reaped by a
    // subreaper rather than by process 1, so compare with the parent itself.
    if (getppid() != parent_pid) _exit(0);
    if (!worker_serve_request(head, request.read_fd, reply.write_fd)) _exit(0);
  }
}
