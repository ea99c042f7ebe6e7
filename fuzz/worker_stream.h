// The worker's request handling fed an arbitrary byte stream, in this process:
// the entry point of the worker fuzzer and of the replay of its kept inputs.
#pragma once

#include <cstdint>
#include <span>

#include "worker/worker.h"

namespace pipeshard {

// What became of one stream.
struct WorkerStreamReport {
  std::uint64_t requests_served = 0;
  std::uint64_t replies = 0;
  // What stopped the worker: STREAM_ENDED once the stream is used up;
  // OUT_OF_MEMORY would mean a field outgrew what the stream delivered.
  WorkerStep stopped_by = WorkerStep::SERVED;
  // Every byte of the stream was taken before the worker stopped: a request
  // that the stream ends inside is the only reason to stop.
  bool consumed_whole = false;
  // The reply stream is a run of whole replies (length, then that many bytes).
  bool replies_framed = false;
  // No key in the store holds a zero byte and no key is stored twice.
  bool store_sound = false;
  // The same stream served by a store with an index, through the loop that
  // worker_main runs (detail::worker_serve_next) reading a field a call, gave
  // the same replies, byte for byte, and left the same entries in the same
  // order.
  bool indexed_agrees = false;
  // The same stream served in coalesced mode (WorkerOptions::coalesced) gave
  // the same replies, byte for byte, stopped alike after as many requests,
  // took every byte and left the same entries: once through buffers of the
  // worker's own size, with a list store, and once through buffers of
  // REQUEST_HEAD_MAX bytes, with an index, so that nearly every field and
  // reply outgrows them.
  bool coalesced_agrees = false;
};

// Serves `bytes` as a worker's whole request stream, from an empty store, a
// request at a time through worker_serve_request, as worker_main serves
// them by default (without its parent check), and reports on it; then serves
// it again from an empty indexed store, and twice in coalesced mode, and
// compares. Nothing outlives the call: the stores are released and every
// descriptor closed.
// A report with all its checks false means the stream could not be set up.
WorkerStreamReport fuzz_worker_stream(std::span<const char> bytes);

// True when every check of `report` holds and the worker stopped only
// because the stream ended.
bool fuzz_report_holds(const WorkerStreamReport& report);

}  // namespace pipeshard
