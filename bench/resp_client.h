// A key-value server as a benchmark peer: starts a redis-server on a unix
// socket and talks to it in RESP: one request at a time (one write of the
// whole command, then reads until the whole reply has come), or pipelined
// (N commands in one write, then N replies read). Only what the pool
// benchmarks need: GET and SET each way, and a pipelined fill.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeshard {

// A running server. pid is -1 when it could not be started.
struct RespServer {
  pid_t pid = -1;
  std::string dir;  // A fresh directory of ours that holds the socket.
  std::string socket_path;
};

// Starts `binary` on a unix socket in a fresh directory, with no TCP port, no
// persistence and no log, and waits (up to five seconds) until it accepts
// connections. The server dies with this process.
RespServer resp_server_start(const std::string& binary);
// Kills and reaps the server and removes its directory.
void resp_server_stop(RespServer& server);

struct RespClient {
  int fd = -1;
  std::string out;              // The command being sent.
  std::vector<char> in;         // Bytes read and not yet consumed.
  std::size_t in_start = 0;
  std::size_t in_end = 0;
};

// Connects to the server's socket; fd is -1 on failure.
RespClient resp_client_connect(const std::string& socket_path);
void resp_client_close(RespClient& client);

// GET `key`. Returns the value's length, or -1 for a missing key, or -2 when
// the exchange failed. The value's bytes are read and dropped.
std::int64_t resp_get(RespClient& client, std::string_view key);
// SET `key` `value`; false when the exchange failed or the server refused.
bool resp_set(RespClient& client, std::string_view key, std::string_view value);
// GET every key, all the commands in one write, then every reply read (a
// pipeline as deep as `keys`). Returns how many keys were found with a value
// of `expected_length` bytes, or -1 when the exchange failed. Values are read
// and dropped.
std::int64_t resp_get_pipelined(RespClient& client, std::span<const std::string_view> keys,
                                std::size_t expected_length);
// SET every pair, all the commands in one write, then every reply read; false
// when the exchange failed or the server refused one.
bool resp_set_pipelined(RespClient& client,
                        std::span<const std::pair<std::string_view, std::string_view>> pairs);
// SETs every pair, `batch` commands to a write, reading their replies after
// each batch. For filling the server before the timing; false on failure.
bool resp_fill(RespClient& client,
               std::span<const std::pair<std::string_view, std::string_view>> pairs,
               std::size_t batch = 1000);

}  // namespace pipeshard
