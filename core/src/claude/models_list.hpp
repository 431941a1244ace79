// The models the user's key may use and what each can do: read from the
// API's models endpoint, kept in the setting "claude.models" (sorted in
// model_order) with the time of the last successful fetch in
// "claude.modelsFetchedAt", and looked up by id before each request is built.
// Nothing is cached in memory: the settings store holds the list.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "claude/errors.hpp"
#include "key/secret.hpp"

namespace quib {
class Db;
class KeyVault;
}  // namespace quib

namespace quib::claude {

class ClaudeClient;

inline constexpr const char* kModelsPath = "/v1/models";
inline constexpr std::string_view kModelsSetting = "claude.models";
inline constexpr std::string_view kModelsFetchedAtSetting = "claude.modelsFetchedAt";
// The most pages one fetch asks for.
inline constexpr std::size_t kMaxModelPages = 20;
// The effort levels a model may offer, in the order they are probed.
inline constexpr std::string_view kEffortLevels[] = {"low", "medium", "high", "xhigh", "max"};

namespace models_text {
inline constexpr std::string_view kUnreadableList = "unreadable model list: {}";
inline constexpr std::string_view kRefreshFailed = "model list refresh failed, using cache: {}";
}  // namespace models_text

inline constexpr std::string_view kModelsLogTarget = "quib_core::runtime";

struct ModelInfo {
  std::string id;
  std::string display_name;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_tokens;  // the output limit
  bool vision = false;
  bool pdf = false;
  bool adaptive_thinking = false;
  std::vector<std::string> effort_levels;
  bool compaction = false;                // supports the compact_20260112 context edit
  std::optional<std::string> created_at;  // the API's creation time, as sent

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// {"id", "displayName", "maxInputTokens", "maxTokens", "vision", "pdf",
// "adaptiveThinking", "effortLevels", "compaction", "createdAt"} in this
// order, absent values as null.
nlohmann::ordered_json to_json(const ModelInfo& model);
// The list as the command answers it.
nlohmann::ordered_json to_json(const std::vector<ModelInfo>& models);

// A record as the cache holds it: an object with the ten members (unknown
// ones ignored; the optional ones may be missing or null) or an array of the
// ten values in order. An optional number is null or a non-negative integer.
std::optional<ModelInfo> model_from_cache(const nlohmann::json& value);

// One element of a models page's "data" array: an object with a string "id";
// other elements give none.
std::optional<ModelInfo> model_from_api(const nlohmann::json& entry);

// Sorts stably: models with a creation time first, the later one first
// (byte-wise), then by id ascending (byte-wise); models without a creation
// time after them by id.
void model_order(std::vector<ModelInfo>& models);

// The list in "claude.models"; empty when it is missing, unreadable, not an
// array, or any element is not a valid record.
std::vector<ModelInfo> load_cached_models(Db& db);

// The record for an id the cache does not list.
ModelInfo default_model_info(std::string_view id);
// The first cached record with exactly this id, else the defaults. Never
// fails.
ModelInfo model_info(Db& db, std::string_view id);

// Asks the models endpoint page by page (at most kMaxModelPages), each
// request limited to the client's models_time_limit, without retries.
// Blocks the calling thread.
std::expected<std::vector<ModelInfo>, ClaudeError> fetch_models(const ClaudeClient& client,
                                                                const Secret& api_key);

// The body of the command claude_models: the cache unless a refresh is asked
// for or there is none, else a fresh list (sorted and stored) or, when the
// fetch fails, the cache with a warning in the log. Fails with the key's
// error, with the API error's sentence when there is no cache, or with the
// settings store's error.
Result<std::vector<ModelInfo>> claude_models(Db& db, KeyVault& keys, const ClaudeClient& client,
                                             bool refresh);

}  // namespace quib::claude
