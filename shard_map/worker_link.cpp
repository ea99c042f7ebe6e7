#include "shard_map/worker_link.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>

namespace pipeshard {

namespace detail {

namespace {

// A look at whether the worker has ended costs a system call, as much as one
// of an insert's writes, so an insert takes a worker seen alive to be alive
// for WORKER_SEEN_ALIVE_NS after (bench/pipe_bench.cpp, insert_stream, shows
// what the look costs).
bool seen_ended(WorkerHandle& handle, std::int64_t now) {
  if (now - handle.alive_at_ns < WORKER_SEEN_ALIVE_NS) return false;
  const bool ended = worker_has_ended(handle);
  if (!ended) handle.alive_at_ns = now;
  return ended;
}

DescriptorId descriptor_id(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return {};
  return {file.st_dev, file.st_ino};
}

bool same_file(const DescriptorId& a, const DescriptorId& b) {
  return a.inode != 0 && a.device == b.device && a.inode == b.inode;
}

// True while `fd` still leads where it did at spawn. A host that closes its
// descriptors by mistake, and whose files then take their numbers, must get
// no protocol bytes in them, nor lose bytes of its own to a reply read
// (ShardMapHost.DescriptorsClosedUnderThePoolAndTakenByFilesGetNoRequestBytes).
// Looked at as seldom as seen_ended looks in on the worker, since each look
// is an fstat call (bench/pipe_bench.cpp, insert_stream and
// lookup_round_trip, show what that adds).
bool still_leads_to_worker(int fd, DescriptorId& id, std::int64_t now) {
  if (now - id.seen_at_ns < WORKER_SEEN_ALIVE_NS) return true;
  if (!same_file(descriptor_id(fd), id)) return false;
  id.seen_at_ns = now;
  return true;
}

}  // namespace

// A wait of any length is safe, and the longest lasts as long as the worker
// (ShardMapRoundTrip.AWaitOfAnyLengthLastsUntilTheWorkerAnswers).
std::int64_t deadline_after(std::chrono::milliseconds timeout) {
  constexpr std::int64_t kNsPerMs = 1'000'000;
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = pipe_clock_ns();
  const std::int64_t ms = timeout.count();
  if (ms > (kLast - now) / kNsPerMs) return kLast;
  return now + ms * kNsPerMs;
}

bool worker_has_ended(const WorkerHandle& handle) {
  if (handle.state == ShardError::WORKER_GONE) return true;
  if (handle.pidfd < 0) return pipe_child_has_ended(handle.pid);
  pollfd watch{handle.pidfd, POLLIN, 0};
  return poll(&watch, 1, 0) > 0;
}

ShardError error_of(PipeStatus status) {
  switch (status) {
    case PipeStatus::OK:
      return ShardError::NONE;
    case PipeStatus::TIMED_OUT:
      return ShardError::TIMED_OUT;
    case PipeStatus::PEER_GONE:
    case PipeStatus::CLOSED:
      return ShardError::WORKER_GONE;
    case PipeStatus::FAILED:
      return ShardError::BROKEN;
  }
  return ShardError::BROKEN;
}

void mark(WorkerHandle& handle, ShardError state) { handle.state = state; }

// The reply end is looked at only where the request reads a reply. An insert
// awaits no reply, and a dead worker's pipe would otherwise take requests,
// unread, until it filled: so an insert looks in on the worker too.
ShardError look_in_on(WorkerHandle& handle, RequestOp op) {
  const std::int64_t now = pipe_clock_ns();
  WorkerDescriptorIds& ids = handle.descriptor_ids;
  const bool reads_replies = op == OP_LOOKUP || handle.debt.replies_owed > 0;
  if (!still_leads_to_worker(handle.request_write_fd, ids.request_write, now) ||
      (reads_replies && !still_leads_to_worker(handle.reply_read_fd, ids.reply_read, now))) {
    mark(handle, ShardError::BROKEN);
    return ShardError::BROKEN;
  }
  if (op == OP_INSERT && seen_ended(handle, now)) {
    mark(handle, ShardError::WORKER_GONE);
    return ShardError::WORKER_GONE;
  }
  return ShardError::NONE;
}

void worker_descriptor_ids_note(WorkerHandle& handle) {
  handle.descriptor_ids = {
      .request_write = descriptor_id(handle.request_write_fd),
      .reply_read = descriptor_id(handle.reply_read_fd),
  };
}

// A host that closed this worker's descriptors (its life pipe with them,
// which ended the worker) may have files of its own under those numbers now:
// they are not ours to close (shard_map_test.cpp,
// DescriptorsClosedUnderThePoolAndTakenByFilesGetNoRequestBytes).
void worker_handle_close(WorkerHandle& handle) {
  if (!same_file(descriptor_id(handle.request_write_fd), handle.descriptor_ids.request_write)) return;
  for (int* fd : {&handle.request_read_fd, &handle.request_write_fd, &handle.reply_read_fd,
                  &handle.reply_write_fd, &handle.pidfd, &handle.reply_watch_fd, &handle.life_write_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool ReplyQueue::reserve(std::size_t more) {
  if (count_ + more <= capacity_) return true;
  std::size_t capacity = capacity_ == 0 ? 64 : capacity_;
  while (capacity < count_ + more) capacity *= 2;
  std::unique_ptr<ReplySlot*[]> slots(new (std::nothrow) ReplySlot*[capacity]);
  if (!slots) return false;
  for (std::size_t i = 0; i < count_; ++i) slots[i] = slots_[(head_ + i) % capacity_];
  slots_ = std::move(slots);
  capacity_ = capacity;
  head_ = 0;
  return true;
}

std::uint64_t ReplyQueue::push(ReplySlot* slot) {
  slots_[(head_ + count_) % capacity_] = slot;
  ++count_;
  return first_number_ + count_ - 1;
}

void ReplyQueue::pop_front() {
  head_ = (head_ + 1) % capacity_;
  --count_;
  ++first_number_;
}

void ReplyQueue::pop_back() { --count_; }

ReplySlot*& ReplyQueue::at(std::uint64_t number) {
  return slots_[(head_ + static_cast<std::size_t>(number - first_number_)) % capacity_];
}

}  // namespace detail

}  // namespace pipeshard
