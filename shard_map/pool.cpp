#include "shard_map/pool.h"

#include <utility>

#include "shard_map/map_record.h"
#include "shard_map/spawn.h"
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

// One call on the pool: counted while it runs, so that close waits for it,
// and given the pool's map only while the pool is open.
class Pool::Call {
 public:
  explicit Call(const Pool& pool) : pool_(pool) {
    pool_.calls_.fetch_add(1);
    map_ = pool_.map_.load();
  }
  ~Call() {
    if (pool_.calls_.fetch_sub(1) == 1 && pool_.closing_.load()) pool_.calls_.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ShardMap* map() const { return map_; }

 private:
  const Pool& pool_;
  ShardMap* map_;
};

Pool::Pool(Pool&& other) noexcept : map_(other.map_.exchange(nullptr)) {}

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    close();
    map_ = other.map_.exchange(nullptr);
    closing_ = false;
  }
  return *this;
}

Pool::~Pool() { close(); }

void Pool::close() {
  ShardMap* map = map_.exchange(nullptr);
  if (map == nullptr) return;
  // A forked child's copies of the counts are the parent's threads', not
  // its own: it has no call to wait for.
  if (map->owner_pid == detail::this_process_id()) {
    closing_ = true;
    // Killed, the workers end every wait on them at once.
    if (calls_.load() != 0) shard_map_kill_workers(map);
    for (std::uint32_t calls = calls_.load(); calls != 0; calls = calls_.load()) calls_.wait(calls);
  }
  shard_map_destroy(map);
}

ShardResult Pool::put(std::string_view key, std::string_view value, ShardWait wait) {
  const Call call(*this);
  return shard_map_put(call.map(), key, value, wait);
}

ShardResult Pool::get(std::string_view key, ShardWait wait) {
  const Call call(*this);
  return shard_map_get(call.map(), key, wait);
}

ShardError Pool::put_many(std::span<const ShardEntry> entries, std::span<ShardError> errors,
                          ShardWait wait) {
  const Call call(*this);
  return shard_map_put_many(call.map(), entries, errors, wait);
}

ShardError Pool::get_many(std::span<const std::string_view> keys, std::span<ShardResult> results,
                          ShardWait wait) {
  const Call call(*this);
  return shard_map_get_many(call.map(), keys, results, wait);
}

std::optional<std::uint64_t> Pool::shard_of(std::string_view key) const {
  const Call call(*this);
  if (call.map() == nullptr) return std::nullopt;
  return key_shard_of(key, shard_map_shard_count(call.map()));
}

std::uint64_t Pool::shard_count() const {
  const Call call(*this);
  return shard_map_shard_count(call.map());
}

ShardError Pool::info(PoolInfo* pool, std::span<WorkerInfo> workers) const {
  const Call call(*this);
  return shard_map_info(call.map(), pool, workers);
}

}  // namespace pipeshard
