// The parent's side of the store: a fixed pool of shard workers, each reached
// through a request pipe and a reply pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>

// What the parent knows of one worker. The parent writes requests to
// `request_write_fd` and reads replies from `reply_read_fd`; it keeps the other
// two ends open without using them. `pid` is always the id of this handle's
// own worker, never -1 or 0. `pidfd` refers to the worker process and shows
// when it has ended; it is -1 where the kernel offers no pidfds.
struct WorkerHandle {
  pid_t pid;
  int request_read_fd;
  int request_write_fd;
  int reply_read_fd;
  int reply_write_fd;
  int pidfd;
};

// The pool. `workers[i]` is shard i's handle, in spawn order; a slot is
// nullptr where its worker could not be started.
struct ShardMap {
  std::uint64_t shard_count;
  WorkerHandle** workers;
};

// Starts `count` workers, one after another, and returns the map, or nullptr
// when `count` is 0 or the map itself cannot be allocated (no process is then
// started). A worker that cannot be started leaves its slot empty and creation
// goes on with the next. Nothing here is ever released: the pool lives until
// the process ends.
ShardMap* shard_map_create(std::uint64_t count);

// True when `map` exists and every slot holds a running worker's handle.
bool shard_map_is_complete(const ShardMap* map);

// Creates the request pipe and the reply pipe and forks a worker on them.
// In the parent, returns the worker's handle, or nullptr when the handle, a
// pipe or the fork could not be had (whatever was created is closed again and
// no process is left behind). In the child, never returns: it runs worker_main.
WorkerHandle* worker_spawn();
