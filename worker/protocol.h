// The pipe protocol between the parent and a shard worker.
//
// Every request opens with a 24-byte RequestHeader. Integers are unsigned and
// in native byte order (little-endian on x86-64); lengths are 64-bit byte
// counts. There is no framing beyond this: each request starts with the byte
// after the previous one.
//
//   OP_INSERT body: key_length (8), value_length (8), padded key, value bytes.
//                   No reply.
//   OP_LOOKUP body: key_length (8), padded key.
//                   Reply on the reply pipe: length (8), then that many bytes:
//                   the stored value (no terminator), or, for a missing key,
//                   length 1 and a single zero byte.
//   any other op:   the header alone; nothing is read after it, nothing sent.
//
// The worker takes only `op` from the header; it reads the lengths from the
// body. Each field moves with a read or write of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// The operations a worker serves. The header's `op` field may hold any 32-bit
// value: one outside this list is legal on the wire and means the header
// alone. Switches over a RequestOp list every operation and leave unknown
// ones to the code after them, so the compiler points at a switch that
// forgets one.
enum RequestOp : std::uint32_t {
  OP_INSERT = 0,
  OP_LOOKUP = 1,
};

struct RequestHeader {
  std::uint32_t op;
  std::uint32_t padding;  // Always sent as zero; ignored by the worker.
  std::uint64_t key_length;
  std::uint64_t value_length;  // 0 in a lookup.
};

static_assert(sizeof(RequestHeader) == 24);
static_assert(offsetof(RequestHeader, op) == 0);
static_assert(offsetof(RequestHeader, padding) == 4);
static_assert(offsetof(RequestHeader, key_length) == 8);
static_assert(offsetof(RequestHeader, value_length) == 16);

// The reply to a lookup of a key the shard does not hold: the empty text with
// its terminator.
inline constexpr std::uint64_t NOT_FOUND_REPLY_LENGTH = 1;
