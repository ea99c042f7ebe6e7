/*
 * Starts a RESP key-value server as a child process on a unix socket and talks to it over one
 * blocking connection per client. Each command is encoded into the client's `out` string as an
 * array of bulk strings and sent by a write loop. Replies are parsed from `in`, where bytes from
 * `in_start` to `in_end` are unread, and `fill` tops up that range whenever `read_line` or `skip`
 * needs more. Values are never copied out: a GET reply is measured from its header and its bytes
 * are skipped. Pipelined calls write every command first, then read one reply per command, in
 * order.
 */
#include "bench/resp_client.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pipeshard {

namespace {

// Starting size of each client's read buffer; `fill` doubles it when a full buffer still needs
// more bytes.
constexpr std::size_t kInCapacity = 1 << 16;

// For example, "GET" becomes "$3\r\nGET\r\n".
void append_bulk(std::string& out, std::string_view text) {
  out += '$';
  out += std::to_string(text.size());
  out += "\r\n";
  out += text;
  out += "\r\n";
}

// {"GET", "k1"} becomes "*2\r\n$3\r\nGET\r\n$2\r\nk1\r\n".
void append_command(std::string& out, std::initializer_list<std::string_view> words) {
  out += '*';
  out += std::to_string(words.size());
  out += "\r\n";
  for (std::string_view word : words) append_bulk(out, word);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may send only part of the bytes, so the loop goes on from where it stopped; a return
    // of zero counts as failure.
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into the client's buffer, moving what is unread to its
// start first. False on end-of-file or error.
bool fill(RespClient& client) {
  // Moving the unread bytes to the front leaves the most room for the read.
  if (client.in_start > 0) {
    std::memmove(client.in.data(), client.in.data() + client.in_start,
                 client.in_end - client.in_start);
    client.in_end -= client.in_start;
    client.in_start = 0;
  }
  // Reached only when one reply line fills the whole buffer; resize keeps the unread bytes.
  if (client.in_end == client.in.size()) client.in.resize(client.in.size() * 2);
  for (;;) {
    const ssize_t n =
        read(client.fd, client.in.data() + client.in_end, client.in.size() - client.in_end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    client.in_end += static_cast<std::size_t>(n);
    return true;
  }
}

// One reply line without its CRLF.
bool read_line(RespClient& client, std::string_view& line) {
  for (;;) {
    const std::string_view unread(client.in.data() + client.in_start,
                                  client.in_end - client.in_start);
    // The search starts again from `in_start` after each fill, so a line split across reads is
    // found once its end arrives.
    const std::size_t end = unread.find("\r\n");
    if (end != std::string_view::npos) {
      line = unread.substr(0, end);
      // `line` points into `in`, so it holds only until the next `fill` moves or resizes the
      // buffer.
      client.in_start += end + 2;
      return true;
    }
    if (!fill(client)) return false;
  }
}

bool skip(RespClient& client, std::size_t count) {
  // With 10 bytes buffered and `count` 25: drop the 10, fill, then take 15.
  while (client.in_end - client.in_start < count) {
    count -= client.in_end - client.in_start;
    client.in_start = client.in_end;
    if (!fill(client)) return false;
  }
  client.in_start += count;
  return true;
}

bool read_ok(RespClient& client) {
  std::string_view line;
  return read_line(client, line) && line == "+OK";
}

// The length of a bulk reply from its header line: the value's length, -1
// for a missing key, -2 for anything else.
std::int64_t bulk_length(RespClient& client) {
  std::string_view line;
  // A header needs '$' and at least one more character.
  if (!read_line(client, line) || line.size() < 2 || line[0] != '$') return -2;
  std::int64_t length = 0;
  const auto [end, error] = std::from_chars(line.data() + 1, line.data() + line.size(), length);
  // Every character after '$' must be part of the number, so "$12x" gives -2.
  if (error != std::errc() || end != line.data() + line.size()) return -2;
  // "$-1", the nil reply for a missing key, gives -1.
  return length < 0 ? -1 : length;
}

}  // namespace

RespServer resp_server_start(const std::string& binary) {
  RespServer server;
  // mkdtemp rewrites the XXXXXX in place, so the name must live in a writable array.
  char dir[] = "/tmp/pipeshard-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return server;
  server.dir = dir;
  server.socket_path = server.dir + "/server.sock";
  // Taken before fork so the child can tell if the parent exited before the death signal was set.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return server;
  if (pid == 0) {
    // If the parent is already gone, getppid no longer matches, and the child exits instead of
    // outliving it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    execl(binary.c_str(), binary.c_str(), "--port", "0", "--unixsocket",
          server.socket_path.c_str(), "--save", "", "--appendonly", "no", "--dir",
          server.dir.c_str(), "--logfile", "/dev/null", "--daemonize", "no",
          static_cast<char*>(nullptr));
    // Reached only when execl failed.
    _exit(127);
  }
  server.pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms; the first successful connect means the server is accepting, and that probe
  // is closed at once.
  while (std::chrono::steady_clock::now() < deadline) {
    RespClient probe = resp_client_connect(server.socket_path);
    if (probe.fd >= 0) {
      resp_client_close(probe);
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the server is killed, so a returned pid of -1 marks failure.
  resp_server_stop(server);
  return server;
}

void resp_server_stop(RespServer& server) {
  if (server.pid > 0) {
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
  }
  server.pid = -1;
  if (!server.dir.empty()) {
    unlink(server.socket_path.c_str());
    rmdir(server.dir.c_str());
  }
}

RespClient resp_client_connect(const std::string& socket_path) {
  RespClient client;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL.
  if (socket_path.size() >= sizeof address.sun_path) return client;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return client;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return client;
  }
  client.fd = fd;
  client.in.resize(kInCapacity);
  return client;
}

void resp_client_close(RespClient& client) {
  if (client.fd >= 0) close(client.fd);
  client.fd = -1;
}

std::int64_t resp_get(RespClient& client, std::string_view key) {
  client.out.clear();
  append_command(client.out, {"GET", key});
  if (!write_all(client.fd, client.out)) return -2;
  const std::int64_t length = bulk_length(client);
  // Nothing follows a nil header, so -1 and -2 return without reading more.
  if (length < 0) return length;
  // The value is followed by its own CRLF, hence the extra 2.
  return skip(client, static_cast<std::size_t>(length) + 2) ? length : -2;
}

bool resp_set(RespClient& client, std::string_view key, std::string_view value) {
  client.out.clear();
  append_command(client.out, {"SET", key, value});
  return write_all(client.fd, client.out) && read_ok(client);
}

std::int64_t resp_get_pipelined(RespClient& client, std::span<const std::string_view> keys,
                                std::size_t expected_length) {
  client.out.clear();
  for (std::string_view key : keys) append_command(client.out, {"GET", key});
  if (!write_all(client.fd, client.out)) return -1;
  std::int64_t found = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::int64_t length = bulk_length(client);
    if (length == -2) return -1;
    // A missing key is not counted and has no body to skip.
    if (length < 0) continue;
    if (!skip(client, static_cast<std::size_t>(length) + 2)) return -1;
    // Values of other lengths are consumed but not counted.
    if (static_cast<std::size_t>(length) == expected_length) ++found;
  }
  return found;
}

bool resp_set_pipelined(RespClient& client,
                        std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  client.out.clear();
  for (const auto& [key, value] : pairs) append_command(client.out, {"SET", key, value});
  if (!write_all(client.fd, client.out)) return false;
  // Each SET answers with one "+OK", in the order the commands were sent.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!read_ok(client)) return false;
  }
  return true;
}

bool resp_fill(RespClient& client,
               std::span<const std::pair<std::string_view, std::string_view>> pairs,
               std::size_t batch) {
  while (!pairs.empty()) {
    // With 2,500 pairs and `batch` 1,000, the writes carry 1,000, 1,000 and 500 commands.
    const std::size_t count = std::min(batch, pairs.size());
    if (!resp_set_pipelined(client, pairs.first(count))) return false;
    pairs = pairs.subspan(count);
  }
  return true;
}

}  // namespace pipeshard
