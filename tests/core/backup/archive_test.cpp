// The backup archive's records, the manifest's text and reading it back from
// archives made by the ZIP writer.
#include "backup/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "temp_dir.hpp"
#include "zip/writer.hpp"

namespace quib::backup {
namespace {

namespace fs = std::filesystem;

// Fixes the backup archive's outward forms: the manifest's text, the errors for a damaged one, the
// summary of a zip on disk, which files are stored uncompressed and how backups are named. This
// sample goes out through manifest_text and comes back through parse_manifest or describe_backup,
// and is compared as a whole. Its mixed include flags would reveal some swapped fields, and its
// note has quotes and a non-ASCII letter to test the escaping. write_zip puts it in archives for
// the tests that read from disk.
Manifest sample() {
  return Manifest{1, "0.1.0", 1767277385,        4, "manual", Include{true, false, true, true, false},
                  3, 12345,   "før \"the\" trip"};
}

// An archive of these entries, each deflated.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // O_EXCL makes the open fail if the file exists, so every archive in a test needs a name of its
  // own.
  zip::Writer writer(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  for (const auto& [name, data] : entries) {
    // A failed ASSERT_TRUE returns from this helper alone, not from the calling test, and compiles
    // only because the helper returns void.
    ASSERT_TRUE(writer.begin(name, zip::Method::deflated).has_value());
    ASSERT_TRUE(writer.write(data).has_value());
    ASSERT_TRUE(writer.end().has_value());
  }
  // A ZIP file's directory of entries stands after their data, so finishing has to wait until the
  // last entry has ended.
  ASSERT_TRUE(writer.finish().has_value());
}

TEST(BackupArchive, WritesTheManifestInThePrettyFormAndReadsItBack) {
  const std::string golden =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"appVersion\": \"0.1.0\",\n"
      "  \"createdAt\": 1767277385,\n"
      "  \"schemaVersion\": 4,\n"
      "  \"kind\": \"manual\",\n"
      "  \"include\": {\n"
      "    \"conversations\": true,\n"
      "    \"themes\": false,\n"
      "    \"plugins\": true,\n"
      "    \"keyVault\": true,\n"
      "    \"files\": false\n"
      "  },\n"
      "  \"fileCount\": 3,\n"
      "  \"totalBytes\": 12345,\n"
      "  \"note\": \"før \\\"the\\\" trip\"\n"
      "}";
  EXPECT_EQ(manifest_text(sample()), golden);
  // Read from the fixed text and not from manifest_text's output, so a mistake made alike in
  // writing and reading can't cancel itself out.
  auto back = parse_manifest(golden);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, sample());
}

TEST(BackupArchive, JudgesTheManifestTextByItsShapeNotItsValues) {
  const std::string include = R"("include": {"conversations": false, "themes": false, "plugins": false,
 "keyVault": false, "files": false})";
  // An unfamiliar format version, a negative time and a high schema number are all read without
  // complaint; whether they are acceptable isn't the parser's question.
  const std::string base = R"("formatVersion": 2, "appVersion": "9", "createdAt": -5, "schemaVersion": 99, )";
  const std::string tail = R"(, "fileCount": 1, "totalBytes": 0)";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Unknown fields are skipped even when nested, and white space around the object is allowed, but
  // other text after it is not. A repeated or missing kind is an error, while a missing note reads
  // as empty. The file count is unsigned, so -1 is refused there although createdAt may be -5.
  const std::vector<Case> cases = {
      {"{" + base + R"("kind": "manual", )" + include + tail + "}", ""},
      {" \r\n\t{" + base + R"("kind": "x", "extra": [1, {"a": 2}], )" + include + tail + "}\n ", ""},
      {"{" + base + include + tail + "}",
       "the backup's description is damaged: missing field `kind` at line 2 column 69"},
      {"{" + base + R"("kind": "manual", "kind": "manual", )" + include + tail + "}",
       "the backup's description is damaged: duplicate field `kind`"},
      {"{" + base + R"("kind": "manual", )" + include + R"(, "fileCount": -1, "totalBytes": 0})",
       "the backup's description is damaged: invalid value: integer `-1`, expected u64"},
      {"{" + base + R"("kind": "manual", )" + include + tail + "} x",
       "the backup's description is damaged: trailing characters"},
      {"[1]", "the backup's description is damaged: invalid type: sequence, expected struct Manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto manifest = parse_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
      EXPECT_EQ(manifest->note, "");
      EXPECT_EQ(manifest->schema_version, 99u);
    } else {
      ASSERT_FALSE(manifest.has_value());
      EXPECT_TRUE(manifest.error().display().starts_with(c.error)) << manifest.error().display();
    }
  }
}

TEST(BackupArchive, DescribesArchivesThatAreAndAreNotBackups) {
  test::TempDir dir;
  write_zip(dir / "good.zip",
            {{"quibos-backup.json", manifest_text(sample())}, {"database/quibos.db", "db"}});
  write_zip(dir / "plain.zip", {{"notes.txt", "hello"}});
  // Blanks after a manifest are allowed, so it is the length that makes this one damaged: 299600
  // blanks behind a valid text. Deflated they take little room, so a small archive can still hold
  // a description that is too long.
  write_zip(dir / "long.zip",
            {{"quibos-backup.json", manifest_text(sample()) + std::string(300000 - 400, ' ')}});
  test::write_file(dir / "text.zip", "just some text, not an archive\n");
  struct Case {
    std::string file;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"good.zip", ""},
      {"plain.zip", "that zip isn't a QuibOS backup (no quibos-backup.json)"},
      {"long.zip", "the backup's description is damaged: "},
      {"text.zip", "that isn't a QuibOS backup: "},
      {"missing.zip", "I/O error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The call returns a description and not an error: name, path and location are filled in for
    // all these files, even the missing one, and the reason stands in info.error.
    const BackupInfo info = describe_backup(dir / c.file, "files");
    EXPECT_EQ(info.name, c.file);
    EXPECT_EQ(info.path, (dir / c.file).string());
    EXPECT_EQ(info.location, "files");
    if (c.error.empty()) {
      ASSERT_TRUE(info.manifest.has_value()) << info.error.value_or("");
      EXPECT_EQ(*info.manifest, sample());
      EXPECT_EQ(info.size, fs::file_size(dir / c.file));
      EXPECT_EQ(dump_json(backup_info_json(info)).substr(0, 9), R"({"name":")");
    } else {
      EXPECT_FALSE(info.manifest.has_value());
      ASSERT_TRUE(info.error.has_value());
      EXPECT_TRUE(info.error->starts_with(c.error)) << *info.error;
      EXPECT_EQ(dump_json(backup_info_json(info)).find(R"("manifest":null)") != std::string::npos, true);
    }
  }
}

TEST(BackupArchive, StoresOnlyAlreadyCompressedFormats) {
  // The last ending decides, in any case of letters, and .gz alone counts as one while gz without
  // a dot doesn't. U+212A, the Kelvin sign, becomes a plain k in lower case: m, that sign and v
  // give mkv, which is stored, but M, K, the sign and V give mkkv, which is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"files/Photos/IMG_0001.JPG", true},
      {"files/archive.tar.gz", true},
      {"files/notes.PDF", true},
      {"files/.gz", true},
      {"files/film.MK\u212AV", false},
      {"files/film.m\u212Av", true},
      {"files/Photos/IMG_0001.heic", false},
      {"files/README", false},
      {"files/gz", false},
      {"plugins/x.QuibPlugin", true},
      {"files/a.jpg.txt", false},
  };
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stored_without_compression(name), stored);
  }
}

TEST(BackupArchive, NamesBackupsAfterTheirStampWithACounterWhenTaken) {
  // Read as UTC, the time is 51785 seconds after the midnight that begins 2026, which makes 14
  // hours, 23 minutes and 5 seconds.
  EXPECT_EQ(backup_stamp(1767277385), "2026-01-01-14-23-05");
  std::set<std::string> taken;
  const auto is_taken = [&](const std::string& name) { return taken.contains(name); };
  for (const char* expected :
       {"quibos-backup-2026-01-01-14-23-05.zip", "quibos-backup-2026-01-01-14-23-05-2.zip",
        "quibos-backup-2026-01-01-14-23-05-3.zip"}) {
    const std::string name = choose_backup_name("2026-01-01-14-23-05", is_taken);
    EXPECT_EQ(name, expected);
    // The chosen name is now taken, and is_taken sees it because it refers to the set. The next
    // round with the same stamp therefore moves on, first to -2 and then to -3.
    taken.insert(name);
  }
}

}  // namespace
}  // namespace quib::backup
