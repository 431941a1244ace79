// Previews, thumbnails and text saving: what the Files window shows of the
// selected file (a picture for images, the text for text files, facts only
// for everything else), the small pictures of its grid, and the built-in
// editor's save, which replaces a file only by a final rename. Also the small
// helpers other modules reuse: the image-type test, data URLs, the text test
// and byte counts for messages. All of it is plain synchronous work for the
// blocking pool; nothing keeps state between calls.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "files/context.hpp"
#include "files/text_sample.hpp"
#include "store/db.hpp"

namespace quib {

// The largest image previewed whole; a larger one gets kind "none".
inline constexpr std::uint64_t kImagePreviewLimit = 20971520;
// The largest image given a thumbnail.
inline constexpr std::uint64_t kThumbnailSourceLimit = 6291456;
// The most bytes a text preview reads.
inline constexpr std::size_t kTextReadLimit = 1048576;
// How much of what was read the text test looks at.
inline constexpr std::size_t kTextSniffBytes = 8192;
// The most bytes of content the editor saves.
inline constexpr std::size_t kEditorSaveLimit = 1048576;
// A thumbnail made from the picture fits this square.
inline constexpr int kThumbnailEdge = 256;
// Pictures of more pixels than this (by their header) are never decoded.
inline constexpr std::uint64_t kThumbnailDecodePixels = 50000000;

// The sentences of the editor's save.
namespace preview_text {
inline constexpr std::string_view kTooLarge = "The built-in editor handles files up to 1 MB.";
inline constexpr std::string_view kOnlyFiles = "Only files can be edited.";
inline constexpr std::string_view kChangedOnDisk =
    "This file changed on disk after you opened it. Reopen it to see the new version before saving.";
inline constexpr std::string_view kInvalidPath = "invalid path";
}  // namespace preview_text

enum class PreviewKind : std::uint8_t { Image, Text, None };

struct FilePreview {
  PreviewKind kind = PreviewKind::None;
  std::optional<std::string> mime;  // from the file name
  std::uint64_t size = 0;           // links followed
  std::optional<std::int64_t> modified;
  std::optional<std::string> data_url;  // kind Image only
  std::optional<std::string> text;      // kind Text only
  bool truncated = false;               // a text larger than kTextReadLimit
  bool editable = false;                // a text the editor may save
};

// kind, mime, size, modified, dataUrl, text, truncated, editable in this
// order; kind is "image", "text" or "none".
void to_json(nlohmann::ordered_json& out, const FilePreview& preview);
// The same record as JSON text, exactly what dump_json gives for its to_json
// value, written in one piece: a picture's data URL of up to 28 MB is copied
// once instead of into a value tree, checked and escaped again.
std::string json_text_of(const FilePreview& preview);

// The nine image types previewed as pictures (exact comparison).
bool is_previewable_image(std::string_view mime);

// "data:{mime};base64,{bytes in standard Base64 with padding}".
std::string data_url(std::string_view mime, std::string_view bytes);

// A byte count for messages: "512 B" below 1,024, else one decimal and the
// unit KB, MB, GB or TB ("1.5 KB", "20.0 MB"); TB is the largest unit.
std::string format_size(std::uint64_t bytes);

// The preview of the file at a path argument (links followed): facts only
// for what is not a regular file; a previewable image up to
// kImagePreviewLimit as a data URL; a text candidate (by its type, or of no
// or an unspecific type) whose first bytes pass looks_like_text as text of at
// most kTextReadLimit bytes; else facts only. Fails with the path argument's
// error, or the "open" file error when the file cannot be read.
Result<FilePreview> preview_file(const FilesService& files, std::string_view path);

// The command files_thumbnail: a data URL for a previewable image of at most
// kThumbnailSourceLimit bytes, else none. A raster picture whose longer side
// exceeds kThumbnailEdge and whose header gives at most
// kThumbnailDecodePixels is decoded, turned upright by its orientation tag
// and scaled to fit kThumbnailEdge square (JPEG for a JPEG source, PNG
// otherwise); any other image (SVG, a small one, one that cannot be decoded)
// comes back whole.
Result<std::optional<std::string>> file_thumbnail(const FilesService& files, std::string_view path);

// The command files_save_text: checks the path (made canonical, so a link is
// saved through to its target), QuibOS's own data, the size, the kind and,
// when expected_modified is given, the file's modification second; then
// writes the content to a temporary file of its own beside the target,
// flushes it, gives it the target's permission bits and renames it over the
// target, so a failed or interrupted save leaves the old file whole. Gives
// the preview of the saved file and records "file.edit" with the path as
// sent; nothing is recorded when the save fails.
Result<FilePreview> save_text(const FilesService& files, Db& db, std::string_view path,
                              std::string_view content, std::optional<std::int64_t> expected_modified);

}  // namespace quib
