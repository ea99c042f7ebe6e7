/*
 * Builds the worker fuzzer's seeds from the requests the client code itself writes, and replays
 * every kept input through fuzz_worker_stream. requests_written_for drives a one-shard pipe-only
 * map and captures its request pipe. The first test compares each named seed from seeds() with its
 * committed file, and rewrites the file when PIPESHARD_WRITE_CORPUS is set. The other tests build
 * streams by hand with the wire helpers, including lengths far beyond the stream and cut headers,
 * and check both the report and the served counts.
 */
#include "fuzz/worker_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/seed_dictionary.h"
#include "fuzz/kept_inputs.h"
#include "testing/pools.h"
#include "testing/processes.h"
#include "testing/wire.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fuzz_corpus("worker");

// One step of a seed: an insert, a lookup, or a request with an unknown op.
struct Step {
  enum Kind { kInsert, kLookup, kOp7 } kind;
  std::string key;
  std::string value;
};

// The bytes the parent's own client code writes for `steps`, captured from
// the request pipe of a one-shard map.
std::string requests_written_for(const std::vector<Step>& steps) {
  PipeOnlyMap map(1);
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::kInsert:
        // An insert on the one-shard map must report 1 for the capture to be valid.
        EXPECT_EQ(shard_map_insert(map.get(), step.key, step.value), 1);
        break;
      case Step::kLookup:
        // A lookup waits for a reply, so one is planted first: length 1 followed by a single zero
        // byte. Only the request bytes it writes are kept.
        map.plant_reply(0, wire_u64(1) + std::string(1, '\0'));
        EXPECT_TRUE(shard_map_lookup(map.get(), step.key));
        break;
      case Step::kOp7: {
        RequestHeader header{};
        header.op = 7;
        // The header claims 1000-byte key and value while the spans sent with it are empty, so
        // this seed carries lengths that its bytes do not back.
        header.key_length = 1000;
        header.value_length = 1000;
        EXPECT_EQ(send_request(*map.get()->workers[0], {}, {}, header, nullptr), ShardError::NONE);
        break;
      }
    }
  }
  return map.take_requests(0);
}

struct Seed {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Seed> seeds() {
  using S = Step;
  std::vector<Step> dictionary;
  // The dictionary seed inserts every SEED_DICTIONARY entry, then looks up four one-character
  // keys.
  for (const SeedEntry& entry : SEED_DICTIONARY) {
    dictionary.push_back({S::kInsert, std::string(entry.key), std::string(entry.value)});
  }
  for (const char* key : {" ", "A", "}", "~"}) dictionary.push_back({S::kLookup, key, ""});
  return {
      {"insert_lookup", {{S::kInsert, "abc", "hello"}, {S::kLookup, "abc", ""}}},
      {"replace", {{S::kInsert, "key", "first"}, {S::kInsert, "key", "second value"}, {S::kLookup, "key", ""}}},
      {"missing", {{S::kInsert, "present", "x"}, {S::kLookup, "absent", ""}, {S::kLookup, "presen", ""}}},
      {"empty_key", {{S::kInsert, "", "nothing"}, {S::kLookup, "", ""}}},
      {"empty_value", {{S::kInsert, "k", ""}, {S::kLookup, "k", ""}, {S::kLookup, "other", ""}}},
      {"op7", {{S::kOp7, "", ""}, {S::kInsert, "k", "v"}, {S::kOp7, "", ""}, {S::kLookup, "k", ""}}},
      {"eight_characters", {{S::kInsert, "abcdefgh", "eight"}, {S::kLookup, "abcdefgh", ""}, {S::kLookup, "abcdefg", ""}}},
      {"forty_characters", {{S::kInsert, std::string(40, 'w'), std::string(300, 'v')}, {S::kLookup, std::string(40, 'w'), ""}}},
      {"seed_dictionary", dictionary},
  };
}

// The committed seeds are exactly what the client writes; with
// PIPESHARD_WRITE_CORPUS=1 in the environment, this writes them afresh.
TEST(FuzzCorpus, SeedsAreTheRequestsTheParentWrites) {
  const bool write = std::getenv("PIPESHARD_WRITE_CORPUS") != nullptr;
  for (const Seed& seed : seeds()) {
    SCOPED_TRACE(seed.name);
    const std::string bytes = requests_written_for(seed.steps);
    const fs::path path = kCorpus / seed.name;
    // The file is written before the comparison, so a writing run always passes and only refreshes
    // the corpus.
    if (write) std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(read_file(path), bytes) << "run with PIPESHARD_WRITE_CORPUS=1 to refresh " << path;
  }
}

// Each kept input is served whole: the seeds and every input a fuzzer run
// ever stopped on.
TEST(FuzzCorpus, EveryKeptInputIsServedWhole) {
  const std::vector<KeptInput> inputs = kept_inputs("worker");
  for (const KeptInput& input : inputs) {
    SCOPED_TRACE(input.path.string());
    const WorkerStreamReport report = fuzz_worker_stream(input.bytes);
    EXPECT_EQ(report.stopped_by, WorkerStep::STREAM_ENDED);
    EXPECT_TRUE(report.consumed_whole);
    EXPECT_TRUE(report.replies_framed);
    EXPECT_TRUE(report.store_sound);
    EXPECT_TRUE(report.indexed_agrees);
    EXPECT_TRUE(report.coalesced_agrees);
  }
  // At least the nine seeds listed by seeds() must be found.
  EXPECT_GE(inputs.size(), 9u);
}

TEST(FuzzWorkerStream, ServesRequestsAndRepliesToEachLookup) {
  // Four requests are served but only two replies come back, one per lookup; the insert and the
  // op-7 request add none.
  const std::string stream = wire_insert(padded("k"), "v") + wire_lookup(padded("k")) +
                             wire_header(7, 5, 5) + wire_lookup(padded("z"));
  const WorkerStreamReport report = fuzz_worker_stream(stream);
  EXPECT_TRUE(fuzz_report_holds(report));
  EXPECT_EQ(report.requests_served, 4u);
  EXPECT_EQ(report.replies, 2u);
}

// Streams that lie about their lengths or end early: each is taken to its end
// and stops the worker without harm.
TEST(FuzzWorkerStream, LengthsBeyondTheStreamAndCutRequests) {
  // 2^40 bytes is far beyond any of these streams, so the worker must reach STREAM_ENDED, not
  // OUT_OF_MEMORY, and must take every byte.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const struct {
    const char* name;
    std::string stream;
    // `served` counts the requests before the bad one; e.g. the op-7 header counts as served
    // before the insert whose body is cut.
    std::uint64_t served;
  } cases[] = {
      {"key length far beyond", wire_header(OP_INSERT, 0, 0) + wire_u64(huge) + wire_u64(0) + "abc", 0},
      {"value length far beyond", wire_header(OP_INSERT, 0, 0) + wire_u64(9) + wire_u64(~std::uint64_t{0}) + padded("k"), 0},
      {"lookup key far beyond", wire_insert(padded("k"), "v") + wire_header(OP_LOOKUP, 0, 0) + wire_u64(huge), 1},
      {"header cut short", wire_insert("", "") + wire_header(OP_LOOKUP, 0, 0).substr(0, 23), 1},
      {"unknown op then a cut body", wire_header(7, huge, huge) + wire_header(OP_INSERT, 0, 0) + wire_u64(3), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerStreamReport report = fuzz_worker_stream(c.stream);
    EXPECT_TRUE(fuzz_report_holds(report));
    EXPECT_EQ(report.requests_served, c.served);
  }
}

}  // namespace

}  // namespace pipeshard
