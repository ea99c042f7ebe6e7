// Built by package_test.cmake against an installed package, with CMake and
// with pkg-config's flags: a pool whose workers run the worker program,
// which it must find where the package was installed, whatever prefix the
// package was configured with. Prints what a shard answered, or why the
// pool could not start, naming the program tried.
#include <pipeshard/pipeshard.h>

#include <cstring>
#include <iostream>
#include <optional>

int main() {
  pipeshard::ShardMapOptions options;
  options.exec_worker = true;
  pipeshard::ShardError error = pipeshard::ShardError::NONE;
  std::optional<pipeshard::Pool> pool = pipeshard::Pool::open(options, &error);
  if (!pool) {
    std::cout << "cannot open the pool: " << pipeshard::shard_error_name(error);
    if (error == pipeshard::ShardError::NO_WORKER_PROGRAM) {
      const pipeshard::WorkerProgramFailure failure = pipeshard::worker_program_failure();
      std::cout << ": worker program " << failure.path << ": " << std::strerror(failure.error);
    }
    std::cout << '\n';
    return 1;
  }
  if (pool->put("key", "from the worker program").error != pipeshard::ShardError::NONE) return 1;
  const pipeshard::ShardResult got = pool->get("key");
  std::cout << got.value.view() << '\n';
  return got.found ? 0 : 1;
}
