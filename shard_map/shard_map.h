// The parent's side of the store: a fixed pool of shard workers, each reached
// through a request pipe and a reply pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "../wire/byte_buffer.h"
// Where the installed package put its worker program (see worker_path); in
// the build tree it names none.
#if __has_include(<pipeshard/installed.h>)
#include <pipeshard/installed.h>
#endif

namespace pipeshard {

// Every request fails with one of these kinds, or succeeds with NONE.
enum class ShardError : std::uint8_t {
  NONE = 0,
  REFUSED_INPUT,  // The key or value holds a zero byte; nothing was sent.
  NO_WORKER,      // No map (a closed pool), or the key's slot has no
                  // worker. (A pool asked for 0 shards is REFUSED_INPUT.)
  NO_MEMORY,      // The padded key or the reply's buffer could not be had.
  WORKER_GONE,    // The worker has ended (or was never seen to start whole).
  TIMED_OUT,      // The wait ran past its limit or was cancelled.
  BUSY,           // A call from a signal handler on a thread that is
                  // already in a call on this pool: it cannot be served.
  BROKEN,         // The worker's streams cannot be put back in step: a pipe
                  // failed part-way, there was no memory to keep the unsent
                  // rest of a request that timed out, or the pool's
                  // descriptors no longer lead to the worker (the program
                  // closed them; nothing is written to whatever took their
                  // numbers). Every later request to it fails at once.
  NOT_OWNER,      // The pool belongs to another process (this one was forked
                  // from it).
  NO_WORKER_PROGRAM,  // The worker program (ShardMapOptions::exec_worker)
                      // could not be run: worker_program_failure() names the
                      // path tried and why.
};

// A short name for `error`, such as "worker gone", for messages.
const char* shard_error_name(ShardError error);

// The pool as the lower layer sees it: made by shard_map_create (or _with),
// used through the functions below, released by shard_map_destroy. What it
// holds is the library's own.
struct ShardMap;

// The number of shards of a pool unless its options say otherwise.
inline constexpr std::uint64_t SHARD_COUNT = 4;

// How a pool is made. See shard_map_create_with. The defaults are the fast
// ones (an index, runs); shard_map_create, and the program pipeshard, make
// the plain pool instead: a list scanned from its head, a field a call.
struct ShardMapOptions {
  std::uint64_t shard_count = SHARD_COUNT;
  // Each worker keeps a hash index beside its list, so that a lookup and an
  // insert cost the same whatever the shard holds, for a little more memory
  // an entry (bench/store_memory.cpp). Without it a worker scans its list
  // from the head: a lookup costs a step for every entry of its shard.
  bool indexed = true;
  // Each worker runs the worker program (pipeshard-worker) rather than go on
  // as a forked copy of the host: it then holds none of the host's memory,
  // which a forked worker keeps for its whole life once the host rewrites its
  // pages. For a host with a large heap; a start costs an exec per worker.
  bool exec_worker = false;
  // Where the worker program is, for exec_worker. nullptr: found where the
  // package is, in this order: $PIPESHARD_WORKER_PROGRAM, when set and not
  // empty; the program of the installed package whose headers the host was
  // built with (<pipeshard/installed.h>, below; the install writes the
  // prefix it installs to, whatever prefix it was configured with); for a
  // program without it (one built in this tree, such as pipeshard-shell),
  // libexec/pipeshard-worker beside the bin/ folder the program runs from,
  // or pipeshard-worker in the program's own folder, whichever can be run;
  // else the libexec folder of the prefix the library was configured for.
  const char* worker_path = nullptr;
  // Requests and replies move in runs rather than a system call for each
  // field: the parent writes a request, or a batch's run of requests to one
  // worker, with one call, and reads a run of replies with one; each worker
  // reads its requests through a buffer and writes the replies to a run of
  // lookups with one call. Fewer system calls and wakeups per request
  // (bench/pool_bench.cpp, the lookup and batch rows). The bytes on the
  // pipes are the same either way; without it, each field moves with a
  // system call of its own.
  bool coalesced = true;
};

// The pool of shard_map_create and of the program pipeshard: each worker keeps
// its shard as a list scanned from its head, and every field of a request
// and a reply moves with a system call of its own.
inline constexpr ShardMapOptions SHARD_MAP_PLAIN{.indexed = false, .coalesced = false};

// How long a request may wait for its worker: for room in a full request pipe
// and for the reply. A negative timeout waits as long as the worker lives;
// so does one too long for the clock (any length is safe:
// std::chrono::milliseconds::max() means no limit).
// `cancel`, when set, is a flag that a signal handler makes non-zero to end a
// wait at once; the handler must be installed without SA_RESTART. A request
// that runs out of time, or is cancelled, fails with TIMED_OUT and costs
// nothing more: the next request to that worker first sends what it left
// unsent and reads off the reply it left owed, within its own wait (and
// fails with TIMED_OUT too, sending nothing of its own, if the worker still
// does not take them in time).
inline constexpr std::chrono::milliseconds SHARD_WAIT_FOREVER{-1};
struct ShardWait {
  std::chrono::milliseconds timeout = SHARD_WAIT_FOREVER;
  const volatile std::sig_atomic_t* cancel = nullptr;
};

// The outcome of shard_map_put or shard_map_get. `shard` is the slot the key
// routes to, once routing got that far (else 0). For a lookup that succeeds,
// `found` tells a stored key, whose value is in `value` (no terminator; an
// empty value is an empty buffer), from a missing one.
struct ShardResult {
  ShardError error = ShardError::NONE;
  bool found = false;
  std::uint64_t shard = 0;
  ByteBuffer value;
};

// Starts `count` workers, one after another, each keeping its shard as a list
// and moving each field with a system call of its own (ShardMapOptions with
// indexed and coalesced off), and returns the map, or nullptr
// when `count` is 0 or the map itself cannot be allocated (no process is then
// started). A worker that cannot be started leaves its slot empty and
// creation goes on with the next. The pool lives until shard_map_destroy
// releases it, or the process ends.
//
// A worker holds none of the host's descriptors but 0, 1 and 2, ignores
// SIGINT and SIGQUIT (the keyboard's, which reach the terminal's whole
// foreground process group), and ends when the process that made it ends or
// replaces its image with exec; the end of a thread, the one that made the
// pool or the main thread, ends none.
//
// Threads: shard_map_put, shard_map_get, shard_map_put_many,
// shard_map_get_many and shard_map_info may be called from any number of
// the owner's threads at once (Pool, pool.h, is built on them): calls to
// different workers run in parallel, those to one worker are pipelined, and
// each reply goes to the call that asked for it. shard_map_insert,
// shard_map_lookup and send_request keep to one caller at a time, as does
// shard_map_destroy, which no call may overlap. A call made from a signal
// handler that interrupted a call on the same pool on its thread fails with
// BUSY and sends nothing. A process forked from the owner cannot use the
// pool (NOT_OWNER).
ShardMap* shard_map_create(std::uint64_t count);

// shard_map_create with options. On nullptr, `*error` (when given) says why:
// REFUSED_INPUT for no shards, NO_MEMORY. With `options.exec_worker`, a
// worker whose program cannot be run leaves its slot empty, as one that
// cannot be forked does, and `*error` is NO_WORKER_PROGRAM although the
// (incomplete) pool is returned.
ShardMap* shard_map_create_with(const ShardMapOptions& options, ShardError* error = nullptr);

// Sends SIGKILL to every worker of `map` in index order, skipping empty slots,
// without waiting for them: through each worker's pidfd, or without one only
// while the worker is still this process's unreaped child, so that a pid
// reused by another process is never signalled. Does nothing unless this is
// the process that created `map`. Async-signal-safe.
void shard_map_kill_workers(const ShardMap* map);

// Releases `map` (nullptr: nothing): kills its workers as
// shard_map_kill_workers does, waits until each has ended and reaps it,
// closes every descriptor the pool holds and frees its memory. In a process
// forked from the owner it signals and reaps nothing (the workers are not its
// children) and only releases this process's own copies. `map` is invalid
// afterwards. REQUIRES: no call on `map` is under way.
void shard_map_destroy(ShardMap* map);

// The number of shard slots of `map` (0 for nullptr).
std::uint64_t shard_map_shard_count(const ShardMap* map);

// True when `map` exists and every slot holds a running worker's handle.
bool shard_map_is_complete(const ShardMap* map);

// Stores `value` under `key` in the worker that the key's word hash chooses,
// replacing any value the key had, and returns without awaiting a reply.
// Succeeds (NONE) once the whole request is in the pipe of a worker that was
// seen alive shortly before it was sent (an insert awaits no answer, so a
// worker that dies later loses what is in its pipe). Fails with
// REFUSED_INPUT, NO_WORKER, NO_MEMORY, BUSY or NOT_OWNER with nothing sent;
// with WORKER_GONE or BROKEN at once when the worker is known to be so; with
// BROKEN, nothing sent, when the pool's descriptors for the worker are found
// closed or leading elsewhere (looked at, like whether the worker lives, at
// most once a short interval, so that the look costs next to nothing per
// request: bench/pipe_bench.cpp, insert_stream); with WORKER_GONE when the worker ends while its pipe
// is full (the worker is then marked); with TIMED_OUT when `wait` runs out
// first (see ShardWait: what was not yet written goes ahead of the next
// request to that worker).
ShardResult shard_map_put(ShardMap* map, std::string_view key, std::string_view value,
                          ShardWait wait = {});

// Looks `key` up and waits for the reply: NONE with `found` and `value`, or
// the failures of shard_map_put; NO_MEMORY also when the reply's buffer cannot
// be had (the reply is then read off and dropped, and the worker stays in
// step). A lookup that times out while its reply is owed leaves the reply to
// be read off and dropped by the next request to that worker (see ShardWait).
ShardResult shard_map_get(ShardMap* map, std::string_view key, ShardWait wait = {});

// Stores `value` under `key` in the worker that the key's word hash chooses,
// replacing any value the key had. Returns as soon as the request is in the
// pipe: no reply is awaited; blocks only while that worker's pipe is full.
// Returns 1 when shard_map_put succeeds, 0 on any of its failures.
// One caller at a time (see shard_map_create); shard_map_put serves threads.
int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value);

// Looks `key` up in the worker that its word hash chooses and waits for the
// reply. Returns the reply's bytes, which the caller owns: a stored value's
// characters, with no terminator (an empty value gives an empty buffer), or a
// single zero byte when the key is missing.
// Returns nullopt on any failure of shard_map_get.
// One caller at a time (see shard_map_create); shard_map_get serves threads.
std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key);

// One entry of shard_map_put_many: `value` to be stored under `key`.
struct ShardEntry {
  std::string_view key;
  std::string_view value;
};

// Many requests in one call: each entry as shard_map_put (or shard_map_get)
// would send it, with the same bytes on each worker's pipes in the same
// order, but with the requests to every worker in flight together. Each
// worker takes its entries in their order in the batch; a worker is sent at
// most BATCH_WINDOW lookups ahead of the replies read from it, and its
// replies are read as they come, while requests are still being written, so
// that a full request pipe and a full reply pipe never hold each other up.
//
// `wait` covers the whole batch: once it runs out (or is cancelled), every
// entry not yet done fails with TIMED_OUT, and what a worker's streams were
// left owing is settled by the next request to it, as after a single request
// (see ShardWait). A worker that fails mid-batch fails its own entries that
// are not done, with its kind (WORKER_GONE, BROKEN), and the others go on.
// An entry refused before anything is sent (REFUSED_INPUT, NO_WORKER,
// NO_MEMORY for its padded key) fails alone. A put entry succeeds as
// shard_map_put does: once its whole request is in the pipe.
//
// The outcome of entries[i] goes to errors[i] (results[i] for lookups: the
// error, the shard, and for a success `found` and `value`). Returns NONE when
// every entry succeeded, and otherwise the kind of the first failed entry.
// Fails as a whole, every entry with the same kind and nothing sent, with
// REFUSED_INPUT when the spans' sizes differ (then nothing is written to
// them), with NO_WORKER, BUSY or NOT_OWNER as a single request would, and
// with NO_MEMORY when the call's own bookkeeping (two words an entry and a
// buffer per worker) cannot be had.
ShardError shard_map_put_many(ShardMap* map, std::span<const ShardEntry> entries,
                              std::span<ShardError> errors, ShardWait wait = {});
ShardError shard_map_get_many(ShardMap* map, std::span<const std::string_view> keys,
                              std::span<ShardResult> results, ShardWait wait = {});

// How many lookups a batch keeps in flight to one worker.
inline constexpr std::uint64_t BATCH_WINDOW = 256;

// What a worker is doing, as the parent sees it without asking the worker.
enum class WorkerState : std::uint8_t {
  RUNNING,      // Alive and in step: requests to it go through.
  STOPPED,      // Alive but stopped (SIGSTOP, a debugger): requests wait for it.
  OUT_OF_STEP,  // Alive, but an earlier request to it ended part-way: the
                // next request first sends the rest of it or reads off the
                // late reply; or, where that cannot be done, every request
                // fails with BROKEN.
  GONE,         // Ended: every request fails with WORKER_GONE.
  NOT_STARTED,  // The slot is empty: its worker could not be started.
};

// A short name for `state`, such as "out of step", for messages.
const char* worker_state_name(WorkerState state);

// One worker's figures, as shard_map_info reads them. The traffic is counted
// by the parent where the bytes move through the worker's pipes.
struct WorkerInfo {
  std::uint64_t shard = 0;
  pid_t pid = 0;  // 0 for NOT_STARTED.
  WorkerState state = WorkerState::NOT_STARTED;
  std::uint64_t requests_sent = 0;   // Requests written whole into its request pipe.
  std::uint64_t bytes_sent = 0;      // Every byte written there, a request cut short's too.
  std::uint64_t replies_read = 0;    // Lookup replies whose length has been read...
  std::uint64_t bytes_received = 0;  // ...and their bytes: the 8-byte length and
                                     // the value's (one byte for a missing key).
  // The worker's resident set in bytes (/proc/PID/statm): every page it has
  // in memory, those it shares with the host or other workers included (a
  // forked worker shares the host's whole memory until one of them writes a
  // page). Nullopt when it is gone or not started, or /proc cannot be read.
  std::optional<std::uint64_t> resident_bytes;
  // The memory the worker holds of its own, in bytes: the resident pages
  // that no other process maps (Private_Clean and Private_Dirty of
  // /proc/PID/smaps_rollup), what the system gets back when it ends. A
  // forked worker's copy of a page the host has since rewritten counts; a
  // page it still shares with the host does not. Nullopt as resident_bytes,
  // or where the kernel has no smaps_rollup.
  std::optional<std::uint64_t> private_bytes;
  // The worker's proportional share of its resident pages, in bytes (Pss of
  // /proc/PID/smaps_rollup): each page divided among the processes that map
  // it. Where a forked worker's host has rewritten its memory since the
  // fork, the workers hold the old pages between them, private to none; this
  // is where that shows. Nullopt as private_bytes.
  std::optional<std::uint64_t> proportional_bytes;
};

// The pool's figures: its shape, and the sums of its workers' figures.
struct PoolInfo {
  std::uint64_t shard_count = 0;
  bool indexed = false;  // ShardMapOptions::indexed: a hash index beside each list.
  std::uint64_t requests_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t replies_read = 0;
  std::uint64_t bytes_received = 0;
  // The sum of the workers' resident sets that were read: a page shared by
  // several workers (or with the host) counts once for each, so this is no
  // measure of the memory the pool takes; private_bytes is.
  std::uint64_t resident_bytes = 0;
  // The memory the workers hold of their own, summed (each page counts once,
  // as no two hold the same private page): what closing the pool gives back
  // at least.
  std::uint64_t private_bytes = 0;
  // The workers' proportional shares, summed: the pool's share of the
  // memory it maps with the host and among its workers.
  std::uint64_t proportional_bytes = 0;
};

// What the last start of the worker program (exec_worker) in this process
// that failed tried: the path it ran, terminated (cut, ending in "...", if
// longer than the array), and the errno of the exec (ENOENT: no such file,
// EACCES: not allowed to run it, ENOEXEC: not a program). An empty path and
// 0 until a start fails. For messages such as
// "worker program /opt/x/libexec/pipeshard-worker: No such file or directory".
struct WorkerProgramFailure {
  char path[4096] = {};
  int error = 0;
};
WorkerProgramFailure worker_program_failure();

// Reads the figures of `map` and of its workers without sending anything down
// a pipe: a worker's state comes from what requests have seen of it, its
// pidfd (readable once it has ended) and /proc/PID/stat (stopped), its memory
// from /proc/PID/statm and /proc/PID/smaps_rollup. Fills `*pool` (when given) and workers[i] with shard
// i's figures for the first workers.size() shards (more entries than shards
// are left as they were); the sums cover every worker whatever `workers`
// holds. Changes nothing in the pool: a worker seen gone here is marked so by
// the next request to it. Returns NONE; or, with nothing filled in, NO_WORKER
// for nullptr, NOT_OWNER in a process forked from the owner, and BUSY from a
// signal handler that interrupted a call on the pool on its thread. Any
// thread may ask while other threads' calls are under way.
ShardError shard_map_info(ShardMap* map, PoolInfo* pool, std::span<WorkerInfo> workers = {});

namespace detail {
// Makes `path` the worker program of a pool made with exec_worker and no
// worker_path, unless $PIPESHARD_WORKER_PROGRAM names another. Called by
// the line below as the host starts, before main.
bool worker_program_note_installed(const char* path);
}  // namespace detail

// An installed package's <pipeshard/installed.h> (included above) names its
// worker program; each host built with its headers notes it as it starts.
#ifdef PIPESHARD_INSTALLED_WORKER_PROGRAM
namespace detail {
inline const bool worker_program_installed_noted = worker_program_note_installed(PIPESHARD_INSTALLED_WORKER_PROGRAM);
}  // namespace detail
#endif

}  // namespace pipeshard
