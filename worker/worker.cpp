#include "worker/worker.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "wire/key_hash.h"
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

// A block of an arena has room for twice the nodes of the one before, from
// NODE_BLOCK_FIRST_NODES up to NODE_BLOCK_MAX_NODES. It opens with a link to
// the block made before it, so that store_release can find every block.
struct NodeBlock {
  NodeBlock* previous;
};
constexpr std::size_t NODE_BLOCK_HEADER = alignof(std::max_align_t);
static_assert(NODE_BLOCK_HEADER >= sizeof(NodeBlock) && NODE_BLOCK_HEADER % alignof(StoreNode) == 0);
constexpr std::uint64_t NODE_BLOCK_FIRST_NODES = 64;
constexpr std::uint64_t NODE_BLOCK_MAX_NODES = 64 * 1024;

// Room for one node: right after the one carved before it unless a block has
// just filled up; nullptr when a new block cannot be had.
void* node_room(NodeArena& arena) {
  if (arena.room == arena.room_end) {
    const std::uint64_t nodes =
        std::clamp(2 * arena.block_nodes, NODE_BLOCK_FIRST_NODES, NODE_BLOCK_MAX_NODES);
    char* bytes = static_cast<char*>(std::malloc(NODE_BLOCK_HEADER + nodes * sizeof(StoreNode)));
    if (bytes == nullptr) return nullptr;
    arena.newest_block = new (bytes) NodeBlock{static_cast<NodeBlock*>(arena.newest_block)};
    arena.block_nodes = nodes;
    arena.room = bytes + NODE_BLOCK_HEADER;
    arena.room_end = arena.room + nodes * sizeof(StoreNode);
  }
  void* room = arena.room;
  arena.room += sizeof(StoreNode);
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

// Whether `node` holds `key`, whose key_head_of is `key_head`. Reads the
// node's key bytes only past its first 8, and only when all else matches.
// A node of the large layout holds STORE_LARGE_TEXT as its key's size: its
// text is looked into only where that differs from the size sought, or where
// the key sought is that long. The usual path compares the head, the size and
// the bytes past the head, with one more test that is the same at every node.
bool node_holds(const StoreNode& node, std::string_view key, std::uint64_t key_head) {
  if (node.key_head != key_head) return false;
  if (node.key_size != key.size()) return node.key_size == STORE_LARGE_TEXT && node.key() == key;
  if (key.size() >= STORE_LARGE_TEXT) return node.key() == key;
  return key.size() <= sizeof key_head ||
         std::memcmp(node.text + sizeof key_head, key.data() + sizeof key_head,
                     key.size() - sizeof key_head) == 0;
}

std::span<const char> value_bytes(const StoreNode& node) {
  const std::string_view value = node.value();
  return {value.data(), value.size()};
}

// The first node of the list holding `key`, or nullptr.
StoreNode* scan_for(StoreNode* head, std::string_view key) {
  const std::uint64_t key_head = key_head_of(key);
  StoreNode* node = head;
  while (node != nullptr && !node_holds(*node, key, key_head)) node = node->next;
  return node;
}

// The slot that `hash` is first sought in, in a table of `capacity` slots: the
// hash's top bits.
std::uint64_t home_slot(std::uint64_t hash, std::uint64_t capacity) {
  return hash >> (64 - std::countr_zero(capacity));
}

// The node of `key` in a table, or nullptr.
StoreNode* slots_find(const StoreSlot* slots, std::uint64_t capacity, std::uint64_t hash,
                      std::string_view key, std::uint64_t key_head) {
  const std::uint64_t mask = capacity - 1;
  for (std::uint64_t i = home_slot(hash, capacity);; i = (i + 1) & mask) {
    const StoreSlot& slot = slots[i];
    if (slot.node == nullptr) return nullptr;
    if (slot.hash == hash && node_holds(*slot.node, key, key_head)) return slot.node;
  }
}

// Files `slot` in the first free slot from its home. The table has one.
void slots_add(StoreSlot* slots, std::uint64_t capacity, StoreSlot slot) {
  const std::uint64_t mask = capacity - 1;
  std::uint64_t i = home_slot(slot.hash, capacity);
  while (slots[i].node != nullptr) i = (i + 1) & mask;
  slots[i] = slot;
}

StoreNode* index_find(const StoreIndex& index, std::uint64_t hash, std::string_view key) {
  if (index.slots == nullptr) return nullptr;
  const std::uint64_t key_head = key_head_of(key);
  StoreNode* node = slots_find(index.slots, index.capacity, hash, key, key_head);
  if (node == nullptr && index.old_slots != nullptr) {
    // Slots already moved stay filled in the old table, so its probes still
    // run whole; a key found there may also be in the new one, which is the
    // same node.
    node = slots_find(index.old_slots, index.old_capacity, hash, key, key_head);
  }
  return node;
}

// A large table is mapped straight from the kernel rather than taken from
// the heap: a new one is zero pages (empty slots) that cost nothing until
// they are touched, and an emptied one can be handed back a piece at a time.
// From the heap, the allocator may clear a large table with memset, or unmap
// one whole in a single call long enough to stall a request. Small tables
// come from the heap, where making and releasing them costs far less than a
// mapping would (bench/store_bench.cpp, indexed_insert).
bool slots_mapped(std::uint64_t capacity) {
  return capacity * sizeof(StoreSlot) >= STORE_INDEX_UNMAP_BYTES;
}

StoreSlot* slots_new(std::uint64_t capacity) {
  if (!slots_mapped(capacity)) return static_cast<StoreSlot*>(std::calloc(capacity, sizeof(StoreSlot)));
  void* bytes = mmap(nullptr, capacity * sizeof(StoreSlot), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return bytes == MAP_FAILED ? nullptr : static_cast<StoreSlot*>(bytes);
}

void slots_release(StoreSlot* slots, std::uint64_t capacity) {
  if (!slots_mapped(capacity)) {
    std::free(slots);
  } else if (slots != nullptr) {
    munmap(slots, capacity * sizeof(StoreSlot));
  }
}

// Hands back up to STORE_INDEX_UNMAP_BYTES of the emptied table.
void index_unmap_some(StoreIndex& index) {
  const std::uint64_t bytes = std::min(index.retired_bytes, STORE_INDEX_UNMAP_BYTES);
  munmap(index.retired, bytes);
  index.retired = index.retired_bytes == bytes ? nullptr : index.retired + bytes;
  index.retired_bytes -= bytes;
}

// Moves up to `count` slots of the outgrown table into the new one; once
// every slot has moved, the outgrown table is retired, to be handed back a
// piece per operation. With no table to move from, hands back a piece.
void index_move(StoreIndex& index, std::uint64_t count) {
  if (index.old_slots == nullptr) {
    if (index.retired != nullptr) index_unmap_some(index);
    return;
  }
  const std::uint64_t end = std::min(index.old_capacity, index.old_moved + count);
  for (std::uint64_t i = index.old_moved; i < end; ++i) {
    if (index.old_slots[i].node != nullptr) slots_add(index.slots, index.capacity, index.old_slots[i]);
  }
  index.old_moved = end;
  if (end == index.old_capacity) {
    if (slots_mapped(index.old_capacity)) {
      // A table retired before is long gone by now; if not, it goes at once.
      if (index.retired != nullptr) munmap(index.retired, index.retired_bytes);
      index.retired = reinterpret_cast<char*>(index.old_slots);
      index.retired_bytes = index.old_capacity * sizeof(StoreSlot);
    } else {
      std::free(index.old_slots);
    }
    index.old_slots = nullptr;
    index.old_capacity = 0;
    index.old_moved = 0;
  }
}

// Makes sure the index has room for one more entry than the store's
// `entries` while staying at most half full: starts a doubling when it would
// not. The table that is outgrown has always been emptied by then (a doubling
// moves STORE_INDEX_MOVES_PER_STEP slots with each operation, and at least a
// quarter of the new table's capacity in inserts comes before the next); if
// it has not, it is emptied here. False when the new table cannot be had.
bool index_make_room(StoreIndex& index, std::uint64_t entries) {
  if (index.slots != nullptr && 2 * (entries + 1) <= index.capacity) return true;
  index_move(index, index.old_capacity);
  const std::uint64_t capacity =
      index.slots == nullptr ? STORE_INDEX_FIRST_CAPACITY : 2 * index.capacity;
  StoreSlot* slots = slots_new(capacity);
  if (slots == nullptr) return false;
  index.old_slots = index.slots;
  index.old_capacity = index.slots == nullptr ? 0 : index.capacity;
  index.old_moved = 0;
  index.slots = slots;
  index.capacity = capacity;
  return true;
}

// A new block of the heap holding `key`, then `value`, as a node keeps them
// (see StoreNode); nullptr when it cannot be had.
char* text_new(std::string_view key, std::string_view value, bool large) {
  const std::size_t header = large ? sizeof(StoreLargeSizes) : 0;
  const std::size_t size = header + key.size() + value.size();
  char* text = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  if (text == nullptr) return nullptr;
  if (large) {
    const StoreLargeSizes sizes{key.size(), value.size()};
    std::memcpy(text, &sizes, sizeof sizes);
  }
  if (!key.empty()) std::memcpy(text + header, key.data(), key.size());
  if (!value.empty()) std::memcpy(text + header + key.size(), value.data(), value.size());
  return text;
}

void node_set_text(StoreNode& node, char* text, std::uint64_t key_size, std::uint64_t value_size,
                   bool large) {
  node.text = text;
  node.key_size = large ? STORE_LARGE_TEXT : static_cast<std::uint32_t>(key_size);
  node.value_size = large ? STORE_LARGE_TEXT : static_cast<std::uint32_t>(value_size);
}

// A node of the arena holding `text`, linked nowhere; nullptr when there is
// no room (the text is then still the caller's).
StoreNode* node_new(ShardStore& store, std::string_view key, char* text, std::uint64_t key_size,
                    std::uint64_t value_size, bool large) {
  void* room = node_room(store.arena);
  if (room == nullptr) return nullptr;
  StoreNode* node = new (room) StoreNode{nullptr, key_head_of(key), nullptr, 0, 0};
  node_set_text(*node, text, key_size, value_size, large);
  return node;
}

// The node holding `key`, sought as a put seeks it (with a step of the
// index's growth), and the hash the index files the key under.
StoreNode* find_for_put(ShardStore& store, std::string_view key, std::uint64_t& hash) {
  if (!store.indexed) return scan_for(store.head, key);
  hash = store_key_hash(key);
  StoreNode* node = index_find(store.index, hash, key);
  index_move(store.index, STORE_INDEX_MOVES_PER_STEP);
  return node;
}

// Puts `text`, a block holding `key` and its value, into the store: in place
// of the text of `node` (the node found for `key`, whose old text is
// released), or in a node appended to the list. Takes `text` over, and
// releases it on NO_MEMORY, which leaves the store as it was.
StorePut put_text(ShardStore& store, StoreNode* node, std::string_view key, std::uint64_t hash,
                  char* text, std::uint64_t key_size, std::uint64_t value_size, bool large) {
  if (node != nullptr) {
    std::free(node->text);
    node_set_text(*node, text, key_size, value_size, large);
    return StorePut::REPLACED;
  }
  if (store.indexed && !index_make_room(store.index, store.entries)) {
    std::free(text);
    return StorePut::NO_MEMORY;
  }
  node = node_new(store, key, text, key_size, value_size, large);
  if (node == nullptr) {
    std::free(text);
    return StorePut::NO_MEMORY;
  }
  (store.tail != nullptr ? store.tail->next : store.head) = node;
  store.tail = node;
  ++store.entries;
  if (store.indexed) slots_add(store.index.slots, store.index.capacity, {hash, node});
  return StorePut::APPENDED;
}

}  // namespace

static_assert(sizeof(StoreNode) == 32, "a node's size is most of an entry's cost: see StoreNode");

StoreNode* store_node_new(ShardStore& store, std::string_view key, std::string_view value) {
  const bool large = detail::entry_text_large(key.size(), value.size());
  char* text = text_new(key, value, large);
  if (text == nullptr) return nullptr;
  StoreNode* node = node_new(store, key, text, key.size(), value.size(), large);
  if (node == nullptr) std::free(text);
  return node;
}

void store_release(ShardStore& store) {
  for (StoreNode* node = store.head; node != nullptr; node = node->next) std::free(node->text);
  for (auto* block = static_cast<NodeBlock*>(store.arena.newest_block); block != nullptr;) {
    NodeBlock* previous = block->previous;
    block->~NodeBlock();
    std::free(block);
    block = previous;
  }
  StoreIndex& index = store.index;
  slots_release(index.slots, index.capacity);
  slots_release(index.old_slots, index.old_capacity);
  if (index.retired != nullptr) munmap(index.retired, index.retired_bytes);
  const bool indexed = store.indexed;
  store = ShardStore{};
  store.indexed = indexed;
}

std::uint64_t store_key_hash(std::string_view key) {
  // The word hash is 32 bits, and its low bits are the same for every key of
  // a shard (they chose it); the multiplication by 2^64 over the golden ratio
  // carries every bit of it into the top bits, which choose the slot.
  return key_word_hash(key) * 0x9E3779B97F4A7C15u;
}

StoreNode* store_find(ShardStore& store, std::string_view key) {
  if (!store.indexed) return scan_for(store.head, key);
  StoreNode* node = index_find(store.index, store_key_hash(key), key);
  index_move(store.index, STORE_INDEX_MOVES_PER_STEP);
  return node;
}

StorePut store_put(ShardStore& store, std::string_view key, std::string_view value) {
  std::uint64_t hash = 0;
  StoreNode* node = find_for_put(store, key, hash);
  if (node != nullptr && node->key_size != STORE_LARGE_TEXT && node->value_size == value.size()) {
    // A value of the same size takes the old one's place: no allocation.
    if (!value.empty()) std::memcpy(node->text + node->key_size, value.data(), value.size());
    return StorePut::REPLACED;
  }
  const bool large = detail::entry_text_large(key.size(), value.size());
  char* text = text_new(key, value, large);
  if (text == nullptr) return StorePut::NO_MEMORY;
  return put_text(store, node, key, hash, text, key.size(), value.size(), large);
}

namespace detail {

bool entry_text_large(std::uint64_t key_size, std::uint64_t value_size) {
  return key_size >= STORE_LARGE_TEXT || value_size >= STORE_LARGE_TEXT;
}

std::string_view EntryText::key() const {
  return block.view().substr(large ? sizeof(StoreLargeSizes) : 0, key_size);
}

StorePut store_put_text(ShardStore& store, EntryText text) {
  const std::string_view key = text.key();
  std::uint64_t hash = 0;
  StoreNode* node = find_for_put(store, key, hash);
  return put_text(store, node, key, hash, text.block.data.release(), text.key_size, text.value_size,
                  text.large);
}

}  // namespace detail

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
