/*
 * Helpers the benchmarks share: a floor peer forked on two pipes, then killed and reaped; seeded
 * distinct keys; fixed-length values; a lookup request's bytes; argv flag removal; and the
 * affinity CPU count.
 */
#include "bench/bench_common.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_set>

#include "wire/key_hash.h"
#include "wire/protocol.h"

namespace pipeshard {

FloorPeer floor_peer_spawn(void (*serve)(int request_fd, int reply_fd)) {
  int request[2];
  int reply[2];
  if (pipe(request) != 0) return {-1, -1, -1};
  if (pipe(reply) != 0) {
    close(request[0]);
    close(request[1]);
    return {-1, -1, -1};
  }
  // Each side closes the pipe ends it does not use; PR_SET_PDEATHSIG kills the child if the parent
  // dies, and _exit skips the parent's atexit handlers.
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(request[1]);
    close(reply[0]);
    serve(request[0], reply[1]);
    _exit(0);
  }
  close(request[0]);
  close(reply[1]);
  if (pid < 0) {
    close(request[1]);
    close(reply[0]);
    return {-1, -1, -1};
  }
  return {pid, request[1], reply[0]};
}

void floor_peer_release(FloorPeer& peer) {
  // A pid of -1 marks a peer never spawned or already released, so a second call does nothing;
  // waitpid reaps the killed child.
  if (peer.pid <= 0) return;
  kill(peer.pid, SIGKILL);
  waitpid(peer.pid, nullptr, 0);
  close(peer.request_fd);
  close(peer.reply_fd);
  peer = {-1, -1, -1};
}

std::vector<std::string> bench_keys(std::size_t count, std::uint64_t seed, std::string_view prefix,
                                    std::size_t min_random, std::size_t max_random) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> letter(0, kLetters.size() - 1);
  std::uniform_int_distribution<std::size_t> length(min_random, max_random);
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  keys.reserve(count);
  while (keys.size() < count) {
    std::string key(prefix);
    for (std::size_t i = length(random); i > 0; --i) key += kLetters[letter(random)];
    // A duplicate is dropped, but its draws are already spent, so the list still depends only on
    // the arguments.
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

std::string bench_value(std::size_t index, char tag) {
  char text[32];
  // Index modulo 10^15 keeps it to 15 digits, so the tag plus the digits fill the 16 bytes: tag
  // 'v' and index 42 give v000000000000042.
  std::snprintf(text, sizeof text, "%c%015zu", tag, index % 1'000'000'000'000'000);
  return std::string(text, BENCH_VALUE_LENGTH);
}

std::string bench_wire_key(std::string_view key) {
  std::string padded(key);
  padded.resize(padded_key_length(key, KEY_UNIT), '\0');
  return padded;
}

std::string bench_lookup_request(std::string_view key) {
  const std::string padded = bench_wire_key(key);
  const std::uint64_t key_length = padded.size();
  const RequestHeader header{OP_LOOKUP, 0, key_length, 0};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  // After the header comes the padded length again, as a raw native-order 8-byte word, and then
  // the padded key.
  bytes.append(reinterpret_cast<const char*>(&key_length), sizeof key_length);
  return bytes + padded;
}

std::string take_flag(int& argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(prefix)) {
      // For --blocks=5 the value is "5"; later arguments shift down one and keep their order, and
      // only the first match is removed.
      std::string value = argv[i] + prefix.size();
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return value;
    }
  }
  return {};
}

int allowed_cpus() {
  cpu_set_t set;
  // Returns 0 when sched_getaffinity fails.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace pipeshard
