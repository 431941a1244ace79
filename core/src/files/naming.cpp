#include "files/naming.hpp"

#include <unistd.h>
#include <atomic>
#include <cstdint>

#include "files/paths.hpp"

namespace quib {

std::string next_temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string name{kTempFilePrefix};
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(n);
  return name;
}

}  // namespace quib
