/*
 * Answers the requests a plugin sends to the program: it picks the handler by method name, checks
 * that the plugin holds the matching permission and returns the result as JSON text.
 * plugin_host_call sends storage.get straight to its own handler and everything else through
 * run_method, whose JSON value it then writes out. Parameters come from the plugin, so the helpers
 * turn a missing or wrongly typed one into an empty string or a default, and the handlers decide
 * whether that is acceptable. Notifications and questions to Claude also share a rate limiter that
 * keeps recent call times for each plugin and action.
 */
#include "plugins/host_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/capped_read.hpp"
#include "base/clean_text.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "chat/store.hpp"
#include "claude/client.hpp"
#include "claude/errors.hpp"
#include "claude/models_list.hpp"
#include "claude/request_body.hpp"
#include "files/context.hpp"
#include "host/mounts.hpp"
#include "key/key_state.hpp"
#include "mime/database.hpp"
#include "plugins/context.hpp"
#include "plugins/folder.hpp"
#include "plugins/grants.hpp"
#include "plugins/permissions.hpp"
#include "plugins/storage.hpp"
#include "posix/fd.hpp"
#include "store/activity.hpp"
#include "store/db.hpp"
#include "store/notifications.hpp"
#include "store/settings.hpp"

namespace quib {

namespace {

using Json = nlohmann::ordered_json;
namespace text = plugin_host_text;

// The activity log keeps only the start of a prompt, at most this many characters.
constexpr std::size_t kClaudeDetailCharacters = 120;
constexpr std::string_view kPluginNote = "(This request comes from the QuibOS plugin \u201c{}\u201d.)";

CoreError plain(std::string_view sentence) {
  return CoreError::plain(std::string(sentence));
}

// --- notify ------------------------------------------------------------------

Result<Json> notify(PluginHostServices& s, std::string_view id, const nlohmann::json& params) {
  const auto manifest = TRY(check_plugin_permission(s.plugins, s.db, id, "notifications"));
  // The slot is taken before the title is checked, so a call refused for its empty title counts
  // towards the limit too.
  TRY(check_plugin_rate_limit(s.plugins.rate_limits(), id, "notify", kNotifyWindow));
  const std::string title = clean_text(string_param(params, "title"), kPluginTitleLimit);
  const std::string body = clean_text_keeping_newlines(string_param(params, "body"), kPluginBodyLimit);
  // Tested after cleaning, so a title that has nothing visible left is refused like an empty one.
  if (trim_white_space(title).empty()) return fail(plain(text::kNeedsTitle));
  const Notification stored = TRY(add_notification(s.db, title, body, "info", "plugin:" + manifest->name));
  Json out;
  to_json(out, stored);
  return out;
}

// --- files.read --------------------------------------------------------------

Result<Json> files_read(PluginHostServices& s, std::string_view id, const nlohmann::json& params) {
  const std::string token = string_param(params, "token");
  TRY(check_plugin_permission(s.plugins, s.db, id, "files.read"));
  const std::optional<FileGrant> grant = find_file_grant(s.plugins, token);
  // An unknown token and one granted to another plugin get the same answer, so a plugin cannot
  // find out which tokens exist.
  if (!grant || grant->plugin_id != id) return fail(plain(text::kNotGiven));
  const std::filesystem::path& path = grant->path;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::optional<std::string_view> guessed = guess_mime_for_path(s.files.mime(), path);
  // A file of unknown type counts as text: it gets the text limit and must pass the UTF-8 check
  // below.
  const std::string mime(guessed.value_or("application/octet-stream"));
  const bool image = mime.starts_with("image/");
  const std::uint64_t limit = image ? kPluginImageFileLimit : kPluginTextFileLimit;
  const CoreError too_large = plain(image ? text::kImageTooLarge : text::kFileTooLarge);
  // Refuses a file already known to be too large before opening it; the read below applies the
  // limit again to the bytes that really came.
  if (size > limit) return fail(too_large);

  // Read without waiting and never past the limit, whatever the file became
  // since its size was read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(CoreError::io_errno(errno));
  // The extra byte tells a file of exactly the limit, which passes, from a longer one.
  auto bytes = read_at_most(fd.get(), limit + 1);
  if (!bytes) return fail(CoreError::io_errno(bytes.error()));
  if (bytes->size() > limit) return fail(too_large);

  Json out;
  out["name"] = lossy_utf8(path.filename().native());
  // This is the size from before the read, so it can differ from the length of the content if the
  // file changed in between.
  out["size"] = size;
  out["mime"] = mime;
  if (image) {
    std::string url = "data:" + mime + ";base64,";
    // Base64 turns every 3 bytes into 4 characters, so reserving the full length avoids repeated
    // copying of a large image.
    url.reserve(url.size() + base64_length(bytes->size()));
    append_base64(url, *bytes);
    out["dataUrl"] = std::move(url);
  } else {
    if (!is_valid_utf8(*bytes)) return fail(plain(text::kNotText));
    out["text"] = std::move(*bytes);
  }
  return out;
}

// --- claude.ask --------------------------------------------------------------

std::uint64_t max_tokens_param(const nlohmann::json& params) {
  // A value of the wrong kind is never an error: a negative number, a fraction or a string falls
  // back to the default, just like a missing one. Large numbers pass through here and are clamped
  // by the caller.
  if (!params.is_object()) return kPluginDefaultMaxTokens;
  const auto it = params.find("maxTokens");
  if (it == params.end()) return kPluginDefaultMaxTokens;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed JSON holds a non-negative integer as unsigned, but a value built in code from a signed
  // int is kept as signed, so it is accepted here when not below zero.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return kPluginDefaultMaxTokens;
}

Result<Json> claude_ask(PluginHostServices& s, std::string_view id, const nlohmann::json& params,
                        const claude::CancelReceiver& abandon) {
  const std::string prompt = string_param(params, "prompt");
  const std::string system = string_param(params, "system");
  const std::uint64_t max_tokens = max_tokens_param(params);
  const auto manifest = TRY(check_plugin_permission(s.plugins, s.db, id, "claude"));
  // An empty or overlong prompt is refused before the rate limit is asked and so uses up no slot.
  // A call that fails later, for want of a key for instance, has already used one.
  if (trim_white_space(prompt).empty()) return fail(plain(text::kNothingToSend));
  if (character_count(prompt) > kPluginPromptLimit || character_count(system) > kPluginSystemLimit)
    return fail(plain(text::kTooMuchText));
  TRY(check_plugin_rate_limit(s.plugins.rate_limits(), id, "claude", kClaudeWindow));
  // The copy of the key is a Secret: its bytes are zeroed when it goes out
  // of scope, on every path from here on.
  const Secret key = TRY(require_api_key(s.keys));

  const std::string model =
      get_string_setting(s.db, "claude.defaultModel").value_or(std::string(kPluginFallbackModel));
  const claude::ModelInfo info = claude::model_info(s.db, model);
  const std::string note = fmt::format(fmt::runtime(kPluginNote), manifest->name);
  claude::MessageRequest request;
  request.model = model;
  // The note follows the plugin's own instructions after a blank line. When there are none,
  // trimming removes the leading newlines and the note stands alone.
  request.system = std::string(trim_white_space(system + "\n\n" + note));
  // A request for 0 tokens is raised to the minimum and a huge one is cut to the maximum.
  request.max_tokens = std::clamp(max_tokens, kPluginMinTokens, kPluginMaxTokens);
  std::vector<nlohmann::json> messages;
  messages.push_back(nlohmann::json{{"role", "user"}, {"content", prompt}});
  const claude::ApiRequest api = claude::build_api_request(request, info, std::move(messages));

  // The events are ignored because the plugin gets its answer in one piece, taken from the
  // collected reply once the stream has ended.
  const claude::StreamResult result =
      claude::stream_message(s.claude, key, api.body, api.betas, abandon, [](claude::StreamEvent) {});
  // Given up while waiting: nothing is recorded.
  if (result.error && result.error->is_cancelled())
    return fail(plain(claude::api_error_message(*result.error)));

  // Done before the error is looked at, because a stream that broke off may already have reported
  // usage.
  if (!result.reply.usage.empty()) {
    // The reply can name a different model from the one requested, and the cost follows the named
    // one. The reference keeps the temporary from value_or alive to the end of the block.
    const std::string& named = result.reply.model.value_or(model);
    const claude::Usage usage = claude::parse_usage(result.reply.usage);
    (void)record_usage(s.db, "plugin:" + std::string(id), named, usage,
                       claude::compute_cost_usd(named, usage));
  }
  const std::string detail =
      manifest->name + ": " + std::string(first_characters(prompt, kClaudeDetailCharacters));
  if (result.error) {
    (void)log_action(s.db, "plugin", "plugin.claude", detail, "failed");
    return fail(plain(claude::api_error_message(*result.error)));
  }
  std::string answer;
  bool first = true;
  // Blocks without text are skipped and the rest are joined by newlines: "a", a block of another
  // type, then "b" gives "a\nb". A flag marks the first piece, since an empty answer could also
  // mean that the first piece was empty.
  for (const nlohmann::json& block : result.reply.content) {
    const std::optional<std::string> piece = text_of_block(block);
    if (!piece) continue;
    if (!first) answer += '\n';
    answer += *piece;
    first = false;
  }
  (void)log_action(s.db, "plugin", "plugin.claude", detail, "ok");
  return Json(std::move(answer));
}

// --- storage.* ---------------------------------------------------------------

Result<Json> storage_step(PluginHostServices& s, const DbGuard& guard, std::string_view id,
                          std::string_view method, const nlohmann::json& params) {
  // Uses the caller's guard and not the database itself, so the check runs inside the transaction
  // that the step belongs to.
  TRY(check_plugin_permission(s.plugins, guard, id, "storage"));
  if (method == "storage.set") {
    // A set without a "value" goes on with null and isn't refused.
    nlohmann::json value = nullptr;
    if (params.is_object())
      if (const auto it = params.find("value"); it != params.end()) value = *it;
    TRY(plugin_storage_set(guard, id, string_param(params, "key"), value));
    return Json(true);
  }
  if (method == "storage.keys") return Json(TRY(plugin_storage_keys(guard, id)));
  // Whatever is neither set nor keys ends up here as a delete, so the caller must pass only the
  // three methods that run_method lists.
  TRY(plugin_storage_delete(guard, id, string_param(params, "key")));
  return Json(true);
}

// A get reads the value and the plugin's row in one read transaction when
// the key is there, so the permission holds for the very value it lets
// through. The value goes out as the JSON text it was stored as (a set
// stores a value's compact text, which reading and writing it again would
// give back unchanged); a text that is not JSON or not UTF-8 reads as null.
Result<std::string> storage_get(PluginHostServices& s, std::string_view id, const nlohmann::json& params) {
  const DbGuard guard = TRY(s.db.lock());
  PluginRowAndValue read = TRY(get_plugin_row_and_value(s.plugins, guard, id, string_param(params, "key")));
  TRY(check_plugin_permission(s.plugins, id, read.row.get(), "storage"));
  // A missing key and a stored null look the same to the plugin.
  if (!read.value || !is_valid_utf8(*read.value)) return std::string("null");
  return std::move(*read.value);
}

// The other steps read the plugin's row and use the storage in one
// transaction: the permission holds for the very step it lets through, and
// the database is locked and unlocked once a call.
Result<Json> storage(PluginHostServices& s, std::string_view id, std::string_view method,
                     const nlohmann::json& params) {
  using Kind = Transaction::Kind;
  // A delete changes data just as a set does, so both need a write transaction; listing the keys
  // only reads.
  const bool writes = method == "storage.set" || method == "storage.delete";
  // The guard is declared before the transaction and is therefore destroyed after it, so the lock
  // outlasts the transaction on every return.
  const DbGuard guard = TRY(s.db.lock());
  Transaction transaction = TRY(Transaction::begin(guard, writes ? Kind::Write : Kind::Read));
  // A failed step returns from here, before the commit.
  Json out = TRY(storage_step(s, guard, id, method, params));
  TRY(transaction.commit());
  return out;
}

// --- folder.* ----------------------------------------------------------------

Result<Json> folder(PluginHostServices& s, std::string_view id, std::string_view method,
                    const nlohmann::json& params) {
  const std::string name = string_param(params, "name");
  if (method == "folder.list") return plugin_folder_list(s.plugins, s.db, id);
  if (method == "folder.read") return plugin_folder_read(s.plugins, s.db, id, name);
  if (method == "folder.delete") return plugin_folder_delete(s.plugins, s.db, id, name);
  // The remaining method is the write. It is logged here, after success, while a delete writes its
  // own log entry.
  Json written = TRY(plugin_folder_write(s.plugins, s.db, id, name, string_param(params, "content")));
  (void)log_action(s.db, "plugin", "plugin.folder_write", std::string(id) + ": " + name, "ok");
  return written;
}

// --- system.info -------------------------------------------------------------

Json optional_value(const auto& value) {
  // Unknown facts go out as null, so the plugin sees every field whether or not it could be
  // determined.
  return value ? Json(*value) : Json(nullptr);
}

Result<Json> system_info(PluginHostServices& s, std::string_view id) {
  TRY(check_plugin_permission(s.plugins, s.db, id, "system"));
  const SystemInfo info = s.system_info();
  const LiveStats live = s.live_stats();
  // If the drive's space cannot be read, a default DiskSpace stands in and the other facts are
  // still answered.
  const DiskSpace space = disk_space(s.root).value_or(DiskSpace{});
  Json out;
  out["os"] = info.os_name;
  out["kernel"] = optional_value(info.kernel);
  out["arch"] = info.arch;
  out["desktop"] = optional_value(info.desktop);
  out["session"] = info.display.server;
  out["cpu"] = optional_value(info.cpu_model);
  out["cores"] = info.cpu_count;
  out["memoryTotal"] = optional_value(live.mem_total_bytes);
  out["memoryAvailable"] = optional_value(live.mem_available_bytes);
  out["driveTotal"] = space.total_bytes;
  out["driveFree"] = space.free_bytes;
  return out;
}

}  // namespace

std::string string_param(const nlohmann::json& params, std::string_view key) {
  // A missing key, a value that isn't a string and parameters that aren't an object all give the
  // empty string, so callers cannot tell them from an empty value that was sent.
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> text_of_block(const nlohmann::json& block) {
  if (!block.is_object()) return std::nullopt;
  const auto type = block.find("type");
  // Compared as JSON values, so a "type" that isn't a string simply doesn't match and causes no
  // error.
  if (type == block.end() || *type != "text") return std::nullopt;
  const auto text = block.find("text");
  if (text == block.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

Result<void> check_plugin_rate_limit(PluginRateLimits& limits, std::string_view id, std::string_view action,
                                     std::chrono::seconds window) {
  // The lock is held from the clean-up to the new entry, so two calls at once cannot both take the
  // last free slot. A plugin and action seen for the first time get an empty queue.
  auto events = limits.events().lock();
  auto& queue = (*events)[{std::string(id), std::string(action)}];
  const auto now = limits.now();
  while (!queue.empty() && now - queue.front() > window) queue.pop_front();
  // The window slides: only calls older than it were dropped above, and one exactly as old as the
  // window still counts. A refused call isn't added, so trying again doesn't lengthen the wait.
  // For the message the window is divided into whole minutes, 600 seconds giving 10.
  if (queue.size() >= kPluginRateCount)
    return fail(CoreError::plain(fmt::format("slow down: this plugin may do that {} times every {} minutes",
                                             kPluginRateCount, window.count() / 60)));
  // Times are added at the back, which keeps the oldest at the front where the clean-up looks.
  queue.push_back(now);
  return {};
}

namespace {

// storage.get is not among these methods because the caller answers it first. A new method needs a
// branch here, and its handler must make its own permission check, as this function makes none.
Result<Json> run_method(PluginHostServices& services, std::string_view id, std::string_view method,
                        const nlohmann::json& params, const claude::CancelReceiver& abandon) {
  if (method == "notify") return notify(services, id, params);
  if (method == "files.read") return files_read(services, id, params);
  if (method == "claude.ask") return claude_ask(services, id, params, abandon);
  // The methods are listed by full name because the handlers treat any name they don't test for as
  // their last case; a looser match on "storage." would turn an unknown method into a delete.
  if (method == "storage.set" || method == "storage.keys" || method == "storage.delete")
    return storage(services, id, method, params);
  if (method == "folder.list" || method == "folder.read" || method == "folder.write" ||
      method == "folder.delete")
    return folder(services, id, method, params);
  if (method == "system.info") return system_info(services, id);
  return fail(CoreError::plain("unknown plugin request \u201c" + std::string(method) + "\u201d"));
}

}  // namespace

Result<std::string> plugin_host_call(PluginHostServices& services, std::string_view id,
                                     std::string_view method, const nlohmann::json& params,
                                     const claude::CancelReceiver& abandon) {
  // The most frequent call answers with the text it read, built into no value.
  if (method == "storage.get") return storage_get(services, id, params);
  // A failure returns before anything is written out as JSON, so the caller gets either the
  // complete text or the error.
  return dump_json(TRY(run_method(services, id, method, params, abandon)));
}

}  // namespace quib
