// A worker program that answers with hostile bytes (hostile_worker.cpp), for
// a pool opened with exec_worker and its worker_path: it takes the real
// worker program's arguments and reads every request, but what it writes on
// its reply pipe is chosen by HOSTILE_MODE_VARIABLE in its environment, which
// it inherits from the host that opens the pool:
//
//   right            each lookup's reply as a worker would send it
//   bytes-past       each reply followed by five bytes no request asked for
//   overlong         each reply announcing 2^40 bytes more than it sends
//   near-max         each reply announcing 2^64 - 1 - n bytes (n: the lookup's
//                    place), then three bytes
//   empty-then-bytes each reply announcing no bytes, then 200 bytes
//   unasked          a reply before any request and one after each insert,
//                    and each lookup's reply as well
//   garbage          1 to 40 random bytes for each lookup
//   cut:N            the first N bytes of the first lookup's reply, then the
//                    program ends
//   stall:N          the first N bytes of the first lookup's reply, then
//                    nothing more (it still reads every request)
//
// The reply to a lookup of a key that begins with "missing" is the one-byte
// not-found reply; to any other, "answer to " and the key. Where
// HOSTILE_LOG_VARIABLE names a directory, the program appends every request
// byte it reads to shardN.requests there, and every reply byte to
// shardN.replies before it writes it to the pipe, so that a test can judge
// the host's answers by the streams (testing/streams.h).
#pragma once

namespace pipeshard {

inline constexpr char HOSTILE_MODE_VARIABLE[] = "PIPESHARD_HOSTILE_MODE";
inline constexpr char HOSTILE_LOG_VARIABLE[] = "PIPESHARD_HOSTILE_LOG";

}  // namespace pipeshard
