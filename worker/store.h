// One shard of the store, as a worker keeps it in memory: a list of its
// entries in insertion order, an optional hash index beside it, and the arena
// its nodes are carved from. The worker (worker.h) fills it from the pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wire/byte_buffer.h"

namespace pipeshard {

// One entry of a shard: 32 bytes, carved from the store's arena. Its key's
// bytes and its value's lie back to back in one block of the heap, `text`
// (key first, no padding, no terminators), so that an entry costs one
// allocation and one allocator overhead (bench/store_memory.cpp).
// `key_size` and `value_size` are their lengths; when either is
// STORE_LARGE_TEXT or more, both hold STORE_LARGE_TEXT and the block opens
// with the two lengths in full (StoreLargeSizes) before the key. `key_head`
// holds the key's first 8 bytes, zero past its end: a scan reads only `next`,
// `key_head` and `key_size` of a node, and touches the key's bytes only when
// those match and the key is longer than 8 bytes.
inline constexpr std::uint32_t STORE_LARGE_TEXT = UINT32_MAX;
struct StoreLargeSizes {
  std::uint64_t key_size;
  std::uint64_t value_size;
};
struct StoreNode {
  StoreNode* next;
  std::uint64_t key_head;
  char* text;
  std::uint32_t key_size;
  std::uint32_t value_size;

  std::string_view key() const;
  std::string_view value() const;
};

// One slot of a store's index: the node of a key and the key's hash (as
// store_key_hash gives it), so that a probe reaches a node, and its key's
// bytes, only when the hashes match. `node` is nullptr in an empty slot.
struct StoreSlot {
  std::uint64_t hash;
  StoreNode* node;
};

// A hash index over a store's nodes: open addressing with linear probing, at
// most half full. It grows by doubling without stopping to move every entry:
// the table it outgrew is kept as `old_slots` and emptied into the new one a
// few slots per operation (STORE_INDEX_MOVES_PER_STEP), which finishes long
// before the new table is half full; until then a key is sought in both.
// An emptied table of STORE_INDEX_UNMAP_BYTES or more (such tables are
// mapped from the kernel) is then `retired` and handed back that much per
// operation, since doing so at once would stall; a smaller one is freed.
struct StoreIndex {
  StoreSlot* slots = nullptr;  // `capacity` slots, a power of two (0: none yet).
  std::uint64_t capacity = 0;
  StoreSlot* old_slots = nullptr;  // The outgrown table, or nullptr.
  std::uint64_t old_capacity = 0;
  std::uint64_t old_moved = 0;  // Slots of `old_slots` moved so far, from the first.
  char* retired = nullptr;  // What is left of an emptied table, or nullptr.
  std::uint64_t retired_bytes = 0;
};
inline constexpr std::uint64_t STORE_INDEX_FIRST_CAPACITY = 16;
inline constexpr std::uint64_t STORE_INDEX_MOVES_PER_STEP = 8;
inline constexpr std::uint64_t STORE_INDEX_UNMAP_BYTES = 64 * 1024;

// Where a store's nodes are carved, one after another, from blocks it owns:
// a list built by appending lies in memory in list order and a scan walks
// forward through it. Each block opens with a link to the block before.
struct NodeArena {
  void* newest_block = nullptr;
  std::uint64_t block_nodes = 0;
  char* room = nullptr;  // Where the next node goes...
  char* room_end = nullptr;  // ...up to here.
};

// One shard: a singly linked list of its entries, the store of record, in
// the order in which their keys were first inserted. Without `indexed`, a key
// is found by scanning the list from its head; with it, through `index`.
struct ShardStore {
  StoreNode* head = nullptr;
  StoreNode* tail = nullptr;
  std::uint64_t entries = 0;  // Nodes in the list.
  bool indexed = false;
  StoreIndex index;
  NodeArena arena;
};

// Returns a new node of `store`'s arena holding copies of `key` and `value`,
// with `next` empty and linked nowhere, or nullptr when it cannot be
// allocated. Nodes live as long as their store.
StoreNode* store_node_new(ShardStore& store, std::string_view key, std::string_view value);

// Releases everything `store` holds, for a caller that builds stores in its
// own process (a worker never calls it: its store lives as long as it does),
// and leaves it empty.
void store_release(ShardStore& store);

// The hash the index files `key` under: the key's CRC-32C word hash (the one
// that routes it to its shard), spread over 64 bits by a multiplication so
// that its top bits, which choose the slot, depend on all of it.
std::uint64_t store_key_hash(std::string_view key);

// Returns the node whose key equals `key` byte for byte, or nullptr. Without
// an index, one step per node before it; with one, a probe (or, while the
// index grows, two), and a step of the growth.
StoreNode* store_find(ShardStore& store, std::string_view key);

// What store_put did.
enum class StorePut : std::uint8_t { APPENDED, REPLACED, NO_MEMORY };

// Stores a copy of `value` under a copy of `key` (a key as the store keeps
// it: its padding cut off). A known key has its value replaced in its node
// (the old value released, or overwritten where the new one has its size); a
// new one gets a node appended to the list. NO_MEMORY, with the store as it
// was, when the text, a node or the index's growth cannot be had.
StorePut store_put(ShardStore& store, std::string_view key, std::string_view value);

namespace detail {

// An entry's text built elsewhere, as a node keeps it (see StoreNode): one
// block of the heap holding the key's bytes, then the value's, opened by
// StoreLargeSizes when `large`. A field read from the pipe in pieces grows in
// such a block rather than being copied into one at the end.
struct EntryText {
  ByteBuffer block;
  std::uint64_t key_size = 0;
  std::uint64_t value_size = 0;
  bool large = false;

  std::string_view key() const;
};

// Whether an entry of these sizes needs the large layout.
bool entry_text_large(std::uint64_t key_size, std::uint64_t value_size);

// store_put for a text already built: the store takes the block over (and
// releases it on NO_MEMORY). REQUIRES: text.large when
// entry_text_large(text.key_size, text.value_size).
StorePut store_put_text(ShardStore& store, EntryText text);

}  // namespace detail

inline std::string_view StoreNode::key() const {
  if (key_size != STORE_LARGE_TEXT) return {text, key_size};
  StoreLargeSizes sizes;
  std::memcpy(&sizes, text, sizeof sizes);
  return {text + sizeof sizes, sizes.key_size};
}

inline std::string_view StoreNode::value() const {
  if (key_size != STORE_LARGE_TEXT) return {text + key_size, value_size};
  StoreLargeSizes sizes;
  std::memcpy(&sizes, text, sizeof sizes);
  return {text + sizeof sizes + sizes.key_size, sizes.value_size};
}

}  // namespace pipeshard
