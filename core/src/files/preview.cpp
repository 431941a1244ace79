#include "files/preview.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/capped_read.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "files/entries.hpp"
#include "files/naming.hpp"
#include "files/paths.hpp"
#include "glib/handles.hpp"
#include "mime/database.hpp"
#include "posix/fd.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenVerb = "open";
constexpr std::string_view kSaveVerb = "save";

constexpr std::array<std::string_view, 9> kPreviewableImages = {
    "image/png",     "image/jpeg",   "image/gif",
    "image/bmp",     "image/webp",   "image/avif",
    "image/svg+xml", "image/x-icon", "image/vnd.microsoft.icon",
};

// Types outside text/ whose files are text all the same.
constexpr std::array<std::string_view, 14> kTextLikeTypes = {
    "application/json", "application/xml",           "application/yaml",       "application/x-yaml",
    "application/toml", "application/x-shellscript", "application/javascript", "application/x-desktop",
    "application/sql",  "application/x-ruby",        "application/x-php",      "application/x-perl",
    "application/x-sh", "application/x-subrip",
};

// A new temporary name is tried this many times when the one taken is
// already there (left by an earlier process of the same id).
constexpr int kTempNameTries = 100;

// Opens a file for reading without waiting: a FIFO put in the file's place
// since its metadata was read does not stall the call.
UniqueFd open_for_reading(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

// At most `limit` bytes of the file, or the "open" file error.
Result<std::string> read_file_up_to(const fs::path& path, std::size_t limit) {
  const UniqueFd fd = open_for_reading(path);
  if (!fd) return fail(file_error(kOpenVerb, path, IoError::from_errno(errno)));
  auto bytes = read_at_most(fd.get(), limit);
  if (!bytes) return fail(file_error(kOpenVerb, path, IoError::from_errno(bytes.error())));
  return std::move(*bytes);
}

bool is_text_like(std::string_view type) {
  return std::find(kTextLikeTypes.begin(), kTextLikeTypes.end(), type) != kTextLikeTypes.end();
}

// Whether a file of this type (none when unknown) may hold text.
bool is_text_candidate(const MimeDatabase& db, const std::optional<std::string_view>& type) {
  if (!type) return true;
  for (const std::string& each : mime_ancestors(db, *type)) {
    if ((each.size() >= 5 && each.starts_with("text/")) || is_text_like(each)) return true;
  }
  return *type == "application/octet-stream";
}

// The facts every preview carries.
FilePreview facts_of(const struct stat& st, const std::optional<std::string_view>& type) {
  FilePreview preview;
  if (type) preview.mime = std::string(*type);
  preview.size = static_cast<std::uint64_t>(st.st_size);
  preview.modified = unix_seconds(st.st_mtim);
  return preview;
}

// The size a picture of this size is scaled to so that it fits the
// thumbnail's square, its proportions kept; each side at least 1.
std::pair<int, int> thumbnail_size(int width, int height) {
  const double scale = static_cast<double>(kThumbnailEdge) / std::max(width, height);
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// What the loader's header check decided.
struct HeaderCheck {
  bool decode = false;
};

// Called once the loader has read the picture's header, before any pixel is
// decoded: a picture too large to decode, or small enough to be its own
// thumbnail, is stopped here (a size of 0 by 0 ends the loading, as the
// library's own header query does); any other is decoded straight to the
// thumbnail's size.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<HeaderCheck*>(data);
  const bool too_many =
      width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kThumbnailDecodePixels;
  if (too_many || std::max(width, height) <= kThumbnailEdge) {
    check->decode = false;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  check->decode = true;
  const auto [w, h] = thumbnail_size(width, height);
  gdk_pixbuf_loader_set_size(loader, w, h);
}

// The scaled, upright thumbnail of a raster picture's bytes as a data URL;
// none when the picture is to be sent whole (see file_thumbnail).
std::optional<std::string> scaled_thumbnail(std::string_view bytes) {
  glib::Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  HeaderCheck check;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  GError* raw_error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), &raw_error);
  glib::Error write_error(raw_error);
  raw_error = nullptr;
  // Closing is required even after a failed write; its error then repeats it.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw_error);
  glib::Error close_error(raw_error);
  if (!written || !closed || !check.decode) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return std::nullopt;
  const glib::Ref<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(decoded));
  if (!upright) return std::nullopt;

  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
  const glib::String format_name(format ? gdk_pixbuf_format_get_name(format) : nullptr);
  const bool jpeg = format_name && std::string_view(format_name.get()) == "jpeg";
  gchar* buffer = nullptr;
  gsize length = 0;
  raw_error = nullptr;
  const bool saved =
      jpeg ? gdk_pixbuf_save_to_buffer(upright.get(), &buffer, &length, "jpeg", &raw_error, "quality", "85",
                                       nullptr)
           : gdk_pixbuf_save_to_buffer(upright.get(), &buffer, &length, "png", &raw_error, nullptr);
  glib::Error save_error(raw_error);
  const glib::String owned(buffer);
  if (!saved) return std::nullopt;
  return data_url(jpeg ? "image/jpeg" : "image/png", std::string_view(buffer, length));
}

// The name a preview's kind has in its JSON.
std::string_view kind_name(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::Image:
      return "image";
    case PreviewKind::Text:
      return "text";
    case PreviewKind::None:
      break;
  }
  return "none";
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FilePreview& preview) {
  out = nlohmann::ordered_json::object();
  out["kind"] = kind_name(preview.kind);
  out["mime"] = optional_json(preview.mime);
  out["size"] = preview.size;
  out["modified"] = optional_json(preview.modified);
  out["dataUrl"] = optional_json(preview.data_url);
  out["text"] = optional_json(preview.text);
  out["truncated"] = preview.truncated;
  out["editable"] = preview.editable;
}

std::string json_text_of(const FilePreview& preview) {
  std::string out;
  const std::size_t long_member =
      std::max(preview.data_url ? preview.data_url->size() : 0, preview.text ? preview.text->size() : 0);
  out.reserve(256 + long_member + (preview.mime ? preview.mime->size() : 0));
  out += "{\"kind\":";
  append_json_string(out, kind_name(preview.kind));
  out += ",\"mime\":";
  append_json_optional(out, preview.mime);
  out += ",\"size\":";
  append_json_unsigned(out, preview.size);
  out += ",\"modified\":";
  append_json_optional(out, preview.modified);
  out += ",\"dataUrl\":";
  append_json_optional(out, preview.data_url);
  out += ",\"text\":";
  append_json_optional(out, preview.text);
  out += ",\"truncated\":";
  append_json_bool(out, preview.truncated);
  out += ",\"editable\":";
  append_json_bool(out, preview.editable);
  out += '}';
  return out;
}

bool is_previewable_image(std::string_view mime) {
  return std::find(kPreviewableImages.begin(), kPreviewableImages.end(), mime) != kPreviewableImages.end();
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  const std::size_t head = out.size();
  const std::size_t encoded = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(head + encoded);
  sodium_bin2base64(out.data() + head, encoded, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t divisions = 1;
  while (value >= 1024 && divisions < kUnits.size()) {
    value /= 1024;
    ++divisions;
  }
  return fmt::format("{:.1f} {}", value, kUnits[divisions - 1]);
}

Result<FilePreview> preview_file(const FilesService& files, std::string_view path_text) {
  const fs::path path = TRY(resolve_user_path(path_text));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(file_error(kOpenVerb, path, IoError::from_errno(errno)));
  const std::optional<std::string_view> type = guess_mime_for_path(files.mime(), path);
  FilePreview preview = facts_of(st, type);
  if (!S_ISREG(st.st_mode)) return preview;

  if (type && is_previewable_image(*type)) {
    if (preview.size > kImagePreviewLimit) return preview;
    // One byte past the limit tells a file that grew since its metadata.
    std::string bytes = TRY(read_file_up_to(path, kImagePreviewLimit + 1));
    if (bytes.size() > kImagePreviewLimit) return preview;
    preview.kind = PreviewKind::Image;
    preview.data_url = data_url(*type, bytes);
    return preview;
  }

  if (!is_text_candidate(files.mime().get(), type)) return preview;
  std::string bytes = TRY(read_file_up_to(path, kTextReadLimit));
  if (!looks_like_text(std::string_view(bytes).substr(0, kTextSniffBytes))) return preview;
  preview.kind = PreviewKind::Text;
  preview.text = lossy_utf8(bytes);
  preview.truncated = preview.size > kTextReadLimit;
  fs::path canonical = path;
  if (auto resolved = canonicalize_path(path)) canonical = std::move(*resolved);
  preview.editable = !preview.truncated && current_protection(files, canonical) != Protection::ReadOnly &&
                     can_write(canonical);
  return preview;
}

Result<std::optional<std::string>> file_thumbnail(const FilesService& files, std::string_view path_text) {
  const fs::path path = TRY(resolve_user_path(path_text));
  const std::optional<std::string_view> type = guess_mime_for_path(files.mime(), path);
  if (!type || !is_previewable_image(*type)) return std::optional<std::string>();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(file_error(kOpenVerb, path, IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kThumbnailSourceLimit)
    return std::optional<std::string>();
  const std::string bytes = TRY(read_file_up_to(path, kThumbnailSourceLimit + 1));
  if (bytes.size() > kThumbnailSourceLimit) return std::optional<std::string>();
  if (*type != "image/svg+xml") {
    if (auto scaled = scaled_thumbnail(bytes)) return scaled;
  }
  return std::optional<std::string>(data_url(*type, bytes));
}

Result<FilePreview> save_text(const FilesService& files, Db& db, std::string_view path_text,
                              std::string_view content, std::optional<std::int64_t> expected_modified) {
  const fs::path path = TRY(resolve_user_path(path_text));
  auto canonical_result = canonicalize_path(path);
  if (!canonical_result) return fail(file_error(kSaveVerb, path, canonical_result.error().io_error()));
  const fs::path canonical = std::move(*canonical_result);
  if (current_protection(files, canonical) == Protection::ReadOnly) return fail(read_only_refusal(canonical));
  if (content.size() > kEditorSaveLimit) return fail(CoreError::plain(std::string(preview_text::kTooLarge)));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    return fail(file_error(kSaveVerb, canonical, IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return fail(CoreError::plain(std::string(preview_text::kOnlyFiles)));
  const std::optional<std::int64_t> modified = unix_seconds(st.st_mtim);
  if (expected_modified && modified && *expected_modified != *modified)
    return fail(CoreError::plain(std::string(preview_text::kChangedOnDisk)));
  if (!canonical.has_relative_path()) return fail(CoreError::plain(std::string(preview_text::kInvalidPath)));
  const fs::path folder = canonical.parent_path();

  // A name of this save's own: another save in the same folder, or a
  // leftover of an earlier process, is never touched.
  fs::path temp;
  UniqueFd fd;
  int open_error = EEXIST;
  for (int attempt = 0; attempt < kTempNameTries && open_error == EEXIST; ++attempt) {
    temp = folder / next_temp_name();
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    open_error = fd ? 0 : errno;
  }
  if (!fd) return fail(file_error(kSaveVerb, canonical, IoError::from_errno(open_error)));
  const auto give_up = [&](int code) {
    ::unlink(temp.c_str());
    return fail(file_error(kSaveVerb, canonical, IoError::from_errno(code)));
  };
  if (const int code = write_all(fd.get(), content); code != 0) return give_up(code);
  if (const int code = fsync_retrying(fd.get()); code != 0) return give_up(code);
  (void)::fchmod(fd.get(), st.st_mode & 07777);
  if (const int code = fd.close_now(); code != 0) return give_up(code);
  if (::rename(temp.c_str(), canonical.c_str()) != 0) return give_up(errno);
  (void)sync_filesystem(folder);

  FilePreview preview = TRY(preview_file(files, canonical.native()));
  (void)log_action(db, "user", "file.edit", path_text, "ok");
  return preview;
}

}  // namespace quib
