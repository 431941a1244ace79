/*
 * Keeps the files attached to a conversation, and its screenshots, in that conversation's folder.
 * An attachment passes a check of its kind, then of its size and encoding, before its file is
 * written and its database row inserted; a failed insert removes the file again. No path is
 * stored: it is worked out each time from the ids and the media type, so writing and reading must
 * classify a record alike. Screenshots have a file but no row, and are found by their id alone.
 */
#include "chat/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>

#include "base/capped_read.hpp"
#include "base/utf8.hpp"
#include "files/paths.hpp"
#include "key/vault.hpp"
#include "posix/fd.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// Asked only when the media type has not settled the kind. Entries must be lower case, because
// name_extension lower-cases what is compared with them.
constexpr std::array<std::string_view, 56> kTextExtensions = {
    "txt",  "md",   "markdown", "csv",       "tsv",        "json",    "jsonl", "yaml", "yml",  "toml",
    "ini",  "conf", "cfg",      "log",       "xml",        "html",    "htm",   "css",  "js",   "mjs",
    "cjs",  "ts",   "tsx",      "jsx",       "py",         "rs",      "go",    "java", "kt",   "c",
    "h",    "cpp",  "hpp",      "cc",        "cs",         "rb",      "php",   "sh",   "bash", "zsh",
    "fish", "sql",  "swift",    "lua",       "r",          "pl",      "scala", "dart", "vue",  "svelte",
    "tex",  "rst",  "env",      "gitignore", "dockerfile", "makefile"};

// The name's extension: after the last dot of its last component, lower-cased;
// none without a dot or when the only dot begins the component.
std::optional<std::string> name_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // "src/Main.CPP" gives "cpp", while "notes." gives an empty extension, which matches no known
  // one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return lower_case(last.substr(dot + 1));
}

// The length of the UTF-8 sequence its lead byte begins (valid text).
std::size_t sequence_length(unsigned char lead) {
  // A continuation byte would wrongly count as 2, so the caller must stand at the start of a
  // sequence.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Joins the payload bits of one whole sequence. The bytes C2 85 give (0x02 << 6) | 0x05 = 0x85, a
// control character that clean_name drops although neither byte is below 0x20.
char32_t code_point(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The name without control characters (U+0000 to U+001F, U+007F to U+009F),
// at most its first 255 characters.
std::string clean_name(std::string_view raw) {
  // Repairing the text first is what lets the loop rely on lead bytes for the sequence lengths.
  const std::string text = lossy_utf8(raw);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < 255;) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view seq(text.data() + i, n);
    const char32_t c = code_point(seq);
    i += n;
    // Dropped characters do not use up the 255. The limit counts characters, not bytes, so the
    // result can reach 1020 bytes.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(seq);
    ++kept;
  }
  return out;
}

// Creates the file and never replaces one: O_EXCL makes an existing path an error, and that file
// is left untouched. After a failed write the partial file is removed, so a caller has nothing to
// clean up.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(CoreError::io_errno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from what was done.
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since removing the file may overwrite errno.
      const int code = errno;
      std::error_code ignored;
      fs::remove(path, ignored);
      return fail(CoreError::io_errno(code));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A folder that already exists is no error, and missing parents are created too.
Result<void> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  return {};
}

// Reads at most `limit` bytes; fewer when the file ends first.
Result<std::string> read_limited(int fd, std::size_t limit) {
  auto bytes = read_at_most(fd, limit);
  if (!bytes) return fail(CoreError::io_errno(bytes.error()));
  return std::move(*bytes);
}

Result<std::string> read_whole_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(CoreError::io_errno(errno));
  auto bytes = read_to_end(fd.get());
  if (!bytes) return fail(CoreError::io_errno(bytes.error()));
  return std::move(*bytes);
}

// add_attachment from its size check on, over the decoded bytes.
Result<Attachment> store_attachment(const fs::path& conversations, Db& db, std::string_view conversation_id,
                                    std::string_view name, std::string_view media_type,
                                    const AttachmentKind& kind, std::string_view bytes) {
  // The limit itself is still accepted. The message shows it in whole MiB, for example 5'242'880 /
  // 1'048'576 = 5 for an image.
  const std::uint64_t limit = attachment_limit(kind.kind);
  if (bytes.size() > limit)
    return fail(
        CoreError::plain(fmt::format(fmt::runtime(attachment_text::kTooLarge), name, limit / (1024 * 1024))));
  if (kind.kind == "text" && !is_valid_utf8(bytes))
    return fail(CoreError::plain(fmt::format(fmt::runtime(attachment_text::kNotUtf8), name)));

  Attachment record;
  record.id = new_random_id();
  record.conversation_id = std::string(conversation_id);
  record.kind = std::string(kind.kind);
  // Every text kind is recorded as text/plain, so attachment_path later arrives at "txt" from the
  // media type alone. Keeping a type such as application/octet-stream would make the path depend
  // on the name's extension, which shortening the name can cut off.
  record.media_type = kind.kind == "text" ? "text/plain" : std::string(media_type);
  record.name = clean_name(name);
  record.size = bytes.size();
  record.created_at = unix_now();

  // Worked out before anything is created, so an invalid id leaves no folder or file behind.
  const fs::path path = TRY(attachment_path(conversations, record));
  // The conversation may have been deleted while the data was checked; a
  // file written now would stay behind in a folder nobody removes.
  if (!TRY(load_conversation(db, conversation_id))) return fail(CoreError::not_found("conversation"));
  TRY(make_folder(path.parent_path()));
  TRY(write_new_file(path, bytes));
  // The row comes last, so no record is inserted before its file is complete. If the insert fails,
  // the file is removed, because nothing would refer to it.
  if (Result<void> inserted = insert_attachment(db, record); !inserted) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return fail(inserted.error());
  }
  return record;
}

// An unknown conversation is reported before an unreadable kind. The name matters here only when
// the media type decides nothing.
Result<AttachmentKind> check_conversation_and_kind(Db& db, std::string_view conversation_id,
                                                   std::string_view name, std::string_view media_type) {
  if (!TRY(load_conversation(db, conversation_id))) return fail(CoreError::not_found("conversation"));
  const std::optional<AttachmentKind> kind = classify_attachment(name, media_type);
  if (!kind)
    return fail(
        CoreError::unavailable(fmt::format(fmt::runtime(attachment_text::kUnreadableKind), media_type)));
  return *kind;
}

}  // namespace

// Ids become path components. With only ASCII letters and digits allowed, an id can hold no slash
// or dot and so cannot lead out of its folder.
bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Checks only the form of the id; the folder need not exist yet.
Result<fs::path> conversation_dir(const fs::path& conversations, std::string_view conversation_id) {
  if (!is_safe_id(conversation_id))
    return fail(CoreError::plain(std::string(attachment_text::kInvalidConversationId)));
  return conversations / std::string(conversation_id);
}

// The media type goes first and the extension is the fallback: "main.rs" sent as
// application/octet-stream is text, but "photo.png" sent that way has no kind, because the
// extension list holds text formats only. Types are compared exactly, so "Image/PNG" is not
// recognised as an image.
std::optional<AttachmentKind> classify_attachment(std::string_view name, std::string_view media_type) {
  if (media_type == "application/pdf") return AttachmentKind{"pdf", "pdf"};
  if (media_type == "image/jpeg") return AttachmentKind{"image", "jpg"};
  if (media_type == "image/png") return AttachmentKind{"image", "png"};
  if (media_type == "image/gif") return AttachmentKind{"image", "gif"};
  if (media_type == "image/webp") return AttachmentKind{"image", "webp"};
  if (media_type.starts_with("text/") || media_type == "application/json" || media_type == "application/xml")
    return AttachmentKind{"text", "txt"};
  if (const std::optional<std::string> ext = name_extension(name)) {
    for (std::string_view known : kTextExtensions)
      if (*ext == known) return AttachmentKind{"text", "txt"};
  }
  return std::nullopt;
}

// 30 MiB for a PDF, 5 MiB for an image, and 2 MiB for text or any other kind.
std::uint64_t attachment_limit(std::string_view kind) {
  if (kind == "pdf") return 31'457'280;
  if (kind == "image") return 5'242'880;
  return 2'097'152;
}

Result<fs::path> attachment_path(const fs::path& conversations, const Attachment& attachment) {
  if (!is_safe_id(attachment.id))
    return fail(CoreError::plain(std::string(attachment_text::kInvalidAttachmentId)));
  const fs::path folder = TRY(conversation_dir(conversations, attachment.conversation_id));
  const std::optional<AttachmentKind> kind = classify_attachment(attachment.name, attachment.media_type);
  // A record with id "a1" and type image/jpeg lies at "a1.jpg" in its conversation's folder. The
  // "bin" ending keeps a path available for a record that no longer classifies.
  return folder / (attachment.id + "." + std::string(kind ? kind->extension : "bin"));
}

Result<fs::path> screenshot_path(const fs::path& conversations, std::string_view conversation_id,
                                 std::string_view shot_id) {
  if (!is_safe_id(shot_id)) return fail(CoreError::plain(std::string(attachment_text::kInvalidScreenshotId)));
  const fs::path folder = TRY(conversation_dir(conversations, conversation_id));
  return folder / "shots" / (std::string(shot_id) + ".jpg");
}

// The returned id is the only handle to the picture, so the caller must keep it. Unlike
// attachments, the conversation is not looked up in the database here.
Result<std::string> store_screenshot(const fs::path& conversations, std::string_view conversation_id,
                                     std::string_view jpeg) {
  std::string id = new_random_id();
  const fs::path path = TRY(screenshot_path(conversations, conversation_id, id));
  TRY(make_folder(path.parent_path()));
  TRY(write_new_file(path, jpeg));
  return id;
}

Result<std::optional<Attachment>> load_attachment(Db& db, std::string_view id) {
  // Declared before the statement, so the statement is destroyed while the lock is still held.
  auto guard = TRY(db.lock());
  Statement st = TRY(guard.prepare(
      "SELECT id, conversation_id, kind, media_type, name, size, created_at FROM attachments WHERE id = ?1"));
  st.bind(1, id);
  // An unknown id gives an empty optional; an error means that the query itself failed.
  if (!TRY(st.step())) return std::optional<Attachment>();
  return std::optional<Attachment>(TRY(attachment_from_row(st)));
}

// The name is cut to a byte limit here, since clean_name counts characters. The caller's record
// keeps its full name, so it can differ from the one loaded later.
Result<void> insert_attachment(Db& db, const Attachment& a) {
  auto guard = TRY(db.lock());
  Statement st =
      TRY(guard.prepare("INSERT INTO attachments(id, conversation_id, kind, media_type, name, size, "
                        "created_at) VALUES (?1, ?2, "
                        "?3, ?4, ?5, ?6, ?7)"));
  st.bind(1, a.id)
      .bind(2, a.conversation_id)
      .bind(3, a.kind)
      .bind(4, a.media_type)
      .bind(5, cut_text(a.name, kAttachmentNameMaxBytes))
      .bind(6, static_cast<std::int64_t>(a.size))
      .bind(7, a.created_at);
  return st.run();
}

Result<Attachment> add_attachment(const fs::path& conversations, Db& db, std::string_view conversation_id,
                                  std::string_view name, std::string_view media_type, std::string_view data) {
  // Comes before the decoding, so a refused upload costs no Base64 work.
  const AttachmentKind kind = TRY(check_conversation_and_kind(db, conversation_id, name, media_type));
  const std::optional<std::string> bytes = base64_decode(trim_white_space(data));
  if (!bytes) return fail(CoreError::plain(std::string(attachment_text::kNotBase64)));
  return store_attachment(conversations, db, conversation_id, name, media_type, kind, *bytes);
}

Result<Attachment> add_attachment_path(const fs::path& conversations, Db& db, const SharedMimeDatabase& mime,
                                       std::string_view conversation_id, std::string_view path_text) {
  const fs::path path = TRY(resolve_user_path(path_text));
  struct stat before {};
  // Looked at before opening, because merely opening a device can have effects. The size check
  // also turns away a large file before any of it is read.
  if (::stat(path.c_str(), &before) != 0) return fail(CoreError::io_errno(errno));
  if (!S_ISREG(before.st_mode)) return fail(CoreError::plain(std::string(attachment_text::kOnlyFiles)));
  if (static_cast<std::uint64_t>(before.st_size) > kAttachPathMaxBytes)
    return fail(CoreError::plain(std::string(attachment_text::kFileTooLarge)));

  // The file may have been replaced since the stat: what counts is what was
  // opened, without waiting for a writer if it is now a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(CoreError::io_errno(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(CoreError::io_errno(errno));
  if (!S_ISREG(opened.st_mode)) return fail(CoreError::plain(std::string(attachment_text::kOnlyFiles)));
  if (static_cast<std::uint64_t>(opened.st_size) > kAttachPathMaxBytes)
    return fail(CoreError::plain(std::string(attachment_text::kFileTooLarge)));

  // File names on Linux are arbitrary bytes, so they are made valid UTF-8 before being used as
  // text.
  const std::string name = path.has_filename() ? lossy_utf8(path.filename().native()) : std::string();
  const std::optional<std::string_view> guessed = guess_mime_for_path(mime, path);
  // An unknown type becomes the generic one, which leaves the decision to the extension in
  // classify_attachment.
  const std::string media_type(guessed ? *guessed : std::string_view("application/octet-stream"));

  // The one extra byte reveals a file that grew after fstat: it is then refused instead of being
  // stored cut off at the limit.
  const std::string bytes = TRY(read_limited(fd.get(), kAttachPathMaxBytes + 1));
  if (bytes.size() > kAttachPathMaxBytes)
    return fail(CoreError::plain(std::string(attachment_text::kFileTooLarge)));

  const AttachmentKind kind = TRY(check_conversation_and_kind(db, conversation_id, name, media_type));
  // The cap so far held for every kind of file; the smaller limit of the actual kind is applied in
  // here.
  return store_attachment(conversations, db, conversation_id, name, media_type, kind, bytes);
}

// An unknown id is an error, whereas an attachment that is no image gives an empty result. An
// image whose file cannot be read is an error too.
Result<std::optional<std::string>> attachment_preview(const fs::path& conversations, Db& db,
                                                      std::string_view id) {
  const std::optional<Attachment> record = TRY(load_attachment(db, id));
  if (!record) return fail(CoreError::not_found("attachment"));
  if (record->kind != "image") return std::optional<std::string>();
  const fs::path path = TRY(attachment_path(conversations, *record));
  const std::string bytes = TRY(read_whole_file(path));
  // Base64 turns every 3 bytes into 4 characters, so an image at the 5 MiB limit becomes 6,990,508
  // characters, all held in memory beside the bytes.
  return std::optional<std::string>("data:" + record->media_type + ";base64," + base64_encode(bytes));
}

}  // namespace quib
