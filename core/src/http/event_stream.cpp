/*
 * Turns the raw bytes of a server-sent event stream into events. feed() first rewrites each line
 * end as one line feed while appending to `buffer_`, then cuts the buffer at every "\n\n" and
 * hands each block to decode_block(). What is left stays in `buffer_`, with `scan_` and
 * `after_cr_` carrying the search position and a split line end over to the next call. refuse()
 * ends the decoder for good.
 */
#include "http/event_stream.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace quib::claude {
namespace {

// Takes one block (the bytes before a "\n\n") into `out` when it yields an event.
void decode_block(std::string_view block, std::vector<SseEvent>& out) {
  // Declared outside the branch because `block` may point into it until the function ends.
  std::string lossy;
  if (!is_valid_utf8(block)) {
    lossy = lossy_utf8(block);
    block = lossy;
  }
  SseEvent event;
  bool has_data = false;
  while (!block.empty()) {
    const std::size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (line.empty() || line.front() == ':') continue;
    std::string_view field = line;
    std::string_view value;
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      // Tests `has_data`, not an empty string, so "data:" followed by "data: a" yields "\na".
      if (has_data) event.data.push_back('\n');
      event.data.append(value);
      has_data = true;
    } else if (field == "event") {
      event.event = std::string(value);
    }
  }
  if (has_data || event.event) out.push_back(std::move(event));
}

}  // namespace

bool SseDecoder::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  if (refused_) return false;
  // Append with every line end written as one line feed.
  if (chunk.empty()) return true;
  // "a\r" then "\nb" is one line end: the first chunk already stored its line feed.
  if (after_cr_ && chunk.front() == '\n') chunk.remove_prefix(1);
  after_cr_ = false;
  while (!chunk.empty()) {
    const void* cr = std::memchr(chunk.data(), '\r', chunk.size());
    if (!cr) {
      buffer_.append(chunk);
      break;
    }
    const auto n = static_cast<std::size_t>(static_cast<const char*>(cr) - chunk.data());
    buffer_.append(chunk.data(), n);
    buffer_.push_back('\n');
    chunk.remove_prefix(n + 1);
    if (chunk.empty()) {
      after_cr_ = true;
    } else if (chunk.front() == '\n') {
      chunk.remove_prefix(1);
    }
  }
  const std::string_view all = buffer_;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = all.find("\n\n", scan_);
    if (pos == std::string_view::npos) break;
    if (pos - start > kMaxEventBytes) return refuse();
    decode_block(all.substr(start, pos - start), out);
    start = pos + 2;
    scan_ = start;
  }
  // Erased only after the loop, since `all` and the offsets refer to the unshifted buffer.
  if (start > 0) buffer_.erase(0, start);
  // A final line feed ends the last line, not the event: it may pair with the
  // first byte of the next chunk.
  const bool line_ended = !buffer_.empty() && buffer_.back() == '\n';
  if (buffer_.size() - (line_ended ? 1 : 0) > kMaxEventBytes) return refuse();
  // Steps back one byte: after "data: a\n" (8 bytes) the search resumes at 7, so a line feed
  // opening the next chunk completes the pair.
  scan_ = buffer_.empty() ? 0 : buffer_.size() - 1;
  return true;
}

bool SseDecoder::refuse() {
  refused_ = true;
  std::string().swap(buffer_);
  scan_ = 0;
  return false;
}

}  // namespace quib::claude
