/*
 * Process helpers for tests, built on fork, waitpid with WNOHANG, and files under /proc. Waits
 * poll every 5 ms against a steady-clock deadline, so a stuck child costs a timeout rather than a
 * hang. The privilege and limit helpers act on the calling process and are meant for forked
 * children, such as run_program's before_exec hook.
 */
#include "testing/processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pipeshard {

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // Errors other than EINTR, such as ECHILD for a pid that is not an unreaped child of this
    // process, give up at once.
    if (done < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::vector<Reaped> reap_all_children(std::chrono::milliseconds timeout) {
  std::vector<Reaped> reaped;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped.push_back({pid, status});
    } else if (pid < 0 && errno == ECHILD) {
      break;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return reaped;
}

namespace {

// Reads `fd` to end-of-file, giving up after ten seconds.
std::string drain(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A 100 ms poll without data just rechecks the deadline; end-of-file or a read error ends the
    // loop.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

ProgramRun run_program(const char* binary, const std::vector<std::string>& args,
                       void (*before_exec)()) {
  ProgramRun run;
  int out[2];
  int err[2];
  // When the pipes are refused, the result keeps status -1 and empty output, and no child is
  // started.
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    if (before_exec != nullptr) before_exec();
    std::vector<char*> argv;
    std::string path = binary;
    argv.push_back(path.data());
    // execv takes non-const char*, so the arguments are copied into strings this child owns.
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; 127 is the status a shell gives for a command it cannot run.
    _exit(127);
  }
  // The parent must drop its write ends, or drain would never see end-of-file.
  close(out[1]);
  close(err[1]);
  // The workers inherit both streams, so these end only once every worker has.
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  if (auto status = wait_exit(pid, 10s)) run.status = *status;
  return run;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  const std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  std::ifstream in(path);
  for (pid_t pid; in >> pid;) children.push_back(pid);
  return children;
}

namespace {

int count_processes_of(uid_t uid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;  // Not a process ("self", ...).
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        // stoul skips the tab after "Uid:" and stops at the next one, so the first (real) uid is
        // compared.
        if (std::stoul(line.substr(4)) == uid) ++count;
        break;
      }
    }
  }
  closedir(proc);
  return count;
}

}  // namespace

uid_t unused_uid() { return 200000 + static_cast<uid_t>(getpid()); }

bool become_user_with_process_limit(uid_t uid, int more) {
  // setgid comes first, as after setuid the process could no longer change its group.
  if (setgid(uid) != 0 || setuid(uid) != 0) return false;
  // This process now counts as one of the user's.
  const auto limit = static_cast<rlim_t>(count_processes_of(uid) + more);
  // E.g. with this process as the user's only one and `more` 2, both limits become 3: two forks
  // succeed and the third fails.
  const rlimit nproc{limit, limit};
  return setrlimit(RLIMIT_NPROC, &nproc) == 0;
}

uid_t g_test_user;

void drop_privileges_so_two_forks_fail() {
  if (!become_user_with_process_limit(g_test_user, 2)) _exit(100);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close_paren = text.rfind(')');
  // The state letter follows ") "; searching from the last parenthesis skips any inside the
  // command name, and an empty read yields 0.
  return close_paren == std::string::npos || close_paren + 2 >= text.size() ? 0 : text[close_paren + 2];
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool killed_by(int status, int signal_number) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

int exit_status_in_child(int (*body)(), std::chrono::milliseconds timeout) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  const auto status = wait_exit(child, timeout);
  if (!status) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -2;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 1000 + WTERMSIG(*status);
}

bool limit_address_space_to(std::uint64_t room) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const auto page_size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // E.g. 1,000 mapped pages of 4,096 bytes and room 1 MiB give a soft limit of 4,096,000 +
  // 1,048,576 bytes; the hard limit stays unlimited.
  const rlimit limit{pages * page_size + room, RLIM_INFINITY};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace pipeshard
