// Tearing down workers and pools, shared by the tests and the benchmarks (it
// needs no test framework).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_pool.h"

void release_worker(WorkerHandle* worker) {
  if (worker == nullptr) return;
  kill(worker->pid, SIGKILL);
  waitpid(worker->pid, nullptr, 0);
  for (int fd : {worker->request_read_fd, worker->request_write_fd, worker->reply_read_fd,
                 worker->reply_write_fd, worker->pidfd, worker->reply_watch_fd}) {
    if (fd >= 0) close(fd);
  }
  delete worker;
}

void release_pool(ShardMap* map) {
  if (map == nullptr) return;
  for (std::uint64_t i = 0; i < map->shard_count; ++i) release_worker(map->workers[i]);
  delete[] map->workers;
  delete map;
}
