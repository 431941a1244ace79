// The decoder of a server-sent event stream: bytes in, complete events out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib::claude {

struct SseEvent {
  // The last "event:" name of the block, when it had one.
  std::optional<std::string> event;
  // The block's "data:" lines joined by line feeds; empty when there were none.
  std::string data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseDecoder {
 public:
  // The most bytes one event may hold before its blank line (its lines and
  // the line ends between them): a stream that never ends an event cannot
  // grow the buffer without bound.
  static constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

  // Takes one chunk of the body and appends every event it completes to `out`,
  // in order. A carriage return, a line feed and a carriage return followed by
  // a line feed each end a line, also when the pair is split between two
  // chunks; an event ends at an empty line. Bytes after the last one wait for
  // the next chunk (and are dropped if the body ends first).
  //
  // False once an event is larger than kMaxEventBytes: the events before it
  // are still appended, the rest is dropped, and every later chunk is refused.
  [[nodiscard]] bool feed(std::string_view chunk, std::vector<SseEvent>& out);

  // Bytes held back for the next chunk.
  std::size_t pending() const { return buffer_.size(); }

 private:
  // Drops what is held and refuses from now on.
  bool refuse();

  std::string buffer_;     // the unfinished event, every line end written as one line feed
  std::size_t scan_ = 0;   // where the search for the next "\n\n" resumes
  bool after_cr_ = false;  // the last byte taken was a carriage return
  bool refused_ = false;
};

}  // namespace quib::claude
