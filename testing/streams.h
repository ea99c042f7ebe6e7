// A worker's two streams read back by hand, as the protocol lays them out and
// independently of the code under test: what the reply fuzzer and the
// hostile worker's tests judge the parent's requests and answers by. Nothing
// here needs GoogleTest, so that the fuzzer and the hostile worker program
// can use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shard_map/shard_map.h"
#include "wire/protocol.h"

namespace pipeshard {

// One request of a request stream: where it starts, its op, its key as sent
// (with its padding) and its value, as far as the stream holds them, and
// whether the stream holds all of it.
struct StreamRequest {
  std::uint64_t start = 0;
  std::uint32_t op = 0;
  std::string key;
  std::string value;
  bool whole = false;
};

// The requests of `bytes` in order, the last one possibly cut short. An op
// other than insert and lookup is a header alone, as the worker takes it.
std::vector<StreamRequest> stream_requests(std::string_view bytes);

// A key as the caller gave it: the key of a request without its padding
// (a key holds no zero byte, the padding only zero bytes).
std::string_view unpadded(std::string_view wire_key);

// Where among the lookups of `requests` (counted from 0) the one lookup of
// `key` (unpadded) that starts at `from` or later stands; nullopt when there
// is none, or more than one.
std::optional<std::uint64_t> lookup_position(const std::vector<StreamRequest>& requests,
                                             std::string_view key, std::uint64_t from);

// How many lookups `requests` holds, a cut one too.
std::uint64_t lookup_count(const std::vector<StreamRequest>& requests);

// The replies a reply stream holds whole, in order: each an 8-byte length in
// native byte order, then that many bytes. `ends[i]` is the offset just past
// reply i. What follows the last whole reply (a reply cut short) is left out.
struct FramedReplies {
  std::vector<std::string_view> bodies;
  std::vector<std::uint64_t> ends;
};
FramedReplies framed_replies(std::string_view bytes);

// True when `got`, a lookup that succeeded, says what the reply `body` says:
// a stored value of exactly its bytes, or a missing key where it is the
// one-byte not-found reply.
bool answers(const ShardResult& got, std::string_view body);

// Why the answer `got` to the lookup of `key` on `shard` is wrong, judged
// by the streams: it must be the reply, whole in `replies`, whose position
// matches that of its request among the lookups of `requests` begun at
// `from` or later. Empty when it is right.
std::string wrong_answer(const ShardResult& got, std::string_view key,
                         const std::vector<StreamRequest>& requests, std::uint64_t from,
                         const FramedReplies& replies);

}  // namespace pipeshard
