#include "shard_map/shard_map.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <new>

#include "worker/worker.h"

namespace {

// A pipe whose ends are closed again unless they are handed over with release().
struct OwnedPipe {
  int fds[2] = {-1, -1};

  OwnedPipe() = default;
  OwnedPipe(const OwnedPipe&) = delete;
  OwnedPipe& operator=(const OwnedPipe&) = delete;
  ~OwnedPipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }

  bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
  PipeEnds release() {
    const PipeEnds ends{fds[0], fds[1]};
    fds[0] = fds[1] = -1;
    return ends;
  }
};

// The parent's two ends are non-blocking, so that a wait on a worker can also
// watch its pidfd and end when the worker has died. The file status flags
// belong to those two ends alone; the worker's own ends stay blocking.
bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

WorkerHandle* worker_spawn() {
  std::unique_ptr<WorkerHandle> handle(new (std::nothrow) WorkerHandle{});
  if (!handle) return nullptr;
  OwnedPipe request;
  OwnedPipe reply;
  if (!request.open() || !reply.open()) return nullptr;
  if (!set_nonblocking(request.fds[1]) || !set_nonblocking(reply.fds[0])) return nullptr;

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Die with the parent even while blocked in a read. The parent may already
    // have died before this took effect: then nobody is left to serve.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
    worker_main(request.release(), reply.release(), parent);
  }

  const PipeEnds request_ends = request.release();
  const PipeEnds reply_ends = reply.release();
  *handle = WorkerHandle{
      .pid = pid,
      .request_read_fd = request_ends.read_fd,
      .request_write_fd = request_ends.write_fd,
      .reply_read_fd = reply_ends.read_fd,
      .reply_write_fd = reply_ends.write_fd,
      // The worker is our unreaped child, so its pid cannot have been reused.
      .pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)),
  };
  return handle.release();
}

ShardMap* shard_map_create(std::uint64_t count) {
  if (count == 0) return nullptr;
  std::unique_ptr<ShardMap> map(new (std::nothrow) ShardMap{});
  if (!map) return nullptr;
  map->workers = new (std::nothrow) WorkerHandle*[count]();
  if (map->workers == nullptr) return nullptr;
  for (std::uint64_t index = 0; index < count; ++index) {
    map->workers[index] = worker_spawn();
  }
  map->shard_count = count;
  return map.release();
}

bool shard_map_is_complete(const ShardMap* map) {
  if (map == nullptr) return false;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    if (map->workers[index] == nullptr) return false;
  }
  return true;
}
