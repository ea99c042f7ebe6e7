// The parent's side of the protocol fed arbitrary reply bytes, in this
// process: the entry point of the reply fuzzer and of the replay of its kept
// inputs. The parent is driven only through shard_map.h's calls, on a
// PipeOnlyMap (testing/pools.h) whose reply pipes hold the input's bytes.
//
// An input is a small script:
//   byte 0     the map: bit 0 coalesced transfers, bit 1 two shards (else one);
//   then steps (at most REPLY_STREAM_MAX_STEPS), each:
//     a control byte:
//       bits 0-1  0 a lookup (shard_map_get), 1 an insert (shard_map_put),
//                 2 lookups in a batch (shard_map_get_many), 3 inserts in one;
//       bit 2     a timeout case: the wait is 0 ms (bit 3 clear) or 1 ms, and
//                 the reply pipes stay open, so that a wait on an empty one
//                 lasts until its deadline. Otherwise the worker's end of
//                 every reply pipe is closed before the call (a wait on an
//                 empty one then ends at once, as when a worker has ended),
//                 and the wait is forever (bit 3 clear) or 10 s;
//       bits 4-7  a single request's key (one of 16); for a batch, its
//                 entries: 1 + bits 4-6;
//     for a batch on two shards, a byte whose bit i sends entry i to shard 1;
//     for each shard, a 2-byte little-endian count, then that many bytes,
//     put into its reply pipe before the call while the pipe is open (up to
//     REPLY_STREAM_MAX_PLANTED bytes in all; the rest are passed over).
// An input that ends inside a step ends the script there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shard_map/shard_map.h"

namespace pipeshard {

inline constexpr std::size_t REPLY_STREAM_MAX_STEPS = 64;
inline constexpr std::size_t REPLY_STREAM_MAX_PLANTED = 48 * 1024;

// What became of one script.
struct ReplyStreamReport {
  std::uint64_t calls = 0;
  // Each request's outcome in the order made (a batch's entries in theirs).
  std::vector<ShardError> outcomes;
  std::uint64_t answers = 0;  // Lookups that succeeded.
  // The first check that failed, said in words; empty when all held. The
  // checks: every request fails with BROKEN, NO_MEMORY, TIMED_OUT or
  // WORKER_GONE, or succeeds; a lookup that succeeds answers with exactly
  // the reply whose place on its reply stream is that of its request among
  // the lookups on the request stream; an insert that succeeds is whole in
  // the request pipe; a batch returns the kind of its first failed entry; no
  // call lasts more than two seconds past its deadline; the requests parse;
  // and at the end, a worker that shows as running and in step has had
  // exactly the replies to its lookups read from its pipe, no byte more.
  std::string fault;
};

// Runs the script in `bytes` on a fresh map and reports. Nothing outlives
// the call: every descriptor is closed and all memory released.
ReplyStreamReport fuzz_reply_stream(std::span<const char> bytes);

// True when every check held.
bool reply_report_holds(const ReplyStreamReport& report);

}  // namespace pipeshard
