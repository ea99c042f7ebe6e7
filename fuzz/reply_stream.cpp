/*
 * Runs a byte script against a PipeOnlyMap whose reply pipes are filled from the script, and
 * checks what the parent does. read_step decodes each step into requests on keys drawn from a
 * fixed per-shard table. Harness::step plants the step's reply bytes, makes one shard_map call,
 * collects the request bytes it wrote, and judges the outcome against the request and planted
 * bytes gathered so far for each shard. finish then checks each worker's end state, and the report
 * keeps only the first failed check, tagged with its call number.
 */
#include "fuzz/reply_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "testing/pools.h"
#include "testing/streams.h"
#include "wire/key_hash.h"

namespace pipeshard {

namespace {

using Clock = std::chrono::steady_clock;

// How far past its deadline a call may end before it counts as waiting too
// long: generous, since other processes share the machine's CPUs.
constexpr std::chrono::milliseconds kDeadlineSlack{2000};

// A single request indexes up to 15 keys on one shard, or up to 7 per shard on two; a batch uses
// keys 0 through 7 of a row.
constexpr std::size_t kKeysPerShard = 16;
constexpr std::uint64_t kMaxShards = 2;

// Keys that route to each shard of a map of one or two shards.
using KeyTable = std::array<std::array<std::string, kKeysPerShard>, kMaxShards>;

// Hashes "key0", "key1", ... in turn, keeping the first sixteen that land on each shard in use and
// dropping the rest, so a row's contents depend only on the shard count.
KeyTable make_key_table(std::uint64_t shards) {
  KeyTable table;
  std::array<std::size_t, kMaxShards> filled{};
  for (unsigned n = 0; filled[0] < kKeysPerShard || (shards == 2 && filled[1] < kKeysPerShard);
       ++n) {
    std::string key = "key" + std::to_string(n);
    const std::uint64_t shard = *key_shard_of(key, shards);
    if (filled[shard] < kKeysPerShard) table[shard][filled[shard]++] = std::move(key);
  }
  return table;
}

// shards must be 1 or 2; both tables are built once, on the first call, as a function-local
// static.
const KeyTable& keys_for(std::uint64_t shards) {
  static const KeyTable tables[kMaxShards] = {make_key_table(1), make_key_table(2)};
  return tables[shards - 1];
}

// The script's bytes, read from the front.
class Script {
 public:
  explicit Script(std::span<const char> bytes) : bytes_(bytes) {}

  // At the end it returns nullopt without moving, so every later call does the same.
  std::optional<std::uint8_t> byte() {
    if (at_ == bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }

  // A 2-byte count, then that many bytes.
  std::optional<std::string_view> chunk() {
    const std::optional<std::uint8_t> low = byte();
    const std::optional<std::uint8_t> high = byte();
    if (!low || !high) return std::nullopt;
    // Little-endian: bytes 0x2C then 0x01 give 0x012C, that is 300; the largest count is 65535.
    const std::size_t count = static_cast<std::size_t>(*low | *high << 8);
    // at_ never passes the size, so the subtraction cannot wrap; a count longer than what remains
    // ends the script instead of being cut short.
    if (bytes_.size() - at_ < count) return std::nullopt;
    const std::string_view bytes(bytes_.data() + at_, count);
    at_ += count;
    return bytes;
  }

 private:
  std::span<const char> bytes_;
  std::size_t at_ = 0;
};

// One request of a step: its key, its shard, and for an insert its value.
struct Entry {
  std::string key;
  std::uint64_t shard = 0;
  std::string value;
};

// One step of the script, as read.
struct Step {
  bool batch = false;
  bool lookups = false;
  bool timeout_case = false;
  ShardWait wait;
  std::vector<Entry> entries;
  // Views into the script's bytes, so the span given to Script must outlive the Step.
  std::vector<std::string_view> planted;  // One a shard.
};

// Reads the next step of a script on `shards` shards; nullopt when the
// script ends before it does.
std::optional<Step> read_step(Script& script, std::uint64_t shards) {
  // Example: control 0x35 (0011 0101) is an insert (bit 0 set), a single request (bit 1 clear),
  // and a timeout case with bit 3 clear, so a 0 ms wait, on key index 3.
  const std::optional<std::uint8_t> control_byte = script.byte();
  if (!control_byte) return std::nullopt;
  const unsigned control = *control_byte;
  Step step;
  step.batch = (control & 2U) != 0;
  step.lookups = (control & 1U) == 0;
  step.timeout_case = (control & 4U) != 0;
  const bool bit3 = (control & 8U) != 0;
  if (step.timeout_case) {
    step.wait.timeout = std::chrono::milliseconds(bit3 ? 1 : 0);
  } else {
    step.wait.timeout = bit3 ? std::chrono::milliseconds(10'000) : SHARD_WAIT_FOREVER;
  }
  const KeyTable& keys = keys_for(shards);
  if (step.batch) {
    // With one shard no mask byte is read and every entry goes to shard 0.
    unsigned to_shard_one = 0;
    if (shards == 2) {
      const std::optional<std::uint8_t> mask = script.byte();
      if (!mask) return std::nullopt;
      to_shard_one = *mask;
    }
    // Bits 4-6 give 1 to 8 entries and bit 7 is ignored; entry i takes key i of its shard's row,
    // so a batch's keys are distinct.
    const unsigned count = 1 + (control >> 4 & 7U);
    for (unsigned i = 0; i < count; ++i) {
      const std::uint64_t shard = to_shard_one >> i & 1U;
      step.entries.push_back({keys[shard][i], shard, {}});
    }
  } else {
    // index is 0..15; on two shards bit 0 picks the shard and the remaining bits the key, so index
    // 5 is key 2 of shard 1.
    const unsigned index = control >> 4;
    const std::uint64_t shard = shards == 2 ? index & 1U : 0;
    step.entries.push_back({keys[shard][shards == 2 ? index >> 1 : index], shard, {}});
  }
  if (!step.lookups) {
    // Each value is derived from its key, so judge_insert can find the request in the pipe.
    for (Entry& entry : step.entries) entry.value = "value of " + entry.key;
  }
  // A chunk is read for every shard even when the step sends it nothing or its pipe is already
  // closed; prepare then drops those bytes.
  for (std::uint64_t shard = 0; shard < shards; ++shard) {
    const std::optional<std::string_view> bytes = script.chunk();
    if (!bytes) return std::nullopt;
    step.planted.push_back(*bytes);
  }
  return step;
}

// What a call returned, and how long it took.
struct Outcome {
  std::vector<ShardResult> results;        // Lookups'.
  std::vector<ShardError> errors;          // Every entry's.
  ShardError returned = ShardError::NONE;  // A batch's.
  Clock::duration took{};
};

// results and errors are sized to the entries for every kind of call, so judge can index both
// alike. For a batch of inserts, results stay default; for the other calls, errors are copied out
// of results. Only the call itself is timed.
Outcome make_call(ShardMap* map, const Step& step) {
  Outcome outcome;
  const std::size_t size = step.entries.size();
  outcome.results.resize(size);
  outcome.errors.resize(size);
  const Clock::time_point started = Clock::now();
  if (!step.batch) {
    const Entry& entry = step.entries[0];
    outcome.results[0] = step.lookups ? shard_map_get(map, entry.key, step.wait)
                                      : shard_map_put(map, entry.key, entry.value, step.wait);
    outcome.errors[0] = outcome.results[0].error;
  } else if (step.lookups) {
    std::vector<std::string_view> keys;
    for (const Entry& entry : step.entries) keys.push_back(entry.key);
    outcome.returned = shard_map_get_many(map, keys, outcome.results, step.wait);
    for (std::size_t i = 0; i < size; ++i) outcome.errors[i] = outcome.results[i].error;
  } else {
    std::vector<ShardEntry> entries;
    for (const Entry& entry : step.entries) entries.push_back({entry.key, entry.value});
    outcome.returned = shard_map_put_many(map, entries, outcome.errors, step.wait);
  }
  outcome.took = Clock::now() - started;
  return outcome;
}

// What the script has done to one shard's pipes.
struct ShardStreams {
  std::string planted;   // Every byte put into its reply pipe.
  std::string requests;  // Every byte the parent wrote to its request pipe.
  // Cleared once the worker's end is closed; nothing reopens it, so later planted bytes for that
  // shard are ignored.
  bool replies_open = true;
  // The length of `requests` before the call being judged.
  std::uint64_t call_from = 0;
};

bool kind_allowed(ShardError error) {
  switch (error) {
    case ShardError::NONE:
    case ShardError::BROKEN:
    case ShardError::NO_MEMORY:
    case ShardError::TIMED_OUT:
    case ShardError::WORKER_GONE:
      return true;
    default:
      return false;
  }
}

class Harness {
 public:
  Harness(bool coalesced, std::uint64_t shards, ReplyStreamReport& report)
      : map_(shards, coalesced), streams_(shards), report_(report) {}

  // Runs the next step of `script`; false when the script is over.
  bool step(Script& script);
  // The checks made once the script is over.
  void finish();

 private:
  // Keeps only the first fault; report_.calls is incremented before each call, so calls are
  // numbered from 1.
  void note(const std::string& what) {
    if (report_.fault.empty())
      report_.fault = "call " + std::to_string(report_.calls) + ": " + what;
  }
  void prepare(const Step& step);
  void judge(const Step& step, const Outcome& outcome);
  void judge_lookup(const Entry& entry, const ShardResult& got);
  void judge_insert(const Entry& entry);
  void judge_end(std::uint64_t shard, WorkerState state);

  PipeOnlyMap map_;
  std::vector<ShardStreams> streams_;
  ReplyStreamReport& report_;
};

// prepare records where this call's requests begin and plants the replies before the call; the
// request bytes are collected after it, so judge sees them.
bool Harness::step(Script& script) {
  const std::optional<Step> step = read_step(script, streams_.size());
  if (!step) return false;
  prepare(*step);
  ++report_.calls;
  const Outcome outcome = make_call(map_.get(), *step);
  for (std::uint64_t shard = 0; shard < streams_.size(); ++shard) {
    // Appending keeps offsets in requests counted from the start of the script, which call_from
    // relies on.
    streams_[shard].requests += map_.take_requests(shard);
  }
  judge(*step, outcome);
  return true;
}

// Plants the step's bytes, and closes the reply pipes unless it is a timeout
// case.
void Harness::prepare(const Step& step) {
  for (std::uint64_t shard = 0; shard < streams_.size(); ++shard) {
    ShardStreams& streams = streams_[shard];
    // Recorded for every shard, open or not, before anything is planted.
    streams.call_from = streams.requests.size();
    if (!streams.replies_open) continue;
    // The budget left under REPLY_STREAM_MAX_PLANTED (49152): with 49000 bytes planted so far, a
    // 300-byte chunk is cut to its first 152 bytes, while substr keeps a shorter chunk whole.
    const std::size_t room =
        REPLY_STREAM_MAX_PLANTED - std::min(streams.planted.size(), REPLY_STREAM_MAX_PLANTED);
    const std::string_view planted = step.planted[shard].substr(0, room);
    map_.plant_reply(shard, planted);
    streams.planted += planted;
    // Closing right after planting makes a read past the planted bytes see end of file instead of
    // waiting.
    if (!step.timeout_case) {
      map_.close_replies(shard);
      streams.replies_open = false;
    }
  }
}

void Harness::judge(const Step& step, const Outcome& outcome) {
  // Only a wait whose count is not negative has a deadline to measure; a 1 ms wait becomes a fault
  // only past 2001 ms.
  if (step.wait.timeout.count() >= 0 && outcome.took > step.wait.timeout + kDeadlineSlack) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took);
    note("the call lasted " + std::to_string(took.count()) + " ms under a wait of " +
         std::to_string(step.wait.timeout.count()) + " ms");
  }
  // A batch's returned kind must be that of its first failed entry, or NONE when every entry
  // succeeded.
  if (step.batch) {
    const auto failed = std::find_if(outcome.errors.begin(), outcome.errors.end(),
                                     [](ShardError error) { return error != ShardError::NONE; });
    const ShardError first = failed == outcome.errors.end() ? ShardError::NONE : *failed;
    if (outcome.returned != first) {
      note(std::string("the batch returned ") + shard_error_name(outcome.returned) +
           " where its first failed entry says " + shard_error_name(first));
    }
  }
  // Every entry's kind is recorded even after a fault, and a failure of an allowed kind is not
  // examined further.
  for (std::size_t i = 0; i < step.entries.size(); ++i) {
    const ShardError error = outcome.errors[i];
    report_.outcomes.push_back(error);
    if (!kind_allowed(error)) {
      note(std::string("a request failed with ") + shard_error_name(error));
    } else if (error != ShardError::NONE) {
      continue;
    } else if (step.lookups) {
      judge_lookup(step.entries[i], outcome.results[i]);
    } else {
      judge_insert(step.entries[i]);
    }
  }
}

// Counted before any check. Hands wrong_answer the parsed request stream, where this call's
// requests begin, and the planted bytes cut into whole replies; any non-empty text it returns
// becomes the fault.
void Harness::judge_lookup(const Entry& entry, const ShardResult& got) {
  ++report_.answers;
  if (got.shard != entry.shard) {
    return note("\"" + entry.key + "\" answered from shard " + std::to_string(got.shard));
  }
  const ShardStreams& streams = streams_[entry.shard];
  const std::string wrong = wrong_answer(got, entry.key, stream_requests(streams.requests),
                                         streams.call_from, framed_replies(streams.planted));
  if (!wrong.empty()) note(wrong);
}

// Only a whole insert starting at or after call_from counts, so an identical insert from an
// earlier call does not satisfy this one; keys are compared without their padding.
void Harness::judge_insert(const Entry& entry) {
  const ShardStreams& streams = streams_[entry.shard];
  for (const StreamRequest& request : stream_requests(streams.requests)) {
    if (request.start >= streams.call_from && request.op == OP_INSERT && request.whole &&
        unpadded(request.key) == entry.key && request.value == entry.value) {
      return;
    }
  }
  note("the insert of \"" + entry.key + "\" succeeded without its whole request in the pipe");
}

// One WorkerInfo per shard in use, at most kMaxShards, with nullptr passed as the first argument.
void Harness::finish() {
  std::array<WorkerInfo, kMaxShards> workers{};
  const ShardError info = shard_map_info(map_.get(), nullptr, {workers.data(), streams_.size()});
  if (info != ShardError::NONE) {
    return note(std::string("at the end, shard_map_info failed with ") + shard_error_name(info));
  }
  for (std::uint64_t shard = 0; shard < streams_.size(); ++shard)
    judge_end(shard, workers[shard].state);
}

// The requests sent to `shard` are all inserts and lookups; and where it is
// running and in step, every reply to its lookups has been read, no byte
// more.
void Harness::judge_end(std::uint64_t shard, WorkerState state) {
  const ShardStreams& streams = streams_[shard];
  const std::string where = "at the end, shard " + std::to_string(shard);
  const std::vector<StreamRequest> requests = stream_requests(streams.requests);
  for (const StreamRequest& request : requests) {
    // The op check applies whatever the worker's state.
    if (request.op != OP_INSERT && request.op != OP_LOOKUP) {
      return note(where + " was sent op " + std::to_string(request.op));
    }
  }
  // A worker that is not running is checked only for its ops.
  if (state != WorkerState::RUNNING) return;
  if (!requests.empty() && !requests.back().whole) {
    return note(where + ", in step, was sent a request cut short");
  }
  const std::uint64_t lookups = lookup_count(requests);
  const FramedReplies replies = framed_replies(streams.planted);
  if (lookups > replies.ends.size()) {
    return note(where + ", in step, was sent " + std::to_string(lookups) + " lookups, but only " +
                std::to_string(replies.ends.size()) + " replies came whole");
  }
  // owed is where the reply to the last lookup ends in the planted bytes, or zero when no lookup
  // was sent.
  const std::uint64_t owed = lookups == 0 ? 0 : replies.ends[lookups - 1];
  // take_replies drains what is still unread, so the planted length minus that is what the parent
  // consumed.
  const std::uint64_t read = streams.planted.size() - map_.take_replies(shard).size();
  if (read != owed) {
    note(where + ", in step, had " + std::to_string(read) +
         " bytes read from its reply pipe, where the replies to its " + std::to_string(lookups) +
         " lookups are " + std::to_string(owed));
  }
}

}  // namespace

// An empty input yields a report with no calls and no fault; bit 0 of the setup byte turns on
// coalesced transfers and bit 1 chooses two shards.
ReplyStreamReport fuzz_reply_stream(std::span<const char> bytes) {
  ReplyStreamReport report;
  Script script(bytes);
  const std::optional<std::uint8_t> setup = script.byte();
  if (!setup) return report;
  Harness harness((*setup & 1U) != 0, (*setup & 2U) != 0 ? 2 : 1, report);
  // Stops after REPLY_STREAM_MAX_STEPS steps or at a step that cannot be read whole; finish runs
  // either way.
  for (std::size_t steps = 0; steps < REPLY_STREAM_MAX_STEPS && harness.step(script); ++steps) {
  }
  harness.finish();
  return report;
}

bool reply_report_holds(const ReplyStreamReport& report) { return report.fault.empty(); }

}  // namespace pipeshard
