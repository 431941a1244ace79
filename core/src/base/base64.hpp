// Base64 of RFC 4648 (standard alphabet, "=" padding) for data that is not
// secret: a table encoder, quick on files of tens of megabytes. Its memory
// accesses depend on the bytes, so secrets go through the key vault's
// constant-time coder instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quib {

// The length of the Base64 text of `bytes` bytes.
constexpr std::size_t base64_length(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Appends the Base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

// Encodes a byte stream given in pieces: every piece but the last must hold
// a multiple of three bytes, and only the last is padded.
class Base64Appender {
 public:
  explicit Base64Appender(std::string& out) : out_(out) {}
  // A piece of a multiple of three bytes.
  void whole(std::string_view bytes);
  // The last piece, of any length.
  void last(std::string_view bytes) { append_base64(out_, bytes); }

 private:
  std::string& out_;
};

}  // namespace quib
