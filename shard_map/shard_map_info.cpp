// shard_map_info: the pool's figures, read from the handles and from /proc
// without a word to any worker, so that looking cannot disturb what is seen.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "shard_map/shard_map.h"
#include "shard_map/engine.h"
#include "shard_map/map_record.h"
#include "shard_map/worker_link.h"
#include "wire/pipe_io.h"

namespace pipeshard {

namespace {

// Reads the start of /proc/PID/NAME into `buffer`, or nullopt. The buffers
// given hold the whole of the files read here.
std::optional<std::string_view> read_proc_file(pid_t pid, const char* name,
                                               std::span<char> buffer) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  const bool failed = filled == 0;
  close(fd);
  if (failed) return std::nullopt;
  return std::string_view(buffer.data(), filled);
}

// The state letter of /proc/PID/stat: after the name in parentheses, which
// may itself hold parentheses and blanks, so found after the last ')'.
char process_state_letter(pid_t pid) {
  char buffer[1024];
  const std::optional<std::string_view> stat = read_proc_file(pid, "stat", buffer);
  if (!stat) return 0;
  const std::size_t close_paren = stat->rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= stat->size()) return 0;
  return (*stat)[close_paren + 2];
}

// The decimal number in `text` after `at` and the blanks that follow it, or
// nullopt (also for `at` npos).
std::optional<std::uint64_t> number_after(std::string_view text, std::size_t at) {
  if (at == std::string_view::npos) return std::nullopt;
  while (at < text.size() && text[at] == ' ') ++at;
  std::uint64_t value = 0;
  bool any_digit = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  return value;
}

// The resident set of /proc/PID/statm (its second field, in pages), in bytes.
std::optional<std::uint64_t> resident_bytes_of(pid_t pid) {
  char buffer[256];
  const std::optional<std::string_view> statm = read_proc_file(pid, "statm", buffer);
  if (!statm) return std::nullopt;
  const std::optional<std::uint64_t> pages = number_after(*statm, statm->find(' '));
  const long page_size = sysconf(_SC_PAGESIZE);
  if (!pages || page_size <= 0) return std::nullopt;
  return *pages * static_cast<std::uint64_t>(page_size);
}

// The sum of the lines `fields` of /proc/PID/smaps_rollup (in kB), in
// bytes. Reading it costs the kernel a walk of the worker's page tables,
// which only info asks for.
std::optional<std::uint64_t> rollup_bytes(std::string_view rollup, std::initializer_list<std::string_view> fields) {
  std::uint64_t kilobytes = 0;
  for (const std::string_view field : fields) {
    const std::size_t at = rollup.find(field);
    const std::optional<std::uint64_t> value =
        number_after(rollup, at == std::string_view::npos ? at : at + field.size());
    if (!value) return std::nullopt;
    kilobytes += *value;
  }
  return kilobytes * 1024;
}

// Whether what requests that ran out of time left on the worker's streams
// has been settled.
bool owes_nothing(WorkerHandle& handle) {
  const std::lock_guard<detail::LinkMutex> hold(handle.lock);
  return handle.debt.settled();
}

WorkerInfo worker_info(std::uint64_t shard, WorkerHandle* handle) {
  WorkerInfo info;
  info.shard = shard;
  if (handle == nullptr) return info;
  info.pid = handle->pid;
  info.requests_sent = handle->requests_sent;
  info.bytes_sent = handle->bytes_sent;
  info.replies_read = handle->replies_read;
  info.bytes_received = handle->bytes_received;
  if (detail::worker_has_ended(*handle)) {
    info.state = WorkerState::GONE;
    return info;
  }
  const char letter = process_state_letter(handle->pid);
  info.resident_bytes = resident_bytes_of(handle->pid);
  char buffer[4096];
  if (const std::optional<std::string_view> rollup = read_proc_file(handle->pid, "smaps_rollup", buffer)) {
    info.private_bytes = rollup_bytes(*rollup, {"\nPrivate_Clean:", "\nPrivate_Dirty:"});
    info.proportional_bytes = rollup_bytes(*rollup, {"\nPss:"});
  }
  // Read by its pid, which another process may take once the worker has
  // ended and been reaped (by a host that ignores SIGCHLD, say): the figures
  // count only if the worker is still there after they were read.
  if (detail::worker_has_ended(*handle)) {
    info.state = WorkerState::GONE;
    info.resident_bytes.reset();
    info.private_bytes.reset();
    info.proportional_bytes.reset();
  } else if (handle->state == ShardError::BROKEN || !owes_nothing(*handle)) {
    info.state = WorkerState::OUT_OF_STEP;
  } else if (letter == 'T' || letter == 't') {
    info.state = WorkerState::STOPPED;
  } else {
    info.state = WorkerState::RUNNING;
  }
  return info;
}

}  // namespace

const char* worker_state_name(WorkerState state) {
  switch (state) {
    case WorkerState::RUNNING:
      return "running";
    case WorkerState::STOPPED:
      return "stopped";
    case WorkerState::OUT_OF_STEP:
      return "out of step";
    case WorkerState::GONE:
      return "gone";
    case WorkerState::NOT_STARTED:
      return "not started";
  }
  return "unknown";
}

ShardError shard_map_info(ShardMap* map, PoolInfo* pool, std::span<WorkerInfo> workers) {
  if (map == nullptr) return ShardError::NO_WORKER;
  if (map->owner_pid != getpid()) return ShardError::NOT_OWNER;
  // A signal handler that interrupted this thread's call would read the
  // counts that call is moving.
  if (detail::engine_in_call(map)) return ShardError::BUSY;
  PoolInfo sums;
  sums.shard_count = map->shard_count;
  sums.indexed = map->indexed;
  for (std::uint64_t shard = 0; shard < map->shard_count; ++shard) {
    const WorkerInfo info = worker_info(shard, map->workers[shard]);
    sums.requests_sent += info.requests_sent;
    sums.bytes_sent += info.bytes_sent;
    sums.replies_read += info.replies_read;
    sums.bytes_received += info.bytes_received;
    sums.resident_bytes += info.resident_bytes.value_or(0);
    sums.private_bytes += info.private_bytes.value_or(0);
    sums.proportional_bytes += info.proportional_bytes.value_or(0);
    if (shard < workers.size()) workers[shard] = info;
  }
  if (pool != nullptr) *pool = sums;
  return ShardError::NONE;
}

}  // namespace pipeshard
