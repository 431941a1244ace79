/*
 * Fetches the model list page by page over HTTP, turns its entries into ModelInfo records and
 * keeps the sorted result as JSON in the settings store, where later lookups read it.
 * claude_models drives this: it loads the cache, fetches if needed, sorts, then stores the list
 * and after it the time. The two readers differ in strictness: model_from_api drops an entry
 * without an id and tolerates other odd values, while one bad record makes load_cached_models
 * return nothing, which leads the next claude_models call to fetch again.
 */
#include "claude/models_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "base/waiting.hpp"
#include "claude/client.hpp"
#include "key/key_state.hpp"
#include "store/settings.hpp"

namespace quib::claude {
namespace {

using nlohmann::json;

// Used when a transfer ends with neither a response head nor an error text.
constexpr const char* kNoAnswer = "The server closed the connection without an answer.";
constexpr const char* kPageQuery = "?limit=1000";
// Starts with "&" because it is appended after kPageQuery, which has already opened the query.
constexpr const char* kAfterQuery = "&after_id=";

// The record's members, in their order.
constexpr std::string_view kFields[] = {"id",         "displayName", "maxInputTokens",   "maxTokens",
                                        "vision",     "pdf",         "adaptiveThinking", "effortLevels",
                                        "compaction", "createdAt"};
// Indexes kFields and also gives the positions in the array form of a record, so reordering
// changes how stored arrays are read. kEffortLevelsField has its longer name because kEffortLevels
// is already the list of levels in the header.
enum Field : std::size_t {
  kId,
  kDisplayName,
  kMaxInputTokens,
  kMaxTokens,
  kVision,
  kPdf,
  kAdaptiveThinking,
  kEffortLevelsField,
  kCompaction,
  kCreatedAt,
  kFieldCount
};
// Catches a name or an enumerator added on one side only; it can't notice two that are swapped.
static_assert(std::size(kFields) == kFieldCount);

// One writer for two JSON types: to_json uses the ordered one to keep the member order, and
// claude_models stores the plain one, which sorts its members by name.
template <class J>
J record(const ModelInfo& m) {
  J out = J::object();
  // Both branches build a J, so an absent value is written as null and its member is still
  // present.
  auto optional = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  out[kFields[kId]] = m.id;
  out[kFields[kDisplayName]] = m.display_name;
  out[kFields[kMaxInputTokens]] = optional(m.max_input_tokens);
  out[kFields[kMaxTokens]] = optional(m.max_tokens);
  out[kFields[kVision]] = m.vision;
  out[kFields[kPdf]] = m.pdf;
  out[kFields[kAdaptiveThinking]] = m.adaptive_thinking;
  out[kFields[kEffortLevelsField]] = m.effort_levels;
  out[kFields[kCompaction]] = m.compaction;
  out[kFields[kCreatedAt]] = optional(m.created_at);
  return out;
}

bool is_count(const json& v) {
  // The unsigned test comes first because a value above the signed 64-bit maximum would turn
  // negative when read as int64. The second test admits signed integers that are not negative; -1
  // and 1.0 both fail.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The value at a path of object members; null where a step is missing or
// not an object.
const json* at(const json& value, std::initializer_list<std::string_view> path) {
  // Each step moves one level down: {"capabilities", "image_input", "supported"} goes through two
  // objects and ends at the value of "supported". The result points into `value` and is valid only
  // as long as that is.
  const json* v = &value;
  for (const std::string_view name : path) {
    if (!v->is_object()) return nullptr;
    const auto it = v->find(name);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// A capability holds only where its value is the JSON value true.
bool holds(const json& entry, std::initializer_list<std::string_view> path) {
  const json* v = at(entry, path);
  return v && v->is_boolean() && v->get<bool>();
}

const json* member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json* v) {
  // Accepts a null pointer, so the result of member can be passed in directly.
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::uint64_t> count_of(const json* v) {
  if (v && is_count(*v)) return v->get<std::uint64_t>();
  return std::nullopt;
}

// Reads the cache's field values (null pointers for missing members).
std::optional<ModelInfo> read_fields(const json* const (&f)[kFieldCount]) {
  const auto required_text = [](const json* v) { return v && v->is_string(); };
  const auto flag = [](const json* v) { return v && v->is_boolean(); };
  const auto absent = [](const json* v) { return !v || v->is_null(); };

  // The checks down to the one on `levels` must precede the reads, which dereference these
  // pointers without testing them again.
  if (!required_text(f[kId]) || !required_text(f[kDisplayName])) return std::nullopt;
  for (const Field i : {kVision, kPdf, kAdaptiveThinking, kCompaction})
    if (!flag(f[i])) return std::nullopt;
  for (const Field i : {kMaxInputTokens, kMaxTokens})
    if (!absent(f[i]) && !is_count(*f[i])) return std::nullopt;
  if (!absent(f[kCreatedAt]) && !f[kCreatedAt]->is_string()) return std::nullopt;
  const json* levels = f[kEffortLevelsField];
  if (!levels || !levels->is_array()) return std::nullopt;

  ModelInfo m;
  m.id = f[kId]->get<std::string>();
  m.display_name = f[kDisplayName]->get<std::string>();
  // Missing and null both become an unset optional here; a value of the wrong type has already
  // been refused above.
  m.max_input_tokens = count_of(f[kMaxInputTokens]);
  m.max_tokens = count_of(f[kMaxTokens]);
  m.vision = f[kVision]->get<bool>();
  m.pdf = f[kPdf]->get<bool>();
  m.adaptive_thinking = f[kAdaptiveThinking]->get<bool>();
  for (const json& level : *levels) {
    // The elements are checked while being copied, so a bad one discards the half-filled record.
    if (!level.is_string()) return std::nullopt;
    m.effort_levels.push_back(level.get<std::string>());
  }
  m.compaction = f[kCompaction]->get<bool>();
  m.created_at = text_of(f[kCreatedAt]);
  return m;
}

// Percent-encodes a query value: every byte but the unreserved characters.
std::string query_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Plain char may be signed, and a negative value would be formatted with a minus sign. As
    // unsigned bytes, C3 A9 becomes "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

struct Page {
  std::uint16_t status = 0;
  std::optional<std::string> request_id;
  std::string body;
};

// One GET, read to the end of its body within the client's models limit.
std::expected<Page, ClaudeError> get_page(const ClaudeClient& client, const Secret& api_key,
                                          std::string url) {
  auto wakeup = std::make_shared<Wakeup>();
  // The empty list of betas leaves out the "anthropic-beta" header.
  HttpRequest request{"GET", std::move(url), api_headers(api_key, {}), nullptr, client.models_time_limit()};
  HttpTransfer transfer = client.web_client().start(std::move(request), wakeup);
  std::unique_lock lock(wakeup->mutex);  // released before `transfer` is dropped
  HttpInbox& inbox = transfer.inbox(lock);
  std::string body;
  while (true) {
    // The condition is tested before sleeping, so chunks that arrived earlier are not missed. The
    // wait has no timeout of its own, because the time limit went in with the request.
    wakeup->cv.wait(lock, [&] { return !inbox.chunks.empty() || inbox.done; });
    for (const std::string& chunk : transfer.take_chunks(lock)) body += chunk;
    // `done` can be set while chunks are still queued, so the loop ends only once both conditions
    // hold and the body is complete.
    if (inbox.done && inbox.chunks.empty()) break;
  }
  // Without a head there is no status to report, so this counts as a network failure.
  if (!inbox.head)
    return std::unexpected(ClaudeError::network(inbox.error.empty() ? kNoAnswer : inbox.error));
  Page page;
  // Clamping prevents wrap-around in the narrower type: 65736 would otherwise become 200 and look
  // like a success.
  page.status = static_cast<std::uint16_t>(std::clamp<long>(inbox.status, 0, 65535));
  if (const std::string* id = inbox.header("request-id"); id && is_header_value(*id)) page.request_id = *id;
  // A transfer that broke off after its head is a network error whatever the status was, and the
  // partial body is dropped.
  if (!inbox.ok) return std::unexpected(ClaudeError::network(inbox.error));
  // Converted only once all chunks are joined, since a multi-byte character may be split between
  // two of them.
  page.body = lossy_utf8(body);
  return page;
}

}  // namespace

nlohmann::ordered_json to_json(const ModelInfo& model) {
  return record<nlohmann::ordered_json>(model);
}

nlohmann::ordered_json to_json(const std::vector<ModelInfo>& models) {
  // Set to an array at the start, so an empty list is written as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ModelInfo& m : models) out.push_back(to_json(m));
  return out;
}

std::optional<ModelInfo> model_from_cache(const json& value) {
  // Starts as all null pointers, which read_fields takes as missing members.
  const json* fields[kFieldCount] = {};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFieldCount; ++i) fields[i] = member(value, kFields[i]);
  } else if (value.is_array() && value.size() == kFieldCount) {
    // The size was checked to be exactly kFieldCount, so every index exists; the position alone
    // says which field a value is.
    for (std::size_t i = 0; i < kFieldCount; ++i) fields[i] = &value[i];
  } else {
    return std::nullopt;
  }
  return read_fields(fields);
}

std::optional<ModelInfo> model_from_api(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::optional<std::string> id = text_of(member(entry, "id"));
  if (!id) return std::nullopt;
  ModelInfo m;
  // Must run before the id is moved from on the next line, as the id stands in for a missing
  // display name.
  m.display_name = text_of(member(entry, "display_name")).value_or(*id);
  m.id = std::move(*id);
  // A malformed count is treated as absent here, whereas read_fields rejects the record for it.
  m.max_input_tokens = count_of(member(entry, "max_input_tokens"));
  m.max_tokens = count_of(member(entry, "max_tokens"));
  m.vision = holds(entry, {"capabilities", "image_input", "supported"});
  // Set for every entry, not read from its capabilities.
  m.pdf = true;
  m.adaptive_thinking = holds(entry, {"capabilities", "thinking", "types", "adaptive", "supported"});
  // The levels keep the order of kEffortLevels: an entry supporting "high" and "low" gives {"low",
  // "high"}.
  for (const std::string_view level : kEffortLevels) {
    if (holds(entry, {"capabilities", "effort", level, "supported"})) m.effort_levels.emplace_back(level);
  }
  m.compaction = holds(entry, {"capabilities", "context_management", "compact_20260112", "supported"});
  m.created_at = text_of(member(entry, "created_at"));
  return m;
}

void model_order(std::vector<ModelInfo>& models) {
  std::stable_sort(models.begin(), models.end(), [](const ModelInfo& a, const ModelInfo& b) {
    if (a.created_at.has_value() != b.created_at.has_value()) return a.created_at.has_value();
    // Times are compared as text, which follows real time as long as they share one format:
    // "2025-05-01" goes before "2025-02-01".
    if (a.created_at && *a.created_at != *b.created_at) return *a.created_at > *b.created_at;
    // Reached when the times are equal or both are absent.
    return a.id < b.id;
  });
}

std::vector<ModelInfo> load_cached_models(Db& db) {
  const Result<std::optional<json>> stored = get_setting(db, kModelsSetting);
  if (!stored || !*stored || !(*stored)->is_array()) return {};
  std::vector<ModelInfo> models;
  for (const json& element : **stored) {
    std::optional<ModelInfo> m = model_from_cache(element);
    if (!m) return {};  // one bad record makes the whole cache unreadable
    models.push_back(std::move(*m));
  }
  return models;
}

ModelInfo default_model_info(std::string_view id) {
  ModelInfo m;
  m.id = std::string(id);
  m.display_name = std::string(id);
  m.vision = true;
  m.pdf = true;
  // "claude-haiku-4-5" and "claude-opus-4-5" give false, "claude-opus-4-6" gives true. The limits,
  // effort levels and compaction keep their empty defaults.
  m.adaptive_thinking = !(id.starts_with("claude-haiku-4") || id.find("-4-5") != std::string_view::npos);
  return m;
}

ModelInfo model_info(Db& db, std::string_view id) {
  for (ModelInfo& m : load_cached_models(db)) {
    // Moving out is fine because the loaded list is a temporary that ends with the loop.
    if (m.id == id) return std::move(m);
  }
  return default_model_info(id);
}

std::expected<std::vector<ModelInfo>, ClaudeError> fetch_models(const ClaudeClient& client,
                                                                const Secret& api_key) {
  std::vector<ModelInfo> models;
  std::optional<std::string> after;
  // The cap ends the loop even if the server keeps announcing more: 20 pages asking for 1000
  // entries each. What was collected by then is returned as a success.
  for (std::size_t page = 0; page < kMaxModelPages; ++page) {
    std::string url = client.base_url() + kModelsPath + kPageQuery;
    if (after) url += kAfterQuery + query_value(*after);
    std::expected<Page, ClaudeError> got = get_page(client, api_key, std::move(url));
    if (!got) return std::unexpected(std::move(got).error());
    if (got->status < 200 || got->status > 299) {
      return std::unexpected(api_error_from_body(got->status, got->body, std::move(got->request_id)));
    }
    json value;
    try {
      value = json::parse(got->body);
    } catch (const json::exception& e) {
      return std::unexpected(ClaudeError::network(fmt::format(models_text::kUnreadableList, e.what())));
    }
    // A page that is JSON but not an object ends the listing and keeps the models of earlier
    // pages; on the first page the result is an empty list, not an error.
    if (!value.is_object()) return models;
    if (const json* data = member(value, "data"); data && data->is_array()) {
      for (const json& entry : *data) {
        if (std::optional<ModelInfo> m = model_from_api(entry)) models.push_back(std::move(*m));
      }
    }
    const json* more = member(value, "has_more");
    std::optional<std::string> last = text_of(member(value, "last_id"));
    // Another page is requested only if "has_more" is true and "last_id" is a string, since
    // without the id there is no place to continue from.
    if (!more || !more->is_boolean() || !more->get<bool>() || !last) return models;
    after = std::move(last);
  }
  return models;
}

Result<std::vector<ModelInfo>> claude_models(Db& db, KeyVault& keys, const ClaudeClient& client,
                                             bool refresh) {
  // Loaded even for a refresh, because it is the fallback when the fetch fails.
  std::vector<ModelInfo> cached = load_cached_models(db);
  if (!refresh && !cached.empty()) return cached;

  // Declared outside the block so that the result outlives the key.
  std::expected<std::vector<ModelInfo>, ClaudeError> fetched;
  {
    // The copy of the key is wiped as it goes out of scope.
    const Secret key = TRY(require_api_key(keys));
    fetched = fetch_models(client, key);
  }
  if (!fetched) {
    // Without a cache the caller gets the user's sentence; with one, the failure appears only in
    // the log, in its technical form.
    if (cached.empty()) return fail(CoreError::plain(api_error_message(fetched.error())));
    log::warn(kModelsLogTarget, models_text::kRefreshFailed, error_detail(fetched.error()));
    return cached;
  }

  std::vector<ModelInfo> models = std::move(*fetched);
  // Sorted before storing, so a later read from the cache has the same order as this answer. An
  // empty list is stored too, and the next call then fetches again.
  model_order(models);
  json stored = json::array();
  for (const ModelInfo& m : models) stored.push_back(record<json>(m));
  TRY(set_setting(db, kModelsSetting, stored));
  // Written after the list, so a failure to store the list leaves the old time in place.
  TRY(set_setting(db, kModelsFetchedAtSetting, unix_now()));
  return models;
}

}  // namespace quib::claude
