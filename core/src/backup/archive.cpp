/*
 * Reads and writes the description stored inside a backup zip, and supplies the naming and
 * compression choices for making one. Reading goes from read_backup_manifest, which extracts the
 * entry under a size limit, through parse_manifest to the field readers, which stop at the first
 * bad field. describe_backup wraps that path for listings and turns a failure into text beside the
 * file's name and size. The JSON writers use the same keys as the readers, so a key changed on one
 * side must be changed on the other.
 */
#include "backup/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/json_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "json/strict.hpp"
#include "zip/reader.hpp"

namespace quib::backup {
namespace {

// "{reason} at line {l} column {c}" for an error found after the text was
// read: the place is where the value ends, as a deserializer reports a
// field that is missing from an object it has read whole.
std::string at_end(std::string_view text, const std::string& reason) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Gives syntax errors, bad fields and an overlong description the same opening words.
CoreError damaged(const std::string& error) {
  return CoreError::plain("the backup's description is damaged: " + error);
}

// Reads a required member: absence becomes an error before the reader is called, and the reader's
// own error is passed on unchanged. Optional members have to be looked up without it, as the note
// is.
template <class T, class Read>
json::Decoded<T> field(const json::Value& object, std::string_view key, Read read) {
  const json::Value* value = json::last_member(object, key);
  if (!value) return std::unexpected(json::wording::missing_field(key));
  return read(*value);
}

}  // namespace

json::Decoded<Include> read_include(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(json::wording::invalid_type(json::wording::found(value), "struct Include"));
  Include include;
  // Each key is paired with a pointer into the local result, so the loop writes straight into it.
  // All five flags are required, and the table's order decides which problem is reported when
  // several are wrong.
  const std::array<std::pair<std::string_view, bool*>, 5> flags = {{{"conversations", &include.conversations},
                                                                    {"themes", &include.themes},
                                                                    {"plugins", &include.plugins},
                                                                    {"keyVault", &include.key_vault},
                                                                    {"files", &include.files}}};
  for (const auto& [key, target] : flags) {
    auto flag = field<bool>(value, key, json::read_flag);
    if (!flag) return std::unexpected(flag.error());
    *target = *flag;
  }
  return include;
}

namespace {

json::Decoded<Manifest> read_manifest(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(json::wording::invalid_type(json::wording::found(value), "struct Manifest"));
  Manifest manifest;
  // The version is only decoded here, not compared with any supported one; whoever uses the
  // manifest has to do that.
  auto format_version = field<std::uint32_t>(value, "formatVersion", json::read_u32);
  if (!format_version) return std::unexpected(format_version.error());
  auto app_version = field<std::string>(value, "appVersion", json::read_text);
  if (!app_version) return std::unexpected(app_version.error());
  auto created_at = field<std::int64_t>(value, "createdAt", json::read_i64);
  if (!created_at) return std::unexpected(created_at.error());
  auto schema_version = field<std::uint64_t>(value, "schemaVersion", json::read_u64);
  if (!schema_version) return std::unexpected(schema_version.error());
  auto kind = field<std::string>(value, "kind", json::read_text);
  if (!kind) return std::unexpected(kind.error());
  auto include = field<Include>(value, "include", read_include);
  if (!include) return std::unexpected(include.error());
  auto file_count = field<std::uint64_t>(value, "fileCount", json::read_u64);
  if (!file_count) return std::unexpected(file_count.error());
  auto total_bytes = field<std::uint64_t>(value, "totalBytes", json::read_u64);
  if (!total_bytes) return std::unexpected(total_bytes.error());
  std::string note;
  // The note is the one member that may be missing, which leaves it empty. A note that is present
  // but cannot be read as text is still an error.
  if (const json::Value* given = json::last_member(value, "note")) {
    auto text = json::read_text(*given);
    if (!text) return std::unexpected(text.error());
    note = *text;
  }
  // The values are matched to the fields by position, so this list must follow the declaration
  // order of Manifest. Swapping the two byte and file counts would still compile.
  return Manifest{*format_version, *app_version, *created_at, *schema_version, *kind, *include,
                  *file_count,     *total_bytes, note};
}

}  // namespace

nlohmann::ordered_json include_json(const Include& include) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["conversations"] = include.conversations;
  out["themes"] = include.themes;
  out["plugins"] = include.plugins;
  out["keyVault"] = include.key_vault;
  out["files"] = include.files;
  return out;
}

// Members appear in the order they are assigned, because ordered_json keeps insertion order. The
// note is written even when empty.
nlohmann::ordered_json manifest_json(const Manifest& manifest) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["formatVersion"] = manifest.format_version;
  out["appVersion"] = manifest.app_version;
  out["createdAt"] = manifest.created_at;
  out["schemaVersion"] = manifest.schema_version;
  out["kind"] = manifest.kind;
  out["include"] = include_json(manifest.include);
  out["fileCount"] = manifest.file_count;
  out["totalBytes"] = manifest.total_bytes;
  out["note"] = manifest.note;
  return out;
}

nlohmann::ordered_json backup_info_json(const BackupInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = info.name;
  out["path"] = info.path;
  out["size"] = info.size;
  out["location"] = info.location;
  // A missing manifest is written as null, so the key is present for a damaged backup too.
  out["manifest"] = info.manifest ? manifest_json(*info.manifest) : nlohmann::ordered_json(nullptr);
  out["error"] = optional_json(info.error);
  return out;
}

std::string manifest_text(const Manifest& manifest) {
  return dump_json(manifest_json(manifest), 2);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto value = json::parse_strict_ordered(text);
  if (!value) return fail(damaged(value.error().text()));
  auto manifest = read_manifest(*value);
  // Errors from read_manifest name a field but no place, so at_end adds one; a parse error is
  // passed on with its own text.
  if (!manifest) return fail(damaged(at_end(text, manifest.error())));
  return *manifest;
}

Result<Manifest> read_backup_manifest(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The descriptor is
  // handed over to zip::Archive::open, and nothing in this function closes it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  auto archive = zip::Archive::open(fd);
  if (!archive) {
    // A nonzero os_error means the system failed to read the file and is reported as such; zero
    // means that the content was not accepted as a zip.
    if (archive.error().os_error != 0) return fail(CoreError::io_errno(archive.error().os_error));
    return fail(CoreError::plain("that isn't a QuibOS backup: " + archive.error().reason));
  }
  // One message serves two cases, an archive without the entry and one whose entry cannot be
  // opened.
  const CoreError no_manifest = CoreError::plain("that zip isn't a QuibOS backup (no quibos-backup.json)");
  const auto index = archive->find(kManifestEntry);
  if (!index) return fail(no_manifest);
  auto reader = archive->open_entry(*index);
  if (!reader) return fail(no_manifest);
  // A longer manifest is cut here and then fails as damaged JSON.
  std::string text(kManifestLimit + 1, '\0');
  std::size_t got = 0;
  // A read may give fewer bytes than asked for, so the loop goes on until the entry ends or the
  // buffer is full.
  while (got < text.size()) {
    auto read = reader->read(text.data() + got, text.size() - got);
    if (!read) {
      const auto& error = read.error();
      return fail(CoreError::io(error.os_error != 0 ? IoError::from_errno(error.os_error)
                                                    : IoError::custom(error.reason)));
    }
    if (*read == 0) break;
    got += *read;
  }
  // The buffer's one extra byte tells a description of exactly the limit, which passes, from a
  // longer one. The number in the message is written out, so it must be changed together with
  // kManifestLimit.
  if (got > kManifestLimit) return fail(damaged("the description is longer than 262144 bytes"));
  text.resize(got);
  return parse_manifest(text);
}

// Has no error result of its own: either the manifest or the error text is filled in, and the
// name, path and location are set in both cases.
BackupInfo describe_backup(const std::filesystem::path& path, std::string location) {
  BackupInfo info;
  auto manifest = read_backup_manifest(path);
  if (manifest)
    info.manifest = std::move(*manifest);
  else
    info.error = manifest.error().display();
  // The name and path are converted for display and may differ from the bytes on disk when those
  // are not UTF-8, so the file is examined through the original path.
  info.name = lossy_utf8(path.filename().native());
  info.path = lossy_utf8(path.native());
  struct stat st {};
  // When the file cannot be examined, the size keeps its initial value.
  if (::stat(path.c_str(), &st) == 0) info.size = static_cast<std::uint64_t>(st.st_size);
  info.location = std::move(location);
  return info;
}

bool stored_without_compression(std::string_view entry_name) {
  static constexpr std::array<std::string_view, 22> kStored = {
      "gz",  "xz",  "7z",  "jpg",  "png",  "gif",  "zip",  "zst",  "bz2",  "mp3",      "mp4",
      "mkv", "ogg", "pdf", "jpeg", "webp", "webm", "docx", "xlsx", "pptx", "appimage", "quibplugin"};
  const std::size_t dot = entry_name.rfind('.');
  // Only the part after the last dot counts, so "a.tar.gz" gives "gz". A name without a dot is
  // compared whole, so an entry called just "zip" matches too.
  const std::string_view extension = dot == std::string_view::npos ? entry_name : entry_name.substr(dot + 1);
  // Lower-cased as Unicode text; the one character outside ASCII whose lower
  // case is an ASCII letter is the Kelvin sign (U+212A, "k").
  std::string lower;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    if (extension.substr(i).starts_with("\xE2\x84\xAA")) {
      lower.push_back('k');
      // The sign takes three bytes: two are skipped here and the third by the loop's own step.
      i += 2;
    } else {
      const char c = extension[i];
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  for (std::string_view stored : kStored)
    if (lower == stored) return true;
  return false;
}

std::string backup_stamp(std::int64_t created_at) {
  // Colons are not allowed in file names on some file systems, such as FAT, and the stamp becomes
  // part of one.
  return replace_chars(format_utc_timestamp(created_at), U' ', U':', U'-');
}

std::string choose_backup_name(std::string_view stamp, const std::function<bool(const std::string&)>& taken) {
  std::string name = "quibos-backup-" + std::string(stamp) + ".zip";
  // Numbering starts at 2 because the plain name counts as the first: if it is taken, "-2" is
  // tried, then "-3". The loop ends only when the callback reports a name as free, and that name
  // is tested but not reserved.
  for (std::uint64_t n = 2; taken(name); ++n)
    name = "quibos-backup-" + std::string(stamp) + "-" + std::to_string(n) + ".zip";
  return name;
}

}  // namespace quib::backup
