// Attachments and conversation files: each conversation owns the folder
// conversations/<conversation id>/ on the drive, which holds its attached
// files as <attachment id>.<extension> and the screenshots of its computer
// tasks as shots/<shot id>.jpg. Every id that goes into a path is checked
// first. All of it is blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "chat/store.hpp"
#include "mime/database.hpp"
#include "store/db.hpp"

namespace quib {

namespace attachment_text {
inline constexpr std::string_view kInvalidConversationId = "invalid conversation id";
inline constexpr std::string_view kInvalidAttachmentId = "invalid attachment id";
inline constexpr std::string_view kInvalidScreenshotId = "invalid screenshot id";
inline constexpr std::string_view kUnreadableKind =
    "Claude can read images (PNG, JPEG, GIF, WebP), PDFs and text files \u2014 not {}.";
inline constexpr std::string_view kNotBase64 = "attachment data is not valid base64";
inline constexpr std::string_view kTooLarge = "{} is too large ({} MB max for this kind of file).";
inline constexpr std::string_view kNotUtf8 = "{} isn't a UTF-8 text file.";
inline constexpr std::string_view kOnlyFiles = "Only files can be attached.";
inline constexpr std::string_view kFileTooLarge = "That file is too large to send to Claude (32 MB max).";
}  // namespace attachment_text

// The most bytes a file attached by its path may have.
inline constexpr std::uint64_t kAttachPathMaxBytes = 33'554'432;
// The most bytes a stored name keeps.
inline constexpr std::size_t kAttachmentNameMaxBytes = 255;

// 1 to 64 ASCII letters or digits.
bool is_safe_id(std::string_view id);

// conversations/<id>, or "invalid conversation id".
Result<std::filesystem::path> conversation_dir(const std::filesystem::path& conversations,
                                               std::string_view conversation_id);

struct AttachmentKind {
  std::string_view kind;       // "image", "pdf" or "text"
  std::string_view extension;  // of the stored file
  friend bool operator==(const AttachmentKind&, const AttachmentKind&) = default;
};
// The kind and stored extension of a file by its exact media type, else by
// its name's text extension; none when Claude cannot read it.
std::optional<AttachmentKind> classify_attachment(std::string_view name, std::string_view media_type);
// The kind's size limit in bytes (a size equal to it is accepted).
std::uint64_t attachment_limit(std::string_view kind);

// The stored file of an attachment ("bin" when its kind is unknown);
// "invalid attachment id" first, then the conversation id's error.
Result<std::filesystem::path> attachment_path(const std::filesystem::path& conversations,
                                              const Attachment& attachment);
// conversations/<id>/shots/<shot id>.jpg; "invalid screenshot id" first.
Result<std::filesystem::path> screenshot_path(const std::filesystem::path& conversations,
                                              std::string_view conversation_id, std::string_view shot_id);

// Writes a JPEG under a new shot id, making the shots folder; the id.
Result<std::string> store_screenshot(const std::filesystem::path& conversations,
                                     std::string_view conversation_id, std::string_view jpeg);

Result<std::optional<Attachment>> load_attachment(Db& db, std::string_view id);
// The name is stored cut to 255 bytes at a character boundary.
Result<void> insert_attachment(Db& db, const Attachment& attachment);

// Stores a file given in Base64 for a conversation: the checks in order
// (conversation, kind, Base64, size, UTF-8 for text), then the file, then
// its row. The file is written only after every check has passed and just
// after the conversation is found again; it is removed when its row cannot
// be written.
Result<Attachment> add_attachment(const std::filesystem::path& conversations, Db& db,
                                  std::string_view conversation_id, std::string_view name,
                                  std::string_view media_type, std::string_view data);

// Attaches a host file by its absolute path. The file is opened without
// blocking and must be a regular file as opened; at most 32 MiB are read, so
// a FIFO or a growing file never hangs or floods the call.
Result<Attachment> add_attachment_path(const std::filesystem::path& conversations, Db& db,
                                       const SharedMimeDatabase& mime, std::string_view conversation_id,
                                       std::string_view path);

// "data:{media type};base64,{file}" for an image; none for the other kinds;
// NotFound "attachment" when there is no such attachment.
Result<std::optional<std::string>> attachment_preview(const std::filesystem::path& conversations, Db& db,
                                                      std::string_view id);

}  // namespace quib
