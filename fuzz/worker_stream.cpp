/*
 * Serves one byte stream four times through the worker's request handling, each time from its
 * start, and checks the runs against each other. The bytes go into an in-memory request file. The
 * first run serves a request at a time into a reply file. That reply file is then walked as
 * length-prefixed frames, and the list store is checked for zero bytes and repeated keys. Next
 * come an indexed run through worker_serve_next and two coalesced runs with different buffer
 * sizes; each must match the first run's replies byte for byte and its entries in order. All runs
 * share the one request descriptor, so each seeks it back to zero first.
 */
#include "fuzz/worker_stream.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "wire/pipe_io.h"
#include "wire/protocol.h"
#include "worker/worker.h"

namespace pipeshard {

namespace {

// An in-memory file: reads reach its end like a pipe whose writer has gone,
// and it takes any number of replies without a reader.
struct MemoryFile {
  // A failed memfd_create leaves -1 here; the destructor skips it, and fuzz_worker_stream tests
  // every fd before use.
  int fd = memfd_create("pipeshard-fuzz", MFD_CLOEXEC);
  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
  // Gives 0 when fstat fails, so a broken file reads as empty rather than as an error.
  std::uint64_t size() const {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
};

// pwrite at explicit offsets leaves the file offset at 0, so the first run reads from the start
// without a seek; a write of zero bytes or an error gives up.
bool fill(const MemoryFile& file, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(file.fd, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Walks the reply stream from its start; counts the replies in `count`.
bool replies_framed(const MemoryFile& replies, std::uint64_t& count) {
  const std::uint64_t total = replies.size();
  std::uint64_t at = 0;
  count = 0;
  // The worker's writes left the offset at the end of the replies, so it is rewound before the
  // length fields are read back.
  if (lseek(replies.fd, 0, SEEK_SET) != 0) return false;
  while (at < total) {
    std::uint64_t length = 0;
    // Fewer than 8 bytes left means a length field was cut off.
    if (total - at < sizeof length || !pipe_read_u64(replies.fd, length)) return false;
    at += sizeof length;
    // Written as length > total - at so a length near 2^64 cannot wrap; e.g. total 20, at 8,
    // length 13 fails because 13 > 12.
    if (length > total - at) return false;
    // The payload is skipped by seeking, not read, so a large reply costs no memory.
    if (lseek(replies.fd, static_cast<off_t>(length), SEEK_CUR) < 0) return false;
    at += length;
    ++count;
  }
  return true;
}

// Compares every pair of nodes, so the cost is quadratic in the entry count.
bool store_sound(const StoreNode* head) {
  for (const StoreNode* node = head; node != nullptr; node = node->next) {
    if (node->key().find('\0') != std::string_view::npos) return false;
    for (const StoreNode* later = node->next; later != nullptr; later = later->next) {
      if (later->key() == node->key()) return false;
    }
  }
  return true;
}

// True only if both lists end together, so a list that matches only a prefix of the other is a
// mismatch.
bool same_entries(const StoreNode* a, const StoreNode* b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (a->key() != b->key() || a->value() != b->value()) return false;
  }
  return a == nullptr && b == nullptr;
}

// pread leaves both offsets untouched; a short read counts as a difference.
bool same_contents(const MemoryFile& a, const MemoryFile& b) {
  const std::uint64_t size = a.size();
  if (b.size() != size) return false;
  char left[4096];
  char right[4096];
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, sizeof left));
    if (pread(a.fd, left, chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(chunk) ||
        pread(b.fd, right, chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(chunk) ||
        std::memcmp(left, right, chunk) != 0) {
      return false;
    }
    at += chunk;
  }
  return true;
}

// One run of the stream in `requests` (read from its start) into `replies`.
WorkerStep serve_stream(ShardStore& store, const MemoryFile& requests, const MemoryFile& replies,
                        std::uint64_t& served) {
  served = 0;
  WorkerStep step;
  // Stops at the first step other than SERVED and returns it; `served` counts only the SERVED
  // steps.
  while ((step = worker_serve_request(store, requests.fd, replies.fd)) == WorkerStep::SERVED) {
    ++served;
  }
  return step;
}

// The same through the loop worker_main runs, worker_serve_next, reading a
// field a call or coalesced, through buffers of `buffer_bytes` each.
WorkerStep serve_stream_looped(ShardStore& store, const MemoryFile& requests, const MemoryFile& replies,
                               bool coalesced, std::size_t buffer_bytes, std::uint64_t& served) {
  std::vector<char> in(buffer_bytes);
  // Only coalesced mode gets an output buffer; field-by-field mode gets none.
  std::vector<char> out(coalesced ? buffer_bytes : 0);
  detail::WorkerStream stream{
      .request_fd = requests.fd, .reply_fd = replies.fd, .coalesced = coalesced, .in = in, .out = out};
  served = 0;
  WorkerStep step;
  while ((step = detail::worker_serve_next(store, stream)) == WorkerStep::SERVED) ++served;
  return step;
}

}  // namespace

WorkerStreamReport fuzz_worker_stream(std::span<const char> bytes) {
  WorkerStreamReport report;
  const MemoryFile requests;
  const MemoryFile replies;
  const MemoryFile indexed_replies;
  // A failed setup returns the default report: stopped_by SERVED and every check false, so
  // fuzz_report_holds rejects it.
  if (requests.fd < 0 || replies.fd < 0 || indexed_replies.fd < 0 || !fill(requests, bytes)) {
    return report;
  }

  ShardStore store;
  report.stopped_by = serve_stream(store, requests, replies, report.requests_served);
  // The request offset must sit at the stream's end; e.g. stopping at 5 bytes of a 40-byte stream
  // gives false.
  report.consumed_whole = lseek(requests.fd, 0, SEEK_CUR) == static_cast<off_t>(bytes.size());
  report.replies_framed = replies_framed(replies, report.replies);
  report.store_sound = store_sound(store.head);

  ShardStore indexed;
  indexed.indexed = true;
  std::uint64_t indexed_served = 0;
  const bool rewound = lseek(requests.fd, 0, SEEK_SET) == 0;
  const WorkerStep indexed_stopped_by = serve_stream_looped(indexed, requests, indexed_replies, false,
                                                           detail::WORKER_BUFFER_BYTES, indexed_served);
  // A failed rewind alone fails this check, even if the run then served matching bytes.
  report.indexed_agrees = rewound && indexed_stopped_by == report.stopped_by &&
                          indexed_served == report.requests_served &&
                          same_contents(replies, indexed_replies) &&
                          same_entries(store.head, indexed.head);
  // The indexed store is released once its entries have been compared.
  store_release(indexed);

  report.coalesced_agrees = true;
  for (const std::size_t buffer_bytes : {detail::WORKER_BUFFER_BYTES, REQUEST_HEAD_MAX}) {
    const MemoryFile coalesced_replies;
    ShardStore coalesced;
    // The worker-sized buffers run with a list store, and the REQUEST_HEAD_MAX buffers with an
    // index.
    coalesced.indexed = buffer_bytes == REQUEST_HEAD_MAX;
    std::uint64_t served = 0;
    // When the memfd or the rewind fails, no run happens, and `ready` alone makes the check false.
    const bool ready = coalesced_replies.fd >= 0 && lseek(requests.fd, 0, SEEK_SET) == 0;
    const WorkerStep stopped_by =
        ready ? serve_stream_looped(coalesced, requests, coalesced_replies, true, buffer_bytes, served)
              : WorkerStep::SERVED;
    report.coalesced_agrees =
        report.coalesced_agrees && ready && stopped_by == report.stopped_by &&
        served == report.requests_served &&
        lseek(requests.fd, 0, SEEK_CUR) == static_cast<off_t>(bytes.size()) &&
        same_contents(replies, coalesced_replies) && same_entries(store.head, coalesced.head);
    store_release(coalesced);
  }
  // The first store is released last, because every comparison above reads its head.
  store_release(store);
  return report;
}

bool fuzz_report_holds(const WorkerStreamReport& report) {
  // A stop for any reason other than STREAM_ENDED fails, even when every other check holds.
  return report.stopped_by == WorkerStep::STREAM_ENDED && report.consumed_whole &&
         report.replies_framed && report.store_sound && report.indexed_agrees &&
         report.coalesced_agrees;
}

}  // namespace pipeshard
