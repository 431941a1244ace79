#include "chat/api_messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "chat/attachments.hpp"
#include "claude/request_body.hpp"
#include "posix/fd.hpp"

namespace quib {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bytes read at a time when a file is encoded as it is read: a multiple of
// three, so that only the last piece is padded.
constexpr std::size_t kReadPiece = 3 * 64 * 1024;

// Opens a regular file for reading; a FIFO or device in a file's place is
// not waited for.
UniqueFd open_regular(const fs::path& path, std::size_t& size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  size = static_cast<std::size_t>(st.st_size);
  return fd;
}

// Fills `buffer` from `fd` until it is full or the file ends; the bytes read,
// or -1 on a read error.
ssize_t fill(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The whole file; none when it is missing, no regular file or unreadable.
std::optional<std::string> read_file_bytes(const fs::path& path) {
  std::size_t size = 0;
  const UniqueFd fd = open_regular(path, size);
  if (!fd) return std::nullopt;
  std::string bytes(size + 1, '\0');  // one more shows a file that grew
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = fill(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
    if (got < bytes.size()) break;
    bytes.resize(bytes.size() * 2);
  }
  bytes.resize(got);
  return bytes;
}

// The whole file in Base64, encoded piece by piece as it is read, so that
// only its text is held; none when the file cannot be read whole.
std::optional<std::string> read_file_base64(const fs::path& path) {
  std::size_t size = 0;
  const UniqueFd fd = open_regular(path, size);
  if (!fd) return std::nullopt;
  std::string text;
  text.reserve(base64_length(size));
  Base64Appender out(text);
  std::string piece(kReadPiece, '\0');
  for (;;) {
    const ssize_t n = fill(fd.get(), piece.data(), piece.size());
    if (n < 0) return std::nullopt;
    const std::string_view got(piece.data(), static_cast<std::size_t>(n));
    if (got.size() < piece.size()) {
      out.last(got);
      return text;
    }
    out.whole(got);
  }
}

// The block's "type" when it is an object with a text there.
std::optional<std::string_view> block_type(const json& block) {
  if (!block.is_object()) return std::nullopt;
  const auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return std::nullopt;
  return std::string_view(type->get_ref<const std::string&>());
}

bool has_type(const json& block, std::string_view type) {
  return block_type(block) == type;
}

// A member's text, or empty when it is missing or not a text.
std::string text_member(const json& block, const char* name) {
  const auto member = block.find(name);
  return member != block.end() && member->is_string() ? member->get<std::string>() : std::string();
}

json text_block(std::string text) {
  json block = json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

json attachment_gone(std::string_view what) {
  return text_block(fmt::format(fmt::runtime(api_message_text::kAttachmentGone), what));
}

json base64_source(std::string_view media_type, std::string data) {
  json source = json::object();
  source["type"] = "base64";
  source["media_type"] = media_type;
  source["data"] = std::move(data);
  return source;
}

json image_block(std::string_view media_type, std::string data) {
  json block = json::object();
  block["type"] = "image";
  block["source"] = base64_source(media_type, std::move(data));
  return block;
}

// <file name="{name}">\n{text}\n</file>, the name's double quotes made single.
std::string wrapped_text(const std::string& name, std::string_view bytes) {
  std::string quoted = name;
  for (char& c : quoted)
    if (c == '"') c = '\'';
  std::string out = "<file name=\"" + quoted + "\">\n";
  out += lossy_utf8(bytes);
  out += "\n</file>";
  return out;
}

json expand_attachment(const fs::path& conversations, Db& db, const json& block) {
  const std::string id = text_member(block, "id");
  const Result<std::optional<Attachment>> found = load_attachment(db, id);
  if (!found || !*found) return attachment_gone(id);
  const Attachment& record = **found;
  const Result<fs::path> path = attachment_path(conversations, record);
  if (!path) return attachment_gone(record.name);

  if (record.kind == "image" || record.kind == "pdf") {
    std::optional<std::string> data = read_file_base64(*path);
    if (!data) return attachment_gone(record.name);
    if (record.kind == "image") return image_block(record.media_type, std::move(*data));
    json document = json::object();
    document["type"] = "document";
    document["title"] = record.name;
    document["source"] = base64_source("application/pdf", std::move(*data));
    return document;
  }
  const std::optional<std::string> bytes = read_file_bytes(*path);
  if (!bytes) return attachment_gone(record.name);
  return text_block(wrapped_text(record.name, *bytes));
}

json expand_screenshot(const fs::path& conversations, std::string_view conversation_id, const json& block) {
  const Result<fs::path> path = screenshot_path(conversations, conversation_id, text_member(block, "id"));
  std::optional<std::string> data = path ? read_file_base64(*path) : std::nullopt;
  if (!data) return text_block(std::string(api_message_text::kScreenshotGone));
  return image_block("image/jpeg", std::move(*data));
}

bool is_dropped_before_fallback(std::string_view type) {
  return type == "thinking" || type == "redacted_thinking" || type == "tool_use" || type == "server_tool_use";
}

// The blocks of a reply that finished: no fallback marks, and none of the
// reasoning or calls the server dropped when it switched models.
json complete_reply_blocks(const json& content) {
  std::size_t last_fallback = 0;
  bool has_fallback = false;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (has_type(content[i], "fallback")) {
      last_fallback = i;
      has_fallback = true;
    }
  }
  json kept = json::array();
  for (std::size_t i = 0; i < content.size(); ++i) {
    const std::optional<std::string_view> type = block_type(content[i]);
    if (type == "fallback") continue;
    if (has_fallback && i < last_fallback && type && is_dropped_before_fallback(*type)) continue;
    kept.push_back(content[i]);
  }
  return kept;
}

// The non-empty text blocks of a reply that was cut off, rebuilt bare.
json cut_off_reply_blocks(const json& content) {
  const json::array_t& blocks = content.get_ref<const json::array_t&>();
  std::span<const json> rest(blocks.data(), blocks.size());
  json kept = json::array();
  while (std::optional<json> block = claude::next_text_block(rest)) kept.push_back(std::move(*block));
  return kept;
}

json message(const char* role, json content) {
  json out = json::object();
  out["role"] = role;
  out["content"] = std::move(content);
  return out;
}

// A tool call of an assistant message: its id and its toolset, if any.
struct ToolCall {
  std::string id;
  std::optional<json> toolset_name;
};

std::vector<ToolCall> tool_calls_of(const json& message) {
  std::vector<ToolCall> calls;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return calls;
  for (const json& block : *content) {
    if (!has_type(block, "tool_use")) continue;
    const auto id = block.find("id");
    if (id == block.end() || !id->is_string()) continue;
    ToolCall call{id->get<std::string>(), std::nullopt};
    if (const auto toolset = block.find("toolset_name"); toolset != block.end()) call.toolset_name = *toolset;
    calls.push_back(std::move(call));
  }
  return calls;
}

json not_executed_result(const ToolCall& call) {
  json result = json::object();
  result["type"] = "tool_result";
  result["tool_use_id"] = call.id;
  result["is_error"] = true;
  result["content"] = api_message_text::kNotExecuted;
  if (call.toolset_name) result["toolset_name"] = *call.toolset_name;
  return result;
}

// The answer's content: one result per call in the calls' order (the stored
// one, the last of its id, or a synthetic one), then its other blocks.
json answer_content(const std::vector<ToolCall>& calls, json content) {
  std::map<std::string, json> results;
  json aside = json::array();
  if (content.is_array()) {
    for (json& block : content) {
      if (!has_type(block, "tool_result")) {
        aside.push_back(std::move(block));
        continue;
      }
      const auto id = block.find("tool_use_id");
      if (id == block.end() || !id->is_string()) continue;
      std::string key = id->get<std::string>();
      results.insert_or_assign(std::move(key), std::move(block));
    }
  }
  json answered = json::array();
  for (const ToolCall& call : calls) {
    const auto stored = results.find(call.id);
    if (stored == results.end()) {
      answered.push_back(not_executed_result(call));
      continue;
    }
    answered.push_back(std::move(stored->second));
    results.erase(stored);
  }
  for (json& block : aside) answered.push_back(std::move(block));
  return answered;
}

bool has_role(const json& message, std::string_view role) {
  const auto member = message.find("role");
  return member != message.end() && member->is_string() && member->get_ref<const std::string&>() == role;
}

// Every tool call answered in the next message, and no result without its call.
void pair_tool_calls(std::vector<json>& messages) {
  for (std::size_t i = 0; i < messages.size();) {
    if (has_role(messages[i], "assistant")) {
      const std::vector<ToolCall> calls = tool_calls_of(messages[i]);
      if (calls.empty()) {
        ++i;
        continue;
      }
      if (i + 1 >= messages.size() || !has_role(messages[i + 1], "user"))
        messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1),
                        message("user", json::array()));
      json& answer = messages[i + 1]["content"];
      answer = answer_content(calls, std::move(answer));
      i += 2;
      continue;
    }
    if (has_role(messages[i], "user")) {
      json& content = messages[i]["content"];
      if (content.is_array() && !content.empty()) {
        json kept = json::array();
        for (json& block : content)
          if (!has_type(block, "tool_result")) kept.push_back(std::move(block));
        if (kept.empty()) kept.push_back(text_block(std::string(api_message_text::kResultsLeftOut)));
        content = std::move(kept);
      }
    }
    ++i;
  }
}

}  // namespace

json expand_stored_block(const fs::path& conversations, Db& db, std::string_view conversation_id,
                         const json& block) {
  const std::optional<std::string_view> type = block_type(block);
  if (type == "quibos_attachment") return expand_attachment(conversations, db, block);
  if (type == "quibos_screenshot") return expand_screenshot(conversations, conversation_id, block);
  if (type == "tool_result") {
    const auto content = block.find("content");
    if (content == block.end() || !content->is_array()) return block;
    json result = json::object();
    for (const auto& [name, value] : block.items())
      if (name != "content") result[name] = value;
    json expanded = json::array();
    for (const json& inner : *content)
      expanded.push_back(expand_stored_block(conversations, db, conversation_id, inner));
    result["content"] = std::move(expanded);
    return result;
  }
  return block;
}

std::vector<json> build_api_messages(const fs::path& conversations, Db& db,
                                     std::span<const ChatMessage> rows) {
  static const json kNoBlocks = json::array();
  std::vector<json> messages;
  for (const ChatMessage& row : rows) {
    const json& content = row.content.is_array() ? row.content : kNoBlocks;
    if (row.role == "assistant") {
      if (row.stop_reason == "refusal") continue;
      json kept = row.complete ? complete_reply_blocks(content) : cut_off_reply_blocks(content);
      if (!kept.empty()) messages.push_back(message("assistant", std::move(kept)));
    } else if (row.role == "user") {
      if (content.empty()) continue;
      json expanded = json::array();
      for (const json& block : content)
        expanded.push_back(expand_stored_block(conversations, db, row.conversation_id, block));
      messages.push_back(message("user", std::move(expanded)));
    }
  }
  pair_tool_calls(messages);
  return messages;
}

}  // namespace quib
