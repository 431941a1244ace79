/*
 * Moves a process into mounts of its own and makes the file systems tests need there. The
 * namespace has to be entered first; only then may mounts be made, or they would land on the host.
 * Every successful mount is noted in one list, which the destructor works through backwards.
 * Failures come back as text and an empty string means success, so a caller can hand the reason
 * on.
 */
#include "mount_namespace.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "process.hpp"

namespace quib::test {

namespace {

// Reads errno, so it must be called directly after the call that failed.
std::string why(const std::string& what) {
  return std::string(kNoNamespace) + what + ": " + std::strerror(errno);
}

// The stream holds the text back until the flush, so a refusal by the kernel shows only in the
// state after it.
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
    // Both ids are read before the new user namespace exists; inside it they have no mapping yet
    // and would read as the overflow id.
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return why("unshare");
    // Without privilege the kernel accepts a gid_map only after setgroups is denied, so this comes
    // before the maps.
    write_text("/proc/self/setgroups", "deny");
    // One id is mapped: for uid 1000 the line is "0 1000 1", so root inside is user 1000 outside.
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return why("user namespace map");
    }
  }
  // The copied mounts may still be shared with the host's; making them all private keeps later
  // mounts from spreading back.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("private /");
  return {};
}

PrivateMounts::~PrivateMounts() {
  // A later mount may lie inside an earlier one, so the newest goes first. MNT_DETACH works even
  // while something still uses the mount.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string PrivateMounts::tmpfs(const std::filesystem::path& at, const std::string& options) {
  // "" gives "size=16m", "mode=700" gives "size=16m,mode=700", and "size=4096" is used as it
  // stands.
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

std::string PrivateMounts::flush_failing_drive(const std::filesystem::path& at,
                                               const std::filesystem::path& backing,
                                               std::size_t backing_bytes) {
  // This also notes the backing tmpfs before the drive, so the drive is detached first.
  if (std::string problem = tmpfs(backing, "size=" + std::to_string(backing_bytes)); !problem.empty()) {
    return problem;
  }
  const std::filesystem::path image = backing / "drive.img";
  // Few inodes and no reserved blocks keep the image's own metadata small.
  std::string mke2fs;
  for (const char* candidate : {"/usr/sbin/mke2fs", "/sbin/mke2fs"}) {
    if (::access(candidate, X_OK) == 0) mke2fs = candidate;
  }
  if (mke2fs.empty()) return "mke2fs isn't installed";
  // The image is a sparse file, so its 64 MiB can exceed the tmpfs that holds it; room is taken
  // only as blocks are written.
  const ProcessResult made =
      run_process({mke2fs, "-q", "-F", "-m", "0", "-N", "64", "-t", "ext2", image.string(), "64M"});
  if (made.status != 0) return "mke2fs failed (" + std::to_string(made.status) + "): " + made.err;

  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::string("no loop devices: ") + std::strerror(errno);
  const int backing_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  std::string problem;
  if (backing_fd < 0) problem = std::string("cannot open the image: ") + std::strerror(errno);
  // Another process may take the free device first: then ask again.
  for (int attempt = 0; attempt < 20 && problem.empty() && backing_fd >= 0; ++attempt) {
    // This only names a free device and doesn't reserve it.
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      problem = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) continue;
    loop_config config{};
    config.fd = static_cast<__u32>(backing_fd);
    // The device lets go of the image by itself once the drive is unmounted.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    const bool configured = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
    // Kept at once, because close() below may change errno.
    const int configure_error = errno;
    if (configured) {
      if (::mount(device.c_str(), at.c_str(), "ext2", MS_NOSUID | MS_NODEV, nullptr) == 0) {
        made_.push_back(at);
      } else {
        problem = "cannot mount " + device + " at " + at.string() + ": " + std::strerror(errno);
        ::ioctl(loop, LOOP_CLR_FD, 0);
      }
      ::close(loop);
      break;
    }
    ::close(loop);
    // EBUSY means another process took the device in between: `problem` stays empty and the loop
    // asks again, up to 20 times.
    if (configure_error != EBUSY)
      problem = std::string("cannot set up a loop device: ") + std::strerror(configure_error);
  }
  // Without a problem or a mount at `at`, every attempt was used up; the last mount noted is then
  // still the backing tmpfs.
  if (problem.empty() && (made_.empty() || made_.back() != at)) problem = "every loop device was taken";
  if (backing_fd >= 0) ::close(backing_fd);
  ::close(control);
  return problem;
}

}  // namespace quib::test
