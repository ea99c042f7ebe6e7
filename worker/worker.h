// The shard worker: a forked copy of the parent (or, for a pool made with
// ShardMapOptions::exec_worker, the program pipeshard-worker that the copy
// becomes) that keeps one shard of the store in memory and serves requests
// from its request pipe, one at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "worker/store.h"

namespace pipeshard {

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

// What became of one request: served; the request stream ended or failed
// (end-of-file, a pipe error, or a reply that could not be written), after
// which the stream is out of step and the worker cannot go on; or a field of
// the request, or a node for it, could not be held in memory, and the request
// was not carried out (worker_main then ends with WORKER_EXIT_NO_MEMORY).
enum class WorkerStep : std::uint8_t { SERVED, STREAM_ENDED, OUT_OF_MEMORY };

// Reads one insert body from `request_fd` and stores the entry: a new key is
// appended to the list, a present one has its value replaced in place.
// OUT_OF_MEMORY leaves the store as it was, the body partly unread.
WorkerStep handle_insert(ShardStore& store, int request_fd);

// Reads one lookup body from `request_fd` and writes the reply to `reply_fd`:
// the stored value, or the one-byte not-found reply. On OUT_OF_MEMORY (the key
// could not be held) nothing is written.
WorkerStep handle_lookup(ShardStore& store, int request_fd, int reply_fd);

// Reads one request header and dispatches it.
WorkerStep worker_serve_request(ShardStore& store, int request_fd, int reply_fd);

namespace detail {

// A worker's request stream and reply stream, and how it moves their bytes:
// the one loop, worker_serve_next, serves both ways. Bytes read and not yet
// served wait in `in`, from in_begin to in_end; a key or value is taken from
// there when it is all held, and otherwise what is held is copied to where
// the field is kept and the rest read straight in after it.
//
// Read policy: without `coalesced`, each read asks for the rest of one field
// alone (the header, a length, a key, a value, each with a read of its own,
// short reads finished), so nothing past the request being served is ever
// read; with it, a read takes what the pipe holds, up to the room in `in`,
// which may be a run of requests. Replies: without `coalesced`, each is
// written at once, its length and its bytes with a write each; with it, they
// are gathered in `out` (out_size bytes so far), which is written with one
// call before every read of the request pipe (so before the worker would
// wait) and before a worker that cannot hold a request ends, and a reply
// that does not fit in the room left goes at once with those gathered before
// it, in one call. The bytes read and written are the same either way,
// whatever the sizes of the buffers and however the stream arrives in pieces.
//
// `parent_pid` (0 for none) is the orphan check's: see worker_serve_next.
inline constexpr std::size_t WORKER_BUFFER_BYTES = 64 * 1024;
struct WorkerStream {
  int request_fd = -1;
  int reply_fd = -1;
  pid_t parent_pid = 0;
  bool coalesced = false;
  std::span<char> in = {};   // At least one byte.
  std::span<char> out = {};  // Coalesced only; any size.
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::size_t out_size = 0;
};

// Serves the next request of `stream`. The orphan check comes before a read
// for the start of a request when none of it is held, where the worker would
// wait for a new one: it ends the stream (STREAM_ENDED) if the process whose
// id is `stream.parent_pid` is no longer this one's parent. With a read a
// field, that is before every request; coalesced, requests already held are
// served unchecked: a check for each would cost a system call a request, and
// `in` holds at most WORKER_BUFFER_BYTES of them. On OUT_OF_MEMORY the
// replies to earlier requests have been written.
WorkerStep worker_serve_next(ShardStore& store, WorkerStream& stream);

// Writes the gathered replies; false when the reply pipe failed.
bool worker_flush_replies(WorkerStream& stream);

}  // namespace detail

// How a worker keeps its shard and moves its bytes; set from ShardMapOptions.
struct WorkerOptions {
  bool indexed = false;  // Keep a hash index beside the list.
  // The shard it serves: the worker names its process after it
  // ("pipeshard-w3"), so that ps and top tell the workers apart.
  std::uint64_t shard = 0;
  // Read requests through a buffer and write the replies to a run of
  // lookups together (detail::WorkerStream), rather than one call a field.
  bool coalesced = false;
};

// The worker process's whole life. Serves requests until the request pipe
// fails or the process whose id is `parent_pid` is no longer its parent, then
// ends the process with _exit(0); or until a request cannot be held in memory,
// then ends it with _exit(WORKER_EXIT_NO_MEMORY). Keeps all four descriptors
// open.
[[noreturn]] void worker_main(PipeEnds request, PipeEnds reply, pid_t parent_pid,
                              WorkerOptions options = {});

}  // namespace pipeshard
