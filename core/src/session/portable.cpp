#include "session/portable.hpp"

#include "base/capped_read.hpp"
#include "base/layout.hpp"
#include "base/version.hpp"
#include "posix/fd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace quib {

namespace fs = std::filesystem;

namespace {

// The texts of this module.
constexpr const char* kHomeNotAbsolute = "QUIBOS_HOME must be an absolute path (got \"{}\").";
constexpr const char* kNoRuleApplies =
    "Start QuibOS with launch.sh or QuibOS.AppImage from your USB drive, or set QUIBOS_HOME to the QuibOS "
    "folder.";
constexpr const char* kCreatedBy = "QuibOS {}";
constexpr const char* kProbeName = ".write-probe-{}";

// Deeper marker JSON than this counts as invalid, so that a damaged marker
// can never exhaust the stack when it is written back.
constexpr int kMaxMarkerDepth = 128;

bool names_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder that holds `p`, ignoring trailing separators; empty for a bare name.
fs::path parent_of(const fs::path& p) {
  std::string text = p.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).parent_path();
}

// The root and its folders hold the user's data: created private to their
// owner. Folders that exist keep their modes.
constexpr mode_t kFolderMode = 0700;
// The marker, when this build creates it.
constexpr mode_t kMarkerMode = 0600;

// mkdir -p: `p` with `mode`, missing parents with the default bits 0777 (less
// the umask). Returns 0 or the errno of the first mkdir that failed for a
// reason other than an existing folder.
int create_dir_all(const fs::path& p, mode_t mode = 0777) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = parent_of(p);
    if (!parent.empty() && parent != p) {
      if (int parent_err = create_dir_all(parent)) return parent_err;
      if (::mkdir(p.c_str(), mode) == 0) return 0;
      err = errno;
    }
  }
  return names_directory(p) ? 0 : err;
}

// Reads a whole file; the errno of the failing call otherwise.
std::expected<std::string, int> read_whole_file(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return read_to_end(fd.get());
}

// The marker's JSON object; nullopt when the file cannot be read, is not
// valid JSON or holds something other than an object.
std::optional<nlohmann::json> read_marker_object(const fs::path& marker) {
  auto text = read_whole_file(marker);
  if (!text) return std::nullopt;
  bool too_deep = false;
  auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxMarkerDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(*text, limit_depth, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

Result<void> fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// `count` random bytes as lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t count) {
  std::string bytes(count, '\0');
  TRY(fill_random(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  std::string hex;
  hex.reserve(count * 2);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Replaces `target` with `bytes` so that a crash at any moment leaves either
// the old file or the whole new one: a temporary file beside it is written
// and flushed, renamed over the target, and the folder is flushed. A new
// file gets `mode`; a replaced one keeps the permission bits it had.
Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path folder = target.parent_path();
  const std::string suffix = TRY(random_hex(6));
  const fs::path temp = folder / fmt::format("{}.{}-{}.tmp", target.filename().native(), ::getpid(), suffix);

  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(CoreError::io_errno(errno));
  // A drive without modes (FAT) refuses the change; the marker is written all the same.
  if (replacing) (void)::fchmod(fd.get(), old.st_mode & 07777);
  int err = write_all(fd.get(), bytes);
  if (!err) err = fsync_retrying(fd.get());
  if (int close_err = fd.close_now(); !err) err = close_err;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return fail(CoreError::io_errno(err));
  }
  // The rename is in place; flushing the folder makes it durable. A file
  // system that cannot flush folders still has the complete new file.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync_retrying(dir.get());
  return {};
}

// Proves that the drive takes writes: "ok" into a probe file, then removed.
int write_probe(const fs::path& root) {
  const fs::path probe = Layout(root).cache() / fmt::format(kProbeName, ::getpid());
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return errno;
  int err = write_all(fd.get(), "ok");
  fd.reset();
  ::unlink(probe.c_str());
  return err;
}

}  // namespace

std::string_view root_source_log_name(RootSource source) {
  switch (source) {
    case RootSource::EnvOverride:
      return "EnvOverride";
    case RootSource::AppImage:
      return "AppImage";
    case RootSource::Executable:
      return "Executable";
    case RootSource::Development:
      return "Development";
  }
  return "EnvOverride";
}

std::string_view root_source_json_name(RootSource source) {
  switch (source) {
    case RootSource::EnvOverride:
      return "envOverride";
    case RootSource::AppImage:
      return "appImage";
    case RootSource::Executable:
      return "executable";
    case RootSource::Development:
      return "development";
  }
  return "envOverride";
}

bool is_valid_drive_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

LaunchEnv read_launch_env(std::optional<fs::path> fallback) {
  auto variable = [](const char* name) -> std::optional<fs::path> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
  };
  LaunchEnv env;
  env.quibos_home = variable("QUIBOS_HOME");
  env.app_image = variable("APPIMAGE");
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) env.current_exe = std::move(exe);
  env.fallback = std::move(fallback);
  return env;
}

Result<PortableRoot> find_portable_root(const LaunchEnv& env) {
  if (env.quibos_home) {
    const std::string& home = env.quibos_home->native();
    if (!home.empty() && home.front() == '/')
      return PortableRoot{*env.quibos_home, {}, RootSource::EnvOverride};
    return fail(CoreError::no_portable_folder(fmt::format(kHomeNotAbsolute, display_path(home))));
  }
  if (env.app_image) {
    fs::path folder = parent_of(*env.app_image);
    if (!folder.empty() && folder.native().front() == '/')
      return PortableRoot{std::move(folder), {}, RootSource::AppImage};
  }
  if (env.current_exe) {
    const fs::path exe_folder = parent_of(*env.current_exe);
    if (!exe_folder.empty()) {
      for (const fs::path& candidate : {exe_folder, parent_of(exe_folder)}) {
        if (!candidate.empty() && names_regular_file(Layout(candidate).marker()))
          return PortableRoot{candidate, {}, RootSource::Executable};
      }
    }
  }
  if (env.fallback) return PortableRoot{*env.fallback, {}, RootSource::Development};
  return fail(CoreError::no_portable_folder(kNoRuleApplies));
}

Result<bool> prepare_layout(PortableRoot& root) {
  if (int err = create_dir_all(root.path, kFolderMode))
    return fail(CoreError::folder_not_writable(root.path, IoError::from_errno(err)));

  char* resolved = ::realpath(root.path.c_str(), nullptr);
  if (resolved == nullptr) return fail(CoreError::io_errno(errno));
  root.path = fs::path(resolved);
  std::free(resolved);

  const fs::path marker = Layout(root.path).marker();
  struct stat marker_stat {};
  const bool first_run = ::stat(marker.c_str(), &marker_stat) != 0;
  std::optional<nlohmann::json> content;
  if (!first_run) content = read_marker_object(marker);
  if (content) {
    auto version = content->find("layoutVersion");
    if (version != content->end() && version->is_number_unsigned()) {
      auto found = version->get<std::uint64_t>();
      if (found > LAYOUT_VERSION) return fail(CoreError::newer_layout(found, LAYOUT_VERSION));
    }
  }

  for (std::string_view folder : Layout::folder_names()) {
    if (int err = create_dir_all(root.path / folder, kFolderMode))
      return fail(CoreError::folder_not_writable(root.path, IoError::from_errno(err)));
  }

  if (int err = write_probe(root.path))
    return fail(CoreError::folder_not_writable(root.path, IoError::from_errno(err)));

  if (!content) {
    content = nlohmann::json::object();
    (*content)["layoutVersion"] = LAYOUT_VERSION;
    (*content)["createdBy"] = fmt::format(kCreatedBy, kVersion);
    (*content)["createdAt"] = unix_now();
  }

  std::string drive_id;
  auto stored = content->find("driveId");
  if (stored != content->end() && stored->is_string() &&
      is_valid_drive_id(stored->get_ref<const std::string&>())) {
    drive_id = stored->get<std::string>();
  } else {
    drive_id = TRY(random_hex(16));
    (*content)["driveId"] = drive_id;
    std::string text;
    try {
      text = content->dump(2);
    } catch (const nlohmann::json::exception& e) {
      return fail(CoreError::invalid_data(e.what()));
    }
    TRY(write_file_atomically(marker, text, kMarkerMode));
  }

  root.drive_id = std::move(drive_id);
  return first_run;
}

std::optional<fs::path> runtime_dir_from(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  fs::path dir(*value);
  if (!names_directory(dir)) return std::nullopt;
  return dir;
}

std::optional<fs::path> xdg_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  return runtime_dir_from(value ? std::optional<std::string>(value) : std::nullopt);
}

std::optional<std::string> read_marker_drive_id(const fs::path& folder) {
  auto content = read_marker_object(Layout(folder).marker());
  if (!content) return std::nullopt;
  auto id = content->find("driveId");
  if (id == content->end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (!is_valid_drive_id(text)) return std::nullopt;
  return text;
}

}  // namespace quib
