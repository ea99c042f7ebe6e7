// The host's program. It keeps global names of its own that pipeshard's
// headers once declared at global scope, and uses each unqualified after the
// include: a header that still declares one, defines it as a macro or pulls
// pipeshard's namespace in with `using` stops the build or the link.
#include <pipeshard/pipeshard.h>

#include <chrono>
#include <iostream>
#include <optional>

struct ByteBuffer {
  int bytes = 0;
};
constexpr int SHARD_COUNT = 7;
enum { OP_INSERT = 9 };
void kill_workers() {}
int* g_shard_map = nullptr;

int main() {
  const ByteBuffer own;
  kill_workers();
  std::cout << "host: " << SHARD_COUNT << ' ' << OP_INSERT << ' ' << own.bytes << ' '
            << (g_shard_map == nullptr ? "none" : "some") << '\n';

  pipeshard::ShardError error = pipeshard::ShardError::NONE;
  std::optional<pipeshard::Pool> pool = pipeshard::Pool::open({}, &error);
  if (!pool) {
    std::cerr << "cannot open the pool: error " << static_cast<int>(error) << '\n';
    return 1;
  }
  pipeshard::ShardWait wait;
  wait.timeout = std::chrono::seconds(5);
  const pipeshard::ShardResult put = pool->put("greeting", "hello", wait);
  const pipeshard::ShardResult got = pool->get("greeting", wait);
  if (put.error != pipeshard::ShardError::NONE || got.error != pipeshard::ShardError::NONE || !got.found) {
    std::cerr << "put " << static_cast<int>(put.error) << ", get " << static_cast<int>(got.error) << '\n';
    return 1;
  }
  std::cout << "greeting: " << got.value.view() << '\n';
  pool->close();
  return 0;
}
