#include "http/event_stream.hpp"

#include <cstdint>
#include <cstring>

namespace quib::claude {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at `p` (1 to 4), or, for an invalid
// one, minus the length of its maximal invalid subpart (at least 1).
int sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int taken = 1;
  for (int i = 0; i < need; ++i) {
    if (p + taken >= end) return -taken;
    const unsigned char c = p[taken];
    if (i == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -taken;
    ++taken;
  }
  return taken;
}

// The length of the valid UTF-8 prefix of `bytes`.
std::size_t valid_prefix(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* p = begin;
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const int n = sequence_length(p, end);
    if (n < 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

// Takes one block (the bytes before a "\n\n") into `out` when it yields an event.
void decode_block(std::string_view block, std::vector<SseEvent>& out) {
  std::string lossy;
  if (valid_prefix(block) != block.size()) {
    lossy = utf8_lossy(block);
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t good = valid_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const int n = sequence_length(p, p + bytes.size());
    out.append(kReplacement);
    bytes.remove_prefix(static_cast<std::size_t>(-n));
  }
  return out;
}

void SseDecoder::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  // Append without carriage returns.
  while (!chunk.empty()) {
    const void* cr = std::memchr(chunk.data(), '\r', chunk.size());
    const std::size_t n =
        cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - chunk.data()) : chunk.size();
    buffer_.append(chunk.data(), n);
    chunk.remove_prefix(cr ? n + 1 : n);
  }
  const std::string_view all = buffer_;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = all.find("\n\n", scan_);
    if (pos == std::string_view::npos) break;
    decode_block(all.substr(start, pos - start), out);
    start = pos + 2;
    scan_ = start;
  }
  if (start > 0) buffer_.erase(0, start);
  // A final line feed may pair with the first byte of the next chunk.
  scan_ = buffer_.empty() ? 0 : buffer_.size() - 1;
}

}  // namespace quib::claude
