#include "plugins/packages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/base64.hpp"
#include "base/capped_read.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "mime/asset_type.hpp"
#include "plugins/context.hpp"
#include "plugins/grants.hpp"
#include "plugins/manifest.hpp"
#include "posix/fd.hpp"
#include "zip/reader.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 256 * 1024;

CoreError plain(std::string_view sentence) {
  return CoreError::plain(std::string(sentence));
}
CoreError io_now() {
  return CoreError::io_errno(errno);
}

// Removes a staging folder when the review fails on the way.
class FolderCleanup {
 public:
  explicit FolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderCleanup() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  FolderCleanup(const FolderCleanup&) = delete;
  FolderCleanup& operator=(const FolderCleanup&) = delete;
  void keep() { folder_.clear(); }

 private:
  fs::path folder_;
};

// One entry of a checked folder, by its path relative to the folder.
struct Listed {
  std::string relative;
  bool folder = false;
};

// The walk of check_plugin_folder: every entry examined without following
// links, in the limits of a plugin. With `listed`, it also notes each entry
// it passed, parents before their contents.
Result<std::uint64_t> walk_plugin_folder(const fs::path& root, std::vector<Listed>* listed) {
  std::vector<std::string> stack{""};
  std::uint64_t entries = 0, total = 0;
  while (!stack.empty()) {
    const std::string relative = std::move(stack.back());
    stack.pop_back();
    const fs::path dir_path = relative.empty() ? root : root / relative;
    UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!dir_fd) return fail(io_now());
    DIR* dir = ::fdopendir(dir_fd.get());
    if (!dir) return fail(io_now());
    const int fd = dir_fd.release();
    struct Closer {
      DIR* dir;
      ~Closer() { ::closedir(dir); }
    } closer{dir};
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) return fail(io_now());
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMaxPluginEntries) return fail(plain(package_text::kTooManyFiles));
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(io_now());
      std::string child = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        if (listed) listed->push_back({child, true});
        stack.push_back(std::move(child));
      } else if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxPluginBytes - total) return fail(plain(package_text::kTooLarge));
        total += size;
        if (listed) listed->push_back({std::move(child), false});
      } else if (S_ISLNK(st.st_mode)) {
        return fail(plain(package_text::kLinks));
      } else {
        return fail(plain(package_text::kOnlyFilesAndFolders));
      }
    }
  }
  return total;
}

// Copies one regular file's contents and permission bits, never following a
// link at either end and never more than a plugin may hold.
Result<void> copy_plugin_file(const fs::path& source, const fs::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return fail(io_now());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(io_now());
  if (!S_ISREG(st.st_mode)) return fail(plain(package_text::kOnlyFilesAndFolders));
  const mode_t mode = st.st_mode & 0777;
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(io_now());
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(io_now());
    }
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // A file that grew past the limit since it was checked is cut here; the
    // check of the copy then refuses the plugin.
    if (copied > kMaxPluginBytes + 1) break;
    if (const int error =
            write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      return fail(CoreError::io_errno(error));
  }
  if (::fchmod(out.get(), mode) != 0) return fail(io_now());
  if (const int error = out.close_now()) return fail(CoreError::io_errno(error));
  return {};
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  return {};
}

// Copies exactly the entries a check listed, so that what lands in the
// staging folder is what was checked (a staging folder that lies inside the
// package is copied as the empty folder it was).
Result<void> copy_listed(const fs::path& source, const fs::path& target, const std::vector<Listed>& listed) {
  TRY(make_folders(target));
  for (const Listed& entry : listed) {
    if (entry.folder) {
      TRY(make_folders(target / entry.relative));
    } else {
      TRY(copy_plugin_file(source / entry.relative, target / entry.relative));
    }
  }
  return {};
}

CoreError zip_error(std::string_view sentence, const zip::Error& error) {
  if (error.os_error != 0) return CoreError::io_errno(error.os_error);
  return CoreError::plain(fmt::format(fmt::runtime(sentence), error.reason));
}

// The part of an entry name before its first "/", the whole name without one.
std::string_view first_part(std::string_view name) {
  return name.substr(0, name.find('/'));
}

// The prefix every entry of the plugin begins with: "" when the manifest is
// at the root, "{top}/" when all entries lie in one top folder holding it.
std::optional<std::string> plugin_prefix(const zip::Archive& archive) {
  if (archive.find("manifest.json")) return std::string();
  if (archive.size() == 0) return std::nullopt;
  const std::string_view top = first_part(archive.entry(0).name);
  for (const zip::Entry& entry : archive.entries())
    if (first_part(entry.name) != top) return std::nullopt;
  std::string prefix = std::string(top) + "/";
  if (!archive.find(prefix + "manifest.json")) return std::nullopt;
  return prefix;
}

// Writes one entry's data into the target through a reader that never gives
// more than one byte past what the entry declares and a plugin may hold.
Result<void> unpack_file(zip::EntryReader& reader, const zip::Entry& entry, const fs::path& target) {
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(io_now());
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t written = 0;
  for (;;) {
    const std::uint64_t cap = kMaxPluginBytes + 1 - written;
    const auto got =
        reader.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap)));
    if (!got) return fail(zip_error(package_text::kDamaged, got.error()));
    if (*got == 0) break;
    written += *got;
    if (written > kMaxPluginBytes || written > entry.size)
      return fail(plain(package_text::kBiggerThanItSays));
    if (const int error = write_all(out.get(), std::string_view(buffer.data(), *got)))
      return fail(CoreError::io_errno(error));
  }
  if (const int error = out.close_now()) return fail(CoreError::io_errno(error));
  return {};
}

// Unpacks the archive at the path into the staging folder.
Result<void> unpack_plugin_archive(const fs::path& path, const fs::path& staging) {
  // Opened without waiting, so that a pipe or a device given as a package is
  // refused instead of blocking the worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(io_now());
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > kMaxPluginBytes) {
    ::close(fd);
    return fail(plain(package_text::kTooLarge));
  }
  auto opened = zip::Archive::open(fd);
  if (!opened) return fail(zip_error(package_text::kNotAPackage, opened.error()));
  const zip::Archive& archive = *opened;
  if (archive.size() > kMaxPluginEntries) return fail(plain(package_text::kTooManyFiles));
  const std::optional<std::string> prefix = plugin_prefix(archive);
  if (!prefix) return fail(plain(package_text::kNoManifest));

  std::uint64_t declared = 0;
  for (std::size_t index = 0; index < archive.size(); ++index) {
    const zip::Entry& entry = archive.entry(index);
    auto reader = archive.open_entry(index);
    if (!reader) return fail(zip_error(package_text::kDamaged, reader.error()));
    if (!entry.name.starts_with(*prefix) || entry.name.size() <= prefix->size()) continue;
    if (entry.unix_mode && (*entry.unix_mode & 0120000) == 0120000) return fail(plain(package_text::kLinks));
    std::string_view relative = std::string_view(entry.name).substr(prefix->size());
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    // A name that is not UTF-8 is refused whatever the archive's flag says,
    // and shown with its invalid parts replaced.
    if (!is_valid_utf8(relative) || !is_safe_plugin_path(relative))
      return fail(
          CoreError::plain(fmt::format(fmt::runtime(package_text::kUnsafeName), lossy_utf8(entry.name))));
    const fs::path target = staging / std::string(relative);
    if (entry.name.ends_with('/') || entry.name.ends_with('\\')) {
      TRY(make_folders(target));
      continue;
    }
    if (entry.size > kMaxPluginBytes - declared) return fail(plain(package_text::kTooLarge));
    declared += entry.size;
    TRY(make_folders(target.parent_path()));
    TRY(unpack_file(*reader, entry, target));
  }
  return {};
}

// The icon file as a data URL; none when it can't be read whole.
std::optional<std::string> icon_data(const fs::path& folder, const std::string& icon) {
  UniqueFd fd(::open((folder / icon).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto bytes = read_at_most(fd.get(), kMaxPluginBytes + 1);
  if (!bytes || bytes->size() > kMaxPluginBytes) return std::nullopt;
  std::string url = "data:" + std::string(asset_content_type(icon)) + ";base64,";
  url.reserve(url.size() + base64_length(bytes->size()));
  append_base64(url, *bytes);
  return url;
}

}  // namespace

nlohmann::ordered_json serialize_plugin_review(const PluginReview& review) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = review.token;
  out["plugin"] = serialize_plugin_info(review.plugin);
  out["iconData"] = review.icon_data ? nlohmann::ordered_json(*review.icon_data) : nlohmann::ordered_json();
  out["installedVersion"] =
      review.installed_version ? nlohmann::ordered_json(*review.installed_version) : nlohmann::ordered_json();
  return out;
}

Result<std::pair<std::string, fs::path>> create_plugin_staging_dir(const PluginsService& plugins) {
  std::string token = random_token();
  fs::path folder = plugins.tmp_dir() / ("plugin-" + token);
  TRY(make_folders(folder));
  return std::pair{std::move(token), std::move(folder)};
}

Result<std::uint64_t> check_plugin_folder(const fs::path& folder) {
  return walk_plugin_folder(folder, nullptr);
}

Result<void> copy_plugin_folder(const fs::path& source, const fs::path& target) {
  TRY(make_folders(target));
  std::error_code ec;
  for (auto it = fs::directory_iterator(source, ec); it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    const fs::path to = target / it->path().filename();
    if (fs::is_directory(status)) {
      TRY(copy_plugin_folder(it->path(), to));
    } else if (fs::is_regular_file(status)) {
      TRY(copy_plugin_file(it->path(), to));
    }
  }
  if (ec) return fail(CoreError::io_errno(ec.value()));
  return {};
}

Result<PluginReview> stage_plugin_review(PluginsService& plugins, Db& db, const std::string& token,
                                         const fs::path& folder) {
  FolderCleanup cleanup(folder);
  const std::uint64_t size = TRY(check_plugin_folder(folder));
  const PluginManifest manifest = TRY(load_plugin_manifest(folder));
  const std::optional<PluginRow> row = TRY(get_plugin_row(db, manifest.id));

  PluginReview review;
  review.token = token;
  if (auto installed = load_installed_manifest(plugins.plugins_dir(), manifest.id))
    review.installed_version = installed->version;
  review.plugin = build_plugin_info(manifest, row, size, 0);
  review.plugin.status = review.installed_version ? "update" : "new";
  if (manifest.icon) review.icon_data = icon_data(folder, *manifest.icon);
  plugins.stage(token, folder);
  cleanup.keep();
  return review;
}

Result<PluginReview> plugin_review(PluginsService& plugins, Db& db, std::string_view path) {
  const fs::path source = TRY(resolve_user_path(path));
  auto [token, staging] = TRY(create_plugin_staging_dir(plugins));
  {
    FolderCleanup cleanup(staging);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail(io_now());
    if (S_ISDIR(st.st_mode)) {
      std::vector<Listed> listed;
      TRY(walk_plugin_folder(source, &listed));
      TRY(copy_listed(source, staging, listed));
    } else {
      if (static_cast<std::uint64_t>(st.st_size) > kMaxPluginBytes)
        return fail(plain(package_text::kTooLarge));
      TRY(unpack_plugin_archive(source, staging));
    }
    cleanup.keep();
  }
  return stage_plugin_review(plugins, db, token, staging);
}

void plugin_discard(PluginsService& plugins, const std::string& token) {
  plugins.discard_staged(token);
}

void clear_plugin_staging(PluginsService& plugins) {
  plugins.clear_staging();
}

}  // namespace quib
