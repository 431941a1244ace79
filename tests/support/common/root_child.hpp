// Runs a piece of a test in a forked child process, optionally with fewer
// rights than the test itself has. Tests run as root, where permission bits
// are ignored; a child dropped to the unprivileged user meets them.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quib::test {

struct ChildLimits {
  bool as_nobody = false;                              // uid and gid 65534, no supplementary groups
  std::optional<rlim_t> max_file_size = std::nullopt;  // soft RLIMIT_FSIZE: writes past it fail with EFBIG
};

// Runs `body` in a child and returns the text it returned; when the child
// could not be set up or did not end normally, a text saying so.
std::string run_in_child(const ChildLimits& limits, const std::function<std::string()>& body);

// Lets every user enter `folder` and list it (mode 0755), as a parent folder
// of a child's work must be.
void make_traversable(const std::filesystem::path& folder);

}  // namespace quib::test
