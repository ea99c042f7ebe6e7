// The shard worker: a forked copy of the parent that keeps one shard of the
// store in memory and serves requests from its request pipe, one at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "worker/byte_buffer.h"

// One entry of a shard. `key` is the received padded key cut at its first zero
// byte; `value` is the value's bytes. Neither holds a terminator. `key_head`
// holds the key's first 8 bytes, zero past its end: a scan reads only `next`,
// `key_head` and `key.size` of a node, and touches the key's bytes only when
// those match and the key is longer than 8 bytes.
struct StoreNode {
  StoreNode* next;
  std::uint64_t key_head;
  ByteBuffer key;
  ByteBuffer value;
};

// The exit status of a worker that was sent a field (a key or a value) or had
// to make a node it could not hold in memory. It ends rather than drop the
// request, so that no lookup is ever answered as though an insert it was sent
// had not been; the parent sees its shard as gone.
inline constexpr int WORKER_EXIT_NO_MEMORY = 3;

// The two ends of one pipe, read end first.
struct PipeEnds {
  int read_fd;
  int write_fd;
};

// Returns a new node owning `key` and `value`, with `next` empty, or nullptr
// when it cannot be allocated (the texts are then released). Nodes are never
// released: they are carved one after another from blocks that live as long as
// the process, so a list built by appending lies in memory in list order and a
// scan walks forward through it.
StoreNode* store_node_new(ByteBuffer key, ByteBuffer value);

// Releases every node of the list at `head`, with its key and value, for a
// caller that builds stores in its own process and must not keep them all
// (a worker never calls it: its nodes live as long as it does). The nodes'
// room is kept and handed out again by store_node_new.
void store_release(StoreNode* head);

// Returns the first node of the list at `head` whose key equals `key` byte for
// byte, or nullptr. Cost: one step per node before it.
StoreNode* store_find(StoreNode* head, std::string_view key);

// What became of one request: served; the request stream ended or failed
// (end-of-file, a pipe error, or a reply that could not be written), after
// which the stream is out of step and the worker cannot go on; or a field of
// the request, or a node for it, could not be held in memory, and the request
// was not carried out (worker_main then ends with WORKER_EXIT_NO_MEMORY).
enum class WorkerStep : std::uint8_t { SERVED, STREAM_ENDED, OUT_OF_MEMORY };

// Reads one insert body from `request_fd` and stores the entry: a new key is
// appended to the list, a present one has its value replaced in place.
// OUT_OF_MEMORY leaves the store as it was, the body partly unread.
WorkerStep handle_insert(StoreNode*& head, int request_fd);

// Reads one lookup body from `request_fd` and writes the reply to `reply_fd`:
// the stored value, or the one-byte not-found reply. On OUT_OF_MEMORY (the key
// could not be held) nothing is written.
WorkerStep handle_lookup(StoreNode*& head, int request_fd, int reply_fd);

// Reads one request header and dispatches it.
WorkerStep worker_serve_request(StoreNode*& head, int request_fd, int reply_fd);

// How a worker keeps its shard; set from ShardMapOptions.
struct WorkerOptions {
  bool indexed = false;  // Keep a hash index beside the list.
};

// The worker process's whole life. Serves requests until the request pipe
// fails or the process whose id is `parent_pid` is no longer its parent, then
// ends the process with _exit(0); or until a request cannot be held in memory,
// then ends it with _exit(WORKER_EXIT_NO_MEMORY). Keeps all four descriptors
// open.
[[noreturn]] void worker_main(PipeEnds request, PipeEnds reply, pid_t parent_pid,
                              WorkerOptions options = {});
