// A unique temporary folder, removed with everything in it at the end of scope.
#pragma once

#include <filesystem>
#include <string>

namespace quib::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quib-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace quib::test
