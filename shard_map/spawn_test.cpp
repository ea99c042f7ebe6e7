// The pool inside the programs that really host it, as the spawn of its
// workers decides: which of the host's descriptors a worker holds, that
// workers end with their host however it ends (and only then), terminal
// signals meant for the job, starts that fail part-way, and workers started
// as a program of their own (ShardMapOptions::exec_worker).
//
// Each host is a child of the test process, so that what it changes (limits,
// signal handlers, its process group, its threads, its end) stays its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "reliability/descriptors.h"
#include "reliability/subreaper.h"
#include "shard_map/pool.h"
#include "shard_map/shard_map_internal.h"
#include "testing/processes.h"
#include "testing/wire.h"
#include "wire/pipe_io.h"

namespace pipeshard {

namespace {

// The two ways of starting a worker: a forked copy of the host, or the worker
// program the build made.
struct Spawn {
  const char* name;
  ShardMapOptions options;
};
// The plain pool's transfers (a system call a field), which these tests were
// written for: a worker writing a long reply is seen blocked in write.
const Spawn kSpawns[] = {
    {"forked", {.indexed = false, .coalesced = false}},
    {"started as the worker program",
     {.indexed = false, .exec_worker = true, .worker_path = PIPESHARD_WORKER_BINARY, .coalesced = false}},
};

// Keys on shards 0, 1, 2 and 3 of four.
constexpr std::string_view kKeyOnShard[] = {"", "A", "123456789", "abc"};

// A put and a get on every shard, each waiting at most five seconds.
bool every_shard_answers(ShardMap* map) {
  const ShardWait wait{std::chrono::seconds(5)};
  for (const std::string_view key : kKeyOnShard) {
    const std::string value = "value of " + std::string(key);
    if (shard_map_put(map, key, value, wait).error != ShardError::NONE) return false;
    const ShardResult got = shard_map_get(map, key, wait);
    if (got.error != ShardError::NONE || !got.found || got.value.view() != value) return false;
  }
  return true;
}

// `call` fails with ENOSYS from here on, in this process and all it starts,
// as on a kernel that lacks it.
bool refuse_system_call(long call) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What each descriptor of process `pid` refers to ("pipe:[1234]", a path...).
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> targets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256];
    const ssize_t n = readlink((folder + std::to_string(fd)).c_str(), target, sizeof target);
    if (n > 0) targets[fd] = std::string(target, static_cast<std::size_t>(n));
  }
  return targets;
}

// Parameters of the bodies below, which run in a forked child
// (exit_status_in_child) and so take no arguments.
ShardMapOptions g_options;
bool g_refuse_close_range = false;

// A host that opened a helper with popen, and a plain pipe, before its pool.
// Its workers must hold neither (nor anything else of the host's but 0, 1
// and 2), so that the helper sees end-of-file and pclose returns while the
// pool is open. Exit codes: 20 + i, worker i holds a host descriptor; 30 + i,
// it holds more than its own pipes; a hang, the helper never ended.
int host_descriptors_stay_with_the_host() {
  if (g_refuse_close_range && !refuse_system_call(SYS_close_range)) return 10;
  std::FILE* helper = popen("cat > /dev/null", "w");
  if (helper == nullptr) return 11;
  int plain[2];
  if (pipe(plain) != 0) return 12;  // Without O_CLOEXEC: an exec keeps it too.
  const std::map<int, std::string> host = descriptors_of(getpid());
  const std::set<std::string> host_only = {host.at(fileno(helper)), host.at(plain[0]), host.at(plain[1])};

  std::optional<Pool> pool = Pool::open(g_options);
  if (!pool) return 13;
  // Once every worker has answered, each has set itself up.
  if (!every_shard_answers(pool->shard_map())) return 14;
  if (pclose(helper) != 0) return 15;
  for (std::uint64_t i = 0; i < pool->shard_count(); ++i) {
    const WorkerHandle& w = *pool->shard_map()->workers[i];
    const std::set<int> own = {0, 1, 2, w.request_read_fd, w.request_write_fd, w.reply_read_fd, w.reply_write_fd};
    int others = 0;
    for (const auto& [fd, target] : descriptors_of(w.pid)) {
      if (host_only.count(target) != 0) return 20 + static_cast<int>(i);
      if (own.count(fd) == 0) ++others;
    }
    if (others > 1) return 30 + static_cast<int>(i);  // One is its life pipe's read end.
  }
  close(plain[0]);
  close(plain[1]);
  return every_shard_answers(pool->shard_map()) ? 0 : 16;
}

TEST(SpawnDescriptors, WorkersHoldNoneOfTheHostsDescriptors) {
  const struct {
    const char* name;
    ShardMapOptions options;
    bool refuse_close_range;
  } cases[] = {
      {"forked", kSpawns[0].options, false},
      {"forked where close_range is missing", kSpawns[0].options, true},
      {"started as the worker program", kSpawns[1].options, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_options = c.options;
    g_refuse_close_range = c.refuse_close_range;
    EXPECT_EQ(exit_status_in_child(host_descriptors_stay_with_the_host, 20s), 0)
        << "-2: pclose hung, as the helper never saw end-of-file";
  }
}

// SIGINT and SIGQUIT from the keyboard go to the terminal's whole foreground
// process group: the host, which handles them and goes on, and its workers.
int workers_ignore_the_keyboards_signals() {
  if (setpgid(0, 0) != 0) return 10;  // A group of its own, as a job.
  ShardMap* map = shard_map_create_with(g_options);
  if (!shard_map_is_complete(map)) return 11;
  // The host's handlers come after its pool, as most hosts' do.
  static volatile std::sig_atomic_t taken = 0;
  struct sigaction action {};
  action.sa_handler = [](int) { taken = taken + 1; };
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGQUIT, &action, nullptr) != 0) return 12;
  if (kill(0, SIGINT) != 0 || kill(0, SIGQUIT) != 0) return 13;
  if (!eventually([] { return taken == 2; })) return 14;
  return every_shard_answers(map) ? 0 : 15;
}

TEST(SpawnSignals, KeyboardSignalsToTheWholeGroupLeaveTheWorkersServing) {
  for (const Spawn& spawn : kSpawns) {
    SCOPED_TRACE(spawn.name);
    g_options = spawn.options;
    EXPECT_EQ(exit_status_in_child(workers_ignore_the_keyboards_signals, 30s), 0)
        << "15: a worker ended with the signal";
  }
}

// Starts that fail part-way: whatever did start is killed and reaped, every
// descriptor the start made is closed, and the failure says WORKER_GONE (or
// NO_WORKER_PROGRAM, where the worker program could not be run).
enum class Start { POOL_OPEN, PIPESHARD_START };
Start g_start = Start::POOL_OPEN;
enum class Shortage { DESCRIPTORS, PROCESSES, WORKER_PROGRAM };
Shortage g_shortage = Shortage::DESCRIPTORS;

int failed_start_leaves_nothing() {
  // Only the standard descriptors, so that the limit falls in mid-start.
  close_range(3, ~0U, 0);
  if (g_shortage == Shortage::DESCRIPTORS) {
    const rlimit fifteen{15, 15};
    if (setrlimit(RLIMIT_NOFILE, &fifteen) != 0) return 10;
  } else if (g_shortage == Shortage::PROCESSES && !become_user_with_process_limit(unused_uid(), 2)) {
    return 11;
  }
  const std::set<int> before = open_descriptors();
  // The lower layer starts what it can and leaves the rest of its slots empty;
  // a limit must fall after the first worker, or this shows nothing.
  ShardMap* partial = shard_map_create_with(g_options);
  if (partial == nullptr || shard_map_is_complete(partial)) return 16;
  if (g_shortage != Shortage::WORKER_PROGRAM && partial->workers[0] == nullptr) return 16;
  shard_map_destroy(partial);
  if (open_descriptors() != before) return 17;
  errno = 0;
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 18;

  ShardError error = ShardError::NONE;
  bool started;
  if (g_start == Start::POOL_OPEN) {
    started = Pool::open(g_options, &error).has_value();
  } else {
    started = pipeshard_start(g_options, &error) != nullptr || g_shard_map != nullptr;
  }
  if (started) return 12;
  // A program that cannot be run says so; a start cut short otherwise, WORKER_GONE.
  if (error != (g_shortage == Shortage::WORKER_PROGRAM ? ShardError::NO_WORKER_PROGRAM : ShardError::WORKER_GONE)) {
    return 13;
  }
  if (open_descriptors() != before) return 14;
  errno = 0;
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 15;
  return 0;
}

TEST(SpawnFailure, AStartThatFailsPartWayLeavesNoDescriptorAndNoChild) {
  const struct {
    const char* name;
    Start start;
    Shortage shortage;
  } cases[] = {
      {"Pool::open, 15 descriptors", Start::POOL_OPEN, Shortage::DESCRIPTORS},
      {"pipeshard_start, 15 descriptors", Start::PIPESHARD_START, Shortage::DESCRIPTORS},
      {"Pool::open, room for two processes", Start::POOL_OPEN, Shortage::PROCESSES},
      {"pipeshard_start, room for two processes", Start::PIPESHARD_START, Shortage::PROCESSES},
      {"Pool::open, no worker program", Start::POOL_OPEN, Shortage::WORKER_PROGRAM},
      {"pipeshard_start, no worker program", Start::PIPESHARD_START, Shortage::WORKER_PROGRAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_options = {};
    if (c.shortage == Shortage::WORKER_PROGRAM) {
      g_options = {.exec_worker = true, .worker_path = "/nonexistent/pipeshard-worker"};
    }
    g_start = c.start;
    g_shortage = c.shortage;
    EXPECT_EQ(exit_status_in_child(failed_start_leaves_nothing, 30s), 0)
        << "12: it started; 13: another kind; 14: a descriptor changed; 15: a child is left; "
           "16 to 18: the same for the lower layer";
  }
}

// Hosts that end in the ways a program can, each reporting its workers' ids
// on `report_fd` first. The workers must end with them: become zombies of
// this subreaper, or of a host that lives on as another program.
class SpawnLife : public SubreaperTest {};

bool report_workers(int fd, const ShardMap* map) {
  std::array<pid_t, 4> pids{};
  for (std::size_t i = 0; i < pids.size(); ++i) pids[i] = map->workers[i]->pid;
  return static_cast<bool>(pipe_write_all(fd, {reinterpret_cast<const char*>(pids.data()), sizeof pids}));
}

std::optional<std::array<pid_t, 4>> read_workers(int fd) {
  std::array<pid_t, 4> pids{};
  if (!pipe_read_all(fd, {reinterpret_cast<char*>(pids.data()), sizeof pids})) return std::nullopt;
  return pids;
}

bool ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 'Z' || state == 0;
}

// Every case of `cases` with every way of starting a worker.
template <typename Case, std::size_t N>
std::vector<std::pair<const Spawn*, const Case*>> cases_of(const Case (&cases)[N]) {
  std::vector<std::pair<const Spawn*, const Case*>> all;
  for (const Spawn& spawn : kSpawns) {
    for (const Case& c : cases) all.emplace_back(&spawn, &c);
  }
  return all;
}

struct HostEnd {
  const char* name;
  // Runs in the host once its pool of four is made; never returns.
  void (*end)(ShardMap* map, int report_fd);
  // Runs in the test once the host has reported its workers.
  void (*then)(pid_t host, const std::array<pid_t, 4>& workers);
  bool host_lives_on;  // The host process is still there once its workers end.
};

// True while `pid` is blocked in the system call numbered `call`.
bool blocked_in(pid_t pid, long call) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  in >> number;
  return number == std::to_string(call);
}

const HostEnd kHostEnds[] = {
    {"killed while a worker writes a reply into its full pipe",
     [](ShardMap* map, int report_fd) {
       // "abc" is on shard 3: a reply four times the pipe's size, never read.
       if (shard_map_insert(map, "abc", std::string(256 * 1024, 'v')) != 1) _exit(20);
       if (!pipe_write_all(map->workers[3]->request_write_fd, wire_lookup(padded("abc")))) _exit(21);
       if (!report_workers(report_fd, map)) _exit(22);
       for (;;) pause();
     },
     [](pid_t host, const std::array<pid_t, 4>& workers) {
       EXPECT_TRUE(eventually([&] { return blocked_in(workers[3], SYS_write); }));
       kill(host, SIGKILL);
     },
     false},
    {"replaces its image with another program",
     [](ShardMap* map, int report_fd) {
       if (!report_workers(report_fd, map)) _exit(22);
       execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
       _exit(23);
     },
     [](pid_t, const std::array<pid_t, 4>&) {}, true},
    {"exits while a child it forked lives on",
     [](ShardMap* map, int report_fd) {
       const pid_t child = fork();
       if (child == 0) {
         for (;;) pause();
       }
       if (child < 0 || !report_workers(report_fd, map)) _exit(22);
       _exit(0);  // Without the exit sweep.
     },
     [](pid_t, const std::array<pid_t, 4>&) {}, false},
};

TEST_F(SpawnLife, WorkersEndWithTheirHostHoweverItEnds) {
  for (const auto& [spawn, c] : cases_of(kHostEnds)) {
    SCOPED_TRACE(std::string(spawn->name) + ", " + c->name);
    g_options = spawn->options;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      close(report[0]);
      ShardMap* map = shard_map_create_with(g_options);
      if (!shard_map_is_complete(map)) _exit(10);
      c->end(map, report[1]);
    }
    close(report[1]);
    const std::optional<std::array<pid_t, 4>> workers = read_workers(report[0]);
    close(report[0]);
    ASSERT_TRUE(workers) << "the host failed before it reported";
    c->then(host, *workers);
    for (const pid_t worker : *workers) {
      EXPECT_TRUE(eventually([&] { return ended(worker); })) << "worker " << worker << " outlived its host";
    }
    EXPECT_EQ(ended(host), !c->host_lives_on);
    // Everything left, the host's child among it, goes before the next case.
    for (pid_t pid : children_of(getpid())) kill(pid, SIGKILL);
    reap_all_children(10s);
  }
}

// The state letter of this process's thread `tid` (0 once it is gone).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close_paren = text.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= text.size() ? 0 : text[close_paren + 2];
}

// The host of the thread cases: the thread that makes the pool ends, and
// another thread uses it, reports, and ends the process.
ShardMap* g_pool = nullptr;
int g_report_fd = -1;

[[noreturn]] void serve_then_exit() {
  const char ok = every_shard_answers(g_pool) ? 1 : 0;
  if (!pipe_write_all(g_report_fd, {&ok, 1}) || !report_workers(g_report_fd, g_pool)) _exit(20);
  _exit(0);  // Ends every thread, without the exit sweep.
}

// Made on the main thread, which then ends as pthread_exit ends it (the system
// call itself: pthread_exit would unwind through the test framework's frames).
[[noreturn]] void made_on_the_main_thread_which_ends() {
  g_pool = shard_map_create_with(g_options);
  if (!shard_map_is_complete(g_pool)) _exit(10);
  pthread_t server;
  if (pthread_create(&server, nullptr, [](void*) -> void* {
        if (!eventually([] { return thread_state(getpid()) == 'Z'; })) _exit(11);
        serve_then_exit();
      }, nullptr) != 0) {
    _exit(12);
  }
  syscall(SYS_exit, 0);
  _exit(13);
}

// Made on a thread that ends once it has made it; the main thread uses it.
[[noreturn]] void made_on_a_thread_which_ends() {
  pthread_t maker;
  if (pthread_create(&maker, nullptr, [](void*) -> void* {
        g_pool = shard_map_create_with(g_options);
        return nullptr;
      }, nullptr) != 0 ||
      pthread_join(maker, nullptr) != 0) {
    _exit(12);
  }
  if (!shard_map_is_complete(g_pool)) _exit(10);
  serve_then_exit();
}

struct ThreadEnd {
  const char* name;
  void (*host)();
};
const ThreadEnd kThreadEnds[] = {
    {"made on the main thread, which then calls pthread_exit", made_on_the_main_thread_which_ends},
    {"made on a thread that then ends", made_on_a_thread_which_ends},
};

TEST_F(SpawnLife, WorkersOutliveTheThreadThatMadeThemAndEndWithTheProcess) {
  for (const auto& [spawn, c] : cases_of(kThreadEnds)) {
    SCOPED_TRACE(std::string(spawn->name) + ", " + c->name);
    g_options = spawn->options;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      close(report[0]);
      g_report_fd = report[1];
      c->host();
    }
    close(report[1]);
    char ok = 0;
    const bool reported = static_cast<bool>(pipe_read_all(report[0], {&ok, 1}));
    const std::optional<std::array<pid_t, 4>> workers = read_workers(report[0]);
    close(report[0]);
    const std::optional<int> status = wait_exit(host, 20s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(reported) << "host status " << *status;
    EXPECT_EQ(ok, 1) << "a worker stopped serving when the thread that made it ended";
    ASSERT_TRUE(workers);
    for (const pid_t worker : *workers) {
      EXPECT_TRUE(eventually([&] { return ended(worker); })) << "worker " << worker << " outlived its host";
    }
    for (pid_t pid : children_of(getpid())) kill(pid, SIGKILL);
    reap_all_children(10s);
  }
}

// The proportional set size of process `pid` in KiB: its share of every page
// it maps, each divided among the processes that map it.
std::uint64_t pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string field; rollup >> field;) {
    std::uint64_t kib = 0;
    if (field == "Pss:" && rollup >> kib) return kib;
  }
  return 0;
}

// A host with a large heap that it rewrites once its pool runs: a forked
// worker keeps the old pages for its whole life, which four of them share;
// a worker started as the worker program never had them.
TEST(SpawnExec, WorkersOfAHostThatRewritesItsLargeHeapHoldLittleOfIt) {
  constexpr std::size_t kHeapBytes = 256u << 20;
  const std::unique_ptr<char[]> heap(new char[kHeapBytes]);
  std::memset(heap.get(), 1, kHeapBytes);
  std::uint64_t workers_pss_kib[std::size(kSpawns)] = {};
  for (std::size_t s = 0; s < std::size(kSpawns); ++s) {
    SCOPED_TRACE(kSpawns[s].name);
    ShardMapOptions options = kSpawns[s].options;
    options.indexed = true;  // The option reaches the worker program too.
    ShardError error = ShardError::NONE;
    std::optional<Pool> pool = Pool::open(options, &error);
    ASSERT_TRUE(pool) << shard_error_name(error);
    ASSERT_TRUE(every_shard_answers(pool->shard_map()));
    std::memset(heap.get(), static_cast<int>(2 + s), kHeapBytes);
    for (std::uint64_t i = 0; i < pool->shard_count(); ++i) {
      const WorkerHandle& w = *pool->shard_map()->workers[i];
      workers_pss_kib[s] += pss_kib(w.pid);
    }
    RecordProperty(std::string("workers_pss_kib ") + kSpawns[s].name, std::to_string(workers_pss_kib[s]));
  }
  constexpr std::uint64_t kHeapKib = kHeapBytes / 1024;
  EXPECT_GE(workers_pss_kib[0], kHeapKib / 2) << "the forked workers did not keep the old heap";
  EXPECT_LT(workers_pss_kib[1] + kHeapKib / 2, workers_pss_kib[0]) << "the worker programs keep it too";
#if !defined(__SANITIZE_ADDRESS__)
  // Without the sanitizer's own memory, a worker program holds next to nothing.
  EXPECT_LT(workers_pss_kib[1], kHeapKib / 32);
#endif
}

}  // namespace

}  // namespace pipeshard
