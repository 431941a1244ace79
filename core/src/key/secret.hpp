// Memory for secrets (the API key, keys derived from a passphrase, decrypted
// buffers) that is overwritten with zeros before it is given back.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

// Overwrites `size` bytes with zeros in a way the compiler keeps.
void secure_zero(void* data, std::size_t size);

// An allocator that zeroes every block before freeing it, so that a buffer
// given up when a container grows leaves nothing behind either.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) {
    return true;
  }
};

// Secret bytes: a derived key, a decryption buffer.
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// A secret text (the API key). Its bytes are zeroed when it is wiped, freed,
// replaced or moved from; copies are secrets of their own.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  std::string_view view() const { return text_; }
  // The text with a NUL after it, for C interfaces that copy it.
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // Appends; a buffer given up as the text grows is zeroed as it is freed.
  void append(std::string_view text) { text_.append(text); }

  // Zeroes the unused capacity, then the contents, empties the text and
  // frees its memory.
  void wipe() noexcept;

  // Compares in time independent of where the texts differ.
  friend bool operator==(const Secret& a, const Secret& b);

 private:
  using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  Text text_;
};

// Wipes the held text (if any) and leaves none.
void wipe_secret(std::optional<Secret>& text);
// The same for a plain string that held a secret (a passphrase argument):
// zeroed over its whole capacity, emptied and freed.
void wipe_secret(std::string& text);

}  // namespace quib
