// pipeshard-worker: one shard worker as a program of its own. A pool made
// with ShardMapOptions::exec_worker starts one in each worker it forks, so
// that the worker holds none of its host's memory (shard_map.cpp,
// become_worker, which hands over the pipes and arms the worker's end with
// its host's before the exec). Not for people to run:
//
//   pipeshard-worker REQUEST_READ REQUEST_WRITE REPLY_READ REPLY_WRITE PARENT_PID STORE SHARD
//
// The four descriptors are the worker's pipe ends, already open in this
// process; PARENT_PID is the host, whose end the worker serves until; STORE
// is list or indexed, with -coalesced after it for a worker that reads
// through a buffer (WorkerOptions); SHARD is the shard it serves, after which
// it names its process.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "worker/worker.h"

namespace {

// The whole of `text` as a number of at least `least`, or nullopt.
bool parse_number(const char* text, long long least, long long& value) {
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  return error == std::errc{} && stop == end && text != end && value >= least;
}

}  // namespace

int main(int argc, char** argv) {
  long long numbers[5] = {};
  long long shard = 0;
  bool valid = argc == 8;
  for (int i = 0; valid && i < 5; ++i) valid = parse_number(argv[i + 1], i < 4 ? 0 : 1, numbers[i]);
  valid = valid && parse_number(argv[7], 0, shard);
  std::string_view store = valid ? argv[6] : "";
  const bool coalesced = store.ends_with("-coalesced");
  if (coalesced) store.remove_suffix(sizeof "-coalesced" - 1);
  if (!valid || (store != "list" && store != "indexed")) {
    std::fputs("usage: pipeshard-worker REQUEST_READ REQUEST_WRITE REPLY_READ REPLY_WRITE PARENT_PID "
               "list|indexed[-coalesced] SHARD\n"
               "(started by a pipeshard pool made with exec_worker; not for people to run)\n",
               stderr);
    return 2;
  }
  const auto fd = [&numbers](int i) { return static_cast<int>(numbers[i]); };
  pipeshard::worker_main({fd(0), fd(1)}, {fd(2), fd(3)}, static_cast<pid_t>(numbers[4]),
                         pipeshard::WorkerOptions{.indexed = store == "indexed",
                                                  .shard = static_cast<std::uint64_t>(shard),
                                                  .coalesced = coalesced});
}
