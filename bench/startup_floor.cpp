// The whole job's floor: what pipeshard does from start to exit, written as
// plainly as possible. Forks four children, each on a request pipe and a reply
// pipe, writes the seed dictionary's 94 inserts to them with the same five
// writes each (header, both lengths, padded key, value), and kills the
// children with SIGKILL on the way out. Each child reads its requests with the
// worker's reads, one per field. No hashing, no checks, no pidfds.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "driver/seed_dictionary.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

constexpr int kChildren = 4;

[[noreturn]] void child_serve(int request_fd) {
  char bytes[64];
  RequestHeader header;
  std::uint64_t key_length = 0;
  std::uint64_t value_length = 0;
  while (read(request_fd, &header, sizeof header) == sizeof header &&
         read(request_fd, &key_length, 8) == 8 && read(request_fd, &value_length, 8) == 8 &&
         key_length <= sizeof bytes && value_length <= sizeof bytes &&
         read(request_fd, bytes, key_length) >= 0 && read(request_fd, bytes, value_length) >= 0) {
  }
  _exit(0);
}

}  // namespace

int startup_floor_main() {
  pid_t pids[kChildren];
  int request_fds[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    int request[2];
    int reply[2];
    if (pipe(request) != 0 || pipe(reply) != 0) return 1;
    pids[i] = fork();
    if (pids[i] < 0) return 1;
    if (pids[i] == 0) child_serve(request[0]);
    request_fds[i] = request[1];
  }
  int index = 0;
  for (const SeedEntry& entry : SEED_DICTIONARY) {
    char padded_key[16] = {};
    std::memcpy(padded_key, entry.key.data(), entry.key.size());
    const RequestHeader header{OP_INSERT, 0, entry.key.size() + 8, entry.value.size()};
    const int fd = request_fds[index++ % kChildren];
    if (write(fd, &header, sizeof header) < 0 || write(fd, &header.key_length, 8) < 0 ||
        write(fd, &header.value_length, 8) < 0 || write(fd, padded_key, header.key_length) < 0 ||
        write(fd, entry.value.data(), entry.value.size()) < 0) {
      return 1;
    }
  }
  for (const pid_t pid : pids) kill(pid, SIGKILL);
  return 0;
}

}  // namespace pipeshard

int main() { return pipeshard::startup_floor_main(); }
