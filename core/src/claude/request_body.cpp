/*
 * Turns a message request and what is known of its model into the JSON body of an API call,
 * together with the beta names that body needs. Options the model doesn't support are left out of
 * the body and raise no error. The remaining functions work on the same JSON outside the building
 * step: they drop thinking blocks from messages, step through text blocks, and read token counts
 * that are then priced in dollars. Malformed members count as absent or zero, and no state is kept
 * between calls.
 */
#include "claude/request_body.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "key/vault.hpp"

namespace quib::claude {
namespace {

using nlohmann::json;

constexpr double kPerMillion = 1000000;
constexpr double kCacheWriteFactor = 1.25;

bool has_type(const json& block, std::string_view type) {
  if (!block.is_object()) return false;
  const auto it = block.find("type");
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// A token count, or 0 when the member is missing, negative, fractional or not a number, so a
// partial usage object still parses.
std::uint64_t count_member(const json& usage, std::string_view name) {
  if (!usage.is_object()) return 0;
  const auto it = usage.find(name);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// A sum that stops at the largest count instead of wrapping round.
std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> counts) {
  std::uint64_t sum = 0;
  // The room left is compared before adding, because the sum itself could wrap: with sum at
  // UINT64_MAX - 5, a count of 9 gives UINT64_MAX.
  for (const std::uint64_t c : counts) sum = c > UINT64_MAX - sum ? UINT64_MAX : sum + c;
  return sum;
}

bool contains(std::span<const std::string> texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

ApiRequest build_api_request(const MessageRequest& request, const ModelInfo& model,
                             std::vector<json> messages) {
  ApiRequest out;
  json& body = out.body;
  body = json::object();
  body["model"] = request.model;
  std::uint64_t max_tokens = request.max_tokens;
  if (model.max_tokens) max_tokens = std::min(max_tokens, *model.max_tokens);
  // The floor of 1 is applied after the model's cap, so neither a request of 0 nor a cap of 0
  // sends 0. A request of 64000 under a cap of 32000 sends 32000.
  body["max_tokens"] = std::max<std::uint64_t>(max_tokens, 1);
  body["stream"] = true;
  body["cache_control"] = json{{"type", "ephemeral"}};
  body["messages"] = json::array();
  // The array made above must exist before its reference is taken; the vector then moves in whole,
  // without copying a message.
  body["messages"].get_ref<json::array_t&>() = std::move(messages);

  const std::string_view system = trim_white_space(request.system);
  if (!system.empty()) body["system"] = std::string(system);
  if (model.adaptive_thinking) {
    body["thinking"] =
        json{{"type", "adaptive"}, {"display", request.show_thinking ? "summarized" : "omitted"}};
  }
  if (request.effort && contains(model.effort_levels, *request.effort)) {
    body["output_config"] = json{{"effort", *request.effort}};
  }
  // The body member and its beta name are added together, as for compaction below; keep each pair
  // in step.
  if (std::find(kFallbackModels.begin(), kFallbackModels.end(), request.model) != kFallbackModels.end()) {
    body["fallbacks"] = "default";
    out.betas.emplace_back(kFallbackBeta);
  }
  if (request.compaction && model.compaction) {
    body["context_management"] = json{{"edits", json::array({json{{"type", "compact_20260112"}}})}};
    out.betas.emplace_back(kCompactionBeta);
  }
  if (!request.tools.empty()) body["tools"] = request.tools;
  if (request.tool_choice) body["tool_choice"] = *request.tool_choice;
  return out;
}

// Content that is a plain string is left alone. A message made up of thinking blocks alone stays
// in the list with an empty array.
void strip_thinking_blocks(std::vector<json>& messages) {
  for (json& message : messages) {
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    json::array_t& blocks = content->get_ref<json::array_t&>();
    std::erase_if(blocks, [](const json& block) {
      return has_type(block, "thinking") || has_type(block, "redacted_thinking");
    });
  }
}

std::optional<json> next_text_block(std::span<const json>& rest) {
  while (!rest.empty()) {
    const json& block = rest.front();
    // The span moves on before the block is judged, so skipped blocks are consumed too and the
    // next call resumes after the block returned.
    rest = rest.subspan(1);
    if (!has_type(block, "text")) continue;
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
    // A fresh block with these two members; others, such as citations, are not carried over.
    return json{{"type", "text"}, {"text", *text}};
  }
  return std::nullopt;
}

Usage parse_usage(const json& usage) {
  return Usage{count_member(usage, "input_tokens"), count_member(usage, "output_tokens"),
               count_member(usage, "cache_creation_input_tokens"),
               count_member(usage, "cache_read_input_tokens")};
}

std::optional<double> compute_cost_usd(std::string_view model, const Usage& usage) {
  // The first matching prefix wins, so in the price table a longer prefix has to stand before a
  // shorter one that it begins with.
  const auto row = std::find_if(kModelPrices.begin(), kModelPrices.end(),
                                [&](const ModelPrice& p) { return model.starts_with(p.prefix); });
  if (row == kModelPrices.end()) return std::nullopt;

  double input_price = row->input;
  double output_price = row->output;
  const std::uint64_t prompt = saturating_sum({usage.input_tokens, usage.cache_write, usage.cache_read});
  // Cached tokens count towards the threshold and output tokens don't. Once past it, the whole
  // usage is priced at the tier's rates, not just the excess.
  if (row->tier && prompt > row->tier->above_tokens) {
    input_price = row->tier->input;
    output_price = row->tier->output;
  }
  const double cache_write_price = input_price * kCacheWriteFactor;
  // A dearer tier raises the cache read price in proportion: with input going from 3 to 6, a cache
  // read price of 0.30 becomes 0.60.
  const double cache_read_price =
      input_price > row->input ? row->cache_read * input_price / row->input : row->cache_read;

  // Summed in this order, so that every caller gets the same last digit.
  return ((static_cast<double>(usage.output_tokens) * output_price / kPerMillion +
           static_cast<double>(usage.input_tokens) * input_price / kPerMillion) +
          static_cast<double>(usage.cache_write) * cache_write_price / kPerMillion) +
         static_cast<double>(usage.cache_read) * cache_read_price / kPerMillion;
}

}  // namespace quib::claude
