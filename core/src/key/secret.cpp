/*
 * Zeroes secret text through sodium_memzero, which the optimizer does not drop as a dead store.
 * Moves and assignments go through wipe, so replaced or moved-from bytes are cleared before their
 * storage is reused or freed.
 */
#include "key/secret.hpp"

#include <sodium.h>

namespace quib {

void secure_zero(void* data, std::size_t size) {
  if (data && size) sodium_memzero(data, size);
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
  // A short text lives inside the object and is copied, not moved.
  other.wipe();
}

Secret& Secret::operator=(const Secret& other) {
  // Without this test, self-assignment would wipe the source before copying it.
  if (this != &other) {
    wipe();
    text_.assign(other.text_);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept {
  secure_zero(text_.data() + text_.size(), text_.capacity() - text_.size());
  secure_zero(text_.data(), text_.size());
  text_.clear();
  text_.shrink_to_fit();  // a heap buffer goes back through the allocator, zeroed again
}

bool operator==(const Secret& a, const Secret& b) {
  return a.text_.size() == b.text_.size() &&
         sodium_memcmp(a.text_.data(), b.text_.data(), a.text_.size()) == 0;
}

void wipe_secret(std::optional<Secret>& text) {
  if (text) text->wipe();
  text.reset();
}

void wipe_secret(std::string& text) {
  // std::string's own allocator does not clear memory, so the zeroing must come before
  // shrink_to_fit gives the buffer back.
  secure_zero(text.data() + text.size(), text.capacity() - text.size());
  secure_zero(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

}  // namespace quib
