#include "testing/pools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <chrono>

#include "wire/pipe_io.h"

namespace pipeshard {

TestPool::~TestPool() { release_pool(map_); }

void release_worker(WorkerHandle* worker) {
  if (worker == nullptr) return;
  kill(worker->pid, SIGKILL);
  waitpid(worker->pid, nullptr, 0);
  for (int fd : {worker->request_read_fd, worker->request_write_fd, worker->reply_read_fd,
                 worker->reply_write_fd, worker->pidfd, worker->reply_watch_fd, worker->life_write_fd}) {
    if (fd >= 0) close(fd);
  }
  delete worker;
}

void release_pool(ShardMap* map) {
  // The library's own release: it also takes the pool off the list of this
  // process's pools, which a later fork walks.
  shard_map_destroy(map);
}

PipeOnlyMap::PipeOnlyMap(std::uint64_t count, bool coalesced) : handles_(count), slots_(count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    int request[2];
    int reply[2];
    if (pipe2(request, O_NONBLOCK) != 0 || pipe2(reply, O_NONBLOCK) != 0) std::abort();
    // The test process's own pidfd: it never shows an end, so waits on these
    // handles last until the test plants bytes.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) std::abort();
    handles_[i] = {getpid(), request[0], request[1], reply[0], reply[1], pidfd};
    handles_[i].coalesced = coalesced;
    detail::worker_descriptor_ids_note(handles_[i]);
    slots_[i] = &handles_[i];
  }
  map_.shard_count = count;
  map_.workers = slots_.data();
  map_.owner_pid = getpid();
  map_.coalesced = coalesced;
}

PipeOnlyMap::~PipeOnlyMap() {
  detail::engine_memory_free(map_.engine_memory);
  for (const WorkerHandle& h : handles_) {
    for (int fd : {h.request_read_fd, h.request_write_fd, h.reply_read_fd, h.reply_write_fd,
                   h.pidfd, h.reply_watch_fd}) {
      if (fd >= 0) close(fd);
    }
  }
}

namespace {

// Every byte `fd`, a non-blocking pipe end, holds now.
std::string read_what_is_there(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace

std::string PipeOnlyMap::take_requests(std::uint64_t index) {
  return read_what_is_there(handles_[index].request_read_fd);
}

std::string PipeOnlyMap::take_replies(std::uint64_t index) {
  return read_what_is_there(handles_[index].reply_read_fd);
}

// Without GoogleTest, so that the reply fuzzer can plant too: a plant that
// fails is a fault of the harness, and ends the process.
void PipeOnlyMap::plant_reply(std::uint64_t index, std::string_view bytes) {
  if (!pipe_write_all(handles_[index].reply_write_fd, bytes)) {
    std::fputs("PipeOnlyMap: cannot plant a reply\n", stderr);
    std::abort();
  }
}

void PipeOnlyMap::close_replies(std::uint64_t index) {
  WorkerHandle& handle = handles_[index];
  if (handle.reply_write_fd >= 0) close(handle.reply_write_fd);
  handle.reply_write_fd = -1;
}

std::string key_on(const Pool& pool, std::uint64_t shard) {
  for (int i = 0;; ++i) {
    std::string key = "key-" + std::to_string(i);
    if (pool.shard_of(key) == shard) return key;
  }
}

pid_t worker_pid(const Pool& pool, std::uint64_t shard) {
  std::vector<WorkerInfo> workers(pool.shard_count());
  EXPECT_EQ(pool.info(nullptr, workers), ShardError::NONE);
  return workers[shard].pid;
}

void interrupt_a_stalled_get(Pool& pool, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const pid_t stopped = worker_pid(pool, 0);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  const itimerval soon{{0, 0}, {0, 50'000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &soon, nullptr), 0);
  EXPECT_EQ(pool.get(key_on(pool, 0), {std::chrono::milliseconds(300)}).error, ShardError::TIMED_OUT);
  sigaction(SIGALRM, &previous, nullptr);
  kill(stopped, SIGCONT);
}

}  // namespace pipeshard
