#include "shard_map/pool.h"

#include <utility>

#include "wire/key_hash.h"

namespace pipeshard {

std::optional<Pool> Pool::open(const ShardMapOptions& options, ShardError* error) {
  ShardError ignored;
  ShardError& out = error != nullptr ? *error : ignored;
  ShardMap* map = shard_map_create_with(options, &out);
  if (map == nullptr) return std::nullopt;
  // A pool short of a shard cannot hold the keys that route to it.
  if (!shard_map_is_complete(map)) {
    shard_map_destroy(map);
    // A program that could not be run says so; any other start that failed, WORKER_GONE.
    if (out != ShardError::NO_WORKER_PROGRAM) out = ShardError::WORKER_GONE;
    return std::nullopt;
  }
  return Pool(map);
}

Pool::Pool(Pool&& other) noexcept : map_(std::exchange(other.map_, nullptr)) {}

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    close();
    map_ = std::exchange(other.map_, nullptr);
  }
  return *this;
}

Pool::~Pool() { close(); }

void Pool::close() { shard_map_destroy(std::exchange(map_, nullptr)); }

ShardResult Pool::put(std::string_view key, std::string_view value, ShardWait wait) {
  return shard_map_put(map_, key, value, wait);
}

ShardResult Pool::get(std::string_view key, ShardWait wait) { return shard_map_get(map_, key, wait); }

ShardError Pool::put_many(std::span<const ShardEntry> entries, std::span<ShardError> errors,
                          ShardWait wait) {
  return shard_map_put_many(map_, entries, errors, wait);
}

ShardError Pool::get_many(std::span<const std::string_view> keys, std::span<ShardResult> results,
                          ShardWait wait) {
  return shard_map_get_many(map_, keys, results, wait);
}

std::optional<std::uint64_t> Pool::shard_of(std::string_view key) const {
  if (map_ == nullptr) return std::nullopt;
  return key_shard_of(key, shard_map_shard_count(map_));
}

std::uint64_t Pool::shard_count() const { return shard_map_shard_count(map_); }

ShardError Pool::info(PoolInfo* pool, std::span<WorkerInfo> workers) const {
  return shard_map_info(map_, pool, workers);
}

}  // namespace pipeshard
