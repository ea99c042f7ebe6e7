#include "reliability/model_traffic.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <vector>

namespace pipeshard {

namespace {

constexpr std::size_t KEY_COUNT = 1500;
constexpr std::size_t LONGEST_KEY = 40;
constexpr std::size_t SMALL_VALUE = 64;

using Random = std::mt19937_64;

std::size_t below(Random& random, std::size_t bound) {
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
}

// Texts: any byte but zero.
char text_byte(Random& random) { return static_cast<char>(1 + below(random, 255)); }

std::vector<std::string> make_keys(Random& random) {
  std::set<std::string> keys{""};
  std::vector<std::string> order{""};
  while (order.size() < KEY_COUNT) {
    std::string key;
    if (order.size() > 1 && below(random, 4) == 0) {
      // A prefix of a key already drawn: padding must never make them equal.
      const std::string& longer = order[below(random, order.size())];
      key = longer.substr(0, below(random, longer.size() + 1));
    } else {
      key.resize(below(random, LONGEST_KEY + 1));
      for (char& c : key) c = text_byte(random);
    }
    if (keys.insert(key).second) order.push_back(key);
  }
  return order;
}

std::string describe(std::string_view what, std::uint64_t op, const std::string& key,
                     const std::string& expected, const std::string& got) {
  return std::string(what) + " at operation " + std::to_string(op) + ": key of " +
         std::to_string(key.size()) + " bytes, expected " + std::to_string(expected.size()) +
         " bytes, got " + got;
}

}  // namespace

std::uint64_t model_traffic_seed() {
  if (const char* text = std::getenv("PIPESHARD_MODEL_SEED")) return std::strtoull(text, nullptr, 0);
  return std::random_device{}();
}

TrafficTally model_traffic_run(ShardMap* map, std::uint64_t seed, const TrafficShape& shape) {
  Random random(seed);
  const std::vector<std::string> keys = make_keys(random);
  // Values are slices of one block of text bytes, so drawing one costs no
  // more than a copy.
  std::string block(shape.largest_value + SMALL_VALUE, '\0');
  for (char& c : block) c = text_byte(random);

  std::map<std::string, std::string> model;
  std::vector<const std::string*> stored;  // Keys in the model, for drawing one.
  TrafficTally tally;

  auto check_lookup = [&](std::uint64_t op, const std::string& key) {
    const auto entry = model.find(key);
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

  for (std::uint64_t op = 0; op < shape.operations; ++op) {
    const std::size_t kind = below(random, 100);
    if (kind < 45) {
      const std::string& key = keys[below(random, keys.size())];
      const bool large = below(random, 100) < shape.large_value_percent;
      const std::size_t length = below(random, (large ? shape.largest_value : SMALL_VALUE) + 1);
      const std::string value = block.substr(below(random, block.size() - length + 1), length);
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
  for (const std::string& key : keys) {
    if (!check_lookup(shape.operations, key)) return tally;
  }
  return tally;
}

}  // namespace pipeshard
