// Child processes in tests: reaping with a deadline instead of hanging,
// reading their state from /proc, running a built program with its output
// captured, and children that run with less than this process may (another
// user, few processes, little address space).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pipeshard {

using namespace std::chrono_literals;

// Waits up to `timeout` for `pid` to end and returns its wait status.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// Reaps every child of this process until none is left or `timeout` passes.
struct Reaped {
  pid_t pid;
  int status;
};
std::vector<Reaped> reap_all_children(std::chrono::milliseconds timeout);

// Process ids of the live children of `parent`, read from /proc.
std::vector<pid_t> children_of(pid_t parent);

// The one-letter state of process `pid` from /proc (R, S, T, Z, ...), or 0
// once it is gone.
char process_state(pid_t pid);

// What a wait status says.
bool exited_with(int status, int code);
bool killed_by(int status, int signal_number);

// Waits until `done` holds, trying it every `poll_every`, for ten seconds at
// most; false when it never held.
template <typename Condition>
bool eventually(Condition done, std::chrono::microseconds poll_every = 5ms) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll_every);
  }
  return true;
}

// Runs `body` in a forked child and returns its exit status, 1000 plus the
// signal that killed it, -1 when the fork failed, or -2 when it had not ended
// within `timeout` (it is then killed).
int exit_status_in_child(int (*body)(), std::chrono::milliseconds timeout);

// Runs the program at `binary` with `args`, capturing what it writes.
// `before_exec` runs in the child first (it may change user or limits).
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramRun run_program(const char* binary, const std::vector<std::string>& args,
                       void (*before_exec)() = nullptr);

// An unprivileged user id that no other process uses, distinct for each
// test process, so that limits on its processes are this test's alone.
uid_t unused_uid();

// In a forked child: becomes the user `uid` and limits that user to `more`
// processes beyond those it runs now, so later forks fail.
// Returns false when the switch was refused.
bool become_user_with_process_limit(uid_t uid, int more);

// The user that drop_privileges_so_two_forks_fail becomes; a test sets it
// (from unused_uid()) before it starts the program.
extern uid_t g_test_user;
// A before_exec hook: becomes g_test_user with room for two more processes,
// so that a pool's first two workers start and the third fork fails; exits
// 100 when the switch is refused. In the sanitizer build the leak check at
// exit needs a thread of its own, which the limit refuses, so it is off.
void drop_privileges_so_two_forks_fail();

// In a forked child: limits this process's address space to `room` bytes
// above what it maps now. False when the limit was refused.
bool limit_address_space_to(std::uint64_t room);

}  // namespace pipeshard
