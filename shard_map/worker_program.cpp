// Where a pool made with ShardMapOptions::exec_worker finds the worker
// program (see worker_program_resolved), and the record of the last start
// of it that failed. The package test installs into a prefix other than
// the configured one and runs the shell and an exec_worker host from there
// (testing/package_test.cmake); shard_map/worker_program_test.cpp tries the
// ways a path is chosen and a program that cannot be run.
#include "shard_map/worker_program.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace pipeshard {

namespace {

// The worker program of the install the library was configured for, and the
// way from an installed program's folder (bin/) to it; both from CMake.
#ifndef PIPESHARD_WORKER_INSTALLED_PATH
#define PIPESHARD_WORKER_INSTALLED_PATH "/usr/local/libexec/pipeshard-worker"
#endif
#ifndef PIPESHARD_WORKER_FROM_PROGRAM
#define PIPESHARD_WORKER_FROM_PROGRAM "../libexec/pipeshard-worker"
#endif
constexpr std::string_view WORKER_PROGRAM_NAME = "pipeshard-worker";

// Noted by <pipeshard/installed.h> in a host built against an installed
// package, as the host starts; a string literal of the host's.
std::atomic<const char*> g_installed_program{nullptr};

pthread_mutex_t g_failure_lock = PTHREAD_MUTEX_INITIALIZER;
WorkerProgramFailure g_failure;

// `parts` one after another, terminated, in `buffer`; false when they do
// not fit.
bool join(std::span<char> buffer, std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (const std::string_view part : parts) {
    if (part.size() >= buffer.size() - length) return false;
    std::memcpy(buffer.data() + length, part.data(), part.size());
    length += part.size();
  }
  buffer[length] = '\0';
  return true;
}

}  // namespace

namespace detail {

ShardMapOptions worker_program_resolved(const ShardMapOptions& options, std::span<char> buffer) {
  ShardMapOptions resolved = options;
  if (!options.exec_worker || options.worker_path != nullptr) return resolved;
  const char* named = std::getenv("PIPESHARD_WORKER_PROGRAM");
  if (named == nullptr || *named == '\0') named = g_installed_program.load(std::memory_order_acquire);
  if (named != nullptr) {
    resolved.worker_path = named;
    return resolved;
  }
  // An installed program finds the install it is part of, wherever that was
  // put; a program of the build tree finds the worker built beside it.
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof self) {
    const std::string_view path(self, static_cast<std::size_t>(length));
    const std::string_view folder = path.substr(0, path.rfind('/') + 1);
    for (const std::string_view way : {std::string_view(PIPESHARD_WORKER_FROM_PROGRAM), WORKER_PROGRAM_NAME}) {
      if (join(buffer, {folder, way}) && access(buffer.data(), X_OK) == 0) {
        resolved.worker_path = buffer.data();
        return resolved;
      }
    }
  }
  resolved.worker_path = PIPESHARD_WORKER_INSTALLED_PATH;
  return resolved;
}

ShardError worker_program_failed(const char* path, int error) {
  pthread_mutex_lock(&g_failure_lock);
  if (!join(g_failure.path, {path})) {
    // Cut to fit, and said so.
    constexpr std::string_view cut = "...";
    std::memcpy(g_failure.path, path, sizeof g_failure.path - cut.size() - 1);
    std::memcpy(g_failure.path + sizeof g_failure.path - cut.size() - 1, cut.data(), cut.size());
    g_failure.path[sizeof g_failure.path - 1] = '\0';
  }
  g_failure.error = error;
  pthread_mutex_unlock(&g_failure_lock);
  return ShardError::NO_WORKER_PROGRAM;
}

bool worker_program_note_installed(const char* path) {
  g_installed_program.store(path, std::memory_order_release);
  return true;
}

}  // namespace detail

WorkerProgramFailure worker_program_failure() {
  pthread_mutex_lock(&g_failure_lock);
  const WorkerProgramFailure failure = g_failure;
  pthread_mutex_unlock(&g_failure_lock);
  return failure;
}

}  // namespace pipeshard
