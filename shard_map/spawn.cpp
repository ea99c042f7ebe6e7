// Making and ending workers: the pipes, the fork (and the exec of the worker
// program), the descriptors a new worker closes, the life pipes that end it
// with its host and the registry that a fork walks to let go of them, and
// killing and reaping. The parent's side of a worker's life; what the parent
// knows of a running worker is the worker link's.
#include "shard_map/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "shard_map/worker_link.h"
#include "shard_map/worker_program.h"
#include "wire/pipe_io.h"
#include "worker/worker.h"

namespace pipeshard {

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

  // Both ends start non-blocking (see worker_spawn) unless `blocking`, and
  // neither takes the place of a closed standard descriptor.
  bool open(bool blocking = false) {
    if (pipe2(fds, O_CLOEXEC | (blocking ? 0 : O_NONBLOCK)) != 0) return false;
    for (int& fd : fds) fd = pipe_fd_above_stdio(fd);
    return fds[0] >= 0 && fds[1] >= 0;
  }
  PipeEnds release() {
    const PipeEnds ends{fds[0], fds[1]};
    fds[0] = fds[1] = -1;
    return ends;
  }
};

// The parent's two ends are non-blocking, so that a wait on a worker can also
// watch its pidfd and end when the worker has died; the worker's own two ends
// block. The pipes are made non-blocking and the worker clears the flag on its
// ends (file status flags belong to each end alone), which keeps those two
// calls off the parent's path. O_NONBLOCK is the only status flag these ends
// carry, so clearing them all clears just that one.
bool set_blocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }


// This process's id, kept without a system call per request in a page the
// kernel hands every child zeroed (MADV_WIPEONFORK), however the child was
// made: by the C library's fork, or by a bare clone system call, which runs
// no fork handler (ShardMapHost.AForkedChildNeitherSweepsNorUsesItsParentsPool).
// A child finds 0 and asks the kernel once. Where the kernel does not know
// the advice, every request asks. A child that shares its parent's memory
// (vfork, clone with CLONE_VM) cannot be told apart this way; it may only
// exec or exit, as vfork's contract says.
std::atomic<pid_t>* process_id_page() {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return nullptr;
  void* page = mmap(nullptr, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  if (madvise(page, static_cast<std::size_t>(page_size), MADV_WIPEONFORK) != 0) {
    munmap(page, static_cast<std::size_t>(page_size));
    return nullptr;
  }
  static_assert(std::atomic<pid_t>::is_always_lock_free);
  return new (page) std::atomic<pid_t>(0);  // Zero, as a child sees it.
}

}  // namespace

pid_t detail::this_process_id() {
  static std::atomic<pid_t>* const cached = process_id_page();
  if (cached == nullptr) return getpid();
  pid_t pid = cached->load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    cached->store(pid, std::memory_order_relaxed);
  }
  return pid;
}

namespace {

// SIGKILL to one worker: through its pidfd, or without one only while it is
// still our unreaped child, so that a pid reused by a stranger is never hit.
// Async-signal-safe.
void kill_worker(const WorkerHandle& worker) {
  if (worker.pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, worker.pidfd, SIGKILL, nullptr, 0);
  } else if (!pipe_child_has_ended(worker.pid)) {
    kill(worker.pid, SIGKILL);
  }
}

// Waits until a killed worker has ended and reaps it: through its pidfd, or
// without one by its pid only while it is still our child, so that a child
// the host made with a reused pid is never reaped in its place.
void reap_worker(const WorkerHandle& worker) {
  siginfo_t info;
  if (worker.pidfd >= 0) {
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(worker.pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  } else if (waitid(P_PID, static_cast<id_t>(worker.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Every pool this process made and has not destroyed, linked through
// ShardMap::next_pool, so that a process forked from this one lets go of
// their life pipes at once (after_fork_in_child): a child that went on
// holding a write end would keep the workers alive after their host ended
// (spawn_test.cpp, SpawnLife). A life pipe's write end is made and entered
// in its handle under the lock, and a fork takes the lock first, so no fork
// copies one that the list does not show. Nothing forks while holding it:
// the C library's fork holds its own lock across the handlers.
pthread_mutex_t g_pools_lock = PTHREAD_MUTEX_INITIALIZER;
ShardMap* g_pools = nullptr;

// Set on the thread that forks one of the library's own workers, for that
// fork. Such a child closes every descriptor it does not serve with
// (become_worker) and never uses the registry, so the handler leaves it
// alone: each page a child writes after the fork costs it a copy, and a
// whole job forks four (bench/run, the whole job against startup_floor).
thread_local bool t_forking_worker = false;

void before_fork() { pthread_mutex_lock(&g_pools_lock); }
void after_fork_in_parent() { pthread_mutex_unlock(&g_pools_lock); }
void after_fork_in_child() {
  if (t_forking_worker) return;
  for (ShardMap* map = g_pools; map != nullptr;) {
    for (std::uint64_t index = 0; index < map->shard_count; ++index) {
      WorkerHandle* worker = map->workers[index];
      if (worker != nullptr && worker->life_write_fd >= 0) {
        close(worker->life_write_fd);
        worker->life_write_fd = -1;
      }
    }
    ShardMap* next = map->next_pool;
    map->next_pool = nullptr;
    map->pool_listed = false;
    map = next;
  }
  g_pools = nullptr;
  // Taken by before_fork on the parent's thread, which this child does not have.
  pthread_mutex_init(&g_pools_lock, nullptr);
}

bool fork_handlers_set() {
  static const bool set = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  return set;
}

void pools_add(ShardMap& map) {
  pthread_mutex_lock(&g_pools_lock);
  map.next_pool = g_pools;
  map.pool_listed = true;
  g_pools = &map;
  pthread_mutex_unlock(&g_pools_lock);
}

void pools_remove(ShardMap& map) {
  pthread_mutex_lock(&g_pools_lock);
  if (map.pool_listed) {
    ShardMap** link = &g_pools;
    while (*link != &map) link = &(*link)->next_pool;
    *link = map.next_pool;
    map.pool_listed = false;
  }
  pthread_mutex_unlock(&g_pools_lock);
}

// Makes the life pipe of a worker about to be spawned: its write end goes
// into `handle` (close-on-exec, so that the host's exec closes it), entered
// under the pools' lock; returns the read end, or -1 when the pipe cannot be
// had (nothing is then left open).
int life_pipe_new(WorkerHandle& handle) {
  OwnedPipe life;
  pthread_mutex_lock(&g_pools_lock);
  const bool made = life.open();
  const PipeEnds ends = made ? life.release() : PipeEnds{-1, -1};
  handle.life_write_fd = ends.write_fd;
  pthread_mutex_unlock(&g_pools_lock);
  return ends.read_fd;
}

// Closes the write end of a handle's life pipe, out of the pools' list first.
void life_pipe_close(WorkerHandle& handle) {
  pthread_mutex_lock(&g_pools_lock);
  const int fd = std::exchange(handle.life_write_fd, -1);
  pthread_mutex_unlock(&g_pools_lock);
  if (fd >= 0) close(fd);
}

// The keyboard's signals go to the terminal's whole foreground process group,
// the workers with their host, and are the host's to handle: a worker ignores
// them (spawn_test.cpp, SpawnSignals). They are blocked across the fork, so
// that one sent before the new worker ignores them waits, and is dropped.
sigset_t keyboard_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  return signals;
}

// Closes every descriptor of this process but those in `keep` (-1 entries
// are no descriptor): close_range around the kept ones where the kernel has
// it; otherwise each one /proc/self/fd lists; without /proc, every number up
// to the descriptor limit. Calls nothing that allocates.
template <std::size_t N>
void close_all_but(std::array<int, N> keep) {
  std::sort(keep.begin(), keep.end());
  const auto kept = [&keep](int fd) { return std::binary_search(keep.begin(), keep.end(), fd); };
  unsigned next = 0;  // The lowest number not yet dealt with.
  bool ranged = true;
  for (const int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
    if (static_cast<unsigned>(fd) > next && close_range(next, static_cast<unsigned>(fd) - 1, 0) != 0) {
      ranged = false;
      break;
    }
    next = static_cast<unsigned>(fd) + 1;
  }
  if (ranged && close_range(next, ~0U, 0) == 0) return;

  // The directory lists descriptors by number, so closing some as it is read
  // skips none of the others.
  const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    alignas(dirent64) char entries[4096];
    ssize_t length;
    while ((length = getdents64(listing, entries, sizeof entries)) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        int fd = 0;
        const char* name = entry->d_name;
        const char* name_end = name + std::strlen(name);
        if (std::from_chars(name, name_end, fd).ptr != name_end || name == name_end) continue;
        if (fd != listing && !kept(fd)) close(fd);
      }
    }
    close(listing);
    return;
  }
  rlimit limit{};
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  for (rlim_t fd = 0; fd < end && fd < rlim_t{1} << 30; ++fd) {
    if (!kept(static_cast<int>(fd))) close(static_cast<int>(fd));
  }
}

// Arms the end of this worker with its host's: the host holds the only write
// end of the life pipe, so that end closes once the host process has ended
// or replaced its image (close-on-exec), and at that close the kernel sends
// the owner of the read end, set O_ASYNC, its F_SETSIG signal: SIGKILL, which
// ends the worker wherever it is (in a read, or in a write to a full reply
// pipe) without a system call per request. A thread's end closes nothing.
// False when the host is gone already, or the read end cannot be armed.
bool end_with_the_host(int life_read_fd) {
  if (fcntl(life_read_fd, F_SETOWN, getpid()) != 0 || fcntl(life_read_fd, F_SETSIG, SIGKILL) != 0 ||
      fcntl(life_read_fd, F_SETFL, O_ASYNC | O_NONBLOCK) != 0) {
    return false;
  }
  // The write end may have closed before the signal was armed.
  pollfd life{life_read_fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&life, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready == 0;
}

// The worker program's arguments (worker/worker_main.cpp): the request
// pipe's ends, the reply pipe's ends, the parent's id, "list" or "indexed"
// (with "-coalesced" for ShardMapOptions::coalesced), and the shard; the
// descriptors are this process's own numbers.
constexpr std::size_t kWorkerArguments = 7;

// Writes `value` in decimal, terminated, into `text`. (std::to_chars would
// bring a symbol of the standard library's own into the library: see
// testing/exported_symbols.sh.)
void write_decimal(unsigned value, std::array<char, 24>& text) {
  std::size_t length = 0;
  for (unsigned rest = value;; rest /= 10) {
    ++length;
    if (rest < 10) break;
  }
  text[length] = '\0';
  for (std::size_t i = length; i-- > 0; value /= 10) text[i] = static_cast<char>('0' + value % 10);
}

// Ends a new worker that could not become one, telling the host why where it
// waits to hear (exec_status_fd, -1 where it does not): the errno of a
// failed exec, or its negation for a failure before it.
[[noreturn]] void fail_spawn(int exec_status_fd, int error) {
  if (exec_status_fd >= 0) (void)!write(exec_status_fd, &error, sizeof error);
  _exit(127);
}

// The rest of a new worker's life, in the child right after the fork: it
// ignores the keyboard's signals (then takes back `signal_mask`, the mask of
// the thread that forked it), closes every descriptor but 0, 1, 2 and
// its own (its two pipes, both ends, and its life pipe's read end), makes
// its ends blocking and arms its end with the host's. Then it serves, or,
// for the exec spawn, replaces its image with the worker program, its
// descriptors handed over by number; when that fails it writes errno to
// `exec_status_fd` (close-on-exec, so the host reads end-of-file once the
// exec has happened) and ends.
[[noreturn]] void become_worker(const ShardMapOptions& options, pid_t parent, PipeEnds request,
                                PipeEnds reply, int life_read_fd, int exec_status_fd,
                                const sigset_t& signal_mask, std::uint64_t shard) {
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  pthread_sigmask(SIG_SETMASK, &signal_mask, nullptr);
  const std::array<int, 5> serving = {request.read_fd, request.write_fd, reply.read_fd, reply.write_fd,
                                      life_read_fd};
  close_all_but(std::array<int, 9>{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, serving[0], serving[1],
                                   serving[2], serving[3], serving[4], exec_status_fd});
  if (!set_blocking(request.read_fd) || !set_blocking(reply.write_fd)) fail_spawn(exec_status_fd, -errno);
  if (!end_with_the_host(life_read_fd)) _exit(0);  // Nobody is left to serve.
  if (!options.exec_worker) {
    worker_main(request, reply, parent,
                WorkerOptions{.indexed = options.indexed, .shard = shard, .coalesced = options.coalesced});
  }
  for (const int fd : serving) {
    if (fcntl(fd, F_SETFD, 0) != 0) fail_spawn(exec_status_fd, -errno);
  }
  std::array<std::array<char, 24>, 6> numbers{};
  const unsigned values[] = {static_cast<unsigned>(request.read_fd), static_cast<unsigned>(request.write_fd),
                             static_cast<unsigned>(reply.read_fd),   static_cast<unsigned>(reply.write_fd),
                             static_cast<unsigned>(parent),          static_cast<unsigned>(shard)};
  std::array<char*, kWorkerArguments + 2> argv{};
  argv[0] = const_cast<char*>("pipeshard-worker");
  for (std::size_t i = 0; i < 5; ++i) {
    write_decimal(values[i], numbers[i]);
    argv[i + 1] = numbers[i].data();
  }
  argv[6] = const_cast<char*>(options.coalesced ? (options.indexed ? "indexed-coalesced" : "list-coalesced")
                                                : (options.indexed ? "indexed" : "list"));
  write_decimal(values[5], numbers[5]);
  argv[7] = numbers[5].data();
  execv(options.worker_path, argv.data());  // Found before the fork: detail::worker_program_resolved.
  fail_spawn(exec_status_fd, errno);
}

// A worker as forked, before its handle is filled in. `exec_status_fd` is
// the host's end of the exec status pipe until worker_program_started has
// read it (-1 for a worker that is not to exec).
struct SpawnedWorker {
  pid_t pid;
  PipeEnds request;
  PipeEnds reply;
  int pidfd;
  int exec_status_fd;
  int exec_error = 0;  // The errno of a failed exec, once worker_program_started has read it.
};

// Closes what the host holds of a worker as forked, but its life pipe.
void close_spawned(const SpawnedWorker& worker) {
  for (const int fd : {worker.request.read_fd, worker.request.write_fd, worker.reply.read_fd,
                       worker.reply.write_fd, worker.pidfd, worker.exec_status_fd}) {
    if (fd >= 0) close(fd);
  }
}

// Creates the two pipes and forks a worker on them and on the life pipe
// whose read end is `life_read_fd`; `parent` is this process's id. nullopt,
// with nothing left open (but the life pipe, the caller's) and no process,
// when a pipe or the fork could not be had. Writes nothing to the heap: see
// shard_map_create_with. The worker names itself after `shard`.
std::optional<SpawnedWorker> worker_spawn_process(const ShardMapOptions& options, pid_t parent,
                                                  int life_read_fd, std::uint64_t shard) {
  OwnedPipe request;
  OwnedPipe reply;
  OwnedPipe exec_status;
  if (!request.open() || !reply.open()) return std::nullopt;
  if (options.exec_worker && !exec_status.open(true)) return std::nullopt;

  const sigset_t keyboard = keyboard_signals();
  sigset_t signal_mask;
  pthread_sigmask(SIG_BLOCK, &keyboard, &signal_mask);
  t_forking_worker = true;
  const pid_t pid = fork();
  if (pid == 0) {
    become_worker(options, parent, request.release(), reply.release(), life_read_fd,
                  exec_status.fds[1], signal_mask, shard);
  }
  t_forking_worker = false;
  pthread_sigmask(SIG_SETMASK, &signal_mask, nullptr);
  if (pid < 0) return std::nullopt;
  if (exec_status.fds[1] >= 0) close(std::exchange(exec_status.fds[1], -1));  // The worker's.
  // The worker is our unreaped child, so its pid cannot have been reused.
  // Without a pidfd (an old kernel, a filter, no descriptor left) the waits
  // look in on the child by its pid instead: see PipePeer.
  const int pidfd = pipe_fd_above_stdio(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return SpawnedWorker{pid, request.release(), reply.release(), pidfd, exec_status.release().read_fd};
}

// For the exec spawn: waits until the worker has replaced its image with the
// worker program (end-of-file on the status pipe) or failed to (errno). On
// failure the child, which has ended, is reaped and everything the host
// held of it closed but its life pipe. True for a worker that is not to exec.
bool worker_program_started(SpawnedWorker& worker) {
  if (worker.exec_status_fd < 0) return true;
  int error = 0;
  ssize_t got;
  while ((got = read(worker.exec_status_fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(std::exchange(worker.exec_status_fd, -1));
  if (got == 0) return true;
  if (got == sizeof error && error > 0) worker.exec_error = error;
  while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close_spawned(worker);
  return false;
}

void fill_handle(WorkerHandle& handle, const SpawnedWorker& worker, std::int64_t reply_spin_ns,
                 bool coalesced) {
  handle = WorkerHandle{
      .pid = worker.pid,
      .request_read_fd = worker.request.read_fd,
      .request_write_fd = worker.request.write_fd,
      .reply_read_fd = worker.reply.read_fd,
      .reply_write_fd = worker.reply.write_fd,
      .pidfd = worker.pidfd,
      .reply_spin_ns = reply_spin_ns,
      .life_write_fd = handle.life_write_fd,
      .coalesced = coalesced,
  };
  detail::worker_descriptor_ids_note(handle);
}

// How long a wait for a reply spins before it sleeps, chosen once per pool.
// A spinning parent wins only while its worker runs on another CPU: with one
// CPU to share, the spin takes the very time the worker needs to answer.
std::int64_t reply_spin_ns_here() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return CPU_COUNT(&cpus) > 1 ? SHARD_REPLY_SPIN_NS : 0;
}

}  // namespace

WorkerHandle* worker_spawn_with(const ShardMapOptions& requested) {
  detail::WorkerProgramPath program;
  const ShardMapOptions options = detail::worker_program_resolved(requested, program);
  std::unique_ptr<WorkerHandle> handle(new (std::nothrow) WorkerHandle{});
  if (!handle || !fork_handlers_set()) return nullptr;
  const int life_read_fd = life_pipe_new(*handle);
  if (life_read_fd < 0) return nullptr;
  std::optional<SpawnedWorker> worker = worker_spawn_process(options, getpid(), life_read_fd, 0);
  close(life_read_fd);
  if (!worker || !worker_program_started(*worker)) {
    life_pipe_close(*handle);
    return nullptr;
  }
  fill_handle(*handle, *worker, reply_spin_ns_here(), options.coalesced);
  return handle.release();
}

WorkerHandle* worker_spawn() { return worker_spawn_with(SHARD_MAP_PLAIN); }

ShardMap* detail::pool_spawn(const ShardMapOptions& requested, ShardError* error) {
  detail::WorkerProgramPath program;
  const ShardMapOptions options = detail::worker_program_resolved(requested, program);
  ShardError ignored;
  ShardError& out = error != nullptr ? *error : ignored;
  out = ShardError::NONE;
  if (options.shard_count == 0) {
    out = ShardError::REFUSED_INPUT;
    return nullptr;
  }
  if (!fork_handlers_set()) {
    out = ShardError::NO_MEMORY;
    return nullptr;
  }

  std::unique_ptr<ShardMap> map(new (std::nothrow) ShardMap{});
  if (!map) {
    out = ShardError::NO_MEMORY;
    return nullptr;
  }
  map->workers = new (std::nothrow) WorkerHandle*[options.shard_count]();
  if (map->workers == nullptr) {
    out = ShardError::NO_MEMORY;
    return nullptr;
  }
  map->owner_pid = detail::this_process_id();
  map->indexed = options.indexed;
  map->coalesced = options.coalesced;
  // The parent writes no heap between its forks: after a fork every page is
  // shared with the child, and the parent's first write to one copies it.
  // So every handle is allocated, and every life pipe entered in it, before
  // the first fork of a batch, and each handle is filled after its last; the
  // batch's workers wait on the stack in between.
  for (std::uint64_t index = 0; index < options.shard_count; ++index) {
    map->workers[index] = new (std::nothrow) WorkerHandle{};
  }
  map->shard_count = options.shard_count;
  pools_add(*map);
  const std::int64_t reply_spin_ns = reply_spin_ns_here();
  constexpr std::uint64_t kBatch = 16;
  for (std::uint64_t first = 0; first < options.shard_count; first += kBatch) {
    const std::uint64_t end = std::min(options.shard_count, first + kBatch);
    std::array<int, kBatch> life_read_fds;
    life_read_fds.fill(-1);
    for (std::uint64_t index = first; index < end; ++index) {
      if (map->workers[index] != nullptr) life_read_fds[index - first] = life_pipe_new(*map->workers[index]);
    }
    std::array<std::optional<SpawnedWorker>, kBatch> spawned;
    for (std::uint64_t index = first; index < end; ++index) {
      const int life_read_fd = life_read_fds[index - first];
      if (life_read_fd < 0) continue;
      spawned[index - first] = worker_spawn_process(options, map->owner_pid, life_read_fd, index);
      close(life_read_fd);  // The worker's, not the host's.
    }
    for (std::uint64_t index = first; index < end; ++index) {
      WorkerHandle*& slot = map->workers[index];
      std::optional<SpawnedWorker>& worker = spawned[index - first];
      if (worker && worker_program_started(*worker)) {
        fill_handle(*slot, *worker, reply_spin_ns, options.coalesced);
      } else if (slot != nullptr) {
        if (worker && worker->exec_error != 0) {
          out = detail::worker_program_failed(options.worker_path, worker->exec_error);
        }
        life_pipe_close(*slot);
        delete slot;
        slot = nullptr;
      }
    }
  }
  return map.release();
}


void detail::pool_kill_workers(const ShardMap* map) {
  // getpid itself, not the copy kept for requests: reading that copy may
  // first have to make it, which a signal handler must not.
  if (map == nullptr || map->owner_pid != getpid()) return;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    const WorkerHandle* worker = map->workers[index];
    if (worker != nullptr) kill_worker(*worker);
  }
}

void detail::pool_release_workers(ShardMap& map) {
  pools_remove(map);
  const bool owner = map.owner_pid == getpid();
  for (std::uint64_t index = 0; index < map.shard_count; ++index) {
    WorkerHandle* worker = std::exchange(map.workers[index], nullptr);
    if (worker == nullptr) continue;
    if (owner) {
      kill_worker(*worker);
      reap_worker(*worker);
    }
    worker_handle_close(*worker);
    delete worker;
  }
}


}  // namespace pipeshard
