// The engine as a program that links the package sees it: nothing but
// pipeshard::Pool (shard_map/pool.h) and its options, waits, entries and
// results, so that this same file also builds against an earlier library with
// the same Pool (bench/build_engine_bench), for figures from before a change.
// Every row sets the pool beside its contenders by turns (paired.h):
//
//   single/<options>: Pool::get of a stored key, one at a time, 1,000 keys
//     stored with 16-byte values, in random order; <options> is default (a
//     pool opened with {}) or indexed_coalesced (indexed and coalesced set
//     explicitly). Beside the floor, a child on two plain pipes: this process
//     writes the bytes of a lookup's request with one call and reads a reply
//     of a worker's reply's bytes with one; the child reads the request with
//     one call and writes the reply with one. And beside the server's GET,
//     one request in flight. µs a lookup.
//   value/<size>/<put|get>/<single|batch>: MB/s of value bytes through a
//     default pool, values of 4 KiB to 16 MiB, 16 MiB of them a block (at
//     least two values): single is one Pool::put or Pool::get at a time,
//     batch one put_many or get_many of the whole block. A put block is timed
//     until every worker has taken it (one get to each worker at the end).
//     Beside the floor: the same bytes through one plain pipe between this
//     process and a child, each value with one write, timed until the reader
//     has read them all (puts: the child reads and answers with a byte when
//     it has the block; gets: the child writes the block when asked by a
//     byte). And beside the server's SET or GET of the same values from one
//     client: one at a time for single, the whole block pipelined for batch.
//   threads/<n>: lookups a second of random stored keys (100,000 stored,
//     default options) from n threads sharing one Pool for a fixed time,
//     beside the same pool behind a std::mutex taken around each get, and
//     beside the server with n clients, a connection each, one request in
//     flight each. Only answered lookups count; a pool that answers BUSY to a
//     second caller (a library from before threads could share a pool)
//     has its busy answers counted apart (busy/s), not as lookups.
//
// Flags besides Google Benchmark's: --server=PATH (redis-server; without it
// the server's columns are left out), --results_tsv=FILE (one line a row, for
// bench/run and bench/report), --blocks=N (blocks of each contender a row,
// instead of each row's own count), --thread_seconds=S (how long each
// contender's block of a threads row runs; 0.5 unless given) and
// --thread_wait_ms=MS (the ShardWait timeout of the threads rows' gets,
// 10,000 unless given; -1 waits as long as the worker lives).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_common.h"
#include "bench/paired.h"
#include "bench/resp_client.h"
#include "shard_map/pool.h"

namespace pipeshard {
namespace {

std::string g_server_binary;
double g_thread_seconds = 0.5;
int g_blocks = 0;  // 0: each row's own count.
// How long a get of the threads rows waits (--thread_wait_ms; negative: as
// long as the worker lives, the default wait), so that a call whose answer
// never comes ends its row with an error rather than stalling the run.
ShardWait g_thread_wait{std::chrono::seconds(10)};

// One line of the results file. NaN where a contender was not measured.
struct ResultRow {
  std::string name;
  const char* unit;
  double pipeshard;
  double floor = NAN;
  double server = NAN;
  double mutex = NAN;
  double busy = NAN;
};
std::vector<ResultRow> g_rows;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, std::span<char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The server and its clients, stopped with this.
struct Server {
  RespServer process;
  std::vector<RespClient> clients;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    for (RespClient& client : clients) resp_client_close(client);
    resp_server_stop(process);
  }
  // Starts the server with `count` clients, unless there is none to start.
  // False when it was asked for and did not start.
  bool start(std::size_t count) {
    if (g_server_binary.empty()) return true;
    process = resp_server_start(g_server_binary);
    if (process.pid <= 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(resp_client_connect(process.socket_path));
      if (clients.back().fd < 0) return false;
    }
    return true;
  }
  bool running() const { return !clients.empty(); }
};

// Stores every key with its value (`values` holds one value for all, or one
// a key), in batches; false on any failure.
bool fill_pool(Pool& pool, const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  constexpr std::size_t kBatch = 4'096;
  std::vector<ShardEntry> entries;
  std::vector<ShardError> errors;
  for (std::size_t at = 0; at < keys.size(); at += kBatch) {
    entries.clear();
    for (std::size_t i = at; i < std::min(keys.size(), at + kBatch); ++i) {
      entries.push_back({keys[i], values.size() == 1 ? values[0] : values[i]});
    }
    errors.resize(entries.size());
    if (pool.put_many(entries, errors) != ShardError::NONE) return false;
  }
  return true;
}

bool fill_server(Server& server, const std::vector<std::string>& keys,
                 const std::vector<std::string>& values) {
  if (!server.running()) return true;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    pairs.emplace_back(keys[i], values.size() == 1 ? values[0] : values[i]);
  }
  // Large values go a few to a write, so that a command stays modest.
  const std::size_t batch = std::max<std::size_t>(1, (std::size_t{16} << 20) / (values[0].size() + 1));
  return resp_fill(server.clients[0], pairs, std::min<std::size_t>(batch, 1000));
}

// Positions into a list of `count`, drawn at random, the same every run.
std::vector<std::size_t> random_order(std::size_t count, std::size_t length, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  std::vector<std::size_t> order(length);
  for (std::size_t& at : order) at = pick(random);
  return order;
}

// ---------------------------------------------------------------------------
// single/<options>
// ---------------------------------------------------------------------------

constexpr std::size_t kSingleStored = 1'000;
constexpr int kSingleLookupsPerBlock = 200;

// The floor's child for single lookups: takes each request with one read (the
// parent writes it with one call and waits for the reply, so one read has it
// all) and answers with one write of a reply as long as a worker's for a
// BENCH_VALUE_LENGTH-byte value: the value's length, then its bytes.
void single_floor_serve(int request_fd, int reply_fd) {
  char request[4096];
  char reply[sizeof(std::uint64_t) + BENCH_VALUE_LENGTH] = {};
  const std::uint64_t length = BENCH_VALUE_LENGTH;
  std::memcpy(reply, &length, sizeof length);
  for (;;) {
    if (read(request_fd, request, sizeof request) <= 0) return;
    if (write(reply_fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
  }
}

struct SingleFixture {
  // The floor's child first, so that it holds none of the pools' pipes.
  FloorPeer floor = floor_peer_spawn(single_floor_serve);
  // The default pool, and one opened with indexed and coalesced set.
  std::optional<Pool> pools[2];
  Server server;
  std::vector<std::string> keys = bench_keys(kSingleStored, 1, "", 8, 16);
  std::vector<std::string> requests;  // Each key's lookup request's bytes.
  std::vector<std::size_t> order = random_order(kSingleStored, 1 << 14, 11);
  std::string failure;

  SingleFixture() {
    ShardMapOptions explicit_options;
    explicit_options.indexed = true;
    explicit_options.coalesced = true;
    pools[0] = Pool::open({});
    pools[1] = Pool::open(explicit_options);
    std::vector<std::string> values;
    for (std::size_t i = 0; i < keys.size(); ++i) values.push_back(bench_value(i, 'v'));
    for (const std::string& key : keys) requests.push_back(bench_lookup_request(key));
    if (!pools[0] || !pools[1]) failure = "no pool";
    else if (!fill_pool(*pools[0], keys, values) || !fill_pool(*pools[1], keys, values)) failure = "fill failed";
    else if (floor.pid <= 0) failure = "no floor";
    else if (!server.start(1) || !fill_server(server, keys, values)) failure = "server failed";
  }
  SingleFixture(const SingleFixture&) = delete;
  SingleFixture& operator=(const SingleFixture&) = delete;
  ~SingleFixture() { floor_peer_release(floor); }
};

// Each kind of row keeps its processes for the rows of its kind that follow
// it, and ends the other kinds' (rows run in the order they were registered).
std::unique_ptr<SingleFixture> g_single;
struct ValueFixture;
std::unique_ptr<ValueFixture> g_value;
struct ThreadsFixture;
std::unique_ptr<ThreadsFixture> g_threads;
void release_fixtures();

// The fixture in `slot`; made afresh, the other kinds' ended first, unless
// one is there that `fits`.
template <typename Fixture, typename... Args>
Fixture& fixture_in(std::unique_ptr<Fixture>& slot, bool fits, const Args&... args) {
  if (!slot || !fits) {
    release_fixtures();
    slot = std::make_unique<Fixture>(args...);
  }
  return *slot;
}

void single_lookups(benchmark::State& state, const std::string& name, std::size_t options) {
  SingleFixture& fixture = fixture_in(g_single, true);
  if (!fixture.failure.empty()) return state.SkipWithError(fixture.failure.c_str());
  const auto take = [&fixture](std::size_t& cursor) {
    const std::size_t at = fixture.order[cursor];
    cursor = (cursor + 1) % fixture.order.size();
    return at;
  };
  std::size_t floor_cursor = 0;
  std::size_t server_cursor = 0;
  std::size_t pool_cursor = 0;
  std::vector<Contender> contenders;
  contenders.push_back({"floor", [&] {
                          char reply[sizeof(std::uint64_t) + BENCH_VALUE_LENGTH];
                          for (int i = 0; i < kSingleLookupsPerBlock; ++i) {
                            const std::string& request = fixture.requests[take(floor_cursor)];
                            if (write(fixture.floor.request_fd, request.data(), request.size()) !=
                                    static_cast<ssize_t>(request.size()) ||
                                read(fixture.floor.reply_fd, reply, sizeof reply) !=
                                    static_cast<ssize_t>(sizeof reply)) {
                              return false;
                            }
                          }
                          return true;
                        }});
  if (fixture.server.running()) {
    contenders.push_back({"server", [&] {
                            for (int i = 0; i < kSingleLookupsPerBlock; ++i) {
                              if (resp_get(fixture.server.clients[0],
                                           fixture.keys[take(server_cursor)]) !=
                                  static_cast<std::int64_t>(BENCH_VALUE_LENGTH)) {
                                return false;
                              }
                            }
                            return true;
                          }});
  }
  Pool& pool = *fixture.pools[options];
  contenders.push_back({"pipeshard", [&] {
                          for (int i = 0; i < kSingleLookupsPerBlock; ++i) {
                            const ShardResult got = pool.get(fixture.keys[take(pool_cursor)]);
                            if (got.error != ShardError::NONE || !got.found ||
                                got.value.size != BENCH_VALUE_LENGTH) {
                              return false;
                            }
                          }
                          return true;
                        }});
  const std::vector<double> typical =
      run_paired(state, contenders, kSingleLookupsPerBlock, benchmark::kMicrosecond);
  if (typical.empty()) return;
  ResultRow row{name, "us", typical.back() * 1e6, typical[0] * 1e6};
  if (fixture.server.running()) {
    row.server = typical[1] * 1e6;
    state.counters["pipeshard/server"] = row.pipeshard / row.server;
  }
  g_rows.push_back(row);
}

// ---------------------------------------------------------------------------
// value/<size>/<put|get>/<single|batch>
// ---------------------------------------------------------------------------

constexpr std::size_t kValueBlockBytes = std::size_t{16} << 20;

// The value size and the values a block of the floor's children; set before
// they are forked.
std::size_t g_floor_value_size = 0;
std::size_t g_floor_values = 0;

// The floor's reader: reads a block's values, each into place, and answers
// with one byte once it has them all.
void value_floor_sink(int request_fd, int reply_fd) {
  std::vector<char> value(g_floor_value_size);
  for (;;) {
    for (std::size_t i = 0; i < g_floor_values; ++i) {
      if (!read_all(request_fd, value)) return;
    }
    const char done = 1;
    if (write(reply_fd, &done, 1) != 1) return;
  }
}

// The floor's writer: asked by a byte, writes a block's values, each with one
// call.
void value_floor_source(int request_fd, int reply_fd) {
  const std::string value(g_floor_value_size, 'f');
  for (;;) {
    char ask;
    if (read(request_fd, &ask, 1) != 1) return;
    for (std::size_t i = 0; i < g_floor_values; ++i) {
      if (!write_all(reply_fd, value)) return;
    }
  }
}

// A floor child for values of `size` bytes, `count` a block.
FloorPeer value_floor_spawn(std::size_t size, std::size_t count, void (*serve)(int, int)) {
  g_floor_value_size = size;
  g_floor_values = count;
  return floor_peer_spawn(serve);
}

struct ValueFixture {
  std::size_t size;
  std::size_t count;  // Values a block.
  // The floor's children first, so that they hold none of the pool's pipes.
  FloorPeer sink = value_floor_spawn(size, count, value_floor_sink);
  FloorPeer source = value_floor_spawn(size, count, value_floor_source);
  std::optional<Pool> pool = Pool::open({});
  Server server;
  std::vector<std::string> keys;
  std::vector<std::string> values;  // One, the same for every key.
  std::vector<ShardEntry> entries;
  std::vector<std::string_view> key_views;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::vector<std::string> drain_keys;  // One on each worker, a short value each.
  std::string failure;

  explicit ValueFixture(std::size_t value_size)
      : size(value_size), count(std::max<std::size_t>(2, kValueBlockBytes / value_size)) {
    keys = bench_keys(count, 5, "value", 4, 8);
    std::string value(size, '\0');
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + i % 26);
    values.push_back(std::move(value));
    for (const std::string& key : keys) {
      entries.push_back({key, values[0]});
      key_views.push_back(key);
      pairs.emplace_back(key, values[0]);
    }
    if (!pool) {
      failure = "no pool";
      return;
    }
    for (std::uint64_t shard = 0; shard < pool->shard_count(); ++shard) {
      for (int i = 0;; ++i) {
        std::string key = "drain" + std::to_string(i);
        if (pool->shard_of(key) != shard) continue;
        if (pool->put(key, "d").error != ShardError::NONE) failure = "fill failed";
        drain_keys.push_back(std::move(key));
        break;
      }
    }
    if (!fill_pool(*pool, keys, values)) failure = "fill failed";
    else if (sink.pid <= 0 || source.pid <= 0) failure = "no floor";
    else if (!server.start(1) || !fill_server(server, keys, values)) failure = "server failed";
  }
  ValueFixture(const ValueFixture&) = delete;
  ValueFixture& operator=(const ValueFixture&) = delete;
  ~ValueFixture() {
    floor_peer_release(sink);
    floor_peer_release(source);
  }

  // True once every worker has answered a get: each has taken every put
  // sent to it before.
  bool drained() {
    for (const std::string& key : drain_keys) {
      const ShardResult got = pool->get(key);
      if (got.error != ShardError::NONE || !got.found) return false;
    }
    return true;
  }
  bool has(const ShardResult& got) const {
    return got.error == ShardError::NONE && got.found && got.value.size == size;
  }
};

void values_through(benchmark::State& state, const std::string& name, std::size_t size, bool put,
                    bool batch) {
  ValueFixture& fixture = fixture_in(g_value, g_value && g_value->size == size, size);
  if (!fixture.failure.empty()) return state.SkipWithError(fixture.failure.c_str());
  std::vector<Contender> contenders;
  std::vector<char> floor_value(size);
  contenders.push_back({"floor", [&] {
                          if (put) {
                            for (std::size_t i = 0; i < fixture.count; ++i) {
                              if (!write_all(fixture.sink.request_fd, fixture.values[0])) return false;
                            }
                            char done;
                            return read(fixture.sink.reply_fd, &done, 1) == 1;
                          }
                          const char ask = 1;
                          if (write(fixture.source.request_fd, &ask, 1) != 1) return false;
                          for (std::size_t i = 0; i < fixture.count; ++i) {
                            if (!read_all(fixture.source.reply_fd, floor_value)) return false;
                          }
                          return true;
                        }});
  if (fixture.server.running()) {
    RespClient& client = fixture.server.clients[0];
    contenders.push_back({"server", [&] {
                            if (batch) {
                              return put ? resp_set_pipelined(client, fixture.pairs)
                                         : resp_get_pipelined(client, fixture.key_views, size) ==
                                               static_cast<std::int64_t>(fixture.count);
                            }
                            for (const std::string& key : fixture.keys) {
                              const bool done =
                                  put ? resp_set(client, key, fixture.values[0])
                                      : resp_get(client, key) == static_cast<std::int64_t>(size);
                              if (!done) return false;
                            }
                            return true;
                          }});
  }
  Pool& pool = *fixture.pool;
  std::vector<ShardError> errors(fixture.count);
  std::vector<ShardResult> results(fixture.count);
  contenders.push_back({"pipeshard", [&] {
                          if (put && batch) {
                            return pool.put_many(fixture.entries, errors) == ShardError::NONE &&
                                   fixture.drained();
                          }
                          if (put) {
                            for (const std::string& key : fixture.keys) {
                              if (pool.put(key, fixture.values[0]).error != ShardError::NONE) return false;
                            }
                            return fixture.drained();
                          }
                          if (batch) {
                            if (pool.get_many(fixture.key_views, results) != ShardError::NONE) return false;
                            return std::all_of(results.begin(), results.end(),
                                               [&](const ShardResult& got) { return fixture.has(got); });
                          }
                          for (const std::string& key : fixture.keys) {
                            if (!fixture.has(pool.get(key))) return false;
                          }
                          return true;
                        }});
  const std::vector<double> typical =
      run_paired(state, contenders, fixture.count, benchmark::kMicrosecond);
  if (typical.empty()) return;
  const auto megabytes_a_second = [size](double seconds_a_value) {
    return static_cast<double>(size) / seconds_a_value / 1e6;
  };
  ResultRow row{name, "MB/s", megabytes_a_second(typical.back()),
                megabytes_a_second(typical[0])};
  state.counters["pipeshard_MB/s"] = row.pipeshard;
  state.counters["floor_MB/s"] = row.floor;
  if (fixture.server.running()) {
    row.server = megabytes_a_second(typical[1]);
    state.counters["server_MB/s"] = row.server;
  }
  g_rows.push_back(row);
}

// ---------------------------------------------------------------------------
// threads/<n>
// ---------------------------------------------------------------------------

constexpr std::size_t kThreadsStored = 100'000;
constexpr std::size_t kMostThreads = 8;

struct ThreadsFixture {
  std::optional<Pool> pool = Pool::open({});
  Server server;
  std::vector<std::string> keys = bench_keys(kThreadsStored, 3, "", 8, 16);
  std::vector<std::size_t> order = random_order(kThreadsStored, 1 << 16, 13);
  std::string failure;

  ThreadsFixture() {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < keys.size(); ++i) values.push_back(bench_value(i, 'v'));
    if (!pool) failure = "no pool";
    else if (!fill_pool(*pool, keys, values)) failure = "fill failed";
    else if (!server.start(kMostThreads) || !fill_server(server, keys, values)) failure = "server failed";
  }
  ThreadsFixture(const ThreadsFixture&) = delete;
  ThreadsFixture& operator=(const ThreadsFixture&) = delete;
};

enum class Answer : std::uint8_t { FOUND, BUSY, FAILED };

struct ThreadCounts {
  double found_a_second = 0;
  double busy_a_second = 0;
  bool failed = false;
};

// Runs `ask(thread, key)` on `threads` threads at once, each through the
// random keys from its own place on, for g_thread_seconds; counts the
// answers.
ThreadCounts run_threads(const ThreadsFixture& fixture, std::size_t threads,
                         const std::function<Answer(std::size_t, std::string_view)>& ask) {
  std::atomic<bool> go = false;
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> found = 0;
  std::atomic<std::uint64_t> busy = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      go.wait(false);
      std::uint64_t my_found = 0;
      std::uint64_t my_busy = 0;
      std::size_t cursor = t * fixture.order.size() / threads;
      while (!stop.load(std::memory_order_relaxed)) {
        const Answer answer = ask(t, fixture.keys[fixture.order[cursor]]);
        if (answer == Answer::FAILED) {
          failed = true;
          break;
        }
        if (answer == Answer::FOUND) {
          ++my_found;
          cursor = (cursor + 1) % fixture.order.size();
        } else {
          ++my_busy;
        }
      }
      found += my_found;
      busy += my_busy;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  go.notify_all();
  std::this_thread::sleep_for(std::chrono::duration<double>(g_thread_seconds));
  stop = true;
  for (std::thread& thread : running) thread.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {static_cast<double>(found) / took.count(), static_cast<double>(busy) / took.count(), failed};
}

Answer pool_answer(const ShardResult& got) {
  if (got.error == ShardError::BUSY) return Answer::BUSY;
  return got.error == ShardError::NONE && got.found && got.value.size == BENCH_VALUE_LENGTH ? Answer::FOUND
                                                                                            : Answer::FAILED;
}

// Each benchmark iteration runs one block of each contender, starting with
// a different one each time (as run_paired does; its blocks are a fixed
// time here, not a fixed count). Figures are medians over the blocks.
void threads_lookups(benchmark::State& state, const std::string& name, std::size_t threads) {
  ThreadsFixture& fixture = fixture_in(g_threads, true);
  if (!fixture.failure.empty()) return state.SkipWithError(fixture.failure.c_str());
  Pool& pool = *fixture.pool;
  std::mutex mutex;
  struct Runner {
    const char* name;
    std::function<Answer(std::size_t, std::string_view)> ask;
  };
  std::vector<Runner> runners;
  runners.push_back({"pipeshard", [&](std::size_t, std::string_view key) {
                       return pool_answer(pool.get(key, g_thread_wait));
                     }});
  runners.push_back({"mutex", [&](std::size_t, std::string_view key) {
                       const std::lock_guard<std::mutex> hold(mutex);
                       return pool_answer(pool.get(key, g_thread_wait));
                     }});
  if (fixture.server.running()) {
    runners.push_back({"server", [&](std::size_t thread, std::string_view key) {
                         return resp_get(fixture.server.clients[thread], key) ==
                                        static_cast<std::int64_t>(BENCH_VALUE_LENGTH)
                                    ? Answer::FOUND
                                    : Answer::FAILED;
                       }});
  }
  std::vector<std::vector<double>> rates(runners.size());
  std::vector<double> busy;
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t turn = 0; turn < runners.size(); ++turn) {
      const std::size_t index = (first + turn) % runners.size();
      const ThreadCounts counts = run_threads(fixture, threads, runners[index].ask);
      if (counts.failed) {
        return state.SkipWithError(
            (std::string(runners[index].name) + " failed: an error, or a get unanswered within --thread_wait_ms")
                .c_str());
      }
      rates[index].push_back(counts.found_a_second);
      if (index == 0) busy.push_back(counts.busy_a_second);
    }
    state.SetIterationTime(g_thread_seconds);
    first = (first + 1) % runners.size();
  }
  ResultRow row{name, "lookups/s", median(rates[0])};
  row.mutex = median(rates[1]);
  row.busy = median(busy);
  state.counters["pipeshard/s"] = row.pipeshard;
  state.counters["mutex/s"] = row.mutex;
  state.counters["busy/s"] = row.busy;
  state.counters["pipeshard/mutex"] = row.pipeshard / row.mutex;
  if (fixture.server.running()) {
    row.server = median(rates[2]);
    state.counters["server/s"] = row.server;
    state.counters["pipeshard/server"] = row.pipeshard / row.server;
  }
  g_rows.push_back(row);
}

void release_fixtures() {
  g_single.reset();
  g_value.reset();
  g_threads.reset();
}

// ---------------------------------------------------------------------------

void register_rows() {
  const auto blocks = [](int own) { return g_blocks > 0 ? g_blocks : own; };
  const std::pair<const char*, std::size_t> options[] = {{"default", 0}, {"indexed_coalesced", 1}};
  for (const auto& [name, index] : options) {
    const std::string row = std::string("single/") + name;
    benchmark::RegisterBenchmark(row.c_str(), single_lookups, row, index)
        ->UseManualTime()
        ->Iterations(blocks(50))
        ->Unit(benchmark::kMillisecond);
  }
  const std::pair<const char*, std::size_t> sizes[] = {
      {"4KiB", std::size_t{4} << 10},  {"64KiB", std::size_t{64} << 10}, {"256KiB", std::size_t{256} << 10},
      {"1MiB", std::size_t{1} << 20}, {"16MiB", std::size_t{16} << 20}};
  for (const auto& [name, size] : sizes) {
    for (const bool put : {true, false}) {
      for (const bool batch : {false, true}) {
        const std::string row = std::string("value/") + name + (put ? "/put" : "/get") +
                                (batch ? "/batch" : "/single");
        benchmark::RegisterBenchmark(row.c_str(), values_through, row, size, put, batch)
            ->UseManualTime()
            ->Iterations(blocks(15))
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{4}, kMostThreads}) {
    const std::string row = "threads/" + std::to_string(threads);
    benchmark::RegisterBenchmark(row.c_str(), threads_lookups, row, threads)
        ->UseManualTime()
        ->Iterations(blocks(5))
        ->Unit(benchmark::kMillisecond);
  }
}

void write_rows(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  const auto figure = [](double value) {
    char text[32] = "-";
    if (!std::isnan(value)) std::snprintf(text, sizeof text, "%.3f", value);
    return std::string(text);
  };
  std::fprintf(out, "row\tcpus\tunit\tpipeshard\tfloor\tserver\tmutex\tbusy\n");
  for (const ResultRow& row : g_rows) {
    std::fprintf(out, "%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\n", row.name.c_str(), allowed_cpus(), row.unit,
                 figure(row.pipeshard).c_str(), figure(row.floor).c_str(), figure(row.server).c_str(),
                 figure(row.mutex).c_str(), figure(row.busy).c_str());
  }
  std::fclose(out);
}

}  // namespace

int engine_bench_main(int argc, char** argv) {
  g_server_binary = take_flag(argc, argv, "server");
  const std::string results = take_flag(argc, argv, "results_tsv");
  const std::string blocks = take_flag(argc, argv, "blocks");
  const std::string seconds = take_flag(argc, argv, "thread_seconds");
  const std::string wait_ms = take_flag(argc, argv, "thread_wait_ms");
  if (!blocks.empty()) g_blocks = std::atoi(blocks.c_str());
  if (!seconds.empty()) g_thread_seconds = std::atof(seconds.c_str());
  if (!wait_ms.empty()) g_thread_wait.timeout = std::chrono::milliseconds(std::atoll(wait_ms.c_str()));
  register_rows();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  release_fixtures();
  if (!results.empty()) write_rows(results);
  return 0;
}

}  // namespace pipeshard

int main(int argc, char** argv) { return pipeshard::engine_bench_main(argc, argv); }
