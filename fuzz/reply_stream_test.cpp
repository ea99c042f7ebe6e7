#include "fuzz/reply_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/kept_inputs.h"
#include "testing/hang_limit.h"
#include "testing/wire.h"

namespace pipeshard {

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fuzz_corpus("reply");

// The script's parts, as reply_stream.h lays them out.
constexpr std::uint8_t kCoalesced = 1;
constexpr std::uint8_t kTwoShards = 2;
constexpr unsigned kGet = 0, kPut = 1, kGetMany = 2, kPutMany = 3;
constexpr unsigned kForever = 0, kTenSeconds = 8, kZeroMs = 4, kOneMs = 12;

std::uint8_t single(unsigned call, unsigned key, unsigned wait) {
  return static_cast<std::uint8_t>(call | wait | key << 4);
}
std::uint8_t batch(unsigned call, unsigned entries, unsigned wait) {
  return static_cast<std::uint8_t>(call | wait | (entries - 1) << 4);
}

struct Step {
  std::uint8_t control;
  std::vector<std::string> planted;                         // One a shard.
  std::optional<std::uint8_t> to_shard_one = std::nullopt;  // Batches on two shards.
};

std::string script(std::uint8_t setup, const std::vector<Step>& steps) {
  std::string bytes(1, static_cast<char>(setup));
  for (const Step& step : steps) {
    bytes += static_cast<char>(step.control);
    if (step.to_shard_one) bytes += static_cast<char>(*step.to_shard_one);
    for (const std::string& planted : step.planted) {
      bytes += static_cast<char>(planted.size() & 0xff);
      bytes += static_cast<char>(planted.size() >> 8);
      bytes += planted;
    }
  }
  return bytes;
}

std::string reply(std::string_view body) { return wire_u64(body.size()) + std::string(body); }
const std::string kMissing = reply(std::string(1, '\0'));

// What a request of a seed may come to: one of these kinds, or (none
// listed) any failure.
using Allowed = std::vector<ShardError>;

// A seed, and what each of its requests may come to.
struct Seed {
  const char* name;
  std::string bytes;
  std::vector<Allowed> outcomes;
};

std::vector<Seed> seeds() {
  const Allowed kNone = {ShardError::NONE};
  const Allowed kGone = {ShardError::WORKER_GONE};
  const Allowed kBroken = {ShardError::BROKEN};
  const Allowed kTimedOut = {ShardError::TIMED_OUT};
  const Allowed kFailed = {};
  // A wait of 1 ms can run out before the call has looked at the pipe on a
  // loaded machine, however soon the bytes are there.
  const Allowed kNoneOrLate = {ShardError::NONE, ShardError::TIMED_OUT};
  // Without coalesced transfers the parent reads no byte past the reply it
  // waits for, so the worker may answer ahead; with them it reads what the
  // pipe holds, so each reply comes with its request (the waits of 1 ms
  // leave the pipes open for the next; a single lookup reads the bytes that
  // are there even once its wait has run out).
  const std::string batch_replies = reply("a") + reply("") + reply(std::string(300, 'c'));
  const std::vector<Step> answer_steps = {
      {single(kPut, 3, kForever), {reply("hello") + kMissing + batch_replies}},
      {single(kGet, 0, kForever), {""}},
      {single(kGet, 1, kTenSeconds), {""}},
      {batch(kGetMany, 3, kForever), {""}},
      {single(kGet, 2, kForever), {""}},
  };
  const std::vector<Step> answer_steps_coalesced = {
      {single(kPut, 3, kOneMs), {""}},       {single(kGet, 0, kOneMs), {reply("hello")}},
      {single(kGet, 1, kOneMs), {kMissing}}, {batch(kGetMany, 3, kForever), {batch_replies}},
      {single(kGet, 2, kForever), {""}},
  };
  const std::vector<Allowed> answer_outcomes = {kNone, kNone, kNone, kNone, kNone, kNone, kGone};

  // One byte of a reply at a time, each read off by an insert that waits 1 ms
  // for it: the reply is owed until its last byte, and the insert that finds
  // it goes through.
  const std::string cut = reply("hello");
  std::vector<Step> cut_steps = {{single(kGet, 0, kZeroMs), {cut.substr(0, 1)}}};
  std::vector<Allowed> cut_outcomes = {kTimedOut};
  for (std::size_t i = 1; i < cut.size(); ++i) {
    cut_steps.push_back({single(kPut, 1, kOneMs), {cut.substr(i, 1)}});
    cut_outcomes.push_back(i + 1 < cut.size() ? kTimedOut : kNoneOrLate);
  }
  cut_steps.push_back({single(kGet, 2, kForever), {reply("next")}});
  cut_outcomes.push_back(kNone);

  const std::string past = reply("") + std::string(200, 'x');
  return {
      {"answers", script(0, answer_steps), answer_outcomes},
      {"answers_coalesced", script(kCoalesced, answer_steps_coalesced), answer_outcomes},
      {"two_shards",
       script(kTwoShards | kCoalesced,
              {{batch(kGetMany, 6, kForever),
                {reply("0") + kMissing + reply("4"), reply("1") + reply("3") + reply("")},
                0b101010},
               {batch(kPutMany, 4, kForever), {"", ""}, 0b0110},
               {single(kGet, 1, kForever), {"", ""}}}),
       {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kGone}},
      {"bytes_past_a_reply",
       script(kCoalesced, {{single(kGet, 0, kForever), {past}},
                           {single(kGet, 0, kForever), {""}},
                           {single(kPut, 0, kForever), {""}}}),
       {kBroken, kBroken, kBroken}},
      {"bytes_past_a_reply_in_a_batch",
       script(kCoalesced,
              {{batch(kGetMany, 1, kForever), {past}}, {batch(kPutMany, 1, kForever), {""}}}),
       {kBroken, kBroken}},
      {"length_near_2_64",
       script(0, {{single(kGet, 0, kZeroMs), {wire_u64(~std::uint64_t{0}) + "abc"}},
                  {batch(kGetMany, 2, kOneMs), {""}},
                  {single(kGet, 1, kForever), {""}}}),
       {kFailed, kFailed, kFailed, kFailed}},
      {"overlong_then_the_rest",
       script(0, {{single(kGet, 0, kZeroMs), {wire_u64(10) + "abc"}},
                  {single(kGet, 1, kForever), {"defghij" + reply("next")}}}),
       {kTimedOut, kNone}},
      {"reply_cut_at_every_byte", script(kCoalesced, cut_steps), cut_outcomes},
      {"reply_to_no_request",
       script(0, {{single(kPut, 0, kZeroMs), {reply("early")}},
                  {batch(kPutMany, 2, kOneMs), {""}},
                  {single(kGet, 1, kForever), {""}},
                  {single(kGet, 2, kForever), {""}}}),
       {kNone, kNone, kNone, kNone, kGone}},
      {"batch_with_a_cut_reply",
       script(0, {{batch(kGetMany, 3, kForever), {reply("whole") + reply("cut").substr(0, 9)}}}),
       {kNone, kGone, kGone}},
  };
}

// The committed seeds are exactly these scripts; with PIPESHARD_WRITE_CORPUS=1
// in the environment, this writes them afresh.
TEST(ReplyFuzzCorpus, SeedsComeToTheirOutcomes) {
  HangLimit hang_limit(60);
  const bool write = std::getenv("PIPESHARD_WRITE_CORPUS") != nullptr;
  for (const Seed& seed : seeds()) {
    SCOPED_TRACE(seed.name);
    const fs::path path = kCorpus / seed.name;
    if (write) std::ofstream(path, std::ios::binary) << seed.bytes;
    EXPECT_EQ(read_file(path), seed.bytes)
        << "run with PIPESHARD_WRITE_CORPUS=1 to refresh " << path;
    const ReplyStreamReport report = fuzz_reply_stream(seed.bytes);
    EXPECT_TRUE(reply_report_holds(report)) << report.fault;
    ASSERT_EQ(report.outcomes.size(), seed.outcomes.size());
    for (std::size_t i = 0; i < seed.outcomes.size(); ++i) {
      const Allowed& allowed = seed.outcomes[i];
      const ShardError got = report.outcomes[i];
      if (allowed.empty()) {
        EXPECT_NE(got, ShardError::NONE) << "request " << i;
      } else {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
            << "request " << i << ": " << shard_error_name(got);
      }
    }
  }
}

// Every kept input holds: the seeds and every input a fuzzer run ever
// stopped on.
TEST(ReplyFuzzCorpus, EveryKeptInputHolds) {
  HangLimit hang_limit(120);
  const std::vector<KeptInput> inputs = kept_inputs("reply");
  for (const KeptInput& input : inputs) {
    SCOPED_TRACE(input.path.string());
    const ReplyStreamReport report = fuzz_reply_stream(input.bytes);
    EXPECT_TRUE(reply_report_holds(report)) << report.fault;
  }
  EXPECT_GE(inputs.size(), 11u);
}

}  // namespace

}  // namespace pipeshard
