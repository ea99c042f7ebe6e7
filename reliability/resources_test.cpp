#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shard_map/shard_map_internal.h"
#include "driver/driver.h"
#include "reliability/descriptors.h"
#include "reliability/subreaper.h"
#include "testing/processes.h"

namespace pipeshard {

namespace {

class ProgramResources : public SubreaperTest {};

// The program's whole job, run in a child: at its end it holds the pool's
// descriptors (two pipes a worker, the write end of its life pipe, and a
// pidfd each where the kernel has them) and not one more.
TEST_F(ProgramResources, RunEndsHoldingThePoolsDescriptorsAndNoOther) {
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    const std::set<int> before = open_descriptors();
    if (pipeshard_main() != 0) _exit(1);
    std::set<int> pool;
    for (std::uint64_t i = 0; i < g_shard_map->shard_count; ++i) {
      const WorkerHandle& w = *g_shard_map->workers[i];
      pool.insert({w.request_read_fd, w.request_write_fd, w.reply_read_fd, w.reply_write_fd, w.life_write_fd});
      if (w.pidfd >= 0) pool.insert(w.pidfd);
    }
    std::set<int> gained;
    for (int fd : open_descriptors()) {
      if (before.count(fd) == 0) gained.insert(fd);
    }
    kill_workers();
    _exit(gained == pool && (pool.size() == 20 || pool.size() == 24) ? 0 : 2);
  }
  const auto status = wait_exit(program, 20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "2: descriptors beyond the pool's, or missing";
  EXPECT_EQ(reap_all_children(10s).size(), 4u) << "the four workers, swept";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The built program under valgrind's memcheck, which follows its forks into
// the workers. pipeshard itself is linked statically, and valgrind cannot
// follow a static program's heap: this is the same program linked
// dynamically. The parent must end with no error, nothing lost and no
// descriptor but the pool's; no worker may report an error while it lives;
// and no process may be left once the run is over.
TEST_F(ProgramResources, ValgrindFindsNoErrorLeakOrStrayDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
  char folder[] = "/tmp/pipeshard-valgrind-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string logs = std::string(folder) + "/log.%p";
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    close_range(3, ~0U, 0);  // The program starts with the standard streams alone.
    execlp("valgrind", "valgrind", "-q", "--tool=memcheck", "--leak-check=full",
           "--show-leak-kinds=definite,indirect,possible",
           "--errors-for-leak-kinds=definite,indirect,possible", "--track-fds=yes",
           "--error-exitcode=99", ("--log-file=" + logs).c_str(), PIPESHARD_DYNAMIC_BINARY,
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto status = wait_exit(program, 60s);
  const std::vector<Reaped> workers = reap_all_children(20s);
  std::map<pid_t, std::string> log_of;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    log_of[std::stoi(entry.path().extension().string().substr(1))] = read_text(entry.path());
  }
  std::filesystem::remove_all(folder);

  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  ASSERT_NE(WEXITSTATUS(*status), 127) << "valgrind is not installed";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << log_of[program];
  EXPECT_EQ(workers.size(), 4u);
  EXPECT_TRUE(children_of(getpid()).empty()) << "a process outlived the run";

  // Each descriptor the program opened itself is listed with the stack that
  // opened it; every one must come from the spawn of a worker (its pipes in
  // worker_spawn_process, its life pipe in life_pipe_new).
  const std::regex opened(R"(Open file descriptor (\d+):[^\n]*\n((?:==\d+==    [^\n]*\n)+))");
  const std::string& parent_log = log_of[program];
  int pool_descriptors = 0;
  for (std::sregex_iterator m(parent_log.begin(), parent_log.end(), opened), end; m != end; ++m) {
    const std::string stack = (*m)[2];
    if (stack.find("<inherited from parent>") != std::string::npos) continue;
    EXPECT_TRUE(stack.find("worker_spawn") != std::string::npos || stack.find("life_pipe_new") != std::string::npos)
        << "descriptor " << (*m)[1] << ":\n" << stack;
    ++pool_descriptors;
  }
  // Two pipes a worker and its life pipe's write end, and a pidfd each where
  // valgrind lets the call through.
  EXPECT_TRUE(pool_descriptors == 20 || pool_descriptors == 24) << pool_descriptors;
  EXPECT_EQ(log_of.size(), 5u) << "a log for the parent and each worker";
  const std::regex error(R"(==\d+== (Invalid|Conditional|Use of uninitialised|Syscall param|Mismatched|Source and destination|[0-9,]+ bytes in [0-9,]+ blocks are))");
  for (const auto& [pid, log] : log_of) {
    EXPECT_FALSE(std::regex_search(log, error)) << "process " << pid << ":\n" << log;
  }
}

}  // namespace

}  // namespace pipeshard
