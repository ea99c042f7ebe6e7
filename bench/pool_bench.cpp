// The store as a client sees it: a real pool of four workers, filled with
// 1,000 to 1,000,000 keys, against a key-value server (redis-server on a unix
// socket) holding the same keys, and against a floor of four plain children.
//
//   lookup/<store>/<keys>/<stored>: shard_map_lookup of stored keys in random
//     order, one at a time, beside the server's GET of the same keys (one
//     command, one reply, no pipelining) and beside the floor's round trip:
//     the same three writes to the key's child and two reads of its reply.
//   lookup_loaded/<store>/<keys>/<stored>: the same lookups while two child
//     processes spin on the CPU for the whole benchmark (as two busy programs
//     beside the pool would), unpinned: whether the reply spin still pays when
//     the worker has to win a CPU from them.
//   insert/<store>/<keys>/<stored>: a stream of shard_map_insert calls that
//     replace stored keys' values, timed until every worker has read them all
//     (one lookup per worker at the end), beside the floor: four children on
//     plain pipes, the same five writes an insert to the child of the key's
//     shard and the same four lookups at the end; the children read each field
//     with a read of its own and keep nothing. Also beside the server's SET,
//     which waits for each reply (a shorter block of them).
//   lookup_coalesced/<store>/<keys>/<stored>: the lookup rows on a pool that
//     moves requests and replies in runs (ShardMapOptions::coalesced).
//   batch_get/<store>/<transfers>/<stored>: shard_map_get_many of batches of
//     1,024 stored keys in random order, beside the server's GET pipelined 64
//     and 16 deep (that many commands in one write, then that many replies
//     read), the same keys. Times are per entry.
//   batch_put/<store>/<transfers>/<stored>: shard_map_put_many of batches of
//     1,024 entries that replace stored keys' values, each batch followed by
//     one shard_map_get_many of a stored key on each worker, so that the time
//     runs until every worker has read the batch; beside the server's SET
//     pipelined 64 and 16 deep, every reply read. Per entry.
//     <transfers> is field (a system call a field) or coalesced
//     (ShardMapOptions::coalesced); random keys, 1,000 and (index) 1,000,000
//     stored.
//
// <store> is list (the workers scan their lists) or index (each keeps a hash
// index: ShardMapOptions::indexed); <keys> is random (8 to 16 random letters
// and digits) or shared (eight common bytes, then 1 to 8 random ones, so every
// node's first word matches). Values are 16 bytes.
//
// Contenders take turns (paired.h). Times are per operation; each ratio is
// named after what it divides by ("pipeshard/server_64"). Flags besides
// Google Benchmark's: --server=PATH (redis-server; without it the server's
// columns are left out) and --results_tsv=FILE, where one line per benchmark
// goes for bench/run's table and picture.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "bench/paired.h"
#include "bench/resp_client.h"
#include "wire/key_hash.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

constexpr std::uint64_t kShards = 4;
constexpr std::size_t kValueLength = BENCH_VALUE_LENGTH;
constexpr int kLookupsPerBlock = 100;
constexpr int kInsertsPerBlock = 4'000;
constexpr int kServerSetsPerBlock = 400;
constexpr std::size_t kLookupSequence = 1 << 14;
constexpr std::size_t kStoredCounts[] = {1'000, 100'000, 1'000'000};
constexpr std::size_t kBatch = 1'024;
constexpr std::size_t kServerDepths[] = {64, 16};
static_assert(kLookupSequence % kBatch == 0 && kBatch % 64 == 0 && kBatch % 16 == 0);

std::string g_server_binary;

enum class KeyKind { RANDOM, SHARED };

struct PoolConfig {
  bool indexed;
  KeyKind kind;
  std::size_t stored;
  bool coalesced = false;  // ShardMapOptions::coalesced.

  bool operator==(const PoolConfig&) const = default;
};

const char* kind_name(KeyKind kind) { return kind == KeyKind::RANDOM ? "random" : "shared"; }
const char* store_name(bool indexed) { return indexed ? "index" : "list"; }
const char* transfers_name(bool coalesced) { return coalesced ? "coalesced" : "field"; }

constexpr std::size_t kMostKeys = 1'000'000;

// kMostKeys keys of one kind, the same in every run; a benchmark stores a
// prefix of them.
const std::vector<std::string>& keys_of(KeyKind kind) {
  static std::array<std::vector<std::string>, 2> made;
  std::vector<std::string>& keys = made[kind == KeyKind::RANDOM ? 0 : 1];
  if (keys.empty()) {
    keys = kind == KeyKind::RANDOM ? bench_keys(kMostKeys, 1, "", 8, 16)
                                   : bench_keys(kMostKeys, 2, "sharedhd", 1, 8);
  }
  return keys;
}

std::uint64_t shard_of(std::string_view key) {
  return key_shard_of(key, kShards).value_or(0);
}

// One insert as the floor writes it, and as the stream sends it.
struct StreamEntry {
  std::string_view key;
  std::string padded_key;  // Wire bytes only.
  std::uint64_t shard;
  std::string value;
};

// The floor's child: each field with a read of its own, a lookup answered
// with a value of kValueLength bytes; nothing kept.
void floor_serve(int request_fd, int reply_fd) {
  char bytes[64];
  static const std::string kReply = bench_value(0, 'f');
  const std::uint64_t reply_length = kValueLength;
  for (;;) {
    RequestHeader header;
    std::uint64_t key_length = 0;
    std::uint64_t value_length = 0;
    if (read(request_fd, &header, sizeof header) != sizeof header ||
        read(request_fd, &key_length, 8) != 8 || key_length > sizeof bytes) {
      return;
    }
    if (header.op == OP_INSERT) {
      if (read(request_fd, &value_length, 8) != 8 || value_length > sizeof bytes ||
          read(request_fd, bytes, key_length) != static_cast<ssize_t>(key_length) ||
          read(request_fd, bytes, value_length) != static_cast<ssize_t>(value_length)) {
        return;
      }
    } else if (read(request_fd, bytes, key_length) != static_cast<ssize_t>(key_length) ||
               write(reply_fd, &reply_length, 8) != 8 ||
               write(reply_fd, kReply.data(), kValueLength) != kValueLength) {
      return;
    }
  }
}

bool floor_insert(const FloorPeer& child, const StreamEntry& entry) {
  const std::uint64_t key_length = entry.padded_key.size();
  const std::uint64_t value_length = entry.value.size();
  const RequestHeader header{OP_INSERT, 0, key_length, value_length};
  const int fd = child.request_fd;
  return write(fd, &header, sizeof header) == sizeof header && write(fd, &key_length, 8) == 8 &&
         write(fd, &value_length, 8) == 8 &&
         write(fd, entry.padded_key.data(), key_length) == static_cast<ssize_t>(key_length) &&
         write(fd, entry.value.data(), value_length) == static_cast<ssize_t>(value_length);
}

bool floor_lookup(const FloorPeer& child, std::string_view padded_key) {
  const std::uint64_t key_length = padded_key.size();
  const RequestHeader header{OP_LOOKUP, 0, key_length, 0};
  const int fd = child.request_fd;
  std::uint64_t length = 0;
  char reply[64];
  return write(fd, &header, sizeof header) == sizeof header && write(fd, &key_length, 8) == 8 &&
         write(fd, padded_key.data(), key_length) == static_cast<ssize_t>(key_length) &&
         read(child.reply_fd, &length, 8) == 8 && length == kValueLength &&
         read(child.reply_fd, reply, length) == static_cast<ssize_t>(length);
}

// A server filled with the first `stored` keys of `kind`.
struct FilledServer {
  KeyKind kind = KeyKind::RANDOM;
  std::size_t stored = 0;
  RespServer server;
  RespClient client;
};

// A filled pool, a filled server and the floor's children, kept from one
// benchmark to the next while the configuration stays the same; the server
// is handed on to the next fixture while the keys stay the same.
struct Fixture {
  PoolConfig config;
  ShardMap* map = nullptr;
  RespServer server;
  RespClient client;
  std::array<FloorPeer, kShards> floor{};
  std::array<std::string_view, kShards> drain_keys{};  // One stored key per shard.
  std::vector<StreamEntry> lookups;  // Random stored keys, for lookups.
  std::vector<StreamEntry> stream;   // The insert stream.
  // The batches' keys (those of `lookups`), and entries of the same keys with
  // fresh values of the same length, as the pool and the server take them.
  std::vector<std::string_view> batch_keys;
  std::vector<std::string> batch_values;
  std::vector<ShardEntry> batch_entries;
  std::vector<std::pair<std::string_view, std::string_view>> batch_pairs;
  std::vector<std::string_view> drain_batch;  // drain_keys, the empty ones left out.
  std::string failure;

  Fixture(PoolConfig wanted, FilledServer* reused) : config(wanted) {
    const std::vector<std::string>& keys = keys_of(config.kind);
    map = bench_pool_new_with(kShards, config.indexed, config.coalesced);
    if (map == nullptr) {
      failure = "no pool";
      return;
    }
    for (FloorPeer& child : floor) child = floor_peer_spawn(floor_serve);
    for (const FloorPeer& child : floor) {
      if (child.pid <= 0) failure = "no floor";
    }
    for (std::size_t i = 0; i < config.stored; ++i) {
      if (shard_map_insert(map, keys[i], bench_value(i, 'v')) != 1) failure = "fill failed";
      std::string_view& drain = drain_keys[shard_of(keys[i])];
      if (drain.empty()) drain = keys[i];
    }
    if (!drained()) failure = "fill failed";
    for (std::string_view key : drain_keys) {
      if (!key.empty()) drain_batch.push_back(key);
    }
    if (reused != nullptr && reused->kind == config.kind && reused->stored == config.stored &&
        reused->client.fd >= 0) {
      server = reused->server;
      client = std::move(reused->client);
      reused->server = RespServer{};
      reused->client = RespClient{};
    } else if (!g_server_binary.empty()) {
      server = resp_server_start(g_server_binary);
      client = resp_client_connect(server.socket_path);
      std::vector<std::string> values;
      std::vector<std::pair<std::string_view, std::string_view>> pairs;
      values.reserve(config.stored);
      pairs.reserve(config.stored);
      for (std::size_t i = 0; i < config.stored; ++i) {
        values.push_back(bench_value(i, 'v'));
        pairs.emplace_back(keys[i], values.back());
      }
      if (client.fd < 0 || !resp_fill(client, pairs)) failure = "server failed";
    }
    std::mt19937_64 random(3);
    std::uniform_int_distribution<std::size_t> pick(0, config.stored - 1);
    for (std::size_t i = 0; i < kLookupSequence; ++i) {
      const std::string_view key = keys[pick(random)];
      lookups.push_back({key, bench_wire_key(key), shard_of(key), {}});
      batch_keys.push_back(key);
      batch_values.push_back(bench_value(i, 'b'));
    }
    for (std::size_t i = 0; i < kLookupSequence; ++i) {
      batch_entries.push_back({batch_keys[i], batch_values[i]});
      batch_pairs.emplace_back(batch_keys[i], batch_values[i]);
    }
    for (std::size_t i = 0; i < kInsertsPerBlock; ++i) {
      const std::string_view key = keys[pick(random)];
      stream.push_back({key, bench_wire_key(key), shard_of(key), bench_value(i, 'w')});
    }
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    resp_client_close(client);
    resp_server_stop(server);
    for (FloorPeer& child : floor) floor_peer_release(child);
    release_pool(map);
  }

  // Waits until every worker has read every request sent so far.
  bool drained() const {
    for (std::string_view key : drain_keys) {
      if (key.empty()) continue;
      const std::optional<ByteBuffer> reply = shard_map_lookup(map, key);
      if (!reply || reply->size != kValueLength) return false;
    }
    return true;
  }
  // The same with one batch: every worker's reply in flight together.
  bool batch_drained(std::vector<ShardResult>& results) const {
    results.resize(drain_batch.size());
    if (shard_map_get_many(map, drain_batch, results) != ShardError::NONE) return false;
    for (const ShardResult& result : results) {
      if (!result.found || result.value.size != kValueLength) return false;
    }
    return true;
  }
  bool floor_drained() const {
    for (std::size_t shard = 0; shard < kShards; ++shard) {
      if (!drain_keys[shard].empty() && !floor_lookup(floor[shard], bench_wire_key(drain_keys[shard]))) {
        return false;
      }
    }
    return true;
  }
};

std::unique_ptr<Fixture> g_fixture;

Fixture* fixture_for(PoolConfig config) {
  if (!g_fixture || !(g_fixture->config == config)) {
    // The old pool goes before the new one is filled; its server, filled
    // with the same keys, stays for the new one.
    FilledServer kept;
    if (g_fixture) {
      kept.kind = g_fixture->config.kind;
      kept.stored = g_fixture->config.stored;
      kept.server = g_fixture->server;
      kept.client = std::move(g_fixture->client);
      g_fixture->server = RespServer{};
      g_fixture->client = RespClient{};
    }
    g_fixture.reset();
    g_fixture = std::make_unique<Fixture>(config, &kept);
    resp_client_close(kept.client);
    resp_server_stop(kept.server);
  }
  return g_fixture.get();
}

// One line of the results table.
struct ResultRow {
  std::string operation;
  PoolConfig config;
  double pipeshard;
  double server;  // NaN where not measured.
  double floor;
  double no_spin = NAN;  // Lookups with the reply spin off, where it was on.
  double server_16 = NAN;  // Batches: the server pipelined 16 and 64 deep.
  double server_64 = NAN;
};
std::vector<ResultRow> g_rows;

// Two child processes that spin for as long as this lives (or this process).
class BusyProcesses {
 public:
  BusyProcesses() {
    for (pid_t& pid : pids_) {
      pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
    }
  }
  ~BusyProcesses() {
    for (const pid_t pid : pids_) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  bool running() const { return pids_[0] > 0 && pids_[1] > 0; }

 private:
  std::array<pid_t, 2> pids_{};
};

void lookups(benchmark::State& state, PoolConfig config, bool loaded) {
  Fixture* fixture = fixture_for(config);
  if (!fixture->failure.empty()) return state.SkipWithError(fixture->failure.c_str());
  std::unique_ptr<BusyProcesses> busy;
  if (loaded) {
    busy = std::make_unique<BusyProcesses>();
    if (!busy->running()) return state.SkipWithError("no busy processes");
  }
  const auto take = [fixture](std::size_t& cursor) -> const StreamEntry& {
    const StreamEntry& entry = fixture->lookups[cursor];
    cursor = (cursor + 1) % fixture->lookups.size();
    return entry;
  };
  std::size_t server_cursor = 0;
  std::size_t floor_cursor = 0;
  std::size_t pipeshard_cursor = 0;
  std::vector<Contender> contenders;
  if (fixture->client.fd >= 0) {
    contenders.push_back({"server", [&] {
                            for (int i = 0; i < kLookupsPerBlock; ++i) {
                              if (resp_get(fixture->client, take(server_cursor).key) !=
                                  static_cast<std::int64_t>(kValueLength)) {
                                return false;
                              }
                            }
                            return true;
                          }});
  }
  contenders.push_back({"floor", [&] {
                          for (int i = 0; i < kLookupsPerBlock; ++i) {
                            const StreamEntry& entry = take(floor_cursor);
                            if (!floor_lookup(fixture->floor[entry.shard], entry.padded_key)) {
                              return false;
                            }
                          }
                          return true;
                        }});
  const auto pipeshard_block = [&](std::size_t& cursor) {
    for (int i = 0; i < kLookupsPerBlock; ++i) {
      const std::optional<ByteBuffer> reply = shard_map_lookup(fixture->map, take(cursor).key);
      if (!reply || reply->size != kValueLength) return false;
    }
    return true;
  };
  contenders.push_back({"pipeshard", [&] { return pipeshard_block(pipeshard_cursor); }});
  // Where the pool spins on its replies, the same lookups with the spin off,
  // by turns with the rest: what the spin is worth here.
  const std::int64_t spin_ns = fixture->map->workers[0]->reply_spin_ns;
  std::size_t no_spin_cursor = 0;
  if (spin_ns != 0) {
    contenders.push_back({"pipeshard_no_spin", [&] {
                            const auto set_spin = [&](std::int64_t ns) {
                              for (std::uint64_t i = 0; i < kShards; ++i) {
                                fixture->map->workers[i]->reply_spin_ns = ns;
                              }
                            };
                            set_spin(0);
                            const bool done = pipeshard_block(no_spin_cursor);
                            set_spin(spin_ns);
                            return done;
                          }});
  }
  // The counts start afresh; what the record has learned stays.
  for (std::uint64_t i = 0; i < kShards; ++i) {
    detail::ReadSpin& spin = fixture->map->workers[i]->reply_spin;
    spin.hits = spin.misses = spin.skipped = 0;
  }
  const std::vector<double> typical =
      run_paired(state, contenders, kLookupsPerBlock, benchmark::kMicrosecond);
  if (typical.empty()) return;
  // How the spins of the pipeshard contender's waits fared (the others do
  // not spin): caught the reply, ran out, or were skipped, per lookup.
  detail::ReadSpin spins;
  for (std::uint64_t i = 0; i < kShards; ++i) {
    const detail::ReadSpin& worker = fixture->map->workers[i]->reply_spin;
    spins.hits += worker.hits;
    spins.misses += worker.misses;
    spins.skipped += worker.skipped;
  }
  const double waits = static_cast<double>(state.iterations()) * kLookupsPerBlock;
  state.counters["spin_hit"] = static_cast<double>(spins.hits) / waits;
  state.counters["spin_miss"] = static_cast<double>(spins.misses) / waits;
  state.counters["spin_skip"] = static_cast<double>(spins.skipped) / waits;
  const std::size_t at = fixture->client.fd >= 0 ? 1 : 0;  // The floor's place.
  const double server = at == 1 ? typical[0] : NAN;
  const double no_spin = spin_ns != 0 ? typical[at + 2] : NAN;
  const char* operation = loaded ? "lookup_loaded" : config.coalesced ? "lookup_coalesced" : "lookup";
  g_rows.push_back({operation, config, typical[at + 1], server, typical[at], no_spin});
  // The contenders' ratios to the first are paired.h's; these are the rest.
  if (at == 1) state.counters["pipeshard/floor"] = typical[at + 1] / typical[at];
  if (spin_ns != 0) state.counters["pipeshard/pipeshard_no_spin"] = typical[at + 1] / no_spin;
}

void inserts(benchmark::State& state, PoolConfig config) {
  Fixture* fixture = fixture_for(config);
  if (!fixture->failure.empty()) return state.SkipWithError(fixture->failure.c_str());
  std::vector<Contender> contenders;
  contenders.push_back({"floor", [fixture] {
                          for (const StreamEntry& entry : fixture->stream) {
                            if (!floor_insert(fixture->floor[entry.shard], entry)) return false;
                          }
                          return fixture->floor_drained();
                        }});
  contenders.push_back({"pipeshard", [fixture] {
                          for (const StreamEntry& entry : fixture->stream) {
                            if (shard_map_insert(fixture->map, entry.key, entry.value) != 1) {
                              return false;
                            }
                          }
                          return fixture->drained();
                        }});
  if (fixture->client.fd >= 0) {
    contenders.push_back({"server",
                          [fixture] {
                            for (int i = 0; i < kServerSetsPerBlock; ++i) {
                              const StreamEntry& entry =
                                  fixture->stream[static_cast<std::size_t>(i)];
                              if (!resp_set(fixture->client, entry.key, entry.value)) return false;
                            }
                            return true;
                          },
                          kServerSetsPerBlock});
  }
  const std::vector<double> typical =
      run_paired(state, contenders, kInsertsPerBlock, benchmark::kMicrosecond);
  if (typical.empty()) return;
  const double server = typical.size() == 3 ? typical[2] : NAN;
  g_rows.push_back({"insert", config, typical[1], server, typical[0]});
  if (!std::isnan(server)) state.counters["pipeshard/server"] = typical[1] / server;
}

// A block of one batch of kBatch entries for pipeshard, and the same entries
// in kBatch / depth pipelines of the server's for each depth.
void batches(benchmark::State& state, PoolConfig config, bool put) {
  Fixture* fixture = fixture_for(config);
  if (!fixture->failure.empty()) return state.SkipWithError(fixture->failure.c_str());
  const auto next = [](std::size_t& cursor) {
    const std::size_t at = cursor;
    cursor = (cursor + kBatch) % kLookupSequence;
    return at;
  };
  std::vector<Contender> contenders;
  std::array<std::size_t, std::size(kServerDepths)> server_cursors{};
  if (fixture->client.fd >= 0) {
    for (std::size_t d = 0; d < std::size(kServerDepths); ++d) {
      const std::size_t depth = kServerDepths[d];
      contenders.push_back({"server_" + std::to_string(depth), [fixture, put, depth, &next,
                                                                 &cursor = server_cursors[d]] {
                              const std::size_t at = next(cursor);
                              for (std::size_t i = at; i < at + kBatch; i += depth) {
                                const bool done =
                                    put ? resp_set_pipelined(
                                              fixture->client,
                                              std::span(fixture->batch_pairs).subspan(i, depth))
                                        : resp_get_pipelined(
                                              fixture->client,
                                              std::span(fixture->batch_keys).subspan(i, depth),
                                              kValueLength) == static_cast<std::int64_t>(depth);
                                if (!done) return false;
                              }
                              return true;
                            }});
    }
  }
  std::size_t pipeshard_cursor = 0;
  std::vector<ShardError> errors(kBatch);
  std::vector<ShardResult> results(kBatch);
  std::vector<ShardResult> drain_results;
  contenders.push_back({"pipeshard", [&] {
                          const std::size_t at = next(pipeshard_cursor);
                          if (put) {
                            return shard_map_put_many(
                                       fixture->map,
                                       std::span(fixture->batch_entries).subspan(at, kBatch),
                                       errors) == ShardError::NONE &&
                                   fixture->batch_drained(drain_results);
                          }
                          if (shard_map_get_many(fixture->map,
                                                 std::span(fixture->batch_keys).subspan(at, kBatch),
                                                 results) != ShardError::NONE) {
                            return false;
                          }
                          for (const ShardResult& result : results) {
                            if (!result.found || result.value.size != kValueLength) return false;
                          }
                          return true;
                        }});
  const std::vector<double> typical = run_paired(state, contenders, kBatch, benchmark::kMicrosecond);
  if (typical.empty()) return;
  ResultRow row{put ? "batch_put" : "batch_get", config, typical.back(), NAN, NAN};
  if (typical.size() == 3) {
    row.server_64 = typical[0];
    row.server_16 = typical[1];
    state.counters["pipeshard/server_16"] = row.pipeshard / row.server_16;
  }
  g_rows.push_back(row);
}

const bool registered = [] {
  std::vector<PoolConfig> configs;
  for (const bool indexed : {false, true}) {
    for (const KeyKind kind : {KeyKind::RANDOM, KeyKind::SHARED}) {
      for (const std::size_t stored : kStoredCounts) {
        // A list of a million keys takes minutes to fill and to scan.
        if (!indexed && stored > 100'000) continue;
        configs.push_back({indexed, kind, stored});
      }
    }
  }
  for (const PoolConfig& config : configs) {
    const std::string suffix = std::string(store_name(config.indexed)) + "/" +
                               kind_name(config.kind) + "/" + std::to_string(config.stored);
    for (const bool loaded : {false, true}) {
      benchmark::RegisterBenchmark(((loaded ? "lookup_loaded/" : "lookup/") + suffix).c_str(), lookups,
                                   config, loaded)
          ->UseManualTime()
          ->Iterations(25)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("insert/" + suffix).c_str(), inserts, config)
        ->UseManualTime()
        ->Iterations(7)
        ->Unit(benchmark::kMillisecond);
    // Batches, a field a call and then coalesced, whose pool comes next and
    // takes over this one's server.
    if (config.kind != KeyKind::RANDOM || (config.stored != 1'000 && config.stored != kMostKeys)) {
      continue;
    }
    PoolConfig coalesced = config;
    coalesced.coalesced = true;
    for (const PoolConfig& batch_config : {config, coalesced}) {
      const std::string batch_suffix = std::string(store_name(batch_config.indexed)) + "/" +
                                       transfers_name(batch_config.coalesced) + "/" +
                                       std::to_string(batch_config.stored);
      if (batch_config.coalesced) {
        benchmark::RegisterBenchmark(("lookup_coalesced/" + suffix).c_str(), lookups, batch_config, false)
            ->UseManualTime()
            ->Iterations(25)
            ->Unit(benchmark::kMillisecond);
      }
      for (const bool put : {false, true}) {
        benchmark::RegisterBenchmark(((put ? "batch_put/" : "batch_get/") + batch_suffix).c_str(), batches,
                                     batch_config, put)
            ->UseManualTime()
            ->Iterations(25)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

void write_rows(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  const int cpus = allowed_cpus();
  const auto us = [](double seconds) {
    char text[32] = "-";
    if (!std::isnan(seconds)) std::snprintf(text, sizeof text, "%.3f", seconds * 1e6);
    return std::string(text);
  };
  // Times in microseconds; "-" where a contender was not measured.
  std::fprintf(out,
               "operation\tstore\tkeys\tstored\tcpus\tpipeshard_us\tserver_us\tfloor_us"
               "\tno_spin_us\ttransfers\tserver_16_us\tserver_64_us\n");
  for (const ResultRow& row : g_rows) {
    std::fprintf(out, "%s\t%s\t%s\t%zu\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.operation.c_str(),
                 store_name(row.config.indexed), kind_name(row.config.kind), row.config.stored,
                 cpus, us(row.pipeshard).c_str(), us(row.server).c_str(), us(row.floor).c_str(),
                 us(row.no_spin).c_str(), transfers_name(row.config.coalesced),
                 us(row.server_16).c_str(), us(row.server_64).c_str());
  }
  std::fclose(out);
}

}  // namespace

int pool_bench_main(int argc, char** argv) {
  g_server_binary = take_flag(argc, argv, "server");
  const std::string results = take_flag(argc, argv, "results_tsv");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_fixture.reset();  // Ends the last pool, server and floor.
  if (!results.empty()) write_rows(results);
  return 0;
}

}  // namespace pipeshard

int main(int argc, char** argv) { return pipeshard::pool_bench_main(argc, argv); }
