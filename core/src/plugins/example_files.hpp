// The bytes of the example plugins' files, embedded at build time from the
// source tree's plugins folder (see scripts/embed-plugins.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace quib {

struct ExampleFileBytes {
  std::string_view path;  // "<id>/<file>"
  std::string_view bytes;
};

// Sorted by path.
extern const ExampleFileBytes kExampleFileBytes[];
extern const std::size_t kExampleFileByteCount;

}  // namespace quib
