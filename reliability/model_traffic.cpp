/*
 * Runs seeded random inserts and lookups against a ShardMap while a std::map takes every insert,
 * and stops at the first reply that differs from it. Keys are drawn once per run, and values are
 * slices of one random block. With batch_limit zero, each operation goes alone through
 * shard_map_insert or check_lookup. Otherwise operations queue, and flush sends them through
 * put_many and get_many when the kind switches or the drawn length is reached. The model is
 * updated as each operation is drawn. A final flush and a lookup of every key end the run.
 */
#include "reliability/model_traffic.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <vector>

namespace pipeshard {

namespace {

// Counts the empty key, which make_keys places first.
constexpr std::size_t KEY_COUNT = 1500;
constexpr std::size_t LONGEST_KEY = 40;
constexpr std::size_t SMALL_VALUE = 64;

using Random = std::mt19937_64;

// Uniform over 0 to bound - 1, so bound must be at least 1; every caller passes a size plus one or
// a non-empty count.
std::size_t below(Random& random, std::size_t bound) {
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
}

// Texts: any byte but zero.
char text_byte(Random& random) { return static_cast<char>(1 + below(random, 255)); }

// The set rejects repeats, so the loop keeps drawing until 1500 distinct keys exist; order keeps
// them in draw order.
std::vector<std::string> make_keys(Random& random) {
  std::set<std::string> keys{""};
  std::vector<std::string> order{""};
  while (order.size() < KEY_COUNT) {
    std::string key;
    if (order.size() > 1 && below(random, 4) == 0) {
      // A prefix of a key already drawn: padding must never make them equal.
      const std::string& longer = order[below(random, order.size())];
      // For a 10-byte key the cut is 0 to 10 bytes long; 0 and 10 give keys already held, which
      // the set drops.
      key = longer.substr(0, below(random, longer.size() + 1));
    } else {
      key.resize(below(random, LONGEST_KEY + 1));
      for (char& c : key) c = text_byte(random);
    }
    if (keys.insert(key).second) order.push_back(key);
  }
  return order;
}

// Reports only sizes, since keys and values are arbitrary bytes.
std::string describe(std::string_view what, std::uint64_t op, const std::string& key,
                     const std::string& expected, const std::string& got) {
  return std::string(what) + " at operation " + std::to_string(op) + ": key of " +
         std::to_string(key.size()) + " bytes, expected " + std::to_string(expected.size()) +
         " bytes, got " + got;
}

}  // namespace

std::uint64_t model_traffic_seed() {
  // Base 0 accepts decimal, 0x hexadecimal or leading-zero octal; text that does not parse gives
  // seed 0.
  if (const char* text = std::getenv("PIPESHARD_MODEL_SEED")) return std::strtoull(text, nullptr, 0);
  return std::random_device{}();
}

TrafficTally model_traffic_run(ShardMap* map, std::uint64_t seed, const TrafficShape& shape) {
  Random random(seed);
  const std::vector<std::string> keys = make_keys(random);
  // Values are slices of one block of text bytes, so drawing one costs no
  // more than a copy.
  std::string block(shape.largest_value + SMALL_VALUE, '\0');
  // The 64 spare bytes leave room for varied starts: a value of largest_value bytes still has 65
  // possible starts.
  for (char& c : block) c = text_byte(random);

  std::map<std::string, std::string> model;
  // Pointers into the map's nodes stay valid because std::map never moves a node on insert, and
  // nothing is erased.
  std::vector<const std::string*> stored;  // Keys in the model, for drawing one.
  TrafficTally tally;

  auto check_lookup = [&](std::uint64_t op, const std::string& key) {
    const auto entry = model.find(key);
    // A missing key is expected as one zero byte, which no stored value can equal because text
    // bytes are never zero.
    const std::string expected = entry != model.end() ? entry->second : std::string(1, '\0');
    const std::optional<ByteBuffer> reply = shard_map_lookup(map, key);
    if (!reply) {
      tally.fault = describe("lookup failed", op, key, expected, "none");
      return false;
    }
    tally.value_bytes += reply->size;
    (entry != model.end() ? tally.present_lookups : tally.missing_lookups) += 1;
    tally.empty_key_lookups += key.empty() ? 1u : 0u;
    tally.empty_value_lookups += entry != model.end() && entry->second.empty() ? 1u : 0u;
    if (reply->view() == expected) return true;
    tally.fault = describe("wrong reply", op, key, expected,
                           std::to_string(reply->size) + " other bytes");
    return false;
  };

  // Batched: the inserts or lookups drawn in a row, up to a drawn length,
  // wait here and go as one call. The model takes each insert as it is
  // drawn, so a lookup's expectation is fixed when it is drawn too.
  std::vector<ShardEntry> put_batch;
  std::vector<std::string> put_values;
  std::vector<std::string_view> get_batch;
  std::vector<std::string> get_expected;
  std::size_t batch_length = 0;
  auto flush = [&](std::uint64_t op) {
    if (!put_batch.empty()) {
      std::vector<ShardError> errors(put_batch.size());
      // Values are attached only here, once put_values has stopped growing, so no entry refers to
      // a string a later push_back moved.
      for (std::size_t i = 0; i < put_batch.size(); ++i) put_batch[i].value = put_values[i];
      shard_map_put_many(map, put_batch, errors);
      for (std::size_t i = 0; i < errors.size(); ++i) {
        if (errors[i] != ShardError::NONE) {
          tally.fault = describe("batched insert failed", op, std::string(put_batch[i].key), put_values[i],
                                 shard_error_name(errors[i]));
          return false;
        }
      }
    }
    if (!get_batch.empty()) {
      std::vector<ShardResult> results(get_batch.size());
      shard_map_get_many(map, get_batch, results);
      for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string key(get_batch[i]);
        if (results[i].error != ShardError::NONE) {
          tally.fault = describe("batched lookup failed", op, key, get_expected[i], shard_error_name(results[i].error));
          return false;
        }
        // Not found becomes the same single zero byte the model expects for a missing key.
        const std::string_view got = results[i].found ? results[i].value.view() : std::string_view("\0", 1);
        tally.value_bytes += got.size();
        if (got != get_expected[i]) {
          tally.fault = describe("wrong batched reply", op, key, get_expected[i],
                                 std::to_string(got.size()) + " other bytes");
          return false;
        }
      }
    }
    put_batch.clear();
    put_values.clear();
    get_batch.clear();
    get_expected.clear();
    // Each flush draws the next batch's length, 1 to batch_limit; with a limit of 300, that is 1
    // to 300.
    batch_length = shape.batch_limit > 0 ? 1 + below(random, shape.batch_limit) : 0;
    return true;
  };
  // Both batches are empty here, so this call only draws the first batch length.
  if (!flush(0)) return tally;

  for (std::uint64_t op = 0; op < shape.operations; ++op) {
    // 0 to 44 inserts (45%), 45 to 74 looks up a stored key, 75 to 99 looks up any key.
    const std::size_t kind = below(random, 100);
    if (shape.batch_limit > 0) {
      const std::size_t waiting = put_batch.size() + get_batch.size();
      // Changing kind flushes first, so the map receives puts and gets in the order drawn; with
      // length 5, five waiting operations flush before the sixth.
      const bool other_kind = kind < 45 ? !get_batch.empty() : !put_batch.empty();
      if ((other_kind || waiting >= batch_length) && !flush(op)) return tally;
    }
    if (kind < 45 && shape.batch_limit > 0) {
      const std::string& key = keys[below(random, keys.size())];
      const bool large = below(random, 100) < shape.large_value_percent;
      const std::size_t length = below(random, (large ? shape.largest_value : SMALL_VALUE) + 1);
      put_values.push_back(block.substr(below(random, block.size() - length + 1), length));
      put_batch.push_back({key, {}});
      const auto [entry, added] = model.insert_or_assign(key, put_values.back());
      // Only a new key is added, so stored holds each key once.
      if (added) stored.push_back(&entry->first);
      ++tally.inserts;
      tally.replacing_inserts += added ? 0 : 1;
      tally.value_bytes += length;
    } else if (shape.batch_limit > 0) {
      // Lookups look up a key that is present unless nothing is stored yet.
      const bool present = kind < 75 && !stored.empty();
      const std::string& key = present ? *stored[below(random, stored.size())] : keys[below(random, keys.size())];
      const auto entry = model.find(key);
      get_batch.push_back(key);
      get_expected.push_back(entry != model.end() ? entry->second : std::string(1, '\0'));
      (entry != model.end() ? tally.present_lookups : tally.missing_lookups) += 1;
      tally.empty_key_lookups += key.empty() ? 1u : 0u;
      tally.empty_value_lookups += entry != model.end() && entry->second.empty() ? 1u : 0u;
    } else if (kind < 45) {
      const std::string& key = keys[below(random, keys.size())];
      const bool large = below(random, 100) < shape.large_value_percent;
      const std::size_t length = below(random, (large ? shape.largest_value : SMALL_VALUE) + 1);
      const std::string value = block.substr(below(random, block.size() - length + 1), length);
      // Anything but 1 counts as a failed insert.
      if (shard_map_insert(map, key, value) != 1) {
        tally.fault = describe("insert failed", op, key, value, "0");
        return tally;
      }
      const auto [entry, added] = model.insert_or_assign(key, value);
      if (added) stored.push_back(&entry->first);
      ++tally.inserts;
      tally.replacing_inserts += added ? 0 : 1;
      tally.value_bytes += length;
    } else {
      // Most lookups ask for a key that is stored; the rest for any key.
      const bool present = kind < 75 && !stored.empty();
      const std::string& key = present ? *stored[below(random, stored.size())] : keys[below(random, keys.size())];
      if (!check_lookup(op, key)) return tally;
    }
  }
  // Sends whatever is still queued, tagged with the operation count.
  if (!flush(shape.operations)) return tally;
  // Every key is looked up alone, never-inserted ones included, so the missing-key reply is
  // checked too.
  for (const std::string& key : keys) {
    if (!check_lookup(shape.operations, key)) return tally;
  }
  return tally;
}

}  // namespace pipeshard
