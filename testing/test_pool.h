// Support for tests that run real workers on real pipes: pools that are torn
// down again, wire bytes built independently of the code under test, and
// helpers that reap child processes with a deadline instead of hanging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shard_map/shard_map.h"

using namespace std::chrono_literals;

// Kills and reaps the worker, closes its descriptors and frees the handle.
void release_worker(WorkerHandle* worker);
// release_worker for every slot of `map` (nullptr: nothing), then frees the map.
void release_pool(ShardMap* map);

// A pool for one test: shard_map_create on construction; on destruction every
// worker is killed and reaped, and every descriptor and record released.
class TestPool {
 public:
  explicit TestPool(std::uint64_t count) : map_(shard_map_create(count)) {}
  ~TestPool();
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  ShardMap* get() const { return map_; }
  WorkerHandle& worker(std::uint64_t index) const { return *map_->workers[index]; }

 private:
  ShardMap* map_;
};

// Request bytes exactly as the protocol lays them out, built by hand.
std::string wire_header(std::uint32_t op, std::uint64_t key_length, std::uint64_t value_length);
std::string wire_insert(std::string_view padded_key, std::string_view value);
std::string wire_lookup(std::string_view padded_key);
std::string wire_u64(std::uint64_t value);
// A one-character or longer key with its zero padding, as the parent sends it.
std::string padded(std::string_view key);

// Writes all of `bytes` to a worker's request pipe; fails the test otherwise.
void send_bytes(const WorkerHandle& worker, std::string_view bytes);
// Reads one lookup reply (length, then bytes) from a worker's reply pipe.
// nullopt when the worker died or the pipe failed.
std::optional<std::string> read_reply(const WorkerHandle& worker);

// Waits up to `timeout` for `pid` to end and returns its wait status.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// Reaps every child of this process until none is left or `timeout` passes.
struct Reaped {
  pid_t pid;
  int status;
};
std::vector<Reaped> reap_all_children(std::chrono::milliseconds timeout);

// Runs the built program with `args`, capturing what it writes. `before_exec`
// runs in the child first (it may change user or limits).
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramRun run_program(const std::vector<std::string>& args, void (*before_exec)() = nullptr);

// Process ids of the live children of `parent`, read from /proc.
std::vector<pid_t> children_of(pid_t parent);

// An unprivileged user id that no other process uses, distinct for each
// test process, so that limits on its processes are this test's alone.
uid_t unused_uid();

// In a forked child: becomes the user `uid` and limits that user to `more`
// processes beyond those it runs now, so later forks fail.
// Returns false when the switch was refused.
bool become_user_with_process_limit(uid_t uid, int more);

// A map whose handles lead to pipes this test holds, with no process behind
// them: what the code under test writes can be read back byte for byte, and
// replies can be planted before a lookup. The handles' pid is the test's
// own, so a stray sweep would be seen at once.
class PipeOnlyMap {
 public:
  explicit PipeOnlyMap(std::uint64_t count);
  ~PipeOnlyMap();
  PipeOnlyMap(const PipeOnlyMap&) = delete;
  PipeOnlyMap& operator=(const PipeOnlyMap&) = delete;

  ShardMap* get() { return &map_; }
  // Every byte written so far to shard `index`'s request pipe.
  std::string take_requests(std::uint64_t index);
  // Puts `bytes` into shard `index`'s reply pipe, as if its worker answered.
  void plant_reply(std::uint64_t index, std::string_view bytes);

 private:
  ShardMap map_;
  std::vector<WorkerHandle> handles_;
  std::vector<WorkerHandle*> slots_;
};

// One request as read back off a request pipe.
struct ParsedRequest {
  std::uint32_t op;
  std::string key;  // As sent: with its padding.
  std::string value;
};
// Splits a request stream into requests; nullopt when it does not parse.
std::optional<std::vector<ParsedRequest>> parse_requests(std::string_view bytes);
