/*
 * Feeds input to a terminal without blocking the caller. A write goes straight to the descriptor
 * while nothing is queued; what the terminal won't take yet is queued, and a detached thread
 * drains it in order. The mutex guards the queue and both flags, and is released before every
 * completion callback, so a callback may call back into the writer. The object must be owned by a
 * shared_ptr, as the thread holds a reference.
 */
#include "terminal/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quib {

namespace {

// How long the writer's thread waits for room before it looks at the
// closed flag again.
constexpr int kRoomWaitMs = 250;

}  // namespace

TerminalWriter::TerminalWriter(std::uint32_t terminal_id, UniqueFd fd)
    : id_(terminal_id), fd_(std::move(fd)) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

TerminalWriter::~TerminalWriter() = default;

// True means no error, not that all was written: if 4 of 10 bytes fit, `written` stays at 4 and
// EAGAIN returns true, so callers compare it with the size.
bool TerminalWriter::write_some(Pending& pending, int& error) {
  while (pending.written < pending.bytes.size()) {
    const ssize_t n =
        ::write(fd_.get(), pending.bytes.data() + pending.written, pending.bytes.size() - pending.written);
    if (n > 0) {
      pending.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    error = n < 0 ? errno : EIO;
    return false;
  }
  return true;
}

void TerminalWriter::write(std::string bytes, Done done) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    done(fail(CoreError::io_errno(EIO)));
    return;
  }
  Pending pending{std::move(bytes), 0, std::move(done)};
  // Writing directly past a non-empty queue would put these bytes ahead of earlier input.
  if (queue_.empty()) {
    int error = 0;
    const bool ok = write_some(pending, error);
    if (!ok || pending.written == pending.bytes.size()) {
      lock.unlock();
      pending.done(ok ? Result<void>{} : fail(CoreError::io_errno(error)));
      return;
    }
  }
  queue_.push_back(std::move(pending));
  if (draining_) return;
  try {
    std::thread([self = shared_from_this()] { self->drain(); }).detach();
    // Still under the lock, which drain needs first, so its final reset can't come before this.
    draining_ = true;
  } catch (const std::system_error& e) {
    Pending failed = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    failed.done(fail(CoreError::io_errno(e.code().value())));
  }
}

void TerminalWriter::drain() {
  const std::string name = "term-" + std::to_string(id_) + "-write";
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  while (!closed_ && !queue_.empty()) {
    lock.unlock();
    pollfd room{fd_.get(), POLLOUT, 0};
    (void)::poll(&room, 1, kRoomWaitMs);
    lock.lock();
    // close may have emptied the queue during the poll, leaving no front to use.
    if (closed_ || queue_.empty()) break;
    Pending& front = queue_.front();
    int error = 0;
    const bool ok = write_some(front, error);
    if (ok && front.written < front.bytes.size()) continue;
    Pending finished = std::move(front);
    queue_.pop_front();
    lock.unlock();
    // A failed write ends only its own entry; later ones are still tried.
    finished.done(ok ? Result<void>{} : fail(CoreError::io_errno(error)));
    lock.lock();
  }
  draining_ = false;
}

void TerminalWriter::close() {
  std::deque<Pending> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting.swap(queue_);
  }
  for (Pending& pending : waiting) pending.done(fail(CoreError::io_errno(EIO)));
}

}  // namespace quib
