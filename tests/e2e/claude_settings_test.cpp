// Settings › Claude in the real window: the set-up form writes the vault,
// the card shows the key unlocked and the models load from the loopback
// Claude stand-in; Lock locks it. Nothing of the key or the passphrase is
// left in the clear on the drive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/layout.hpp"
#include "claude_stub.hpp"
#include "desktop_run.hpp"

namespace quib::test {
namespace {

using nlohmann::json;

constexpr const char* kKey = "sk-ant-api03-e2e-settings-key-0000-5123";
constexpr const char* kPassphrase = "window passphrase 77";

void type_into(WebDriver& d, const std::string& css, const std::string& text) {
  const std::string field = find_element(d, css);
  ASSERT_FALSE(field.empty()) << css;
  d.call("POST", "/element/" + field + "/value", {{"text", text}});
}

// The texts of the key card's badges, joined by "|".
constexpr const char* kBadges =
    "return [...document.querySelectorAll('.q-claude-key__badges > *')].map((b) => b.textContent).join('|')";

std::string all_bytes(const std::filesystem::path& root) {
  std::string bytes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) bytes += read_file(entry.path());
  return bytes;
}

TEST(ClaudeSettings, TheSetUpFormWritesTheVaultUnlocksLoadsTheModelsAndLocks) {
  QUIB_REQUIRE_E2E_TOOLS();
  ClaudeStub stub;
  stub.set_models_fallback(StubReply::error(
      200, json{{"data",
                 {{{"id", "claude-e2e-model"}, {"display_name", "E2E Model"}, {"max_input_tokens", 200000}}}},
                {"has_more", false}}
               .dump()));
  auto run = DesktopRun::start(/*window_manager=*/false, std::nullopt,
                               {{"QUIBOS_CLAUDE_BASE_URL", stub.base_url()}});
  ASSERT_NE(run, nullptr) << "the X display or WebKitWebDriver did not start";
  ASSERT_FALSE(run->open_error().has_value()) << *run->open_error();
  WebDriver& d = run->driver();
  ASSERT_TRUE(d.wait_for("return document.querySelector('.dock [data-dock-key=\"settings\"]') !== null", true,
                         std::chrono::seconds(90)))
      << run->stderr_text();

  // Claude is the first section; without a vault it shows the set-up form.
  click(d, ".dock [data-dock-key=\"settings\"]");
  ASSERT_TRUE(d.wait_for("return document.querySelector('form[aria-label=\"Set up the API key\"]') !== null",
                         true, std::chrono::seconds(60)))
      << d.execute("return document.body.innerText").dump();
  type_into(d, "input[name=\"apiKey\"]", kKey);
  type_into(d, "input[name=\"passphrase\"]", kPassphrase);
  type_into(d, "input[name=\"repeat\"]", kPassphrase);
  click(d, "form[aria-label=\"Set up the API key\"] button[type=\"submit\"]");

  ASSERT_TRUE(d.wait_for(kBadges, "unlocked|encrypted on drive", std::chrono::seconds(60)))
      << d.execute(kBadges).dump() << d.execute("return document.body.innerText").dump();
  EXPECT_TRUE(std::filesystem::exists(Layout(run->root()).vault_file()));
  // The models list, fetched anew with the new key.
  EXPECT_TRUE(
      d.wait_for("return [...document.querySelectorAll('.q-claude-select option')].some((o) => "
                 "o.textContent === 'E2E Model')",
                 true, std::chrono::seconds(30)));
  bool asked_with_key = false;
  for (const StubRequest& request : stub.requests())
    asked_with_key |= request.path == "/v1/models" && request.header("x-api-key") == kKey;
  EXPECT_TRUE(asked_with_key);

  click(d, ".q-claude-key button");
  EXPECT_TRUE(d.wait_for(kBadges, "locked|encrypted on drive", std::chrono::seconds(30)))
      << d.execute(kBadges).dump();

  const std::string drive = all_bytes(run->root()) + run->stderr_text();
  EXPECT_EQ(drive.find(kKey), std::string::npos);
  EXPECT_EQ(drive.find(kPassphrase), std::string::npos);
}

}  // namespace
}  // namespace quib::test
