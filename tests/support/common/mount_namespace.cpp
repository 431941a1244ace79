#include "mount_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quib::test {

namespace {

std::string why(const std::string& what) {
  return std::string(kNoNamespace) + what + ": " + std::strerror(errno);
}

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without root: a user namespace of our own maps us to its root.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return why("unshare");
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return why("user namespace map");
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("private /");
  return {};
}

PrivateMounts::~PrivateMounts() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string PrivateMounts::tmpfs(const std::filesystem::path& at, const std::string& options) {
  const std::string data =
      options.starts_with("size=") ? options : "size=16m" + (options.empty() ? "" : "," + options);
  if (::mount("quib-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    return "cannot mount a tmpfs at " + at.string() + ": " + std::strerror(errno);
  }
  made_.push_back(at);
  return {};
}

std::string PrivateMounts::bind(const std::filesystem::path& from, const std::filesystem::path& at) {
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "cannot bind " + from.string() + " at " + at.string() + ": " + std::strerror(errno);
  }
  made_.push_back(at);
  return {};
}

}  // namespace quib::test
