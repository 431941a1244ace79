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
  // Takes one chunk of the body and appends every event it completes to `out`,
  // in order. Carriage returns are dropped wherever they stand; an event ends
  // at two consecutive line feeds; bytes after the last one wait for the next
  // chunk (and are dropped if the body ends first).
  void feed(std::string_view chunk, std::vector<SseEvent>& out);

  // Bytes held back for the next chunk.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scan_ = 0;  // where the search for the next "\n\n" resumes
};

}  // namespace quib::claude
