/*
 * Reads a folder tree with an explicit stack instead of recursion. walk_beneath takes a waiting
 * folder, opens it relative to its holder's descriptor, hands its entries to the visitor and puts
 * the folders to be entered back on the stack. Each waiting folder shares ownership of its holder,
 * so a descriptor closes once its folder is read and the last subfolder waiting on it has been
 * taken up.
 */
#include "files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace quib {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A folder waiting to be read: its holder's open descriptor and its name
// there. The holder stays open while any of its folders wait.
struct Pending {
  std::shared_ptr<DIR> holder;
  std::string name;
  std::string path;
};

WalkEntry::Kind kind_of(int folder_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return WalkEntry::Kind::Folder;
    case DT_UNKNOWN:
      break;
    default:
      return WalkEntry::Kind::Other;
  }
  struct stat st {};
  if (::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkEntry::Kind::Unknown;
  return S_ISDIR(st.st_mode) ? WalkEntry::Kind::Folder : WalkEntry::Kind::Other;
}

std::shared_ptr<DIR> open_folder(int at_fd, const char* name) {
  const int fd = ::openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  // A successful fdopendir takes over the descriptor; after a failure it still has to be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<DIR>(dir, DirCloser{});
}

}  // namespace

void walk_beneath(int top_fd, const std::function<WalkStep(const WalkEntry&)>& visit) {
  // The top is reopened, so the caller's descriptor and its position stay as they were.
  std::vector<Pending> stack;
  stack.push_back(Pending{nullptr, ".", ""});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    const int at_fd = next.holder ? ::dirfd(next.holder.get()) : top_fd;
    std::shared_ptr<DIR> dir = open_folder(at_fd, next.name.c_str());
    // Let go before reading, so the holder is not kept open by a subfolder that no longer needs
    // it.
    next.holder.reset();
    if (!dir) continue;
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const WalkEntry::Kind kind = kind_of(dir_fd, *entry);
      // The views point into the directory stream's buffer and into next.path, so a visitor must
      // copy what it keeps.
      const WalkStep step = visit(WalkEntry{name, next.path, kind});
      if (step == WalkStep::Stop) return;
      if (step == WalkStep::Next && kind == WalkEntry::Kind::Folder) {
        // Entry "c" in folder "a/b" becomes "a/b/c"; at the top it is just "c".
        std::string path = next.path.empty() ? std::string(name) : next.path + "/" + std::string(name);
        stack.push_back(Pending{dir, std::string(name), std::move(path)});
      }
    }
  }
}

}  // namespace quib
