// Input to a terminal's child, written in the order it was given without
// making the caller wait: what the terminal takes at once is written on the
// caller's thread; the rest waits in a queue that a thread of the terminal's
// own ("term-{id}-write", running only while something waits) writes as the
// child reads. A child that never reads holds nobody but that thread, and
// closing the writer fails what still waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "posix/fd.hpp"

#include "base/error.hpp"

namespace quib {

class TerminalWriter : public std::enable_shared_from_this<TerminalWriter> {
 public:
  // Gets the write's outcome: nothing once every byte is written, the Io
  // error of a failed write or of a writer closed first.
  using Done = std::move_only_function<void(Result<void>)>;

  // Over a descriptor of the terminal's primary side, set non-blocking here.
  TerminalWriter(std::uint32_t terminal_id, UniqueFd fd);
  ~TerminalWriter();
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  // Writes all of `bytes` after what was given before; `done` runs once,
  // on this thread when the terminal took everything at once, else on the
  // writer's thread (or the closing one).
  void write(std::string bytes, Done done);
  // Fails every write still waiting with an Io error and takes no more.
  void close();

 private:
  struct Pending {
    std::string bytes;
    std::size_t written = 0;
    Done done;
  };

  // Writes as much of the front as the terminal takes now; under the lock.
  // False with `error` set when the write failed.
  bool write_some(Pending& pending, int& error);
  void drain();

  const std::uint32_t id_;
  UniqueFd fd_;
  std::mutex mutex_;
  std::deque<Pending> queue_;
  bool draining_ = false;  // the writer's thread runs
  bool closed_ = false;
};

}  // namespace quib
