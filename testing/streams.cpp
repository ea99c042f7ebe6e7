/*
 * Splits logged pipe bytes into requests and length-framed replies, and judges an answer a pool
 * gave against them. A request is a 24-byte header whose first four bytes hold the op, then one
 * 8-byte length for a lookup or two for an insert, then key and value bytes; a reply is an 8-byte
 * length and a body. A lookup's place among all lookups in the request stream indexes its reply,
 * which is how wrong_answer pairs them.
 */
#include "testing/streams.h"

#include <algorithm>
#include <cstring>

namespace pipeshard {

namespace {

constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kLengthBytes = 8;

std::uint64_t u64_at(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  // Little-endian: byte at+7 is taken first and ends up highest, so 05 00 00 00 00 00 00 00 reads
  // as 5.
  for (std::size_t i = kLengthBytes; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The next `count` bytes of `bytes` from `at` as far as they go; `whole`
// turns false when they run out first.
std::string take(std::string_view bytes, std::size_t& at, std::uint64_t count, bool& whole) {
  const std::size_t left = bytes.size() - at;
  // E.g. 3 bytes left and count 10: the 3 are taken and whole turns false.
  const std::size_t n = count < left ? static_cast<std::size_t>(count) : left;
  if (n < count) whole = false;
  std::string field(bytes.substr(at, n));
  at += n;
  return field;
}

}  // namespace

std::vector<StreamRequest> stream_requests(std::string_view bytes) {
  std::vector<StreamRequest> requests;
  std::size_t at = 0;
  while (at < bytes.size()) {
    StreamRequest request;
    request.start = at;
    if (bytes.size() - at >= 4) std::memcpy(&request.op, bytes.data() + at, 4);
    // A tail shorter than a header is kept as a request that is not whole, so a reader can hold it
    // for more bytes, and parsing stops.
    if (bytes.size() - at < kHeaderBytes) {
      requests.push_back(std::move(request));
      break;
    }
    at += kHeaderBytes;
    request.whole = true;
    std::uint64_t key_length = 0;
    std::uint64_t value_length = 0;
    const std::size_t fields = request.op == OP_INSERT ? 2 : request.op == OP_LOOKUP ? 1 : 0;
    for (std::size_t i = 0; i < fields; ++i) {
      if (bytes.size() - at < kLengthBytes) {
        request.whole = false;
        // Lengths cut short: jumping to the end stops the loop after this request.
        at = bytes.size();
        break;
      }
      (i == 0 ? key_length : value_length) = u64_at(bytes, at);
      at += kLengthBytes;
    }
    if (request.whole) request.key = take(bytes, at, key_length, request.whole);
    if (request.whole) request.value = take(bytes, at, value_length, request.whole);
    requests.push_back(std::move(request));
  }
  return requests;
}

std::string_view unpadded(std::string_view wire_key) {
  const std::size_t end = wire_key.find('\0');
  return end == std::string_view::npos ? wire_key : wire_key.substr(0, end);
}

std::optional<std::uint64_t> lookup_position(const std::vector<StreamRequest>& requests,
                                             std::string_view key, std::uint64_t from) {
  std::optional<std::uint64_t> found;
  std::uint64_t lookups = 0;
  for (const StreamRequest& request : requests) {
    if (request.op != OP_LOOKUP) continue;
    if (request.start >= from && request.whole && unpadded(request.key) == key) {
      // A key looked up twice at or after `from` has no single reply, so no position is given.
      if (found) return std::nullopt;
      found = lookups;
    }
    // Every lookup counts, even before `from` or not whole, because replies follow all of them in
    // order.
    ++lookups;
  }
  return found;
}

std::uint64_t lookup_count(const std::vector<StreamRequest>& requests) {
  return static_cast<std::uint64_t>(std::count_if(
      requests.begin(), requests.end(), [](const StreamRequest& r) { return r.op == OP_LOOKUP; }));
}

FramedReplies framed_replies(std::string_view bytes) {
  FramedReplies replies;
  std::size_t at = 0;
  while (bytes.size() - at >= kLengthBytes) {
    const std::uint64_t length = u64_at(bytes, at);
    // Compared against the bytes left rather than added to `at`, so an announced length near 2^64
    // cannot overflow; the first frame not wholly present ends the scan.
    if (length > bytes.size() - at - kLengthBytes) break;
    replies.bodies.push_back(bytes.substr(at + kLengthBytes, static_cast<std::size_t>(length)));
    at += kLengthBytes + static_cast<std::size_t>(length);
    replies.ends.push_back(at);
  }
  return replies;
}

bool answers(const ShardResult& got, std::string_view body) {
  // A one-byte zero body is the not-found reply; a found result must match the body exactly, a
  // missing one must carry no bytes.
  const bool missing = body.size() == 1 && body[0] == '\0';
  if (got.found) return !missing && got.value.view() == body;
  return missing && got.value.size == 0;
}

std::string wrong_answer(const ShardResult& got, std::string_view key,
                         const std::vector<StreamRequest>& requests, std::uint64_t from,
                         const FramedReplies& replies) {
  const std::string which = "the answer to the lookup of \"" + std::string(key) + "\" on shard " +
                            std::to_string(got.shard);
  const std::optional<std::uint64_t> position = lookup_position(requests, key, from);
  if (!position) return which + " came with no whole request of its own in the request stream";
  if (*position >= replies.bodies.size()) {
    return which + " came before reply " + std::to_string(*position) + " was whole on the pipe (" +
           std::to_string(replies.bodies.size()) + " were)";
  }
  if (!answers(got, replies.bodies[*position])) {
    return which + " (" + (got.found ? std::to_string(got.value.size) + " bytes" : "missing") +
           ") is not reply " + std::to_string(*position) + " (" +
           std::to_string(replies.bodies[*position].size()) + " bytes)";
  }
  // An empty message means the answer matches its reply.
  return {};
}

}  // namespace pipeshard
