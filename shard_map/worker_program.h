// Where a pool made with ShardMapOptions::exec_worker finds the worker
// program, and what the last start of it that failed tried (for
// worker_program_failure). The library's own; not installed.
#pragma once

#include <array>
#include <span>

#include "shard_map/shard_map.h"

namespace pipeshard::detail {

// Room for a path found, on the stack of the call that starts the workers.
using WorkerProgramPath = std::array<char, 4096>;

// `options` with worker_path set, for exec_worker, to the program the pool
// is to run, found in the parent before any worker is forked (the new worker
// only execs it): options.worker_path when given; else
// $PIPESHARD_WORKER_PROGRAM when set and not empty; else the program of the
// installed package that the host was built against (noted by
// <pipeshard/installed.h> as the host started); else the one the install
// puts beside the running program (../libexec/pipeshard-worker from its
// bin/), or the one in the program's own folder (the build tree), whichever
// can be run; else the path of the install the library was configured for.
// A path it makes is written into `buffer`, which must outlive the pool's
// creation. Reads the environment and /proc/self/exe, and writes nothing to
// the heap.
ShardMapOptions worker_program_resolved(const ShardMapOptions& options, std::span<char> buffer);

// Notes that the worker program at `path` could not be run, failing with
// `error` (an errno): what worker_program_failure gives. Returns
// NO_WORKER_PROGRAM, the kind the start fails with.
ShardError worker_program_failed(const char* path, int error);

}  // namespace pipeshard::detail
