// pipeshard-shell: a session with the store, one command a line.
//
// Starts the pool of shard workers and loads the seed dictionary into it
// (`--empty` leaves it out), then reads commands from standard input until
// `quit` or the end of input. Results go to standard output; each bad line
// gets one line on standard error and the session goes on. The workers are
// swept when the session ends, also when a signal ends it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "driver/seed_dictionary.h"
#include "shard_map/key_hash.h"
#include "shard_map/shard_map.h"
#include "shell/shell_text.h"

namespace {

constexpr std::string_view PROMPT = "pipeshard> ";
constexpr std::string_view USAGE = "usage: pipeshard-shell [--empty]";

enum class ShellCommandId { GET, PUT, SHARD, SEED, HELP, QUIT };

struct ShellCommand {
  ShellCommandId id;
  std::string_view name;
  std::size_t argument_count;
  std::string_view usage;
  std::string_view summary;
};

constexpr std::array<ShellCommand, 6> SHELL_COMMANDS = {{
    {ShellCommandId::GET, "get", 1, "get KEY", "print the value of KEY, or (missing)"},
    {ShellCommandId::PUT, "put", 2, "put KEY VALUE", "store VALUE under KEY and name its shard"},
    {ShellCommandId::SHARD, "shard", 1, "shard KEY", "print the word hash of KEY and its shard"},
    {ShellCommandId::SEED, "seed", 0, "seed",
     "read the seed entries back, with their shards and the count on each"},
    {ShellCommandId::HELP, "help", 0, "help", "print this text"},
    {ShellCommandId::QUIT, "quit", 0, "quit", "end the session (so does the end of input)"},
}};

// The signals that end a session. Each sweeps the workers first.
constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Sweeps, then gives the signal its default action back and raises it again:
// it stays blocked while the handler runs and, delivered as the handler
// returns, ends the process the way it would have without a handler.
extern "C" void shell_end_on_signal(int signal_number) {
  kill_workers();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

bool shell_install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = shell_end_on_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : ENDING_SIGNALS) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : ENDING_SIGNALS) {
    if (sigaction(signal_number, &action, nullptr) != 0) return false;
  }
  return true;
}

void shell_print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void shell_print_line(std::string_view text) {
  shell_print(text);
  shell_print("\n");
}

// One line on standard error, after anything still waiting for standard
// output, so that the two stay in order on a terminal.
void shell_error(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %.*s\n", static_cast<int>(message.size()), message.data());
}

std::string shard_name(std::uint64_t shard) { return "shard " + std::to_string(shard); }

struct KeyRoute {
  std::uint64_t hash;
  std::uint64_t shard;
};

// The shard the client operations send `key` to: the word hash of its padded
// form, modulo the shard count. Nullopt when memory for the padding is short.
std::optional<KeyRoute> shell_route(std::string_view key) {
  const std::optional<ByteBuffer> padded = pad_key(key, KEY_UNIT);
  if (!padded) return std::nullopt;
  const std::uint64_t hash = key_word_hash(padded->bytes());
  return KeyRoute{hash, hash % SHARD_COUNT};
}

// A lookup reply for a missing key: one zero byte, which no value can be.
bool is_missing_reply(const ByteBuffer& reply) {
  return reply.size == NOT_FOUND_REPLY_LENGTH && reply.data.get()[0] == '\0';
}

void shell_get(std::string_view key) {
  const std::optional<KeyRoute> route = shell_route(key);
  if (!route) return shell_error("out of memory");
  const std::optional<ByteBuffer> reply = shard_map_lookup(g_shard_map, key);
  if (!reply) return shell_error(shard_name(route->shard) + " did not answer");
  shell_print_line(is_missing_reply(*reply) ? "(missing)" : shell_encode_text(reply->view()));
}

void shell_put(std::string_view key, std::string_view value) {
  const std::optional<KeyRoute> route = shell_route(key);
  if (!route) return shell_error("out of memory");
  if (shard_map_insert(g_shard_map, key, value) != 1) {
    return shell_error(shard_name(route->shard) + " did not take the entry");
  }
  shell_print_line("stored on " + shard_name(route->shard));
}

void shell_shard(std::string_view key) {
  const std::optional<KeyRoute> route = shell_route(key);
  if (!route) return shell_error("out of memory");
  char hash[32];
  std::snprintf(hash, sizeof hash, "0x%08" PRIx64, route->hash);
  shell_print_line("hash " + std::string(hash) + " " + shard_name(route->shard));
}

// Every seed entry read back from its worker, in the order of the keys' bytes,
// then how many were found on each shard.
void shell_seed() {
  std::array<const SeedEntry*, SEED_ENTRY_COUNT> entries{};
  for (std::size_t i = 0; i < SEED_ENTRY_COUNT; ++i) entries[i] = &SEED_DICTIONARY[i];
  std::sort(entries.begin(), entries.end(),
            [](const SeedEntry* a, const SeedEntry* b) { return a->key < b->key; });

  std::array<std::size_t, SHARD_COUNT> found_on{};
  std::size_t found = 0;
  std::size_t unanswered = 0;
  for (const SeedEntry* entry : entries) {
    const std::optional<KeyRoute> route = shell_route(entry->key);
    if (!route) return shell_error("out of memory");
    const std::optional<ByteBuffer> reply = shard_map_lookup(g_shard_map, entry->key);
    std::string value;
    if (!reply) {
      value = "(no reply)";
      ++unanswered;
    } else if (is_missing_reply(*reply)) {
      value = "(missing)";
    } else {
      value = shell_encode_text(reply->view());
      ++found_on[route->shard];
      ++found;
    }
    shell_print_line(shell_encode_text(entry->key) + " " + value + " " + shard_name(route->shard));
  }
  std::string counts = "found " + std::to_string(found) + " of " + std::to_string(SEED_ENTRY_COUNT);
  for (std::uint64_t shard = 0; shard < SHARD_COUNT; ++shard) {
    counts += (shard == 0 ? ": " : ", ") + std::to_string(found_on[shard]) + " on " + shard_name(shard);
  }
  shell_print_line(counts);
  if (unanswered != 0) shell_error(std::to_string(unanswered) + " seed lookups got no reply");
}

void shell_help() {
  shell_print_line("commands:");
  for (const ShellCommand& command : SHELL_COMMANDS) {
    std::string line = "  " + std::string(command.usage);
    line.resize(18, ' ');
    shell_print_line(line + std::string(command.summary));
  }
  shell_print_line("in a KEY or VALUE: \\s is a blank, \\\\ a backslash, \\xHH the byte HH (not 00),");
  shell_print_line("and \"\" alone is the empty text; values are printed the same way");
}

const ShellCommand* shell_find_command(std::string_view name) {
  for (const ShellCommand& command : SHELL_COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

enum class ShellNext { GO_ON, QUIT };

ShellNext shell_run_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    shell_error("the line holds a zero byte, which no key or value may hold");
    return ShellNext::GO_ON;
  }
  const std::vector<std::string_view> words = shell_split_words(line);
  if (words.empty()) return ShellNext::GO_ON;
  const ShellCommand* command = shell_find_command(words[0]);
  if (command == nullptr) {
    shell_error("unknown command \"" + shell_encode_text(words[0]) + "\"; try help");
    return ShellNext::GO_ON;
  }
  if (words.size() - 1 != command->argument_count) {
    shell_error("usage: " + std::string(command->usage));
    return ShellNext::GO_ON;
  }
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string error;
    std::optional<std::string> text = shell_decode_word(words[i], &error);
    if (!text) {
      shell_error(error);
      return ShellNext::GO_ON;
    }
    arguments.push_back(*std::move(text));
  }

  switch (command->id) {
    case ShellCommandId::GET:
      shell_get(arguments[0]);
      break;
    case ShellCommandId::PUT:
      shell_put(arguments[0], arguments[1]);
      break;
    case ShellCommandId::SHARD:
      shell_shard(arguments[0]);
      break;
    case ShellCommandId::SEED:
      shell_seed();
      break;
    case ShellCommandId::HELP:
      shell_help();
      break;
    case ShellCommandId::QUIT:
      return ShellNext::QUIT;
  }
  return ShellNext::GO_ON;
}

void shell_session() {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  std::string line;
  for (;;) {
    if (terminal) shell_print(PROMPT);
    std::fflush(stdout);
    const ShellLineStatus status = shell_read_line(stdin, line);
    if (status == ShellLineStatus::END) {
      if (terminal) shell_print("\n");  // The end of input left the cursor after the prompt.
      break;
    }
    if (status == ShellLineStatus::TOO_LONG) {
      shell_error("line longer than " + std::to_string(SHELL_LINE_MAX) + " bytes, ignored");
      continue;
    }
    if (shell_run_line(line) == ShellNext::QUIT) break;
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool load_seed = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--empty") {
      load_seed = false;
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(USAGE.size()), USAGE.data());
      return 2;
    }
  }

  ShardMap* map = shard_map_create(SHARD_COUNT);
  g_shard_map = map;
  std::atexit(kill_workers);
  if (!shell_install_signal_handlers()) {
    shell_error("could not install the signal handlers");
    return 1;
  }
  if (!shard_map_is_complete(map)) {
    shell_error("could not start the pool of " + std::to_string(SHARD_COUNT) + " workers");
    return 1;
  }
  if (load_seed && !seed_dictionary_load()) {
    shell_error("could not load the seed dictionary");
    return 1;
  }
  shell_session();
  return 0;
}
