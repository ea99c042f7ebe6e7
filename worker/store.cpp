#include "worker/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "wire/key_hash.h"

namespace pipeshard {

namespace {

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

}  // namespace pipeshard
