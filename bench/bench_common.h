// What the benchmarks share that needs nothing of the library but its public
// headers and the wire's layout: the floors' child processes, the keys and
// values the contenders are fed, the bytes a lookup sends, and the flags
// besides Google Benchmark's. A benchmark built on this and the public
// headers alone also builds against an earlier library with the same public
// API, for figures from before a change.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pipeshard {

// The parent's view of a floor peer: it writes requests to `request_fd` and
// reads replies from `reply_fd`. Both pipes are plain and blocking.
struct FloorPeer {
  pid_t pid;
  int request_fd;
  int reply_fd;
};

// Forks a child that runs `serve(request_read_fd, reply_write_fd)` and ends
// when it returns or this process dies. pid is -1 when the pipes or the fork
// failed.
FloorPeer floor_peer_spawn(void (*serve)(int request_fd, int reply_fd));
void floor_peer_release(FloorPeer& peer);

// `count` distinct keys, the same in every run for the same arguments: each
// `prefix` and then min_random to max_random letters and digits drawn from a
// generator seeded with `seed`. The first n keys of a longer list are the
// list of n.
std::vector<std::string> bench_keys(std::size_t count, std::uint64_t seed, std::string_view prefix,
                                    std::size_t min_random, std::size_t max_random);

// The values of the lookup rows: BENCH_VALUE_LENGTH bytes, `tag` and then
// `index` in decimal.
inline constexpr std::size_t BENCH_VALUE_LENGTH = 16;
std::string bench_value(std::size_t index, char tag);

// `key` as it travels: its bytes, then zero bytes up to the key unit's
// padding (wire/key_hash.h).
std::string bench_wire_key(std::string_view key);
// Every byte the parent sends to look `key` up, in order (wire/protocol.h).
std::string bench_lookup_request(std::string_view key);

// Removes `--name=VALUE` from the arguments and returns VALUE, or "".
std::string take_flag(int& argc, char** argv, std::string_view name);

// The CPUs this process may run on.
int allowed_cpus();

}  // namespace pipeshard
