/*
 * Exports a conversation as a Markdown file that never overwrites another. conversation_export
 * loads the conversation and its messages, renders them in memory, makes the export folder, then
 * claims a free name and writes the text. The file name comes from the cleaned title and the date,
 * with a number added when the name is taken. CreatedFile owns the descriptor from the moment the
 * name is claimed and removes the file if writing fails.
 */
#include "chat/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "chat/word_characters.hpp"
#include "store/activity.hpp"

namespace quib {

namespace fs = std::filesystem;

namespace {

// The next character of valid UTF-8 text at `at`, which moves past it; a
// byte that begins no valid sequence is read as U+FFFD on its own.
char32_t next_char(std::string_view text, std::size_t& at) {
  // Four bytes are the longest UTF-8 sequence, so no more are examined.
  const std::size_t valid = valid_utf8_prefix(text.substr(at, 4));
  const auto lead = static_cast<unsigned char>(text[at]);
  // A stray continuation byte also gets length 2 here, but its valid prefix is 0, so the check
  // below turns it into U+FFFD.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (valid < length) {
    at += 1;
    return U'\uFFFD';
  }
  // The mask keeps the lead byte's payload bits, and each further byte adds six. For C3 A9 the
  // length is 2 and the mask 0x1F, giving 3, then 3 * 64 + 0x29 = 0xE9.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return c;
}

// The file descriptor of a file this export created.
class CreatedFile {
 public:
  // Takes ownership of an open descriptor. Copying is deleted because two owners would close the
  // same number twice.
  CreatedFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes all of the text; on a failure the file is removed again.
  Result<void> write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take only part of the bytes, so the loop goes on from what was done; an
      // interrupted call is simply repeated.
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    const int fd = fd_;
    // Cleared before the close so that the destructor cannot close the number again, when another
    // thread may already have been given it.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return failed(errno);
    return {};
  }

 private:
  // Removes the partial file by its path and reports the original error, even if the removal fails
  // too. After a failed write the descriptor is still open, and the destructor closes it.
  Result<void> failed(int code) {
    std::error_code ignored;
    fs::remove(path_, ignored);
    return fail(CoreError::io_errno(code));
  }

  int fd_;
  fs::path path_;
};

// Creates the first free name; a name taken by a file, a folder or a link
// (a dangling one included) moves on to the next number.
Result<std::pair<int, fs::path>> create_free_file(const fs::path& folder, const std::string& stem) {
  for (std::uint64_t n = 1;; ++n) {
    const fs::path candidate =
        folder / (n == 1 ? fmt::format("{}.md", stem) : fmt::format("{} ({}).md", stem, n));
    // O_EXCL makes the test for a free name and the creation one step, so two exports at once
    // cannot get the same file.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, candidate};
    if (errno == EINTR) {
      // Cancels the loop's increment, so the same number is tried again.
      --n;
      continue;
    }
    if (errno != EEXIST) return fail(CoreError::io_errno(errno));
  }
}

}  // namespace

std::string clean_export_title(std::string_view title) {
  std::string cleaned;
  for (std::size_t at = 0; at < title.size();) {
    const std::size_t start = at;
    const char32_t c = next_char(title, at);
    // A slash or a dot becomes "_", so the title cannot add a folder to the path: "Q3/Q4: plan"
    // gives "Q3_Q4_ plan".
    if (c == U' ' || c == U'-' || (c != U'\uFFFD' && is_alphabetic_or_numeric(c))) {
      cleaned.append(title.substr(start, at - start));
    } else {
      cleaned.push_back('_');
    }
  }
  const std::string_view trimmed = trim_white_space(cleaned);
  // end counts bytes while kept counts characters, so the cut never splits a character.
  std::size_t end = 0;
  for (std::size_t kept = 0; end < trimmed.size() && kept < kExportTitleMaxChars; ++kept)
    next_char(trimmed, end);
  return std::string(trimmed.substr(0, end));
}

std::string export_markdown(const Conversation& conversation, const std::vector<ChatMessage>& messages,
                            std::string_view exported_at) {
  std::string out = fmt::format("# {}\n\n_Exported from QuibOS · {} · model {}_\n\n", conversation.title,
                                exported_at, conversation.model);
  for (const ChatMessage& message : messages) {
    out += fmt::format("## {}\n\n", message.role == "user" ? "You" : "Claude");
    // The speaker's heading stays even when the content is not an array. Blocks of types not
    // handled below leave no trace in the export.
    if (!message.content.is_array()) continue;
    for (const nlohmann::json& block : message.content) {
      if (!block.is_object()) continue;
      const auto type = block.find("type");
      if (type == block.end() || !type->is_string()) continue;
      if (*type == "text") {
        const auto text = block.find("text");
        if (text != block.end() && text->is_string()) out += text->get_ref<const std::string&>();
        out += "\n\n";
      } else if (*type == "quibos_attachment") {
        const auto name = block.find("name");
        out += fmt::format("📎 {}\n\n", name != block.end() && name->is_string()
                                           ? name->get_ref<const std::string&>()
                                           : std::string("attachment"));
      }
    }
  }
  return out;
}

Result<std::string> conversation_export(Db& db, const fs::path& my_files, std::string_view id,
                                        const std::function<std::int64_t()>& now) {
  // Loading and rendering come before any change on the drive, so an unknown id leaves no folder
  // or file behind.
  const std::optional<Conversation> conversation = TRY(load_conversation(db, id));
  if (!conversation) return fail(CoreError::not_found("conversation"));
  const std::vector<ChatMessage> messages = TRY(load_messages(db, id));
  const std::string text = export_markdown(*conversation, messages, format_utc_timestamp(now()));

  const fs::path folder = my_files / std::string(kExportFolder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));

  const std::string date = format_utc_timestamp(now()).substr(0, 10);
  auto [fd, path] =
      TRY(create_free_file(folder, fmt::format("{} {}", clean_export_title(conversation->title), date)));
  CreatedFile file(fd, path);
  TRY(file.write_all(text));

  // Bytes that are not UTF-8 are replaced in the answered path. The result of the log call is
  // dropped, so a failure there does not undo a finished export.
  const std::string shown = lossy_utf8(path.native());
  (void)log_action(db, "user", "claude.export", shown, "ok");
  return shown;
}

}  // namespace quib
