// What lies in a backup archive and around it: the manifest and its records,
// the entry names and how each is stored, the archive's file name, and
// reading a manifest back to decide whether a file is a backup at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "json/decode.hpp"

namespace quib::backup {

inline constexpr std::string_view kManifestEntry = "quibos-backup.json";
inline constexpr std::string_view kDatabaseEntry = "database/quibos.db";
inline constexpr std::string_view kVaultEntry = "config/secrets.vault";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::string_view kAppVersion = "0.1.0";
// A manifest longer than this is damaged.
inline constexpr std::size_t kManifestLimit = 262144;

// The parts a backup holds besides the database (what was asked for, not
// what was found).
struct Include {
  bool conversations = false;
  bool themes = false;
  bool plugins = false;
  bool key_vault = false;
  bool files = false;

  friend bool operator==(const Include&, const Include&) = default;
};

struct Manifest {
  std::uint32_t format_version = kFormatVersion;
  std::string app_version{kAppVersion};
  std::int64_t created_at = 0;
  std::uint64_t schema_version = 0;
  std::string kind;  // "manual", "automatic" or "before-restore"
  Include include;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::string note;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One backup archive as the pages see it.
struct BackupInfo {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string location;  // "drive" or "files"
  std::optional<Manifest> manifest;
  std::optional<std::string> error;
};

nlohmann::ordered_json include_json(const Include& include);
nlohmann::ordered_json manifest_json(const Manifest& manifest);
nlohmann::ordered_json backup_info_json(const BackupInfo& info);
// The manifest entry's text: the pretty form, no line feed at the end.
std::string manifest_text(const Manifest& manifest);

// An `include` object: the five flags required, other keys skipped.
json::Decoded<Include> read_include(const json::Value& value);

// The manifest in `text`, or "the backup's description is damaged: {e}".
Result<Manifest> parse_manifest(std::string_view text);
// Reads the manifest of the archive at `path`; the values are not judged.
Result<Manifest> read_backup_manifest(const std::filesystem::path& path);
// The archive as the pages see it; never fails.
BackupInfo describe_backup(const std::filesystem::path& path, std::string location);

// Whether a file entry is stored without compression (its extension names
// an already compressed format) rather than deflated.
bool stored_without_compression(std::string_view entry_name);

// "2026-01-01-14-23-05" for the creation time.
std::string backup_stamp(std::int64_t created_at);
// The first free name of "quibos-backup-{stamp}.zip", "quibos-backup-{stamp}-2.zip", ...
// where `taken` tells whether a name is in use.
std::string choose_backup_name(std::string_view stamp, const std::function<bool(const std::string&)>& taken);

}  // namespace quib::backup
